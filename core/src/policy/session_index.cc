/*
 * Keeps the event ids, the proposals' time stamps in sorted order and one flag per trust level
 * current as each event is added, so the questions never rescan the events.
 */
#include "policy/session_index.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "util/reserve.h"

namespace korvel::policy {

// Only the two vectors can grow in `add`; the flag array has a fixed size and needs no room.
void SessionIndex::reserve_one() {
  util::reserve_more(events_, 1);
  util::reserve_more(proposal_times_, 1);
}

void SessionIndex::add(const graph::EventRecord& record) {
  events_.push_back(record.id);
  std::visit(
      [&](const auto& payload) {
        using Kind = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Kind, graph::ToolCallProposed>) {
          // Appending is the usual case; a clock that stepped back inserts in place.
          auto at = std::upper_bound(proposal_times_.begin(), proposal_times_.end(), record.timestamp_ms);
          proposal_times_.insert(at, record.timestamp_ms);
        } else if constexpr (std::is_same_v<Kind, graph::ContentIngested>) {
          // A code beyond the table is dropped and leaves every flag as it was.
          if (payload.trust_level < trust_seen_.size()) trust_seen_[payload.trust_level] = true;
        }
      },
      record.payload);
}

std::uint64_t SessionIndex::proposals_since(std::uint64_t cutoff_ms) const {
  // Finds the first stamp not before the cutoff: for stamps 5, 10, 10, 20 and cutoff 10 it is the
  // first 10, so 3 are counted.
  auto first = std::lower_bound(proposal_times_.begin(), proposal_times_.end(), cutoff_ms);
  return static_cast<std::uint64_t>(proposal_times_.end() - first);
}

bool SessionIndex::has_input_from(std::span<const std::string> names) const {
  // Only levels already seen are compared, so a name that matches no seen level gives false.
  for (std::size_t level = 0; level < trust_seen_.size(); ++level)
    if (trust_seen_[level] && std::find(names.begin(), names.end(), kTrustLevels[level].name) != names.end())
      return true;
  return false;
}

}  // namespace korvel::policy
