// The export: a session's events and decisions as JSON Lines, one compact line per event in id
// order, carrying every sealed field, so that audit/verify.h can recompute every digest and
// every decision seal from the text alone. A slice (first id above 0) starts with an anchor
// line holding the earlier digests and the decision seal it depends on. docs/audit.md
// describes the lines.
//
// The text is written straight into one buffer of its exact length: a first pass measures it,
// a second writes it, and besides that buffer the export holds only the labels of one event and,
// for a slice, the ids its anchor names. Nothing is written after the buffer is obtained that
// could fail, so the buffer is never lost. Reads the engine's state and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "audit/decisions.h"
#include "graph/store.h"
#include "trace/index.h"

namespace korvel::audit {

// What the export reads.
struct AuditSource {
  const graph::EventStore& store;
  const trace::TraceIndex& trace;
  const DecisionLog& decisions;
};

// Called once with the text's exact length, never 0; returns a buffer of that many bytes, or
// throws.
using Allocate = std::function<char*(std::size_t length)>;

struct ExportText {
  char* data = nullptr;  // from Allocate; null for the empty text
  std::size_t size = 0;
};

// The lines of the events from `first_id` on, at most `max_events` of them (0: all). The empty
// text, without calling `allocate`, when `first_id` is not a stored id.
ExportText export_events(const AuditSource& source, EventId first_id, std::uint64_t max_events,
                         const Allocate& allocate);

}  // namespace korvel::audit
