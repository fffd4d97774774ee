// Fuzz target: arbitrary bytes on a connection, through what the server
// does with them up to the point where a lookup would start: Beast's
// request parser (our RequestHeadParser, read as the session reads it), the
// server's own replies (RefuseFailedRead and TakeIn, as the session calls
// them: refusals, the Host rule, ParseTarget, RouteBeforeHandler) and the
// endpoint's split (LookupGuid). Requests follow one another on the
// connection while the replies keep it alive, as pipelined requests do.
//
// Input: one byte giving how many bytes each read from the "socket" returns
// (0: all that is left), then the bytes the client sends.
//
// Invariants:
//   - every request ends in one of the defined outcomes: the connection
//     closes; 400 "400 Bad Request" or 431 with Connection: close (a bad
//     Host, a body of unknown length and a bad target get the 400); one of
//     the router's replies (200 to OPTIONS *, 400 to any other "*", 404 to
//     CONNECT without a path, 301); or the handler;
//   - a redirect's Location is a clean path: an escaped path with no
//     "//", "." or ".." segments and no control bytes, that decodes to the
//     cleaned request path, followed by the request's raw query, and that
//     the router lets through when it is requested in turn (no loop);
//   - a path that reaches the handler is clean (CONNECT aside), and the
//     guid looked up is the second piece of the path after its first byte
//     split at "=", when the method is GET and the first piece is "id";
//   - each framed reply parses back as an HTTP response with the same
//     status and body.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "network/http_server.h"
#include "network/httpacess.h"
#include "network/reply.h"
#include "network/request_head.h"
#include "network/request_intake.h"
#include "network/router.h"
#include "network/target.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The client's bytes, handed out `chunk` at a time, then the end of stream.
class FuzzStream {
 public:
  FuzzStream(std::string_view bytes, size_t chunk) : rest_(bytes), chunk_(chunk) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    if (rest_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    ec = {};
    const size_t n = net::buffer_copy(
        buffers, net::buffer(rest_.data(), std::min(rest_.size(), chunk_)));
    rest_.remove_prefix(n);
    return n;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    return read_some(buffers, ec);
  }

 private:
  std::string_view rest_;
  size_t chunk_;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool allowedInEscapedPath(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

// No empty, "." or ".." segment; begins with "/". A final "/" is allowed.
bool isCleanDecodedPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string htmlUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out.push_back(c);
        i += entity.size() - 1;
        known = true;
        break;
      }
    }
    FUZZ_CHECK(known, "bare '&' in redirect body");
  }
  return out;
}

void checkRedirect(const std::string& method, const network::RequestTarget& target,
                   const network::Reply& reply) {
  const std::string& location = reply.location;
  for (const char c : location) {
    const unsigned char b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b > 0x20 && b != 0x7f, "control byte or space in Location " + fuzz::Printable(location));
  }
  const size_t query = location.find('?');
  const std::string_view path = std::string_view(location).substr(0, query);
  const std::string_view raw_query =
      query == std::string::npos ? std::string_view() : std::string_view(location).substr(query + 1);
  FUZZ_CHECK(raw_query == target.raw_query, "Location query " + fuzz::Printable(location));
  FUZZ_CHECK(query != std::string::npos || target.raw_query.empty(), fuzz::Printable(location));
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      FUZZ_CHECK(i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2]),
                 "bad escape in Location " + fuzz::Printable(location));
      decoded.push_back(static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
      continue;
    }
    FUZZ_CHECK(allowedInEscapedPath(path[i]), "unescaped byte in Location " + fuzz::Printable(location));
    decoded.push_back(path[i]);
  }
  FUZZ_CHECK(isCleanDecodedPath(decoded), "Location path not clean: " + fuzz::Printable(location));
  FUZZ_CHECK(decoded == network::CleanPath(target.path),
             "Location " + fuzz::Printable(location) + " is not the cleaned " + fuzz::Printable(target.path));
  FUZZ_CHECK(decoded != target.path, "redirect to the same path");

  // Following the redirect is not redirected again.
  network::RequestTarget next;
  FUZZ_CHECK(network::ParseTarget(method, location, &next), "Location does not parse as a target");
  FUZZ_CHECK(next.path == decoded && next.raw_query == target.raw_query, fuzz::Printable(location));
  FUZZ_CHECK(!network::RouteBeforeHandler(method, next).has_value(),
             "redirect loop at " + fuzz::Printable(location));

  if (method == "GET" || method == "HEAD") {
    FUZZ_CHECK(reply.content_type == "text/html; charset=utf-8", reply.content_type);
  } else {
    FUZZ_CHECK(reply.content_type.empty(), reply.content_type);
  }
  if (method == "GET") {
    constexpr std::string_view kBefore = "<a href=\"";
    constexpr std::string_view kAfter = "\">Moved Permanently</a>.\n\n";
    const std::string& body = reply.body;
    FUZZ_CHECK(body.size() >= kBefore.size() + kAfter.size() && body.starts_with(kBefore) &&
                   body.ends_with(kAfter),
               fuzz::Printable(body));
    const std::string_view href =
        std::string_view(body).substr(kBefore.size(), body.size() - kBefore.size() - kAfter.size());
    FUZZ_CHECK(href.find_first_of("\"<>") == std::string_view::npos, "unescaped href " + fuzz::Printable(body));
    FUZZ_CHECK(htmlUnescape(href) == location, fuzz::Printable(body));
  } else {
    FUZZ_CHECK(reply.body.empty(), fuzz::Printable(reply.body));
  }
  FUZZ_CHECK(!reply.close, "a redirect closes the connection");
}

