// The listener: one dual-stack socket, accepts with back-off on failure, a
// session per connection on one of the network threads.

#include "network/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <chrono>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "network/blocking_pool.h"
#include "network/read_budget.h"
#include "network/session.h"
#include "util/log.h"
#include "util/posix.h"

namespace network {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

std::string durationText(std::chrono::milliseconds delay) {
  if (delay >= 1s && delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

// Marks that accepting has a handler waiting, the acceptor's or the retry
// timer's, for as long as that handler lives uncalled. A handler that is
// called clears the mark first; one that Asio destroys uncalled (its
// operation failed inside Asio for want of memory, say) clears it as it
// goes, so the failure cannot leave the server silently not accepting.
class WaitingMark {
 public:
  explicit WaitingMark(bool& waiting) : waiting_(&waiting) { waiting = true; }
  WaitingMark(WaitingMark&& other) noexcept : waiting_(std::exchange(other.waiting_, nullptr)) {}
  WaitingMark& operator=(WaitingMark&&) = delete;
  ~WaitingMark() { Clear(); }

  void Clear() {
    if (waiting_ != nullptr) *std::exchange(waiting_, nullptr) = false;
  }

 private:
  bool* waiting_;
};

bool isFatalAcceptError(const beast::error_code& ec) {
  return ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
         ec == net::error::not_socket || ec == net::error::operation_not_supported;
}

}  // namespace

// One io_context per network thread: a connection lives on one of them for
// life, so its handlers run one after another on one thread without a
// strand or a lock. The acceptor lives on the first.
struct HttpServer::State {
  State(Handler handler_in, MayBlock may_block_in, const ServerOptions& options)
      : handler(std::make_shared<const Handler>(std::move(handler_in))),
        may_block(may_block_in),
        reserved_descriptors(options.reserved_descriptors),
        contexts(std::max<size_t>(options.network_threads, 1)),
        acceptor(contexts.front().ioc),
        retry_timer(contexts.front().ioc),
        pool(BlockingPool::kIdleLifetime, options.pool_threads, options.pool_thread_limit) {}

  struct Context {
    net::io_context ioc{1};
    // Keeps run() going while the context has no connection.
    net::executor_work_guard<net::io_context::executor_type> busy = net::make_work_guard(ioc);
  };

  void accept() {
    // Descriptors kept back for the handler (see ServerOptions). A full
    // house backs off like a failed accept and is retried the same way.
    if (open_sessions.load(std::memory_order_relaxed) >= max_sessions) {
      return backOff(util::ErrnoText(EMFILE));
    }
    net::io_context& next = contexts[next_context++ % contexts.size()].ioc;
    acceptor.async_accept(next, [this, mark = WaitingMark(accept_waiting)](
                                    beast::error_code ec, tcp::socket socket) mutable {
      mark.Clear();
      onAccept(ec, std::move(socket));
    });
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec && isFatalAcceptError(ec)) {
      serve_error = "accept tcp " + listen_text + ": " + util::ErrnoText(ec.value());
      stop();
      return;
    }
    if (ec) return backOff(util::ErrnoText(ec.value()));
    accept_delay = 0ms;
    try {
      StartSession(std::move(socket),
                   SessionServices{handler, may_block, pool, open_sessions, read_budget});
      accept();
    } catch (const std::bad_alloc& failure) {
      // No memory for the connection (it is closed) or for the next accept:
      // accepting backs off as it does when the system is out of descriptors.
      backOff(failure.what());
    }
  }

  // Out of descriptors and the like: log, wait, then accept again.
  void backOff(std::string_view reason) {
    accept_delay = accept_delay == 0ms ? 5ms : std::min(accept_delay * 2, 1000ms);
    util::Printf("http: Accept error: accept tcp %v: %v; retrying in %v",
                 {listen_text, reason, durationText(accept_delay)});
    retry_timer.expires_after(accept_delay);
    retry_timer.async_wait(
        [this, mark = WaitingMark(accept_waiting)](beast::error_code wait_ec) mutable {
          mark.Clear();
          if (!wait_ec) accept();
        });
  }

  // Runs `context` until it stops. A handler that finds no memory for what
  // it makes (a connection's read buffer as a long head grows, say) unwinds
  // out of run(), and the connection it served goes with it and closes its
  // socket; the thread then goes on with the other connections. Should the
  // acceptor's handler have gone the same way, accepting backs off and
  // resumes.
  void serve(Context& context) {
    for (;;) {
      try {
        context.ioc.run();
        return;
      } catch (const std::bad_alloc& failure) {
        util::Print({"http: a connection ended:", failure.what()});
        if (&context == &contexts.front()) keepAccepting(failure.what());
      }
    }
  }

  // On the acceptor's thread: arms the retry when nothing of accepting
  // waits. With no memory even for a timer's wait, the thread sleeps out
  // the delay itself before it tries again, until the server is stopped.
  void keepAccepting(const char* reason) {
    while (!accept_waiting && !contexts.front().ioc.stopped()) {
      try {
        backOff(reason);
      } catch (const std::bad_alloc&) {
        std::this_thread::sleep_for(accept_delay);
      }
    }
  }

  void stop() {
    for (Context& context : contexts) context.ioc.stop();
  }

  std::shared_ptr<const Handler> handler;
  const MayBlock may_block;
  // Touched only on the acceptor's thread; before the io_contexts, whose
  // destruction may destroy a waiting handler and with it its mark.
  bool accept_waiting = false;
  // Before the io_contexts: the sessions they hold count themselves out
  // when they are destroyed with them.
  std::atomic<size_t> open_sessions{0};
  ReadBudget read_budget{kReadBudgetBytes};  // sessions give theirs back as they end
  size_t max_sessions = 0;  // set by Listen
  const size_t reserved_descriptors;  // kept from the sessions
  std::vector<Context> contexts;
  size_t next_context = 0;  // touched only by the acceptor's thread
  tcp::acceptor acceptor;
  net::steady_timer retry_timer;
  // Declared after the io_contexts so it is joined first: a task whose
  // connection could not move to it sends its reply on, and starts a read
  // from, a socket that belongs to them.
  BlockingPool pool;
  std::chrono::milliseconds accept_delay{0};
  std::string listen_text;  // "[::]:port" or "0.0.0.0:port", for accept errors
  std::string serve_error;
};

HttpServer::HttpServer(Handler handler, MayBlock may_block, const ServerOptions& options)
    : state_(std::make_unique<State>(std::move(handler), may_block, options)) {}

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
  // What the descriptor limit leaves for connections once those in use now
  // and the handler's reserve are taken off.
  const size_t limit = util::OpenFileLimit();
  const size_t reserve = state_->reserved_descriptors;
  const size_t in_use = util::OpenDescriptorCount();
  state_->max_sessions = limit > reserve + in_use ? limit - reserve - in_use : 0;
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
  // Without a pool thread every request that may block would wait for one
  // that may never start: the refusal is logged, and serving ends at once.
  if (!state.pool.HasThread()) return "blocking pool: cannot start a thread";
  state.accept();
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < state.contexts.size(); ++i) {
    helpers.emplace_back([&state, &context = state.contexts[i]] { state.serve(context); });
  }
  state.serve(state.contexts.front());
  for (std::thread& helper : helpers) helper.join();
  return state.serve_error;
}

void HttpServer::Stop() { state_->stop(); }

std::string ListenAndServe(int64_t port, Handler handler, MayBlock may_block,
                           const ServerOptions& options) {
  HttpServer server(std::move(handler), may_block, options);
  std::string error = server.Listen(port);
  if (!error.empty()) return error;
  return server.Serve();
}

}  // namespace network
