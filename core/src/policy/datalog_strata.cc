#include "policy/datalog_strata.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace korvel::policy::datalog {
namespace {

// A derived predicate: the head predicate of at least one derivation rule.
using Node = std::uint32_t;
constexpr Node kNone = std::numeric_limits<Node>::max();

// p -> q when a rule deriving q reads p in its body; negated when it reads `not p`.
struct Edge {
  Node to;
  bool negated;
};

struct Dependencies {
  std::unordered_map<std::string_view, Node> nodes;
  std::vector<Node> head_of_rule;  // kNone for verdict rules
  std::vector<std::vector<Edge>> out;
};

// Body atoms over predicates no rule derives (the built-in ones, or none at all) are complete
// from the start and add no edge.
Dependencies dependencies_of(std::span<const DatalogRule> rules) {
  Dependencies deps;
  auto& nodes = deps.nodes;
  deps.head_of_rule.assign(rules.size(), kNone);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (is_verdict_rule(rules[r])) continue;
    const Node next = static_cast<Node>(nodes.size());
    deps.head_of_rule[r] = nodes.try_emplace(rules[r].head.predicate, next).first->second;
  }
  deps.out.resize(nodes.size());
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (deps.head_of_rule[r] == kNone) continue;
    for (const Atom& atom : rules[r].body)
      if (const auto found = nodes.find(atom.predicate); found != nodes.end())
        deps.out[found->second].push_back(Edge{deps.head_of_rule[r], atom.negated});
  }
  return deps;
}

// Strongly connected components by Tarjan's algorithm, with an explicit call stack. They are
// numbered in completion order, in which every component comes after all it leads to: the
// highest number depends on nothing derived outside itself.
std::vector<Node> components(const std::vector<std::vector<Edge>>& out, Node& count) {
  const std::size_t n = out.size();
  std::vector<Node> index(n, kNone), low(n, 0), component(n, kNone);
  std::vector<Node> open;  // visited nodes whose component is not yet complete
  struct Call {
    Node node;
    std::size_t next_edge;
  };
  std::vector<Call> calls;
  Node next_index = 0;
  count = 0;
  const auto visit = [&](Node v) {
    index[v] = low[v] = next_index++;
    open.push_back(v);
    calls.push_back(Call{v, 0});
  };
  for (Node root = 0; root < n; ++root) {
    if (index[root] != kNone) continue;
    visit(root);
    while (!calls.empty()) {
      Call& call = calls.back();
      const Node v = call.node;
      if (call.next_edge < out[v].size()) {
        const Node w = out[v][call.next_edge++].to;
        if (index[w] == kNone) visit(w);
        else if (component[w] == kNone) low[v] = std::min(low[v], index[w]);
        continue;
      }
      if (low[v] == index[v]) {
        Node w;
        do {
          w = open.back();
          open.pop_back();
          component[w] = count;
        } while (w != v);
        ++count;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().node] = std::min(low[calls.back().node], low[v]);
    }
  }
  return component;
}

// A component's stratum: the most negations on any path into it.
std::vector<std::size_t> component_strata(const std::vector<std::vector<Edge>>& out,
                                          const std::vector<Node>& component, Node count) {
  std::vector<std::vector<Node>> members(count);
  for (Node v = 0; v < out.size(); ++v) members[component[v]].push_back(v);
  std::vector<std::size_t> stratum(count, 0);
  for (Node c = count; c-- > 0;)
    for (Node v : members[c])
      for (const Edge& edge : out[v])
        if (component[edge.to] != c)
          stratum[component[edge.to]] =
              std::max(stratum[component[edge.to]], stratum[c] + (edge.negated ? 1 : 0));
  return stratum;
}

}  // namespace

std::variant<Strata, NegationCycle> stratify(std::span<const DatalogRule> rules) {
  const Dependencies deps = dependencies_of(rules);
  Node count = 0;
  const std::vector<Node> component = components(deps.out, count);

  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (deps.head_of_rule[r] == kNone) continue;
    const std::vector<Atom>& body = rules[r].body;
    for (std::size_t a = 0; a < body.size(); ++a) {
      if (!body[a].negated) continue;
      const auto found = deps.nodes.find(body[a].predicate);
      if (found != deps.nodes.end() && component[found->second] == component[deps.head_of_rule[r]])
        return NegationCycle{r, a};
    }
  }

  const std::vector<std::size_t> stratum = component_strata(deps.out, component, count);
  Strata strata;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (deps.head_of_rule[r] == kNone) continue;
    const std::size_t s = stratum[component[deps.head_of_rule[r]]];
    if (strata.rules.size() <= s) strata.rules.resize(s + 1);
    strata.rules[s].push_back(r);
  }
  return strata;
}

}  // namespace korvel::policy::datalog
