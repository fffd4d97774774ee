// A connection's life: wait for bytes, read one request head (and discard
// its body), answer it, and go on while the connection is kept alive. Which
// thread runs each step is said in session.h.

#include "network/session.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "network/reply.h"
#include "network/request_head.h"
#include "network/request_intake.h"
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

// After the last reply on a connection the peer may still be sending (the
// rest of a refused request, or bytes sent before it saw the reply end the
// connection). Closing with such bytes unread makes the system reset the
// connection and drop whatever of the reply it has not delivered yet, so
// the session reads and discards them for a moment before it closes.
constexpr auto kLingerBeforeClose = 500ms;
constexpr size_t kMaxLingerBytes = 1 << 20;
// The least a discarding read asks for, whatever the read buffer's size: a
// read into no room at all would complete at once with nothing, and spin.
constexpr size_t kMinDrainBytes = 512;

// An idle connection's read buffer is given back when it has grown past
// this (see awaitRequest).
constexpr size_t kMaxIdleBufferBytes = 4096;

// What a connection's read buffer may hold of its own. A longer head
// borrows the rest from the server's read budget, doubling at a time, up to
// the head limit; when the budget is spent, it is refused like one over the
// limit. A chunk line or trailer never borrows: one that does not fit is
// refused like a request that cannot be parsed. Besides being all a client
// needs, this bounds the parser's work on them, which rescans an unfinished
// chunk line from its start on every read. A reply of the router's own may
// hold as much before it borrows (see sendOwnReply).
constexpr size_t kOwnReadBytes = 16 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string remoteText(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string text;
  if (address.is_v6()) {
    text += '[';
    text += address.to_string();
    text += ']';
  } else {
    text = address.to_string();
  }
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

// The Date header's text, formatted once a second on each thread.
const std::string& currentHttpDate() {
  thread_local int64_t formatted_second = -1;
  thread_local std::string text;
  const int64_t now = util::UnixNow();
  if (now != formatted_second) {
    text = util::HttpDate(now);
    formatted_second = now;
  }
  return text;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::string remote, const SessionServices& services)
      : socket_(std::move(socket)),
        remote_(std::move(remote)),
        services_(services) {
    services_.open_sessions.fetch_add(1, std::memory_order_relaxed);
  }

  ~Session() { services_.open_sessions.fetch_sub(1, std::memory_order_relaxed); }

  void Run() {
    // Replies are sent with a plain send first (see send), which must never
    // wait for a slow peer.
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    net::dispatch(socket_.get_executor(),
                  beast::bind_front_handler(&Session::awaitRequest, shared_from_this()));
  }

 private:
  // Reads at once rather than waiting for readiness first. When the next
  // request has not arrived, both cost one system call: Asio tries the read
  // once (it finds nothing and the read waits), where a readiness wait
  // re-arms the descriptor. When it has arrived, as with a pipelining
  // client, the read takes it at once and the wait would still re-arm
  // first. An idle connection keeps only a small read buffer: one grown by
  // a large request is given back.
  void awaitRequest() {
    if (buffer_.size() == 0 && buffer_.capacity() > kMaxIdleBufferBytes) buffer_.shrink_to_fit();
    if (buffer_.capacity() <= kOwnReadBytes) head_loan_.Repay();
    buffer_.max_size(kOwnReadBytes + head_loan_.bytes());
    readRequest();
  }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    head_bytes_ = 0;
    readHeader();
  }

  void readHeader() {
    http::async_read_header(socket_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  // A client that waits for "100 Continue" before sending its body gets it
  // at once; the body is then read and discarded like any other.
  void onHeader(beast::error_code ec, std::size_t parsed) {
    // The parser holds its limit against the bytes it has not parsed yet, so
    // the lines it took from an earlier read escape it: the whole head is
    // counted here.
    head_bytes_ += parsed;
    if (!ec && head_bytes_ > kMaxHeaderBytes) ec = http::error::header_limit;
    if (ec) return onReadFailure(ec);
    if (parser_->is_done()) return replyOrClose(&Session::handleRequest);
    if (parser_->version() == 11 && parser_->expects_continue()) {
      return net::async_write(socket_, net::buffer(kContinue),
                              [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                                if (write_ec) return self->closeNow();
                                self->readBody();
                              });
    }
    readBody();
  }

  // The body's chunk lines and trailer get no more than the connection's
  // own share, whatever the head borrowed (bytes already read stay).
  void readBody() {
    buffer_.max_size(std::max(kOwnReadBytes, buffer_.size()));
    http::async_read(socket_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return onReadFailure(ec);
    replyOrClose(&Session::handleRequest);
  }

  void onReadFailure(beast::error_code ec) {
    if (ec == http::error::buffer_overflow) {
      // The buffer is full, nothing of it lost: a head goes on with a larger
      // one while it may.
      if (!parser_->is_header_done() && growReadBuffer()) return readHeader();
      // No room for more: a head is over the limit, a chunk line or trailer
      // cannot be parsed.
      ec = parser_->is_header_done() ? http::error::bad_chunk : http::error::header_limit;
    }
    replyOrClose([ec](Session& self) {
      std::optional<Reply> refusal = RefuseFailedRead(ec);
      if (!refusal) return self.closeNow();  // the peer went away
      self.sendOwnReply(*refusal, RefusalFraming());
    });
  }

  // Runs a step that makes and sends a reply. Its memory grows with the
  // request: the decoded path, a redirect that repeats it, the framed bytes.
  // When the system refuses that memory, the reply cannot be sent and this
  // connection ends; the process and its other connections go on.
  template <class Step>
  void replyOrClose(Step step) {
    try {
      std::invoke(step, *this);
    } catch (const std::bad_alloc& failure) {
      util::Printf("http: cannot send the reply to %v: %v", {remote_, failure.what()});
      closeNow();
    }
  }

  void handleRequest() {
    Intake intake = TakeIn(*parser_);
    if (intake.own_reply) return sendOwnReply(*intake.own_reply, intake.framing);
    const RequestFraming& framing = intake.framing;

    Request handler_request{parser_->method(), std::move(intake.target.path), remote_};
    if (!services_.may_block(handler_request)) {
      return send(answer(handler_request), framing);
    }
    if (on_pool_) {
      // Already on a pool thread: answer here, marked as work that may
      // block, so that a long lookup gets the pool to start another thread
      // for what waits behind it.
      Reply reply;
      {
        const BlockingPool::Blocking mark(services_.pool);
        reply = answer(handler_request);
      }
      return send(reply, framing);
    }
    on_pool_ = services_.pool.Adopt(socket_);
    // A pool thread sends the reply and starts the next read, wherever the
    // socket is by then (see session.h).
    services_.pool.Submit([self = shared_from_this(), handler_request = std::move(handler_request),
                           framing] {
      self->replyOrClose([&](Session& session) {
        session.send(session.answer(handler_request), framing);
      });
    });
  }

  // Runs the handler; may run on any thread, and touches nothing of the
  // session but what never changes.
  Reply answer(const Request& request) const {
    ReplyWriter writer;
    (*services_.handler)(writer, request);
    Reply reply;
    reply.body = writer.TakeBody();
    return reply;
  }

  // Doubles what the read buffer may hold, up to the head limit, with bytes
  // borrowed from the read budget; false when neither allows more.
  bool growReadBuffer() {
    const size_t allowed = kOwnReadBytes + head_loan_.bytes();
    const size_t wanted = std::min(2 * allowed, kMaxHeaderBytes);
    if (wanted <= allowed || !head_loan_.TryGrow(wanted - allowed)) return false;
    buffer_.max_size(wanted);
    return true;
  }

  // The server's own replies: refusals, which are short, and the router's,
  // which repeat the request's path: a redirect holds it escaped in its
  // Location and again in its body, up to six times the bytes of a long
  // head. What such a reply holds beyond the connection's own share is
  // borrowed from the read budget, like the head it came from, until it is
  // written: a client that never reads cannot make the session hold more
  // than the budget allows. When the budget has no room, the request is
  // refused like a head over the limit.
  void sendOwnReply(const Reply& reply, const RequestFraming& framing) {
    const size_t echoed = reply.location.size() + reply.body.size();
    if (echoed > kOwnReadBytes) {
      const size_t wanted = echoed - kOwnReadBytes;
      if (!reply_loan_.TryGrow(wanted)) return send(RefuseTooLarge(), RefusalFraming());
    }
    send(reply, framing);
  }

  // Called under replyOrClose: framing makes one piece as large as the reply.
  void send(const Reply& reply, const RequestFraming& framing) {
    FramedReply framed = FrameReply(reply, framing, currentHttpDate());
    out_ = std::move(framed.bytes);
    keep_alive_ = framed.keep_alive;
    // Most replies fit the socket's send buffer: one send, and the session
    // goes on at once. What does not fit is written as the peer takes it.
    beast::error_code ec;
    const size_t sent = socket_.write_some(net::buffer(out_), ec);
    if (ec == net::error::would_block) ec = {};
    if (ec || sent == out_.size()) return onWrite(ec, sent);
    net::async_write(socket_, net::buffer(out_) + sent,
                     beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    out_.clear();
    out_.shrink_to_fit();
    reply_loan_.Repay();
    if (ec) return closeNow();
    if (keep_alive_) return awaitRequest();
    lingerThenClose();
  }

  void lingerThenClose() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // The timer and the drain wait at once, and on the pool's threads their
    // handlers could run at once too: each holds linger_mutex_ while it
    // touches the socket. (A strand would do the same, but Asio's making of
    // one is not safe against a failed allocation: with no memory left it
    // ends the process.) Should arming the second fail, the first finds the
    // socket closed when it runs.
    const std::lock_guard lock(linger_mutex_);
    try {
      linger_timer_.emplace(socket_.get_executor());
      linger_timer_->expires_after(kLingerBeforeClose);
      linger_timer_->async_wait([self = shared_from_this()](beast::error_code) {
        const std::lock_guard lock(self->linger_mutex_);
        self->closeNow();
      });
      drainUntilPeerCloses();
    } catch (const std::bad_alloc&) {
      closeNow();
    }
  }

  // Reads into the read buffer, whose bytes are not needed any more: a
  // closing connection allocates nothing for what it throws away, which
  // matters when a crowd of them closes at once. Called with linger_mutex_
  // held.
  void drainUntilPeerCloses() {
    buffer_.clear();
    const size_t room = std::max(buffer_.capacity(), kMinDrainBytes);
    buffer_.max_size(room);
    socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](
                                                       beast::error_code ec, std::size_t got) {
      const std::lock_guard lock(self->linger_mutex_);
      self->drained_ += got;
      if (ec || self->drained_ >= kMaxLingerBytes) return self->closeNow();
      self->drainUntilPeerCloses();
    });
  }

  void closeNow() {
    beast::error_code ignored;
    if (linger_timer_) linger_timer_->cancel();
    if (!socket_.is_open()) return;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const std::string remote_;
  const SessionServices services_;
  beast::flat_buffer buffer_;
  BudgetLoan head_loan_{services_.read_budget};   // held while the buffer may need it
  BudgetLoan reply_loan_{services_.read_budget};  // held while out_ holds a router reply
  std::optional<RequestHeadParser> parser_;
  size_t head_bytes_ = 0;  // of the request being read, parsed so far
  std::string out_;
  bool keep_alive_ = false;
  bool on_pool_ = false;  // the pool has adopted the connection
  // Made when needed, on the socket's io_context wherever that is by then.
  std::optional<net::steady_timer> linger_timer_;
  std::mutex linger_mutex_;
  size_t drained_ = 0;
};

}  // namespace

void StartSession(tcp::socket socket, const SessionServices& services) {
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // the peer is already gone
  std::make_shared<Session>(std::move(socket), remoteText(remote), services)->Run();
}

}  // namespace network
