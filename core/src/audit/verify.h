// Offline verification of an export (audit/export.h), from its text alone.
//
// The lines are checked in order and the first that fails ends the verification: it must read
// as a line the export writes (audit/line_reader.h); event ids must follow one another without
// a gap from 0, or from the first id of a slice's anchor line; every parent below the event's
// own id must be known, from an earlier line or the anchor; the event's digest, recomputed from
// its fields and its parents' digests, must equal its "integrity"; and a proposal's decision
// seal, recomputed over the previous seal, must equal its "seal". Digests are recomputed with
// the store's own incremental sealer, so verifying a long session costs about what recording
// it did.
//
// The text is untrusted. Every bound below is a named constant, and reaching one is a failure
// ("limit exceeded"), never a success; no input crashes the verifier or keeps it busy beyond
// kMaxHashedBytes of hashing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/event.h"

namespace korvel::audit {

using graph::Digest;
using graph::EventId;

// The longest export verified at once: the export of a session of about two million events.
// An export is larger than the 1 MiB of an ordinary argument as soon as a session holds a few
// thousand events, and in a long session every event's digest covers every earlier one, so it
// cannot be verified in independent pieces that are much smaller than the session.
inline constexpr std::uint64_t kMaxExportBytes = std::uint64_t{1} << 30;
// The longest event line: several times the largest sealed fields the engine records (texts of
// at most 1 MiB, written with escapes). Only an event carrying more labels than that can exceed
// it. The anchor line of a slice, which holds earlier digests, may take the whole export.
inline constexpr std::uint64_t kMaxEventLineBytes = std::uint64_t{64} << 20;
// The most events one export may hold: more than any export within kMaxExportBytes holds.
inline constexpr std::uint64_t kMaxEvents = std::uint64_t{1} << 23;
// The most bytes the sealer may put through BLAKE3 for one verification: some ten seconds of
// hashing on one core. An export of a session in which events of more distinct record lengths
// than the sealer keeps alternate costs the plain procedure's pass over all earlier digests
// per event, and so may reach it; an ordinary session of two million events needs a tenth of it.
inline constexpr std::uint64_t kMaxHashedBytes = std::uint64_t{32} << 30;

enum class Failure : std::uint8_t {
  MalformedLine,      // not a line as the export writes it
  GapInIds,           // an id above the expected one: lines are missing
  IdOutOfOrder,       // an id below the expected one: a line repeated or moved
  MissingParent,      // a parent below the event's id whose digest no earlier line gives
  UnsupportedSchema,  // a schema version this library does not know
  DigestMismatch,     // the recomputed digest differs from "integrity"
  SealMismatch,       // the recomputed decision seal differs from "seal"
  LimitExceeded,      // one of the bounds above
};

// "malformed line", "gap in ids", ...: the report's "reason".
std::string_view failure_name(Failure failure);

struct VerifyReport {
  std::optional<Failure> failure;  // nothing: the export verifies
  std::uint64_t line = 0;          // the failing line, counted from 1; 0 for the text as a whole
  std::optional<EventId> event_id;  // the failing line's event, when its id could be read
  std::string detail;

  // What verified: all of the export, or the lines before the failing one.
  std::uint64_t events = 0;
  std::uint64_t decisions = 0;
  std::optional<EventId> first_id;  // the first event's id
  std::optional<Digest> last_integrity;  // the last event's digest
  Digest last_seal{};  // the last decision's seal (the anchor's, or zeros, before any)
};

// The bounds one verification applies: the constants above, or smaller ones.
struct VerifyLimits {
  std::uint64_t max_export_bytes = kMaxExportBytes;
  std::uint64_t max_event_line_bytes = kMaxEventLineBytes;
  std::uint64_t max_events = kMaxEvents;
  std::uint64_t max_hashed_bytes = kMaxHashedBytes;
};

VerifyReport verify_export(std::string_view text, const VerifyLimits& limits = {});

// The report as one compact JSON object (docs/audit.md).
std::string report_json(const VerifyReport& report);

}  // namespace korvel::audit
