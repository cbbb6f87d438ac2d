// The session's events in recording order, and what the evaluator asks of them kept current as
// each event is added: the proposals' time stamps, sorted, and which trust levels the ingested
// content has had. Adding an event costs a binary search, and a shift of the later stamps when
// the clock stepped back; each question costs a binary search or one flag per trust level.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graph/event.h"
#include "policy/trust.h"

namespace korvel::policy {

class SessionIndex {
 public:
  // Makes room for one more event, so that the `add` that follows cannot fail.
  void reserve_one();
  // Appends a stored event of the session. Cannot fail after `reserve_one`.
  void add(const graph::EventRecord& record);

  const std::vector<graph::EventId>& events() const { return events_; }
  // The number of proposals in the session stamped at or after `cutoff_ms`.
  std::uint64_t proposals_since(std::uint64_t cutoff_ms) const;
  // Whether the session holds ingested content of a trust level named in `names`.
  bool has_input_from(std::span<const std::string> names) const;

 private:
  std::vector<graph::EventId> events_;
  // Kept sorted: the clock may step backwards, and a window count must stay exact then too.
  std::vector<std::uint64_t> proposal_times_;
  std::array<bool, kTrustLevelCount> trust_seen_{};  // by trust level code
};

}  // namespace korvel::policy
