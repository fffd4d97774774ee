// One client connection of the HTTP server: requests answered one after
// another and in order (pipelined ones included), request bodies read and
// discarded, keep-alive as the request and the reply allow, no time-outs.
// An idle connection holds a small read buffer and an empty parser.
//
// Which thread may touch a session, and when:
//   - StartSession makes the session on the thread that accepted the
//     socket, which touches it no more once it has dispatched the first
//     read to the socket's io_context. From then until its first request
//     that may block (see MayBlock), only the network thread that runs that
//     io_context touches it: it reads, runs the handler, and writes.
//   - That request's network thread has the blocking pool adopt the
//     connection (BlockingPool::Adopt), while nothing of the session is
//     pending, and submits the answer as a pool task. From then on the
//     session belongs to the pool for good: whichever pool thread runs its
//     next handler reads, answers (under a Blocking mark) and writes.
//     Should the move fail, the socket stays on the network thread's
//     io_context, which is safe too: nothing of the session is pending
//     there until the task's own read, and the task is its only toucher
//     until then.
//   - Throughout, one thread at a time: a session has one operation
//     pending at most, and each handler starts the next before it returns.
//     The one exception is the linger before a close, when a timer and a
//     read wait together and, on the pool, could complete on two threads
//     at once: each takes the session's linger mutex before it touches the
//     socket.
//   - The handler runs on whichever thread answers, and sees only the
//     request, which the session does not touch until the reply comes
//     back. What sessions share (SessionServices) is safe on any thread:
//     the handler is const, the counter and the read budget are atomic, and
//     the pool takes its own lock.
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
  MayBlock may_block;  // which requests have `pool` adopt the connection
  BlockingPool& pool;
  std::atomic<size_t>& open_sessions;  // each session counts itself while it lives
  // What long request heads, and the router's replies to them, borrow
  // beyond a session's own share.
  ReadBudget& read_budget;
};

// Serves the connection `socket` until it ends, on the threads the rules
// above give it. Call it from any thread, before anything of the socket is
// pending.
void StartSession(boost::asio::ip::tcp::socket socket, const SessionServices& services);

}  // namespace network
