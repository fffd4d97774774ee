// The single route "/" and the requests the router answers itself, before
// any handler runs:
//   - target "*": OPTIONS gets an empty 200, any other method a 400 that
//     closes the connection;
//   - CONNECT with an authority target (no path): 404 "404 page not found\n";
//   - a path that is not clean (empty, "//", "." or ".." segments; CONNECT
//     paths excepted): 301 to the cleaned path, re-escaped, plus the raw
//     query; GET and HEAD get an HTML content type, GET a short HTML body.
// Everything else goes to the handler with its decoded path.
#pragma once

#include <optional>
#include <string_view>

#include "network/reply.h"
#include "network/target.h"

namespace network {

// The router's own reply, or nothing when the handler should answer.
std::optional<Reply> RouteBeforeHandler(std::string_view method, const RequestTarget& target);

}  // namespace network
