// A scope guard for operations that either complete or leave no trace.
//
// Each step that changed something registers how to take the change back; if the scope is left
// by an exception, the registered undos run, latest first (ordinary destruction order), and the
// exception goes on. Undos must not throw: they are what makes the operation all-or-nothing.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace korvel::util {

template <typename Undo>
class UndoOnThrow {
 public:
  static_assert(std::is_nothrow_invocable_v<Undo&>, "an undo step must not throw");

  explicit UndoOnThrow(Undo undo) : undo_(std::move(undo)), exceptions_(std::uncaught_exceptions()) {}
  ~UndoOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) undo_();
  }
  UndoOnThrow(const UndoOnThrow&) = delete;
  UndoOnThrow& operator=(const UndoOnThrow&) = delete;

 private:
  Undo undo_;
  int exceptions_;  // in flight when the step succeeded; more at destruction means unwinding
};

}  // namespace korvel::util
