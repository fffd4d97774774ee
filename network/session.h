// One client connection of the HTTP server: requests answered one after
// another and in order (pipelined ones included), request bodies read and
// discarded, keep-alive as the request and the reply allow, no time-outs.
// An idle connection holds a small read buffer and an empty parser.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <memory>

#include "network/blocking_pool.h"
#include "network/handler.h"
#include "network/http_server.h"
#include "network/read_budget.h"

namespace network {

// What every session of a server shares.
struct SessionServices {
  std::shared_ptr<const Handler> handler;
  MayBlock may_block;  // which requests move the connection to `pool`
  BlockingPool& pool;
  std::atomic<size_t>& open_sessions;  // each session counts itself while it lives
  // What long request heads, and the router's replies to them, borrow
  // beyond a session's own share.
  ReadBudget& read_budget;
};

// Serves the connection `socket` until it ends, on the one thread that runs
// the socket's io_context. `services.handler` answers every request the
// router passes on, on that thread, until a request may block: the
// connection then moves to the pool's io_context, and the pool's threads
// serve it from then on.
void StartSession(boost::asio::ip::tcp::socket socket, const SessionServices& services);

}  // namespace network
