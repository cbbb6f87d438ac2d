/*
 * Builds BLAKE3 trees for two, four and five chunks by hand from the blake3_tree primitives and
 * checks each root against the official hash of the same input. The five-chunk case also checks
 * that the batched chunk_cvs and parent_cvs agree with their one-at-a-time forms.
 */
#include "graph/blake3_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "graph/blake3_vectors_for_test.h"

namespace korvel::graph::blake3_tree {
namespace {

using korvel::testing::hex;
using korvel::testing::vector_input;
using Bytes = std::vector<std::uint8_t>;

// Returns an empty string for an unlisted length; hex output is always 64 characters, so such a
// comparison fails.
const char* official_hash(std::size_t length) {
  for (const auto& v : korvel::testing::kOfficialVectors)
    if (v.length == length) return v.hash;
  return "";
}

// Chunk i starts at byte i * kChunkLen and is cut short at the input's end; for 3073 bytes, chunk
// 3 starts at 3072 and holds one byte. i must index an existing chunk.
Cv cv_of_chunk(const Bytes& in, std::size_t i) {
  const std::size_t begin = i * kChunkLen;
  return chunk_cv(std::span(in).subspan(begin, std::min(kChunkLen, in.size() - begin)), i);
}

// The tree functions alone, folded by hand for a few shapes.
TEST(Blake3Tree, HandFoldedTreesGiveTheOfficialHashes) {
  const Bytes two = vector_input(2048);
  EXPECT_EQ(hex(root_hash(cv_of_chunk(two, 0), cv_of_chunk(two, 1))), official_hash(2048));

  const Bytes four = vector_input(3073);  // four chunks, the last of one byte
  // Four chunks form a full tree: two parents, then the root over them.
  const Cv left = parent_cv(cv_of_chunk(four, 0), cv_of_chunk(four, 1));
  const Cv right = parent_cv(cv_of_chunk(four, 2), cv_of_chunk(four, 3));
  EXPECT_EQ(hex(root_hash(left, right)), official_hash(3073));

  const Bytes five = vector_input(4097);  // five chunks: [0, 4) and the last
  const std::uint8_t* pointers[4];
  for (std::size_t i = 0; i < 4; ++i) pointers[i] = five.data() + i * kChunkLen;
  Cv chunks[4], parents[2];
  // Batch values for chunks 0 to 3, counted from chunk index 0, checked one by one against the
  // single-chunk path.
  chunk_cvs(pointers, 0, chunks);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(chunks[i], cv_of_chunk(five, i)) << "chunk " << i;
  parent_cvs(chunks, 2, parents);
  EXPECT_EQ(parents[1], parent_cv(chunks[2], chunks[3]));
  // Five chunks split into a left subtree of four and the lone last chunk; the root joins them
  // directly.
  EXPECT_EQ(hex(root_hash(parent_cv(parents[0], parents[1]), cv_of_chunk(five, 4))), official_hash(4097));
}

}  // namespace
}  // namespace korvel::graph::blake3_tree
