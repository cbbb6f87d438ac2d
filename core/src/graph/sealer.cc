#include "graph/sealer.h"

#include <blake3.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvel::graph {
namespace {

using blake3_tree::Cv;
using blake3_tree::kChunkLen;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// What Sealer::hashed_bytes counts for a chunk and for a parent node.
constexpr std::uint64_t kChunkCost = kChunkLen;
constexpr std::uint64_t kParentCost = 64;

std::span<const std::uint8_t> bytes_of(std::span<const Digest> digests) {
  return {reinterpret_cast<const std::uint8_t*>(digests.data()), digests.size_bytes()};
}

// The sealed message as its three pieces, one after another: header, prefix digests, explicit
// parent digests.
struct Message {
  std::array<std::span<const std::uint8_t>, 3> pieces;

  std::uint64_t length() const { return pieces[0].size() + pieces[1].size() + pieces[2].size(); }

  // Bytes [begin, begin + size): in place when they lie within one piece, else gathered into
  // `buffer`, which has room for `size` bytes.
  std::span<const std::uint8_t> bytes(std::uint64_t begin, std::size_t size, std::uint8_t* buffer) const {
    std::size_t copied = 0;
    for (std::span<const std::uint8_t> piece : pieces) {
      if (copied == size) break;
      if (begin >= piece.size()) {
        begin -= piece.size();
        continue;
      }
      const std::size_t take = std::min<std::uint64_t>(size - copied, piece.size() - begin);
      if (copied == 0 && take == size) return piece.subspan(begin, size);
      std::memcpy(buffer + copied, piece.data() + begin, take);
      copied += take;
      begin = 0;
    }
    return {buffer, size};
  }
};

// Where the message's chunks come from. Chunks [first, end) lie wholly in the prefix digests,
// at the same place for every message with this header length: their values are kept. The
// others, [0, first) with the header and [end, chunks) with the rest, are this message's own.
struct Layout {
  std::uint64_t length = 0;
  std::uint64_t chunks = 0;
  std::uint64_t first = 0;
  std::uint64_t end = 0;

  Layout(std::uint64_t header_len, std::uint64_t prefix, std::uint64_t message_len)
      : length(message_len),
        chunks(std::max<std::uint64_t>(1, ceil_div(message_len, kChunkLen))),
        first(ceil_div(header_len, kChunkLen)),
        end((header_len + prefix * sizeof(Digest)) / kChunkLen) {}

  // A message of one chunk is its own root and keeps nothing.
  bool keeps_chunks() const { return chunks >= 2 && end > first; }
  std::uint64_t own_count() const { return first + (chunks - end); }
};

Digest plain_blake3(const Message& message) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (std::span<const std::uint8_t> piece : message.pieces) blake3_hasher_update(&hasher, piece.data(), piece.size());
  Digest out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// Values of the whole chunks [begin, end) of the message into `out`, side by side. Only a
// chunk that straddles two pieces is gathered, and three pieces have two boundaries.
void whole_chunk_cvs(const Message& message, std::uint64_t begin, std::uint64_t end, Cv* out) {
  constexpr std::size_t kBatch = 64;
  std::uint8_t gathered[2][kChunkLen];
  const std::uint8_t* chunks[kBatch];
  while (begin < end) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, kBatch));
    std::size_t next_buffer = 0;
    for (std::size_t k = 0; k < n; ++k) {
      std::uint8_t* buffer = gathered[std::min<std::size_t>(next_buffer, 1)];
      chunks[k] = message.bytes((begin + k) * kChunkLen, kChunkLen, buffer).data();
      if (chunks[k] == buffer) ++next_buffer;
    }
    blake3_tree::chunk_cvs(std::span(chunks, n), begin, out);
    begin += n;
    out += n;
  }
}

// This message's own chunk values: [0, first), then [end, chunks).
void own_chunk_cvs(const Message& message, const Layout& layout, Cv* out) {
  whole_chunk_cvs(message, 0, layout.first, out);
  out += layout.first;
  const std::uint64_t whole_end = layout.length / kChunkLen;
  whole_chunk_cvs(message, layout.end, whole_end, out);
  if (whole_end < layout.chunks) {  // a short last chunk
    std::uint8_t buffer[kChunkLen];
    const std::uint64_t begin = whole_end * kChunkLen;
    out[whole_end - layout.end] =
        blake3_tree::chunk_cv(message.bytes(begin, static_cast<std::size_t>(layout.length - begin), buffer), whole_end);
  }
}

