// LogPanics and MakeHandler.

#include "network/httpacess.h"

#include <exception>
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

void MakeHandler(ReplyWriter& w, const Request& r) {
  if (r.method != "GET") return;
  const std::string_view title = std::string_view(r.path).substr(r.path.empty() ? 0 : 1);
  // Only the first two pieces of `title` split at "=" matter: "id" and the
  // guid. Pieces after the second are ignored.
  const size_t first_split = title.find('=');
  if (first_split == std::string_view::npos || title.substr(0, first_split) != "id") return;
  const std::string_view after_id = title.substr(first_split + 1);
  const std::string_view guid = after_id.substr(0, after_id.find('='));
  const std::string data = database::AccessSQLite(guid);
  w.Write(data);
}

}  // namespace network
