// The router's own answers.

#include "network/router.h"

#include <string>

namespace network {
namespace {

// Replaces five characters with entities and copies every other byte as is. For example, a"b
// becomes a&#34;b.
std::string htmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped.append("&amp;"); break;
      case '<': escaped.append("&lt;"); break;
      case '>': escaped.append("&gt;"); break;
      case '"': escaped.append("&#34;"); break;
      case '\'': escaped.append("&#39;"); break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

// The Location is the escaped clean path, with the raw query appended unchanged. Only GET and HEAD
// get the HTML type, and only GET gets the link body.
Reply redirect(std::string_view method, const std::string& clean_path,
               const std::string& raw_query) {
  Reply reply;
  reply.status = 301;
  reply.location = EscapePath(clean_path);
  if (!raw_query.empty()) reply.location.append("?").append(raw_query);
  if (method == "GET" || method == "HEAD") reply.content_type = "text/html; charset=utf-8";
  if (method == "GET") {
    reply.body = "<a href=\"" + htmlEscape(reply.location) + "\">Moved Permanently</a>.\n\n";
  }
  return reply;
}

}  // namespace

// Checks run in order: asterisk targets, then CONNECT, then path cleanliness. OPTIONS * gets an
// empty 200, and any other method with * gets a 400 that closes the connection. CONNECT with an
// empty path gets a 404. A CONNECT with a path, or any clean path, returns nothing, so the handler
// runs. A path that is not clean is redirected to CleanPath of it.
std::optional<Reply> RouteBeforeHandler(std::string_view method, const RequestTarget& target) {
  if (target.form == RequestTarget::Form::kAsterisk) {
    Reply reply;
    if (method != "OPTIONS") {
      reply.status = 400;
      reply.close = true;
    }
    return reply;
  }
  if (method == "CONNECT") {
    if (!target.path.empty()) return std::nullopt;
    Reply not_found;
    not_found.status = 404;
    not_found.body = "404 page not found\n";
    return not_found;
  }
  if (IsCleanPath(target.path)) return std::nullopt;
  return redirect(method, CleanPath(target.path), target.raw_query);
}

}  // namespace network
