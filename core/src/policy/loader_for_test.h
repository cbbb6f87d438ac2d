// Test support: the loader's results in the shapes its tests and the reader's tests compare.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/loader.h"

namespace korvel::policy::test_support {

// The rendered error, or "<loaded>" when the text loads.
inline std::string error_text(std::string_view yaml) {
  const ParseResult result = parse_policies(yaml);
  const auto* error = std::get_if<LoadError>(&result);
  return error != nullptr ? load_error_text(*error) : "<loaded>";
}

inline std::vector<PolicyRule> rules_of(std::string_view yaml) {
  ParseResult result = parse_policies(yaml);
  if (const auto* error = std::get_if<LoadError>(&result)) {
    ADD_FAILURE() << load_error_text(*error);
    return {};
  }
  return std::get<std::vector<PolicyRule>>(std::move(result));
}

inline PolicyRule only_rule(std::string_view yaml) {
  std::vector<PolicyRule> rules = rules_of(yaml);
  if (rules.size() != 1) {
    ADD_FAILURE() << rules.size() << " rules in\n" << yaml;
    return {};
  }
  return rules.front();
}

}  // namespace korvel::policy::test_support
