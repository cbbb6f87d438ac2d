#include "graph/sealer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "graph/blake3_vectors_for_test.h"

namespace korvel::graph {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::hex;
using testing::kOfficialVectors;
using testing::OfficialVector;

std::vector<Digest> as_digests(std::span<const std::uint8_t> bytes) {
  std::vector<Digest> digests(bytes.size() / sizeof(Digest));
  if (!digests.empty()) std::memcpy(digests.data(), bytes.data(), digests.size() * sizeof(Digest));
  return digests;
}

// The literal procedure: one BLAKE3 over the concatenation.
Digest plain(std::span<const std::uint8_t> header, std::span<const Digest> prefix, std::span<const Digest> more) {
  std::string bytes(header.begin(), header.end());
  bytes.append(reinterpret_cast<const char*>(prefix.data()), prefix.size_bytes());
  bytes.append(reinterpret_cast<const char*>(more.data()), more.size_bytes());
  return blake3_digest(bytes);
}

// Every official vector through the sealer, its input cut into a header, prefix digests and
// explicit digests in several ways; each sealer keeps values on its first call.
TEST(Sealer, OfficialVectorsThroughKeptSubtrees) {
  for (const OfficialVector& v : kOfficialVectors) {
    const Bytes input = testing::vector_input(v.length);
    const std::size_t r = v.length % sizeof(Digest);
    for (std::size_t header_len : {r, r + 32 * 7, r + 1024, r + 2048 + 64}) {
      if (header_len > v.length) continue;
      const std::span<const std::uint8_t> header(input.data(), header_len);
      const std::vector<Digest> stream = as_digests(std::span(input).subspan(header_len));
      for (std::size_t explicit_count : {std::size_t{0}, std::size_t{1}, std::size_t{40}}) {
        if (explicit_count > stream.size()) continue;
        SCOPED_TRACE("length " + std::to_string(v.length) + " header " + std::to_string(header_len) +
                     " explicit " + std::to_string(explicit_count));
        const std::size_t prefix = stream.size() - explicit_count;
        const std::span<const Digest> more = std::span(stream).subspan(prefix);
        Sealer sealer;
        EXPECT_EQ(hex(sealer.seal(header, stream, prefix, more)), v.hash);
        EXPECT_EQ(hex(sealer.seal(header, stream, prefix, more)), v.hash) << "again, from kept values";
      }
    }
  }
}

Digest random_digest(std::mt19937_64& rng) {
  Digest d;
  for (std::uint8_t& b : d) b = static_cast<std::uint8_t>(rng());
  return d;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t length) {
  Bytes bytes(length);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Explicit parents as the store passes them: some copies of earlier digests (repeats
// included), some new.
std::vector<Digest> random_explicit(std::mt19937_64& rng, const std::vector<Digest>& earlier) {
  std::vector<Digest> out;
  const auto count = rng() % 3 == 0 ? rng() % 50 : rng() % 3;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!earlier.empty() && rng() % 2 == 0) out.push_back(earlier[rng() % earlier.size()]);
    else if (!out.empty() && rng() % 4 == 0) out.push_back(out.back());
    else out.push_back(random_digest(rng));
  }
  return out;
}

// A growing list sealed under a handful of header lengths (0 to 2,100 bytes, across every
// chunk boundary), with the full prefix, a shorter one or none, and explicit parents.
TEST(Sealer, RandomCallsMatchThePlainDigest) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 rng(seed);
    Sealer sealer;
    std::vector<Digest> earlier;
    std::vector<std::size_t> lengths{0, 1023, 1024, 1025, 2048, 2100};
    for (int i = 0; i < 6; ++i) lengths.push_back(rng() % 2101);
    for (int call = 0; call < 500; ++call) {
      const std::size_t header_len = lengths[rng() % lengths.size()];
      const Bytes header = random_bytes(rng, header_len);
      const auto shape = rng() % 4;
      const std::uint64_t prefix = shape == 0   ? 0
                                   : shape == 1 ? rng() % (earlier.size() + 1)
                                   : shape == 2 ? earlier.size() + rng() % 3  // beyond the list: all of it
                                                : earlier.size();
      const std::vector<Digest> more = random_explicit(rng, earlier);
      const Digest got = sealer.seal(header, earlier, prefix, more);
      const auto stored = std::span(earlier).first(std::min<std::size_t>(prefix, earlier.size()));
      ASSERT_EQ(got, plain(header, stored, more))
          << "seed " << seed << " call " << call << " header " << header_len << " prefix " << prefix;
      const auto grow = rng() % 8 == 0 ? rng() % 300 : 1;
      for (std::uint64_t k = 0; k < grow; ++k) earlier.push_back(random_digest(rng));
    }
  }
}

