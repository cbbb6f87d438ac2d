/*
 * Checks the event digest against hand-built byte layouts and the reference BLAKE3 hasher. Fixed
 * vectors pin the BLAKE3 binding first. Hand-written bytes then fix the field order of each
 * payload kind, and the parent digests follow the header in order. Large fields and long parent
 * lists are compared with one hasher update over the literal concatenation. A record sealed by the
 * event store, with 700 prefix parents, must match the same reference.
 */
#include "graph/event.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "graph/store.h"

namespace korvel::graph {
namespace {

// Two lowercase hex digits per byte, high nibble first, giving 64 characters per digest.
std::string hex(const Digest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The empty input and a single zero byte both fit in one chunk, which tests the binding before any
// layout test depends on it.
TEST(Blake3Binding, OfficialVectors) {
  EXPECT_EQ(hex(blake3_digest("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(blake3_digest(std::string(1, '\0'))),
            "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
}

// Each int must fit in one byte; the cast keeps only its low eight bits.
void append(std::string& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out += static_cast<char>(b);
}

// Adds up as 8 id + 4 version + 8 time + 1 tag = 21, then "chat" 4+4, "agent" 4+5, the digest 32,
// the length 4 and the trust level 1, giving 75.
TEST(ComputeIntegrity, WorkedLayoutOfSeventyFiveBytes) {
  const Digest content = blake3_digest("hello");
  std::string bytes;
  append(bytes, {7, 0, 0, 0, 0, 0, 0, 0});   // id
  append(bytes, {1, 0, 0, 0});               // schema version
  // 258 is 2 + 1 * 256, so the little-endian bytes are 2, then 1, then six zeros.
  append(bytes, {2, 1, 0, 0, 0, 0, 0, 0});   // time stamp 258
  append(bytes, {1});                        // tag
  append(bytes, {4, 0, 0, 0, 'c', 'h', 'a', 't'});
  append(bytes, {5, 0, 0, 0, 'a', 'g', 'e', 'n', 't'});
  bytes.append(reinterpret_cast<const char*>(content.data()), content.size());
  append(bytes, {5, 0, 0, 0});  // content length
  append(bytes, {3});           // trust level
  ASSERT_EQ(bytes.size(), 75u);

  const EventPayload payload = ContentIngested{"chat", "agent", content, 5, 3};
  // With no parents, the digest covers exactly these 75 bytes.
  EXPECT_EQ(compute_integrity(7, 1, 258, payload, {}), blake3_digest(bytes));
}

// The encodings of the other two kinds, built by hand.
TEST(ComputeIntegrity, ProposalAndResultLayouts) {
  const Digest d = blake3_digest("x");
  auto header = [](int tag) {
    std::string b;
    // Id 1 in eight bytes, schema version 1 in four, time 9 in eight, then the one-byte tag.
    append(b, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, tag});
    return b;
  };
  auto digest_bytes = [&] { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); };

  std::string proposal = header(2);
  append(proposal, {2, 0, 0, 0, 'g', 'o'});
  proposal += digest_bytes();
  append(proposal, {3, 0, 0, 0});
  // Each key carries its own four-byte length. Nothing records how many keys there are.
  append(proposal, {1, 0, 0, 0, 'a', 2, 0, 0, 0, 'b', 'c'});  // keys, no count
  // An empty note still writes its four-byte length of zero.
  append(proposal, {0, 0, 0, 0});                             // empty note
  EXPECT_EQ(compute_integrity(1, 1, 9, ToolCallProposed{"go", d, 3, {"a", "bc"}, ""}, {}),
            blake3_digest(proposal));

  std::string result = header(3);
  append(result, {0, 0, 0, 0});
  result += digest_bytes();
  // The output length 4 in four bytes, the reserved field in eight zero bytes, then result code
  // 0xffffffff as four 0xff bytes.
  append(result, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(compute_integrity(1, 1, 9, ToolResultRecorded{"", d, 4, 0, 0xffffffffu}, {}),
            blake3_digest(result));
}

// The hashed string is record_header's bytes followed by each parent digest in turn, so both order
// and repetition change the result.
TEST(ComputeIntegrity, ParentDigestsFollowTheHeaderInOrder) {
  const EventPayload payload = ToolCallProposed{};
  const Digest a = blake3_digest("a"), b = blake3_digest("b");
  const std::vector<Digest> parents{a, b, a};
  std::string bytes;
  for (std::uint8_t byte : record_header(3, 1, 4, payload)) bytes += static_cast<char>(byte);
  for (const Digest& d : parents) bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
  EXPECT_EQ(compute_integrity(3, 1, 4, payload, parents), blake3_digest(bytes));
  EXPECT_NE(compute_integrity(3, 1, 4, payload, std::vector<Digest>{a, b}),
            compute_integrity(3, 1, 4, payload, std::vector<Digest>{b, a}));
  // {a} and {a, a} hash strings of different lengths, 32 and 64 parent bytes, so a repeated parent
  // is not merged away.
  EXPECT_NE(compute_integrity(3, 1, 4, payload, std::vector<Digest>{a}),
            compute_integrity(3, 1, 4, payload, std::vector<Digest>{a, a}));
}

// ---------------------------------------------------------------------------------------------
// Records larger than the digest's 8 KiB gathering buffer, against the reference BLAKE3 run once
// over the literal concatenation.

// BLAKE3 of `bytes` in a single update of the reference hasher.
Digest one_shot(std::string_view bytes) {
  // A single update of the library's hasher, with none of the gathering that compute_integrity
  // does, serves as the reference.
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// The hashed string of a record, written out field by field.
class Encoding {
 public:
  // Writes the low `bytes` bytes, least significant first; 258 with 8 bytes gives 2, 1 and six
  // zeros.
  void little_endian(std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out_ += static_cast<char>(value >> (8 * i));
  }
  void text(std::string_view s) {
    // Keeps the low 32 bits of the length, as the record encoding does; the sizes in these tests
    // stay far below that limit.
    little_endian(s.size(), 4);
    out_ += s;
  }
  void digest(const Digest& d) { out_.append(reinterpret_cast<const char*>(d.data()), d.size()); }

  // The header alone.
  std::string of(EventId id, std::uint64_t timestamp_ms, const EventPayload& payload) {
    return of(id, timestamp_ms, payload, {});
  }

  std::string of(EventId id, std::uint64_t timestamp_ms, const EventPayload& payload,
                 std::span<const Digest> parents) {
    // The buffer is cleared on each call, so one Encoding can serve many records; each call
    // returns a copy.
    out_.clear();
    little_endian(id, 8);
    // Always writes kSchemaVersion, so the records compared with it must use that version.
    little_endian(kSchemaVersion, 4);
    little_endian(timestamp_ms, 8);
    little_endian(payload_tag(payload), 1);
    if (const auto* c = std::get_if<ContentIngested>(&payload)) {
      text(c->channel);
      text(c->sender);
      digest(c->content_hash);
      little_endian(c->content_len, 4);
      little_endian(c->trust_level, 1);
    } else if (const auto* p = std::get_if<ToolCallProposed>(&payload)) {
      text(p->tool);
      digest(p->params_hash);
      little_endian(p->params_len, 4);
      for (const std::string& key : p->param_keys) text(key);
      text(p->note);
    } else if (const auto* r = std::get_if<ToolResultRecorded>(&payload)) {
      text(r->tool);
      digest(r->output_hash);
      little_endian(r->output_len, 4);
      little_endian(r->reserved, 8);
      little_endian(r->result_code, 4);
    }
    // Parent digests go after the payload fields, with no count.
    for (const Digest& d : parents) digest(d);
    return out_;
  }

 private:
  std::string out_;
};

// Gives count distinct digests, the BLAKE3 of "0", "1" and so on, so a misplaced parent changes
// the hash.
std::vector<Digest> digests(std::size_t count) {
  std::vector<Digest> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = blake3_digest(std::to_string(i));
  return out;
}

// Field sizes from 0 to 100 KiB, at the buffer's edges and at random, with up to 3,200 parent
// digests (100 KiB). The header is checked too: the store's sealer starts from it.
TEST(ComputeIntegrityAgainstOneShot, FieldsAndParentsOfAnySize) {
  constexpr std::size_t kMaxSize = 100 * 1024;
  std::vector<std::size_t> sizes = {0, 1, 31, 32, 33, 1023, 1024, 1025, 8171, 8172, 8191, 8192, 8193, 16384, kMaxSize};
  // The fixed seed makes the random sizes and parent counts the same on every run.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20; ++i) sizes.push_back(rng() % (kMaxSize + 1));
  // 102400 / 32 gives 3200 parent digests, 100 KiB of parent bytes.
  const std::vector<Digest> all_parents = digests(kMaxSize / sizeof(Digest));
  const Digest d = blake3_digest("x");
  Encoding encoding;
  for (std::size_t size : sizes) {
    // Each size gets a random parent count from 0 to 3200, the first that many digests.
    const std::size_t parents = rng() % (all_parents.size() + 1);
    SCOPED_TRACE("field size " + std::to_string(size) + ", " + std::to_string(parents) + " parents");
    const std::span<const Digest> flat(all_parents.data(), parents);
    // size / 100 + 1 keys, each of size % 100 characters; size 1025 gives 11 keys of 25 'k's.
    const std::vector<std::string> keys(size / 100 + 1, std::string(size % 100, 'k'));
    const EventPayload payloads[] = {
        ContentIngested{std::string(size, 'c'), std::string(size / 2, 's'), d, 7, 3},
        ToolCallProposed{"tool", d, 9, keys, std::string(size, 'n')},
        ToolResultRecorded{std::string(size, 't'), d, 1, 0, 42},
    };
    for (const EventPayload& payload : payloads) {
      // The size doubles as the record id, so each case encodes a different id; the time stamp
      // stays 99.
      const std::vector<std::uint8_t> header = record_header(size, kSchemaVersion, 99, payload);
      EXPECT_EQ(std::string(header.begin(), header.end()), encoding.of(size, 99, payload));
      EXPECT_EQ(compute_integrity(size, kSchemaVersion, 99, payload, flat),
                one_shot(encoding.of(size, 99, payload, flat)));
    }
  }
}

// The shape of a long session, sealed by the store's incremental sealer: every earlier event a
// parent, then a few named parents, one of them unstored.
TEST(ComputeIntegrityAgainstOneShot, ARecordOfSevenHundredParentsAsTheStoreSealsIt) {
  // The clock always returns 5, so every record's time stamp is 5.
  EventStore store([] { return std::uint64_t{5}; });
  for (int i = 0; i < 700; ++i) store.insert(ContentIngested{"", "", blake3_digest(std::to_string(i)), 1, 2}, ParentList{});
  const ToolCallProposed proposal{"send", blake3_digest("{}"), 2, {"to"}, "why"};
  const EventId id = store.insert(proposal, ParentList{700, {3, 9999, 699}});

  std::vector<Digest> parents;
  // The expected parents are the digests of all 700 earlier events in id order, then the named
  // parents 3 and 699. Id 9999 contributes nothing.
  for (EventId parent = 0; parent < 700; ++parent) parents.push_back(store.get(parent)->integrity);
  parents.push_back(store.get(3)->integrity);
  parents.push_back(store.get(699)->integrity);
  Encoding encoding;
  EXPECT_EQ(store.get(id)->integrity, one_shot(encoding.of(id, 5, proposal, parents)));
}

TEST(SaturatedLen, StopsAtTheLargestThirtyTwoBitValue) {
  EXPECT_EQ(saturated_len(0), 0u);
  EXPECT_EQ(saturated_len(4294967295u), 4294967295u);
  // 2^40 exceeds the 32-bit range and is clamped to 4294967295.
  EXPECT_EQ(saturated_len(std::size_t{1} << 40), 4294967295u);
}

}  // namespace
}  // namespace korvel::graph
