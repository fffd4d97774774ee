// LogPanics and MakeHandler.

#include "network/httpacess.h"

#include <exception>
#include <optional>
#include <string_view>

#include "database/dataprocess.h"
#include "util/log.h"

namespace network {
namespace {

void logPanic(const Request& request, std::string_view what) {
  util::Printf("[%v] caught panic: %v", {request.remote, what});
}

// The guid that GET /id=GUID asks for: `title` (the path without its first
// character) split at "=", the second piece when the first is "id". Pieces
// after the second are ignored. Nothing for any other method or path.
std::optional<std::string_view> requestedGuid(const Request& r) {
  if (r.method != "GET") return std::nullopt;
  const std::string_view title = std::string_view(r.path).substr(r.path.empty() ? 0 : 1);
  const size_t first_split = title.find('=');
  if (first_split == std::string_view::npos || title.substr(0, first_split) != "id") {
    return std::nullopt;
  }
  const std::string_view after_id = title.substr(first_split + 1);
  return after_id.substr(0, after_id.find('='));
}

}  // namespace

Handler LogPanics(Handler function) {
  return [function = std::move(function)](ReplyWriter& writer, const Request& request) {
    try {
      function(writer, request);
    } catch (const std::exception& failure) {
      logPanic(request, failure.what());
    } catch (...) {
      logPanic(request, "unknown failure");
    }
  };
}

bool IsLookup(const Request& r) { return requestedGuid(r).has_value(); }

void MakeHandler(ReplyWriter& w, const Request& r) {
  const std::optional<std::string_view> guid = requestedGuid(r);
  if (!guid) return;
  const std::string data = database::AccessSQLite(*guid);
  w.Write(data);
}

}  // namespace network
