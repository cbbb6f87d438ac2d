// BLAKE3's tree hash, one node at a time.
//
// BLAKE3 cuts a message into 1,024-byte chunks. A chunk's chaining value depends only on its
// bytes and its index in the message; two children's chaining values give their parent's; the
// root, a parent over the two largest subtrees, gives the hash. A caller that hashes many
// messages sharing whole chunks at the same indices can keep those chaining values and
// recompute only what differs. Built from these functions, the root is exactly BLAKE3 of the
// message (default unkeyed mode, 32-byte output) for any message of two or more chunks.
//
// Pure functions with no state; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvel::graph::blake3_tree {

inline constexpr std::size_t kChunkLen = 1024;

// A chaining value, as bytes.
using Cv = std::array<std::uint8_t, 32>;

// Chaining values of whole chunks: `chunks[k]` points at kChunkLen bytes, the chunk with index
// `first_index + k`, whose value goes to `out[k]`. Hashes several chunks side by side. Never
// the root: for messages of two or more chunks.
void chunk_cvs(std::span<const std::uint8_t* const> chunks, std::uint64_t first_index, Cv* out);

// Chaining value of the chunk with index `index` holding 1 to kChunkLen bytes: the last chunk
// of a message of two or more chunks (or any whole chunk, one at a time).
Cv chunk_cv(std::span<const std::uint8_t> bytes, std::uint64_t index);

// Chaining values of `count` parents side by side, parent k over `children[2k]` and
// `children[2k + 1]`. Never the root.
void parent_cvs(const Cv* children, std::size_t count, Cv* out);
Cv parent_cv(const Cv& left, const Cv& right);

// The hash of a message of two or more chunks, from the chaining values of the root's children.
std::array<std::uint8_t, 32> root_hash(const Cv& left, const Cv& right);

}  // namespace korvel::graph::blake3_tree
