// The only code that reaches into BLAKE3's internals. It relies on the reference C library's
// blake3_impl.h of version 1.3.x (cmake/Blake3.cmake accepts no other):
//   - the flag bits CHUNK_START, CHUNK_END, PARENT and ROOT and the initial vector IV;
//   - blake3_compress_in_place: one 64-byte block into a chaining value, with explicit block
//     length, counter and flags (the library's CPU dispatch picks the variant);
//   - blake3_hash_many: several inputs of the same number of blocks side by side (SIMD), with
//     the counter of input k being `counter + k` when asked to increment, and start and end
//     flags added on each input's first and last block;
//   - store_cv_words, the little-endian store of a chaining value's eight words.
// A chunk is hashed as the library's chunk state does: every block under the chunk's index,
// CHUNK_START on the first, CHUNK_END on the last, whose length may be short. A parent is one
// full block, the two children's values, with counter 0 and PARENT. The root's first 32 output
// bytes are the chaining value of its node compressed with ROOT added. The official test
// vectors in blake3_tree_test check all of this against the library's own hasher.
#include "graph/blake3_tree.h"

#include <algorithm>
#include <cstring>

// blake3_impl.h is C: its standard headers come first, in C++ form, so that inside the
// extern "C" block their include guards keep them from being read again.
#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
extern "C" {
#include <blake3_impl.h>
}

namespace korvel::graph::blake3_tree {
namespace {

static_assert(kChunkLen == BLAKE3_CHUNK_LEN);
static_assert(sizeof(Cv) == BLAKE3_OUT_LEN, "chaining values are read and written as one run");
constexpr std::size_t kBlocksPerChunk = BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN;

// Pointers handed to one blake3_hash_many call; it loops over them by its SIMD degree.
constexpr std::size_t kBatch = 64;

std::uint8_t* bytes_of(Cv* cvs) { return reinterpret_cast<std::uint8_t*>(cvs); }

Cv compress_parent(const Cv& left, const Cv& right, std::uint8_t flags) {
  std::uint8_t block[BLAKE3_BLOCK_LEN];
  std::memcpy(block, left.data(), left.size());
  std::memcpy(block + left.size(), right.data(), right.size());
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, flags);
  Cv out;
  store_cv_words(out.data(), cv);
  return out;
}

}  // namespace

void chunk_cvs(std::span<const std::uint8_t* const> chunks, std::uint64_t first_index, Cv* out) {
  while (!chunks.empty()) {
    const std::size_t n = std::min(chunks.size(), kBatch);
    blake3_hash_many(chunks.data(), n, kBlocksPerChunk, IV, first_index, true, 0, CHUNK_START, CHUNK_END,
                     bytes_of(out));
    chunks = chunks.subspan(n);
    first_index += n;
    out += n;
  }
}

Cv chunk_cv(std::span<const std::uint8_t> bytes, std::uint64_t index) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  std::uint8_t flags = CHUNK_START;
  while (true) {
    const std::size_t len = std::min<std::size_t>(bytes.size(), BLAKE3_BLOCK_LEN);
    std::uint8_t block[BLAKE3_BLOCK_LEN] = {};  // a short last block is padded with zeros
    if (len > 0) std::memcpy(block, bytes.data(), len);
    bytes = bytes.subspan(len);
    if (bytes.empty()) flags |= CHUNK_END;
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(len), index, flags);
    if (bytes.empty()) break;
    flags = 0;
  }
  Cv out;
  store_cv_words(out.data(), cv);
  return out;
}

void parent_cvs(const Cv* children, std::size_t count, Cv* out) {
  const std::uint8_t* inputs[kBatch];
  while (count > 0) {
    const std::size_t n = std::min(count, kBatch);
    for (std::size_t k = 0; k < n; ++k) inputs[k] = children[2 * k].data();
    blake3_hash_many(inputs, n, 1, IV, 0, false, PARENT, 0, 0, bytes_of(out));
    children += 2 * n;
    out += n;
    count -= n;
  }
}

Cv parent_cv(const Cv& left, const Cv& right) { return compress_parent(left, right, PARENT); }

std::array<std::uint8_t, 32> root_hash(const Cv& left, const Cv& right) {
  return compress_parent(left, right, PARENT | ROOT);
}

}  // namespace korvel::graph::blake3_tree
