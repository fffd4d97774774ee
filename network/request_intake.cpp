// The checks and refusals a request goes through before any handler runs.

#include "network/request_intake.h"

#include <boost/beast/http/error.hpp>

#include "network/router.h"

namespace network {
namespace {

namespace http = boost::beast::http;

Reply refusal(int status, const char* body) {
  Reply reply;
  reply.status = status;
  reply.body = body;
  reply.close = true;
  return reply;
}

Reply badRequest() { return refusal(400, "400 Bad Request"); }

}  // namespace

RequestFraming RefusalFraming() {
  RequestFraming framing;
  framing.wants_keep_alive = false;
  return framing;
}

Reply RefuseTooLarge() { return refusal(431, "431 Request Header Fields Too Large"); }

std::optional<Reply> RefuseFailedRead(boost::beast::error_code ec) {
  if (ec == http::error::header_limit) return RefuseTooLarge();
  // Every other error of the HTTP category is a request that cannot be
  // parsed; the rest (end of stream, a reset) mean the peer is gone.
  if (ec != http::error::end_of_stream &&
      ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return badRequest();
  }
  return std::nullopt;
}

Intake TakeIn(const RequestHeadParser& request) {
  Intake intake;
  intake.framing.head = request.method() == "HEAD";
  intake.framing.version = request.version();  // the parser accepts only 1.0 and 1.1
  intake.framing.wants_keep_alive = request.wants_keep_alive();

  const size_t hosts = request.host_fields();
  // A Transfer-Encoding that does not end in chunked leaves the body's
  // length unknown; read as no body, as the parser reads it, the body would
  // be taken for the next request.
  const bool body_unframed = request.has_transfer_encoding() && !request.chunked();
  if (hosts > 1 || (intake.framing.version == 11 && hosts == 0) || body_unframed ||
      !ParseTarget(request.method(), request.target(), &intake.target)) {
    intake.framing = RefusalFraming();
    intake.own_reply = badRequest();
    return intake;
  }
  intake.own_reply = RouteBeforeHandler(request.method(), intake.target);
  return intake;
}

}  // namespace network
