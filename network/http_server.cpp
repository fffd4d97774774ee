// Listener and Session over Boost.Beast's request parser. Replies are framed
// by FrameReply and written as one buffer.

#include "network/http_server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "network/blocking_pool.h"
#include "network/reply.h"
#include "network/request_head.h"
#include "network/router.h"
#include "network/target.h"
#include "util/http_date.h"
#include "util/log.h"
#include "util/posix.h"

namespace network {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;


// After an error reply the peer may still be sending; reading what it sends
// for a moment before closing keeps the reply from being lost to a reset.
constexpr auto kLingerBeforeClose = 500ms;
constexpr size_t kMaxLingerBytes = 1 << 20;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string remoteText(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

std::string durationText(std::chrono::milliseconds delay) {
  if (delay >= 1s && delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::string remote, std::shared_ptr<const Handler> handler,
          BlockingPool& pool)
      : socket_(std::move(socket)),
        remote_(std::move(remote)),
        handler_(std::move(handler)),
        pool_(pool),
        linger_timer_(socket_.get_executor()) {}

  void Run() {
    net::dispatch(socket_.get_executor(),
                  beast::bind_front_handler(&Session::awaitRequest, shared_from_this()));
  }

 private:
  // An idle connection holds no buffer and no parser: it waits for bytes to
  // arrive before reading, so thousands of them cost little.
  void awaitRequest() {
    if (buffer_.size() > 0) return readRequest();
    buffer_.shrink_to_fit();
    parser_.reset();
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](beast::error_code ec) {
                         if (ec) return self->closeNow();
                         self->readRequest();
                       });
  }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  // A client that waits for "100 Continue" before sending its body gets it
  // at once; the body is then read and discarded like any other.
  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) return onReadFailure(ec);
    if (parser_->is_done()) return handleRequest();
    if (parser_->version() == 11 && parser_->expects_continue()) {
      return net::async_write(socket_, net::buffer(kContinue),
                              [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                                if (write_ec) return self->closeNow();
                                self->readBody();
                              });
    }
    readBody();
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return onReadFailure(ec);
    handleRequest();
  }

  void onReadFailure(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return closeNow();
    if (ec == http::error::header_limit) return sendError(431, "431 Request Header Fields Too Large");
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return sendError(400, "400 Bad Request");  // a request that cannot be parsed
    }
    closeNow();  // the peer went away
  }

  void handleRequest() {
    const RequestHeadParser& request = *parser_;
    const std::string& method = request.method();
    RequestFraming framing;
    framing.head = method == "HEAD";
    framing.version = request.version();  // the parser accepts only 1.0 and 1.1
    framing.wants_keep_alive = request.keep_alive();

    const size_t hosts = request.host_fields();
    if (hosts > 1 || (framing.version == 11 && hosts == 0)) {
      return sendError(400, "400 Bad Request");
    }
    RequestTarget target;
    if (!ParseTarget(method, request.target(), &target)) return sendError(400, "400 Bad Request");

    if (std::optional<Reply> own = RouteBeforeHandler(method, target)) {
      return send(*own, framing);
    }

    Request handler_request{method, std::move(target.path), remote_};
    pool_.Submit([self = shared_from_this(), handler_request = std::move(handler_request),
                  framing]() mutable {
      ReplyWriter writer;
      (*self->handler_)(writer, handler_request);
      Reply reply;
      reply.body = writer.TakeBody();
      net::post(self->socket_.get_executor(),
                [self, reply = std::move(reply), framing] { self->send(reply, framing); });
    });
  }

  void sendError(int status, const char* body) {
    Reply reply;
    reply.status = status;
    reply.body = body;
    reply.close = true;
    RequestFraming framing;
    framing.wants_keep_alive = false;
    send(reply, framing);
  }

  void send(const Reply& reply, const RequestFraming& framing) {
    FramedReply framed = FrameReply(reply, framing, util::HttpDate(util::UnixNow()));
    out_ = std::move(framed.bytes);
    keep_alive_ = framed.keep_alive;
    linger_after_ = reply.close;
    net::async_write(socket_, net::buffer(out_),
                     beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    out_.clear();
    out_.shrink_to_fit();
    if (ec) return closeNow();
    if (keep_alive_) return awaitRequest();
    if (linger_after_) return lingerThenClose();
    closeNow();
  }

  void lingerThenClose() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    linger_timer_.expires_after(kLingerBeforeClose);
    linger_timer_.async_wait([self = shared_from_this()](beast::error_code) { self->closeNow(); });
    drainUntilPeerCloses();
  }

  void drainUntilPeerCloses() {
    drain_.resize(4096);
    socket_.async_read_some(net::buffer(drain_), [self = shared_from_this()](
                                                     beast::error_code ec, std::size_t got) {
      self->drained_ += got;
      if (ec || self->drained_ >= kMaxLingerBytes) return self->closeNow();
      self->drainUntilPeerCloses();
    });
  }

  void closeNow() {
    beast::error_code ignored;
    linger_timer_.cancel();
    if (!socket_.is_open()) return;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const std::string remote_;
  const std::shared_ptr<const Handler> handler_;
  BlockingPool& pool_;
  beast::flat_buffer buffer_;
  std::optional<RequestHeadParser> parser_;
  std::string out_;
  bool keep_alive_ = false;
  bool linger_after_ = false;
  net::steady_timer linger_timer_;
  std::vector<char> drain_;
  size_t drained_ = 0;
};

