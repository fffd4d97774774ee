// The request handlers: the guard LogPanics, the lookup endpoint MakeHandler,
// and the two helpers that say which requests are lookups.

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

std::optional<std::string_view> LookupGuid(std::string_view method, std::string_view path) {
  if (method != "GET") return std::nullopt;
  const std::string_view title = path.substr(path.empty() ? 0 : 1);
  // Only the first two pieces of `title` split at "=" matter: "id" and the
  // guid. Pieces after the second are ignored.
  const size_t first_split = title.find('=');
  if (first_split == std::string_view::npos || title.substr(0, first_split) != "id") {
    return std::nullopt;
  }
  const std::string_view after_id = title.substr(first_split + 1);
  return after_id.substr(0, after_id.find('='));
}

bool IsLookup(const Request& r) { return LookupGuid(r.method, r.path).has_value(); }

void MakeHandler(ReplyWriter& w, const Request& r) {
  const std::optional<std::string_view> guid = LookupGuid(r.method, r.path);
  if (!guid) return;
  std::string data = database::AccessSQLite(*guid);
  w.Write(std::move(data));
}

}  // namespace network
