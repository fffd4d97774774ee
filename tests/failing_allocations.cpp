/*
 * Replaces the global operator new and delete with malloc and free, and makes every allocation on
 * one chosen thread throw std::bad_alloc between FailAllocationsOn and StopFailingAllocations,
 * while other threads allocate as usual.
 */
#include "tests/failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace testsupport {
namespace {

std::atomic<bool> failing{false};
std::atomic<std::thread::id> failing_thread{};

void* allocate(std::size_t size) {
  // The acquire load pairs with the release store in FailAllocationsOn, so a thread that sees the
  // flag set also sees the thread id stored just before it.
  if (failing.load(std::memory_order_acquire) &&
      failing_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    throw std::bad_alloc();
  }
  // A zero-byte request is made as one byte, so it still gets its own non-null block.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

// The nothrow forms turn the same failure into a null return.
void* allocateOrNull(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void FailAllocationsOn(std::thread::id thread) {
  failing_thread.store(thread, std::memory_order_relaxed);
  failing.store(true, std::memory_order_release);
}

void StopFailingAllocations() { failing.store(false, std::memory_order_release); }

}  // namespace testsupport

// Every form of new and delete without an alignment, so that what one
// allocates the other frees, with or without a sanitizer's runtime.
void* operator new(std::size_t size) { return testsupport::allocate(size); }
void* operator new[](std::size_t size) { return testsupport::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return testsupport::allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return testsupport::allocateOrNull(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