bool isFatalAcceptError(const beast::error_code& ec) {
  return ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
         ec == net::error::not_socket || ec == net::error::operation_not_supported;
}

}  // namespace

struct HttpServer::State {
  explicit State(Handler handler_in)
      : handler(std::make_shared<const Handler>(std::move(handler_in))),
        threads(std::max(2u, std::thread::hardware_concurrency())),
        ioc(static_cast<int>(threads)),
        acceptor(ioc),
        retry_timer(ioc) {}

  void accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      onAccept(ec, std::move(socket));
    });
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec && isFatalAcceptError(ec)) {
      serve_error = "accept tcp " + listen_text + ": " + util::ErrnoText(ec.value());
      ioc.stop();
      return;
    }
    if (ec) {
      // Out of descriptors and the like: back off, then try again.
      accept_delay = accept_delay == 0ms ? 5ms : std::min(accept_delay * 2, 1000ms);
      util::Printf("http: Accept error: accept tcp %v: %v; retrying in %v",
                   {listen_text, util::ErrnoText(ec.value()), durationText(accept_delay)});
      retry_timer.expires_after(accept_delay);
      retry_timer.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    accept_delay = 0ms;
    beast::error_code endpoint_ec;
    const tcp::endpoint remote = socket.remote_endpoint(endpoint_ec);
    if (!endpoint_ec) {
      std::make_shared<Session>(std::move(socket), remoteText(remote), handler, pool)->Run();
    }
    accept();
  }

  std::shared_ptr<const Handler> handler;
  const unsigned threads;
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry_timer;
  // Declared after the io_context so it is joined first: its tasks post
  // their replies to the io_context.
  BlockingPool pool;
  std::chrono::milliseconds accept_delay{0};
  std::string listen_text;  // "[::]:port" or "0.0.0.0:port", for accept errors
  std::string serve_error;
};

HttpServer::HttpServer(Handler handler) : state_(std::make_unique<State>(std::move(handler))) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::Listen(int64_t port) {
  const std::string port_text = std::to_string(port);
  if (port < 0 || port > 65535) return "listen tcp: address " + port_text + ": invalid port";

  tcp::acceptor& acceptor = state_->acceptor;
  beast::error_code ec;
  auto fail = [&](const char* step) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return "listen tcp :" + port_text + ": " + step + ": " + util::ErrnoText(ec.value());
  };
  // One socket for IPv4 and IPv6; IPv4 alone where the system has no IPv6.
  tcp::endpoint endpoint(tcp::v6(), static_cast<uint16_t>(port));
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(net::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    acceptor.open(tcp::v4(), ec);
  }
  if (ec) return fail("socket");
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  state_->listen_text = endpoint.address().is_v6() ? "[::]:" : "0.0.0.0:";
  state_->listen_text += std::to_string(BoundPort());
  return {};
}

uint16_t HttpServer::BoundPort() const {
  beast::error_code ec;
  const tcp::endpoint local = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

std::string HttpServer::Serve() {
  State& state = *state_;
  state.accept();
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < state.threads; ++i) helpers.emplace_back([&state] { state.ioc.run(); });
  state.ioc.run();
  for (std::thread& helper : helpers) helper.join();
  return state.serve_error;
}

void HttpServer::Stop() { state_->ioc.stop(); }

std::string ListenAndServe(int64_t port, Handler handler) {
  HttpServer server(std::move(handler));
  std::string error = server.Listen(port);
  if (!error.empty()) return error;
  return server.Serve();
}

}  // namespace network
