// Test clients' connections to a server on 127.0.0.1.
#pragma once

#include <cstdint>

namespace testsupport {

// A connected TCP socket to 127.0.0.1:`port` whose reads give up after
// `read_timeout_seconds` of silence; -1 when no connection could be made.
// The caller owns the descriptor.
int ConnectToLoopback(uint16_t port, int read_timeout_seconds);

}  // namespace testsupport
