/*
 * Replaces the global operator new and delete with versions built on malloc and free that can
 * refuse requests on demand. A mode, a chosen thread, a count of grants left and a count of
 * refusals are shared atomics: startFailing sets them, and allocate reads them on every request.
 * When the mode covers the calling thread, each request uses up one grant, and once none are left
 * the request is counted as refused and throws std::bad_alloc. The nothrow forms turn that throw
 * into a null result.
 */
#include "testing/failing_allocations.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace harness {
namespace {

enum class Failing { kNowhere, kOnThread, kExceptOnThread };

std::atomic<Failing> failing{Failing::kNowhere};
std::atomic<std::thread::id> chosen_thread{};
std::atomic<int64_t> grants_left{0};
std::atomic<size_t> refused{0};

bool mayFail() {
  switch (failing.load(std::memory_order_acquire)) {
    case Failing::kNowhere:
      return false;
    case Failing::kOnThread:
      return chosen_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    case Failing::kExceptOnThread:
      return chosen_thread.load(std::memory_order_relaxed) != std::this_thread::get_id();
  }
  return false;
}

void* allocate(std::size_t size) {
  // fetch_sub returns the value from before the decrement. With granted 2, the first two requests
  // see 2 and 1 and succeed, and the third sees 0 and is refused. The counter keeps falling below
  // zero after that.
  if (mayFail() && grants_left.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    refused.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  // A zero-byte request still gets its own non-null block, because operator new may not return
  // null.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* allocateOrNull(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void startFailing(Failing how, std::thread::id thread, size_t granted) {
  // The mode is set to kNowhere first, so allocate ignores the thread and count while they change.
  // The release store of the new mode at the end publishes them to the acquire load in mayFail.
  failing.store(Failing::kNowhere, std::memory_order_release);
  chosen_thread.store(thread, std::memory_order_relaxed);
  grants_left.store(static_cast<int64_t>(granted), std::memory_order_relaxed);
  refused.store(0, std::memory_order_relaxed);
  failing.store(how, std::memory_order_release);
}

}  // namespace

void FailAllocationsOn(std::thread::id thread, size_t granted) {
  startFailing(Failing::kOnThread, thread, granted);
}

void FailAllocationsExceptOn(std::thread::id spared, size_t granted) {
  startFailing(Failing::kExceptOnThread, spared, granted);
}

void StopFailingAllocations() { failing.store(Failing::kNowhere, std::memory_order_release); }

size_t RefusedAllocations() { return refused.load(std::memory_order_relaxed); }

}  // namespace harness

// Every form of new and delete without an alignment, so that what one
// allocates the other frees, with or without a sanitizer's runtime.
void* operator new(std::size_t size) { return harness::allocate(size); }
void* operator new[](std::size_t size) { return harness::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return harness::allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return harness::allocateOrNull(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
