// The HTTP/1.0 and HTTP/1.1 server: one dual-stack listening socket on every
// local address, a session per connection, requests on a connection answered
// one after another and in order (pipelining included), bodies read and
// discarded, keep-alive, no time-outs.
//
// Network threads, one per two cores, each run their own set of connections.
// A request that may block (see MayBlock) runs on a BlockingPool, so a slow
// one holds up neither other connections nor the network threads, and its
// connection stays on the pool: its next requests are read and answered
// there without a hand-off between threads. Every other request on a
// network thread is answered there at once. Framing and the router's own
// answers are in reply.h and router.h.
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
#include <memory>
#include <string>

#include "network/handler.h"

namespace network {

// Request line and headers together may take this many bytes; beyond it the
// reply is 431 and the connection closes.
inline constexpr size_t kMaxHeaderBytes = (size_t{1} << 20) + 4096;

class HttpServer {
 public:
  // `network_threads`: how many network threads share the connections; 0
  // for one per two cores.
  explicit HttpServer(Handler handler, MayBlock may_block = AlwaysMayBlock,
                      size_t network_threads = 0);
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
std::string ListenAndServe(int64_t port, Handler handler, MayBlock may_block);

}  // namespace network
