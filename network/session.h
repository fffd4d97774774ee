// One client connection of the HTTP server: requests answered one after
// another and in order (pipelined ones included), request bodies read and
// discarded, keep-alive as the request and the reply allow, no time-outs.
// An idle connection holds neither a buffer nor a parser.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "network/blocking_pool.h"
#include "network/handler.h"
#include "network/http_server.h"

namespace network {

// Serves the connection `socket` (already on a strand of its own) until it
// ends. `handler` runs on `pool` for every request the router passes on.
void StartSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
                  BlockingPool& pool);

}  // namespace network
