// Test support: a replacement of the global operator new, in every form, that fails on request.
//
// Linked into a test binary it replaces operator new and delete for the whole process (the
// shared libraries included) and, through the linker's --wrap=malloc, the malloc calls of the
// code linked into the binary itself. Nothing changes until a test arms it: from then on it
// counts allocations and fails the one whose number it was given, once, as a failing system
// allocator would (operator new throws std::bad_alloc, the nothrow forms and malloc return
// null). Single-threaded use only.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

namespace korvel::testing {

class AllocationFaults {
 public:
  // Counts allocations from now on and fails the `fail_at`-th (1-based); 0 only counts.
  static void arm(std::uint64_t fail_at = 0) noexcept;
  static void disarm() noexcept;
  // Allocations counted since the last arm.
  static std::uint64_t count() noexcept;
  // Whether the requested failure has happened since the last arm.
  static bool injected() noexcept;
};

// Arms for its lifetime: `AllocationFaultScope fault(n); operation();`.
class AllocationFaultScope {
 public:
  explicit AllocationFaultScope(std::uint64_t fail_at) noexcept { AllocationFaults::arm(fail_at); }
  ~AllocationFaultScope() { AllocationFaults::disarm(); }
  AllocationFaultScope(const AllocationFaultScope&) = delete;
  AllocationFaultScope& operator=(const AllocationFaultScope&) = delete;
};

// One failure spread over a sequence of steps: each `run` arms the fault source so that the
// failure lands on the `fail_at`-th point counted over all steps run so far (allocations, by
// default), and disarms it again, so that the checks between steps allocate freely. A source
// is any type with the static members of AllocationFaults.
template <typename Faults = AllocationFaults>
class FaultPlan {
 public:
  explicit FaultPlan(std::uint64_t fail_at) : remaining_(fail_at) {}

  // Runs `step`; true when it threw std::bad_alloc. Other exceptions pass through, after the
  // count has been taken.
  template <typename Step>
  bool run(Step&& step) {
    bool threw = false;
    std::exception_ptr other;
    Faults::arm(injected_ ? 0 : remaining_);
    try {
      step();
    } catch (const std::bad_alloc&) {
      threw = true;
    } catch (...) {
      other = std::current_exception();
    }
    Faults::disarm();
    const std::uint64_t made = Faults::count();
    counted_ += made;
    if (Faults::injected()) injected_ = true;
    else if (!injected_ && remaining_ != 0) remaining_ -= made;  // the failure lies beyond this step
    if (other) std::rethrow_exception(other);
    return threw;
  }

  bool injected() const { return injected_; }
  // Points counted over all steps run so far.
  std::uint64_t counted() const { return counted_; }

 private:
  std::uint64_t remaining_;
  std::uint64_t counted_ = 0;
  bool injected_ = false;
};

}  // namespace korvel::testing