// The message's tree: kept values for the subtrees within [first, end), the message's own
// chunk values elsewhere, parents computed along the way.
class Tree {
 public:
  Tree(const Layout& layout, const KeptSubtrees& kept, std::span<const Cv> own)
      : layout_(layout), kept_(kept), own_(own) {}

  // The root splits off the largest power-of-two subtree on the left, and so on down the right
  // edge: the subtrees of the binary decomposition of the chunk count, folded from the right.
  Digest root() {
    const std::uint64_t n = layout_.chunks;
    if (std::has_single_bit(n)) {
      const std::size_t level = static_cast<std::size_t>(std::countr_zero(n)) - 1;
      return blake3_tree::root_hash(node(level, 0), node(level, 1));
    }
    struct Subtree {
      std::size_t level;
      std::uint64_t index;
    };
    Subtree parts[64];
    std::size_t count = 0;
    std::uint64_t offset = 0;
    for (int level = 63; level >= 0; --level) {
      const std::uint64_t size = std::uint64_t{1} << level;
      if ((n & size) == 0) continue;
      parts[count++] = Subtree{static_cast<std::size_t>(level), offset >> level};
      offset += size;
    }
    Cv right = node(parts[count - 1].level, parts[count - 1].index);
    for (std::size_t k = count - 2; k > 0; --k) {
      right = blake3_tree::parent_cv(node(parts[k].level, parts[k].index), right);
      ++parents_;
    }
    return blake3_tree::root_hash(node(parts[0].level, parts[0].index), right);
  }

  // Parent nodes computed so far, the root included.
  std::uint64_t parents() const { return parents_ + 1; }

 private:
  // The subtree of 2^level chunks starting at chunk index * 2^level.
  Cv node(std::size_t level, std::uint64_t index) {
    const std::uint64_t lo = index << level;
    const std::uint64_t hi = (index + 1) << level;
    if (lo >= layout_.first && hi <= layout_.end) return kept_.at(level, index);
    if (level == 0) return lo < layout_.first ? own_[lo] : own_[layout_.first + (lo - layout_.end)];
    ++parents_;
    return blake3_tree::parent_cv(node(level - 1, 2 * index), node(level - 1, 2 * index + 1));
  }

  const Layout& layout_;
  const KeptSubtrees& kept_;
  std::span<const Cv> own_;
  std::uint64_t parents_ = 0;
};

// Capacity for `size` values, grown geometrically so that appending stays amortised O(1).
void reserve_room(std::vector<Cv>& values, std::uint64_t size) {
  if (values.capacity() < size) values.reserve(std::max<std::size_t>(size, 2 * values.capacity()));
}

// Keeps chunks up to `end` (and the subtrees they complete), and returns the work that took (as
// Sealer::hashed_bytes counts it). The stream of this header length starts at byte header_len,
// so chunk i begins at byte i * 1024 - header_len of `earlier`.
std::uint64_t extend(KeptSubtrees& kept, std::span<const Digest> earlier, std::uint64_t end) {
  if (end <= kept.end) return 0;
  // The only step that can fail, and it changes no value.
  for (std::size_t level = 0; level < KeptSubtrees::kLevels && kept.count(level, end) > 0; ++level)
    reserve_room(kept.levels[level], kept.count(level, end));

  const std::uint8_t* stream = bytes_of(earlier).data();
  std::vector<Cv>& chunks = kept.levels[0];
  const std::size_t old_chunks = chunks.size();
  chunks.resize(kept.count(0, end));
  constexpr std::size_t kBatch = 64;
  const std::uint8_t* pointers[kBatch];
  for (std::uint64_t i = kept.end; i < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - i, kBatch));
    for (std::size_t k = 0; k < n; ++k) pointers[k] = stream + (i + k) * kChunkLen - kept.header_len;
    blake3_tree::chunk_cvs(std::span(pointers, n), i, chunks.data() + old_chunks + (i - kept.end));
    i += n;
  }

  std::uint64_t work = (end - kept.end) * kChunkCost;

  // A new subtree at one level has a new right child below it: stop at the first level
  // without new subtrees.
  for (std::size_t level = 1; level < KeptSubtrees::kLevels; ++level) {
    std::vector<Cv>& values = kept.levels[level];
    const std::uint64_t old_count = values.size();
    const std::uint64_t new_count = kept.count(level, end);
    if (new_count == old_count) break;
    values.resize(new_count);
    const std::uint64_t first_child = 2 * (kept.first_index(level) + old_count) - kept.first_index(level - 1);
    blake3_tree::parent_cvs(kept.levels[level - 1].data() + first_child, new_count - old_count,
                            values.data() + old_count);
    work += (new_count - old_count) * kParentCost;
  }

  kept.end = end;
  kept.last_covered = earlier[ceil_div(end * kChunkLen - kept.header_len, sizeof(Digest)) - 1];
  return work;
}