void checkRouterReply(const std::string& method, const network::RequestTarget& target,
                      const network::Reply& reply) {
  using Form = network::RequestTarget::Form;
  switch (reply.status) {
    case 200:
      FUZZ_CHECK(target.form == Form::kAsterisk && method == "OPTIONS" && reply.body.empty() &&
                     !reply.close && reply.location.empty(),
                 "router 200 for " + method);
      return;
    case 400:
      FUZZ_CHECK(target.form == Form::kAsterisk && method != "OPTIONS" && reply.body.empty() &&
                     reply.close,
                 "router 400 for " + method);
      return;
    case 404:
      FUZZ_CHECK(method == "CONNECT" && target.path.empty() && reply.body == "404 page not found\n" &&
                     !reply.close,
                 "router 404 for " + method + " " + fuzz::Printable(target.path));
      return;
    case 301:
      FUZZ_CHECK(target.form != Form::kAsterisk && method != "CONNECT", "redirect for " + method);
      checkRedirect(method, target, reply);
      return;
    default:
      FUZZ_CHECK(false, "router status " + std::to_string(reply.status));
  }
}

// The lookup the endpoint's split should pick, from its description.
std::optional<std::string> expectedGuid(const std::string& method, const std::string& path) {
  if (method != "GET") return std::nullopt;
  std::vector<std::string> pieces;
  const std::string title = path.empty() ? path : path.substr(1);
  size_t start = 0;
  for (;;) {
    const size_t end = title.find('=', start);
    pieces.push_back(title.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (pieces.size() < 2 || pieces[0] != "id") return std::nullopt;
  return pieces[1];
}

// Frames `reply` and reads it back as a client would.
bool frameAndCheck(const network::Reply& reply, const network::RequestFraming& framing) {
  const network::FramedReply framed = network::FrameReply(reply, framing, "Thu, 01 Jan 1970 00:00:00 GMT");
  http::response_parser<http::string_body> parser;
  // A redirect's Location is the request path escaped, up to three times
  // as long, and the request head may take 1 MB; Beast's 8 KB default for
  // a response head is a client's choice, not a property of the reply.
  parser.header_limit(16u << 20);
  parser.skip(framing.head);
  parser.eager(true);
  parser.body_limit(boost::none);
  beast::error_code ec;
  const size_t used = parser.put(net::buffer(framed.bytes), ec);
  if (ec == http::error::need_more || (!ec && !parser.is_done())) {
    ec = {};
    parser.put_eof(ec);  // a body delimited by the end of the connection
  }
  FUZZ_CHECK(!ec, "framed reply does not parse: " + ec.message() + " " + fuzz::Printable(framed.bytes));
  FUZZ_CHECK(parser.is_done(), fuzz::Printable(framed.bytes));
  FUZZ_CHECK(used == framed.bytes.size() || !framing.head, "bytes after a HEAD reply");
  const auto& message = parser.get();
  FUZZ_CHECK(message.result_int() == static_cast<unsigned>(reply.status), fuzz::Printable(framed.bytes));
  if (!framing.head) FUZZ_CHECK(message.body() == reply.body, fuzz::Printable(framed.bytes));
  return framed.keep_alive;
}

// A refusal is one of the two error replies and ends the connection.
void checkRefusal(const network::Reply& reply) {
  FUZZ_CHECK(reply.close && reply.location.empty() && reply.content_type.empty(), "refusal fields");
  FUZZ_CHECK((reply.status == 400 && reply.body == "400 Bad Request") ||
                 (reply.status == 431 && reply.body == "431 Request Header Fields Too Large"),
             std::to_string(reply.status) + " " + fuzz::Printable(reply.body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] == 0 ? size : data[0];
  FuzzStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  beast::flat_buffer buffer;

  for (;;) {
    network::RequestHeadParser parser;
    parser.header_limit(network::kMaxHeaderBytes);
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) {
      const std::optional<network::Reply> refusal = network::RefuseFailedRead(ec);
      if (ec == http::error::end_of_stream) {
        FUZZ_CHECK(!refusal.has_value(), "a refusal after the end of the stream");
        return 0;
      }
      FUZZ_CHECK(refusal.has_value(), "a read error that is no parse error: " + ec.message());
      checkRefusal(*refusal);
      FUZZ_CHECK(refusal->status == (ec == http::error::header_limit ? 431 : 400),
                 std::to_string(refusal->status) + " for " + ec.message());
      FUZZ_CHECK(!frameAndCheck(*refusal, network::RefusalFraming()), "a refusal keeps the connection");
      return 0;
    }

    network::Intake intake = network::TakeIn(parser);
    const std::string& method = parser.method();
    FUZZ_CHECK(intake.framing.version == 10 || intake.framing.version == 11,
               std::to_string(intake.framing.version));
    const size_t hosts = parser.host_fields();
    const bool host_rule_broken = hosts > 1 || (parser.version() == 11 && hosts == 0);
    network::RequestTarget target;
    const bool target_parses = network::ParseTarget(method, parser.target(), &target);
    const bool body_unframed = parser.has_transfer_encoding() && !parser.chunked();
    network::Reply reply;
    if (host_rule_broken || body_unframed || !target_parses) {
      FUZZ_CHECK(intake.own_reply.has_value(),
                 "a request with a bad Host, body framing or target is served");
      checkRefusal(*intake.own_reply);
      FUZZ_CHECK(intake.own_reply->status == 400, std::to_string(intake.own_reply->status));
      FUZZ_CHECK(!frameAndCheck(*intake.own_reply, intake.framing), "a refusal keeps the connection");
      return 0;
    }
    FUZZ_CHECK(intake.framing.head == (method == "HEAD") &&
                   intake.framing.version == parser.version() &&
                   intake.framing.wants_keep_alive == parser.wants_keep_alive(),
               "framing of " + fuzz::Printable(method));
    if (intake.own_reply) {
      checkRouterReply(method, target, *intake.own_reply);
      reply = std::move(*intake.own_reply);
    } else {
      FUZZ_CHECK(intake.target.path == target.path, "handler path " + fuzz::Printable(target.path));
      if (method != "CONNECT") {
        FUZZ_CHECK(network::CleanPath(target.path) == target.path,
                   "unclean path reaches the handler: " + fuzz::Printable(target.path));
      }
      const std::optional<std::string_view> guid = network::LookupGuid(method, target.path);
      const std::optional<std::string> want = expectedGuid(method, target.path);
      FUZZ_CHECK(guid.has_value() == want.has_value() && (!guid || *guid == *want),
                 "split of " + fuzz::Printable(target.path));
      if (guid) reply.body = std::string(*guid);  // stands in for a lookup's bytes
    }
    if (!frameAndCheck(reply, intake.framing)) return 0;
  }
}
