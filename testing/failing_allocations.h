// Allocation failures on demand, for tests of what a server does when the
// system has no memory left. Linked into a test program, it replaces that
// program's global operator new and delete (on top of malloc and free), so
// it lives in a program of its own.
#pragma once

#include <cstddef>
#include <thread>

namespace harness {

// From now on operator new on `thread` grants the next `granted` requests
// and then throws std::bad_alloc, as it would on a host whose memory is
// spent, until StopFailingAllocations. Memory that a library recycles
// without asking operator new is still had, as it would be there too.
void FailAllocationsOn(std::thread::id thread, size_t granted = 0);

// The same on every thread but `spared` (the test's own), with the
// `granted` requests counted over all of them.
void FailAllocationsExceptOn(std::thread::id spared, size_t granted = 0);

void StopFailingAllocations();

// How many requests were refused since the last FailAllocations call.
size_t RefusedAllocations();

}  // namespace harness
