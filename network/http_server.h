// The HTTP/1.0 and HTTP/1.1 server: one dual-stack listening socket on every
// local address, a session per connection, requests on a connection answered
// one after another and in order (pipelining included), bodies read and
// discarded, keep-alive, no time-outs.
//
// Network threads, as many as ServerOptions gives, each run their own set
// of connections. A request that may block (see MayBlock) runs on a
// BlockingPool, so a slow one holds up neither other connections nor the
// network threads, and the pool adopts its connection: its next requests
// are read and answered there without a hand-off between threads. Every
// other request on a network thread is answered there at once. Which
// thread touches a connection, and when, is said in session.h. Framing and
// the router's own answers are in reply.h and router.h.
//
// When the system has no memory for what a request needs (its head, its
// decoded path, its reply), that connection ends with a log line and the
// server goes on with the others. A connection that cannot be taken on for
// want of memory is closed, and accepting backs off and resumes.
//
// Thread rules: Listen and Serve are called from one thread; Stop may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "network/handler.h"

namespace network {

// Request line and headers together may take this many bytes; beyond it the
// reply is 431 and the connection closes.
inline constexpr size_t kMaxHeaderBytes = (size_t{1} << 20) + 4096;

// The server's limits. The caller works them out from the machine and from
// what its handler holds open; the server knows neither.
struct ServerOptions {
  // How many network threads share the connections; 0 counts as 1.
  size_t network_threads = 1;
  // The blocking pool's usual number of threads (0: one per core), and the
  // most it may ever run (see BlockingPool).
  size_t pool_threads = 0;
  size_t pool_thread_limit = std::numeric_limits<size_t>::max();
  // Descriptors kept back from connections for the handler's own use: the
  // server takes on no connection that would leave fewer free than this.
  // With every descriptor taken by a connection, a handler that opens files
  // could open nothing.
  size_t reserved_descriptors = 0;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, MayBlock may_block = AlwaysMayBlock,
                      const ServerOptions& options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on ":<port>". Returns the error text, for example
  // "listen tcp :10000: bind: address already in use" or
  // "listen tcp: address 70000: invalid port"; empty on success.
  std::string Listen(int64_t port);

  // The port actually bound (the system's choice when Listen was given 0).
  uint16_t BoundPort() const;

  // Serves until Stop or a failure that ends serving. Returns the failure's
  // text, or empty text after Stop. A server whose pool could not start its
  // first thread does not serve: "blocking pool: cannot start a thread".
  std::string Serve();

  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Listen, then Serve: returns only with the error that ended serving.
std::string ListenAndServe(int64_t port, Handler handler, MayBlock may_block,
                           const ServerOptions& options);

}  // namespace network