bool agrees(const KeptSubtrees& kept, std::span<const Digest> earlier) {
  if (kept.end == kept.first) return true;
  const std::uint64_t covered = ceil_div(kept.end * kChunkLen - kept.header_len, sizeof(Digest));
  return covered <= earlier.size() && earlier[covered - 1] == kept.last_covered;
}

}  // namespace

std::uint64_t KeptSubtrees::first_index(std::size_t level) const {
  return ceil_div(first, std::uint64_t{1} << level);
}

std::uint64_t KeptSubtrees::count(std::size_t level, std::uint64_t end_chunk) const {
  const std::uint64_t stop = end_chunk >> level;
  const std::uint64_t start = first_index(level);
  return stop > start ? stop - start : 0;
}

Digest Sealer::seal(std::span<const std::uint8_t> header, std::span<const Digest> earlier, std::uint64_t prefix,
                    std::span<const Digest> explicit_parents) {
  prefix = std::min<std::uint64_t>(prefix, earlier.size());
  const Message message{{header, bytes_of(earlier.first(prefix)), bytes_of(explicit_parents)}};
  const Layout layout(header.size(), prefix, message.length());
  if (!layout.keeps_chunks()) {
    hashed_bytes_ += layout.chunks * kChunkCost + (layout.chunks - 1) * kParentCost;
    return plain_blake3(message);
  }

  // What can fail (allocation) comes before the kept values change; kept_for itself either
  // completes or leaves them as they were.
  std::vector<Cv> own(layout.own_count());
  own_chunk_cvs(message, layout, own.data());
  const KeptSubtrees& kept = kept_for(header.size(), earlier, layout.end);
  Tree tree(layout, kept, own);
  const Digest digest = tree.root();
  hashed_bytes_ += layout.own_count() * kChunkCost + tree.parents() * kParentCost;
  return digest;
}

KeptSubtrees& Sealer::kept_for(std::uint64_t header_len, std::span<const Digest> earlier,
                                       std::uint64_t end) {
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const KeptSubtrees& k) { return k.header_len == header_len; });
  if (it != kept_.end() && agrees(*it, earlier)) {
    hashed_bytes_ += extend(*it, earlier, end);
    it->last_use = ++uses_;
    return *it;
  }

  KeptSubtrees fresh;
  fresh.header_len = header_len;
  fresh.first = ceil_div(header_len, kChunkLen);
  fresh.end = fresh.first;
  hashed_bytes_ += extend(fresh, earlier, end);
  if (it == kept_.end()) {
    if (kept_.size() < kMaxHeaderLengths) {
      kept_.push_back(std::move(fresh));  // strong guarantee: moves cannot throw
      kept_.back().last_use = ++uses_;
      return kept_.back();
    }
    it = std::min_element(kept_.begin(), kept_.end(),
                          [](const KeptSubtrees& a, const KeptSubtrees& b) { return a.last_use < b.last_use; });
  }
  *it = std::move(fresh);
  it->last_use = ++uses_;
  return *it;
}

std::size_t Sealer::kept_bytes() const {
  std::size_t bytes = kept_.capacity() * sizeof(KeptSubtrees);
  for (const KeptSubtrees& k : kept_)
    for (const std::vector<Cv>& level : k.levels) bytes += level.capacity() * sizeof(Cv);
  return bytes;
}

}  // namespace korvel::graph
