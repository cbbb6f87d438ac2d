/*
 * Counts allocations and fails one on request for the whole process. Every operator new form and
 * the wrapped malloc pass through allocate or allocate_aligned, which ask fail_this_one before
 * taking memory from the real malloc or std::aligned_alloc. The state is four globals: arm sets
 * them, and disarm leaves the count in place. A caller therefore arms, runs the step, disarms, and
 * only then reads count and injected. The throwing forms turn a null result into std::bad_alloc,
 * and every delete form passes the block to std::free.
 */
#include "util/failing_allocator_for_test.h"

#include <cstddef>
#include <cstdlib>
#include <new>

// Under --wrap=malloc the linker binds this name to the real malloc, so allocations made here
// never come back through __wrap_malloc.
extern "C" void* __real_malloc(std::size_t size);

namespace korvel::testing {
namespace {

// Only allocations made while armed are counted. With fail_at 0 no count ever matches, so arming
// only counts.
bool armed = false;
std::uint64_t counted = 0;
std::uint64_t fail_at = 0;
bool failed = false;

// Whether this allocation is the one to fail.
bool fail_this_one() noexcept {
  if (!armed) return false;
  ++counted;
  // Only the number equal to fail_at fails. Later allocations pass, so each arm fails at most one.
  if (counted != fail_at) return false;
  failed = true;
  return true;
}

void* allocate(std::size_t size) noexcept {
  if (fail_this_one()) return nullptr;
  // A zero-size request asks for one byte, so a malloc(0) that returns null is not taken for a
  // failure.
  return __real_malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (fail_this_one()) return nullptr;
  const auto align = static_cast<std::size_t>(alignment);
  // std::aligned_alloc wants the size to be a multiple of the alignment, so it is rounded up: size
  // 10 with alignment 16 gives 25 / 16 * 16 = 16, and size 0 becomes one alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}

void* allocate_or_throw(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_aligned_or_throw(std::size_t size, std::align_val_t alignment) {
  void* p = allocate_aligned(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void AllocationFaults::arm(std::uint64_t n) noexcept {
  counted = 0;
  fail_at = n;
  failed = false;
  armed = true;
}

// The count is kept after disarm so FaultPlan can read it once the step is over.
void AllocationFaults::disarm() noexcept { armed = false; }
std::uint64_t AllocationFaults::count() noexcept { return counted; }
bool AllocationFaults::injected() noexcept { return failed; }

}  // namespace korvel::testing

using korvel::testing::allocate;
using korvel::testing::allocate_aligned;
using korvel::testing::allocate_aligned_or_throw;
using korvel::testing::allocate_or_throw;

// Korvel's own malloc calls, redirected here by --wrap=malloc.
extern "C" void* __wrap_malloc(std::size_t size) { return allocate(size); }

// Every form, so that no allocation made here is released by another allocator's delete.
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned_or_throw(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned_or_throw(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, a);
}

// Blocks from both the real malloc and std::aligned_alloc are released by std::free, so each
// delete form calls it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