// More than 2 MiB of parent digests, so that kept subtrees stand many levels deep. Sealing
// every step literally would be quadratic; the list grows in random steps and each seal is
// checked against one plain hash.
TEST(Sealer, LongListsMatchThePlainDigest) {
  constexpr std::size_t kDigests = 72'000;
  for (std::uint64_t seed = 1; seed <= 2; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<Digest> all(kDigests);
    for (Digest& d : all) d = random_digest(rng);
    Sealer sealer;
    const std::size_t lengths[] = {66, 73, 1000, 1024, 2100};
    for (std::size_t n = 0; n <= kDigests; n += 1 + rng() % 1500) {
      const auto earlier = std::span(all).first(n);
      const std::size_t header_len = lengths[rng() % std::size(lengths)];
      const Bytes header = random_bytes(rng, header_len);
      const std::uint64_t prefix = rng() % 5 == 0 ? rng() % (n + 1) : n;
      const std::vector<Digest> more = rng() % 3 == 0 ? random_explicit(rng, all) : std::vector<Digest>{};
      ASSERT_EQ(sealer.seal(header, earlier, prefix, more), plain(header, earlier.first(prefix), more))
          << "seed " << seed << " digests " << n << " header " << header_len << " prefix " << prefix;
    }
    EXPECT_EQ(sealer.kept_header_lengths(), std::size(lengths));
  }
}

// More header lengths than are kept: the least recently used is dropped and rebuilt when it
// returns, and the digests stay exact.
TEST(Sealer, ManyHeaderLengthsStayExactAndBounded) {
  std::mt19937_64 rng(7);
  Sealer sealer;
  std::vector<Digest> earlier(3000);
  for (Digest& d : earlier) d = random_digest(rng);
  const std::size_t lengths = Sealer::kMaxHeaderLengths + 6;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < lengths; ++k) {
      earlier.push_back(random_digest(rng));
      const Bytes header = random_bytes(rng, 40 + k * 13);
      ASSERT_EQ(sealer.seal(header, earlier, earlier.size(), {}), plain(header, earlier, {}))
          << "round " << round << " length " << header.size();
    }
  }
  EXPECT_EQ(sealer.kept_header_lengths(), Sealer::kMaxHeaderLengths);
}

// A list that no longer agrees with the kept values at the last digest they cover (a sealer
// reused for another session) is noticed, and its values rebuilt.
TEST(Sealer, AListThatChangedUnderneathIsNoticed) {
  std::mt19937_64 rng(3);
  std::vector<Digest> first(500);
  for (Digest& d : first) d = random_digest(rng);
  std::vector<Digest> second = first;  // the same beginning, another end
  for (std::size_t i = 400; i < second.size(); ++i) second[i] = random_digest(rng);
  const Bytes header = random_bytes(rng, 70);
  Sealer sealer;
  EXPECT_EQ(sealer.seal(header, first, 500, {}), plain(header, first, {}));
  EXPECT_EQ(sealer.seal(header, second, 500, {}), plain(header, second, {}));
  EXPECT_EQ(sealer.seal(header, std::span(second).first(100), 100, {}),
            plain(header, std::span(second).first(100), {}));
}

}  // namespace
}  // namespace korvel::graph
