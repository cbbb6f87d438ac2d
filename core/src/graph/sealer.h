// Integrity digests of event records whose cost does not grow with the session.
//
// A record's digest is BLAKE3 over its header (record_header) followed by its parents'
// digests. In a long session most records name every earlier event as a parent first, so their
// parent-digest streams are the same ever-growing list of digests. BLAKE3 is a tree over
// 1,024-byte chunks, and a chunk's chaining value depends only on its bytes and its index: for
// all records whose header has one length, every whole chunk that lies in that list after the
// header holds the same bytes at the same index, and so does every complete subtree of such
// chunks. The sealer keeps those chaining values per header length and recomputes only the
// header's chunks, the chunks after the last kept one and the parents on the two edges of the
// kept run: O(header + explicit parents + log n) compressions instead of O(n).
//
// Guarantees: `seal` returns exactly compute_integrity's digest (BLAKE3 of the same bytes), for
// every header and parent list. Memory: per header length kept, about two bytes per earlier
// digest (a chaining value per 32 digests and one per complete subtree above them); at most
// kMaxHeaderLengths lengths are kept, the least recently used dropped. A call that throws
// (only std::bad_alloc) leaves the kept values as they were, or drops one length whole. Not
// thread-safe; independent of the event store, so that any list of digests can be re-sealed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/blake3_tree.h"
#include "graph/event.h"

namespace korvel::graph {

// The chaining values kept for one header length h. The parent-digest stream starts at byte h,
// so chunk `first` = ceil(h / 1024) is the first that lies wholly in it. `levels[l]` holds the
// values of the subtrees of 2^l chunks within chunks [first, end), in order; a subtree's index
// is its first chunk / 2^l.
struct KeptSubtrees {
  // Up to 2^64 bytes, 2^54 chunks: levels 0 to 54.
  static constexpr std::size_t kLevels = 55;

  std::uint64_t header_len = 0;
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::array<std::vector<blake3_tree::Cv>, kLevels> levels;
  Digest last_covered{};  // the last earlier digest that the kept chunks cover
  std::uint64_t last_use = 0;

  std::uint64_t first_index(std::size_t level) const;
  // Subtrees of 2^level chunks within chunks [first, end_chunk).
  std::uint64_t count(std::size_t level, std::uint64_t end_chunk) const;
  const blake3_tree::Cv& at(std::size_t level, std::uint64_t index) const {
    return levels[level][index - first_index(level)];
  }
};

class Sealer {
 public:
  // Header lengths whose chaining values are kept at once. A session that cycles through more
  // lengths than this rebuilds a length's values on each return, about the plain cost (one
  // pass over the parent digests) per event, never more memory.
  static constexpr std::size_t kMaxHeaderLengths = 64;

  // BLAKE3 of `header`, then the first `prefix` digests of `earlier`, then `explicit_parents`.
  //
  // `earlier` is the list of all digests so far: on every call it holds the digests it held on
  // the calls before, in the same order, possibly followed by more. (The kept values describe
  // its beginning; a list that no longer agrees with them at the last digest they cover is
  // noticed and the affected values rebuilt, but a list rewritten elsewhere is not.) A `prefix`
  // beyond the end of `earlier` stands for all of it.
  Digest seal(std::span<const std::uint8_t> header, std::span<const Digest> earlier, std::uint64_t prefix,
              std::span<const Digest> explicit_parents);

  // Header lengths currently kept, and the bytes their chaining values occupy.
  std::size_t kept_header_lengths() const { return kept_.size(); }
  std::size_t kept_bytes() const;

  // The work done so far, as the bytes that went through BLAKE3's compression: 1,024 per chunk
  // (whole or not), 64 per parent node. For a caller that bounds the work an input may cause.
  std::uint64_t hashed_bytes() const { return hashed_bytes_; }

 private:
  KeptSubtrees& kept_for(std::uint64_t header_len, std::span<const Digest> earlier, std::uint64_t end);

  std::vector<KeptSubtrees> kept_;
  std::uint64_t uses_ = 0;
  std::uint64_t hashed_bytes_ = 0;
};

}  // namespace korvel::graph
