// Allocation failures on demand, for tests of what a server does when the
// system has no memory left. Linked into a test program, it replaces that
// program's global operator new and delete (on top of malloc and free), so
// it lives in a program of its own.
#pragma once

#include <thread>

namespace testsupport {

// From now on every operator new called on `thread` throws std::bad_alloc,
// as it would on a host whose memory is spent, until
// StopFailingAllocations. Memory that a library recycles without asking
// operator new is still granted, as it would be there too.
void FailAllocationsOn(std::thread::id thread);
void StopFailingAllocations();

}  // namespace testsupport
