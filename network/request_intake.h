// What the server makes of a request before any handler runs: which read
// failures it refuses and how, the Host rule, bodies of unknown length,
// malformed targets, and the router's own replies. Sessions and the
// request fuzz target both go through these, so what is fuzzed is what is
// served.
#pragma once

#include <boost/beast/core/error.hpp>
#include <optional>

#include "network/reply.h"
#include "network/request_head.h"
#include "network/target.h"

namespace network {

// How a refusal is framed: as HTTP/1.1, with its body, and the connection
// ends after it whatever the request asked.
RequestFraming RefusalFraming();

// The refusal for a request that could not be read: 431 for a head over the
// limit, 400 for one that cannot be parsed, nothing when the peer went away
// or the read failed otherwise (the connection just closes).
std::optional<Reply> RefuseFailedRead(boost::beast::error_code ec);

// The 431 for a head over the limit, or a request that would need more of
// the read budget than is left.
Reply RefuseTooLarge();

// A request read whole: how its reply is framed, and either the server's
// own reply (a refusal or the router's) or the target the handler gets.
struct Intake {
  RequestFraming framing;
  std::optional<Reply> own_reply;
  RequestTarget target;  // when there is no own reply
};

Intake TakeIn(const RequestHeadParser& request);

}  // namespace network
