// What the sanitizer's scanners share: owners of PCRE2 and Vectorscan objects, the three-way
// result of a search, and the holder of process-wide objects. Internal to the sanitizer.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <hs/hs.h>
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace korvel::sanitizer {

// Failed means the search could not run (memory ran out, or the scanner is unusable); callers
// treat it as a match, since a false "no" lets a credential through unlabelled.
enum class Search : std::uint8_t { NotFound, Found, Failed };

// A process-wide object built on first use and never destroyed, so that a thread still searching
// while the process exits never meets a freed pattern.
template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) std::byte storage_[sizeof(T)];
};

struct CodeFree {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* context) const noexcept {
    pcre2_match_context_free(context);
  }
};
struct DatabaseFree {
  void operator()(hs_database_t* database) const noexcept { hs_free_database(database); }
};
struct ScratchFree {
  void operator()(hs_scratch_t* scratch) const noexcept { hs_free_scratch(scratch); }
};
struct CompileErrorFree {
  void operator()(hs_compile_error_t* error) const noexcept { hs_free_compile_error(error); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeFree>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataFree>;
using MatchContextPtr = std::unique_ptr<pcre2_match_context, MatchContextFree>;
using DatabasePtr = std::unique_ptr<hs_database_t, DatabaseFree>;
using ScratchPtr = std::unique_ptr<hs_scratch_t, ScratchFree>;
using CompileErrorPtr = std::unique_ptr<hs_compile_error_t, CompileErrorFree>;

// The engines reject a null subject even when it is empty.
inline const char* subject(std::string_view text) noexcept {
  return text.empty() ? "" : text.data();
}

}  // namespace korvel::sanitizer
