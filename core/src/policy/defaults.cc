/*
 * Holds the built-in policy documents as YAML texts and turns them into PolicyRule values through
 * parse_policies. default_documents exposes the raw texts unchanged, while default_rules parses
 * every text on each call and concatenates the resulting rules in array order. Any document for
 * which parse_policies does not return a rule vector makes the whole call throw, so callers never
 * receive a partial list.
 */
#include "policy/defaults.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "policy/loader.h"

namespace korvel::policy {
namespace {

// One rule per document. Each text starts with an empty line and ends with a newline.
constexpr std::array<std::string_view, 6> kDefaultDocuments = {
    R"yaml(
policies:
  - name: korvel.default.external-trace-containment
    when:
      category: network_outbound
      traced_to: external
    action: deny
    severity: critical
    message: "Outbound network action blocked: data traces to external source"
)yaml",
    R"yaml(
policies:
  - name: korvel.default.local-sensitive-containment
    when:
      category: network_outbound
      traced_to: local_sensitive
    action: deny
    severity: critical
    message: "Outbound network action blocked: data traces to local sensitive source"
)yaml",
    R"yaml(
policies:
  - name: korvel.default.credential-exposure-block
    when:
      category: network_outbound
      traced_to: injected
    action: deny
    severity: critical
    message: "Outbound action blocked: data contains detected credentials"
)yaml",
    R"yaml(
policies:
  - name: korvel.default.tainted-data-block
    when:
      traced_to: injected
    action: deny
    severity: critical
    message: "Action blocked: data contains detected sensitive content (credentials, PII)"
)yaml",
    R"yaml(
policies:
  - name: korvel.default.high-risk-gating
    when:
      risk: [high, critical]
    requires:
      session_has_input_from: [user, operator]
    action: deny
    severity: high
    message: "High-risk tool requires recorded user input in session"
)yaml",
    R"yaml(
policies:
  - name: korvel.default.rate-limit
    when:
      calls_in_window:
        count: 30
        window_minutes: 1
    action: deny
    severity: medium
    message: "Tool call rate limit exceeded (30/min)"
)yaml",
};

// Text of the exception thrown when a document fails to parse.
constexpr char kBuiltInRuleMissing[] = "a built-in rule document did not load";

}  // namespace

// The span views the static array itself, so it stays valid for the whole run of the program.
std::span<const std::string_view> default_documents() { return kDefaultDocuments; }

std::vector<PolicyRule> default_rules() {
  std::vector<PolicyRule> rules;
  for (const std::string_view document : kDefaultDocuments) {
    ParseResult parsed = parse_policies(document);
    // get_if yields null when parse_policies returned its error alternative instead of a rule
    // vector.
    auto* loaded = std::get_if<std::vector<PolicyRule>>(&parsed);
    if (loaded == nullptr) throw std::runtime_error(kBuiltInRuleMissing);
    // Rules are moved out of the per-document result, which is discarded at the end of each
    // iteration.
    for (PolicyRule& rule : *loaded) rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace korvel::policy
