// The security code against RFC 7748, Project Wycheproof and OpenSSL's X25519.
#include "crypto/x25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "crypto/x25519_allocator.h"
#include "crypto/x25519_fixed_point.h"
#include "crypto/x25519_radix51.h"
#include "test_support.h"

namespace {

using bytes32 = std::array<std::uint8_t, 32>;

bytes32 to_bytes32(const std::string& hex) {
  const std::vector<std::uint8_t> v = from_hex(hex);
  EXPECT_EQ(v.size(), 32u) << hex;
  bytes32 r{};
  std::memcpy(r.data(), v.data(), std::min<std::size_t>(v.size(), 32));
  return r;
}

std::string hex(const bytes32& b) { return to_hex(b.data(), b.size()); }

bytes32 security_code(const bytes32& digest, const bytes32& point) {
  bytes32 code{};
  EXPECT_EQ(compute_security_code(code.data(), digest.data(), point.data()),
            security_code_written);
  return code;
}

// X25519 by OpenSSL; false when OpenSSL refuses (it rejects an all-zero shared secret).
bool openssl_x25519(bytes32& out, const bytes32& scalar, const bytes32& point) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  std::size_t length = out.size();
  const bool ok = own != nullptr && peer != nullptr && ctx != nullptr &&
                  EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &length) == 1 && length == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  return ok;
}

// Every engine: the vector tests below run once per engine, radix51 and fixed_point skipped
// where the build lacks them (32-bit targets). Pinned, the fixed-point engine builds the
// table of every new point, so every vector goes through a table of its own.
const x25519_engine engines[] = {x25519_engine_portable, x25519_engine_radix51,
                                 x25519_engine_fixed_point};

std::string engine_name(x25519_engine engine) {
  switch (engine) {
    case x25519_engine_radix51: return "radix51";
    case x25519_engine_portable: return "portable";
    case x25519_engine_fixed_point: return "fixed_point";
    case x25519_engine_auto: break;
  }
  return "auto";
}

// Pins the engine for one test; the automatic choice comes back afterwards.
bool pin_engine(x25519_engine engine) {
  if (!x25519_select_engine(engine)) return false;
  EXPECT_EQ(x25519_current_engine(), engine);
  return true;
}

class X25519Engine : public ::testing::TestWithParam<x25519_engine> {
 protected:
  void SetUp() override {
    if (!pin_engine(GetParam())) GTEST_SKIP() << "this ladder is not available here";
  }
  void TearDown() override { x25519_select_engine(x25519_engine_auto); }
};

std::string engine_test_name(const ::testing::TestParamInfo<x25519_engine>& info) {
  return engine_name(info.param);
}

// Auto picks radix51 exactly where the build has it; a refused request changes nothing.
TEST(X25519Engines, SelectionFollowsTheBuild) {
  ASSERT_TRUE(x25519_select_engine(x25519_engine_auto));
  const x25519_engine automatic =
      x25519_radix51_available() ? x25519_engine_radix51 : x25519_engine_portable;
  EXPECT_EQ(x25519_current_engine(), automatic);
  std::printf("automatic X25519 engine: %s\n", engine_name(automatic).c_str());
  ASSERT_TRUE(x25519_select_engine(x25519_engine_portable));
  EXPECT_EQ(x25519_select_engine(x25519_engine_radix51), x25519_radix51_available());
  EXPECT_EQ(x25519_select_engine(x25519_engine_fixed_point), x25519_fixed_point_available());
  ASSERT_TRUE(x25519_select_engine(x25519_engine_auto));
  EXPECT_EQ(x25519_current_engine(), automatic);
}

// With RIZUZOV_EXPECTED_X25519_ENGINE set ("radix51" or "portable"), as the runs on emulated
// CPUs do, another automatic choice fails: a 64-bit build that fell back to the portable
// ladder, or a CPU-dependent choice, cannot pass unnoticed.
TEST(X25519Engines, AutomaticChoice) {
  ASSERT_TRUE(x25519_select_engine(x25519_engine_auto));
  const char* expected = std::getenv("RIZUZOV_EXPECTED_X25519_ENGINE");
  if (expected != nullptr && *expected != '\0') {
    EXPECT_EQ(engine_name(x25519_current_engine()), expected);
  }
}

// ---- RFC 7748 vectors (tests/data/rfc7748/x25519_rfc7748.txt) ----

struct rfc_vector {
  std::string name;
  std::string scalar;
  std::string u;
  std::string output;
};

struct rfc_iterated {
  long iterations;
  std::string k;
};

struct rfc_file {
  std::vector<rfc_vector> vectors;
  std::vector<rfc_iterated> iterated;
};

// "[section]" lines, "#" comments, blank lines between records, "Name = value" lines.
rfc_file load_rfc_file() {
  std::istringstream in(read_file(RIZUZOV_TEST_DATA "/rfc7748/x25519_rfc7748.txt"));
  std::string section;
  std::string line;
  std::vector<std::pair<std::string, std::string>> record;
  rfc_file file;
  std::string dh[5];  // AlicePrivate, AlicePublic, BobPrivate, BobPublic, Shared
  const std::string base_point = "09" + std::string(62, '0');
  auto finish_record = [&] {
    auto value = [&](const std::string& name) {
      for (const auto& [n, v] : record) {
        if (n == name) return v;
      }
      return std::string();
    };
    if (section == "5.2 single" && !record.empty()) {
      const std::string name = "section_5_2_vector_" + std::to_string(file.vectors.size() + 1);
      file.vectors.push_back({name, value("Scalar"), value("U"), value("Output")});
    } else if (section == "5.2 iterated" && !record.empty()) {
      file.iterated.push_back({std::stol(value("Iterations")), value("K")});
    } else if (section == "6.1 diffie-hellman") {
      const char* names[] = {"AlicePrivate", "AlicePublic", "BobPrivate", "BobPublic", "Shared"};
      for (int i = 0; i < 5; ++i) {
        if (!value(names[i]).empty()) dh[i] = value(names[i]);
      }
    }
    record.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      finish_record();
    } else if (line[0] == '[') {
      finish_record();
      section = line.substr(1, line.find(']') - 1);
    } else if (line[0] != '#') {
      const std::size_t eq = line.find(" = ");
      if (eq != std::string::npos) record.emplace_back(line.substr(0, eq), line.substr(eq + 3));
    }
  }
  finish_record();
  file.vectors.push_back({"section_6_1_alice_public", dh[0], base_point, dh[1]});
  file.vectors.push_back({"section_6_1_bob_public", dh[2], base_point, dh[3]});
  file.vectors.push_back({"section_6_1_alice_shared", dh[0], dh[3], dh[4]});
  file.vectors.push_back({"section_6_1_bob_shared", dh[2], dh[1], dh[4]});
  return file;
}

const rfc_file& rfc() {
  static const rfc_file file = load_rfc_file();
  return file;
}

// Names the vector in test listings instead of dumping its bytes.
void PrintTo(const rfc_vector& v, std::ostream* os) { *os << v.name; }

class Rfc7748Vector : public ::testing::TestWithParam<std::tuple<rfc_vector, x25519_engine>> {
 protected:
  void SetUp() override {
    if (!pin_engine(std::get<1>(GetParam()))) GTEST_SKIP() << "this ladder is not available here";
  }
  void TearDown() override { x25519_select_engine(x25519_engine_auto); }
};

// The digest in the scalar's place and the vector's u-coordinate as the verification point.
TEST_P(Rfc7748Vector, GivesTheRfcOutput) {
  const rfc_vector& v = std::get<0>(GetParam());
  EXPECT_EQ(hex(security_code(to_bytes32(v.scalar), to_bytes32(v.u))), v.output);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc7748, Rfc7748Vector,
    ::testing::Combine(::testing::ValuesIn(rfc().vectors), ::testing::ValuesIn(engines)),
    [](const ::testing::TestParamInfo<std::tuple<rfc_vector, x25519_engine>>& info) {
      return std::get<0>(info.param).name + "_" + engine_name(std::get<1>(info.param));
    });

TEST(Rfc7748File, HoldsTheExpectedVectors) {
  EXPECT_EQ(rfc().vectors.size(), 6u);
  ASSERT_EQ(rfc().iterated.size(), 3u);
  EXPECT_EQ(rfc().iterated[2].iterations, 1000000);
}

// RFC 7748 section 5.2: k = u = 9; each round r = X25519(k, u), u = k, k = r.
std::string iterate(long rounds) {
  bytes32 k{};
  k[0] = 9;
  bytes32 u = k;
  for (long i = 0; i < rounds; ++i) {
    const bytes32 r = security_code(k, u);
    u = k;
    k = r;
  }
  return hex(k);
}

using Rfc7748Iterated = X25519Engine;

TEST_P(Rfc7748Iterated, OneAndOneThousandRounds) {
  for (const rfc_iterated& it : rfc().iterated) {
    if (it.iterations > 1000) continue;
    EXPECT_EQ(iterate(it.iterations), it.k) << it.iterations << " iterations";
  }
}

// Minutes long: run with the CTest label "long" (configure with -DRIZUZOV_LONG_TESTS=ON).
TEST_P(Rfc7748Iterated, DISABLED_OneMillionRounds) {
  ASSERT_EQ(rfc().iterated.back().iterations, 1000000);
  EXPECT_EQ(iterate(1000000), rfc().iterated.back().k);
}

INSTANTIATE_TEST_SUITE_P(Engines, Rfc7748Iterated, ::testing::ValuesIn(engines),
                         engine_test_name);

// ---- Project Wycheproof (tests/data/wycheproof/x25519_test.json) ----

struct wycheproof_vector {
  int id;
  std::string comment;
  std::string private_key;
  std::string public_key;
  std::string shared;
  bool low_order_public;  // flagged LowOrderPublic by Wycheproof
};

// The value after "key": in one test object: a quoted string or a bare number.
std::string json_field(const std::string& object, const std::string& key) {
  std::size_t at = object.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  at = object.find(':', at);
  if (at == std::string::npos) return "";
  at = object.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string::npos) return "";
  if (object[at] == '"') {
    const std::size_t end = object.find('"', at + 1);
    return object.substr(at + 1, end - at - 1);
  }
  const std::size_t end = object.find_first_of(",}\r\n", at);
  return object.substr(at, end - at);
}

std::vector<wycheproof_vector> load_wycheproof() {
  const std::string text = read_file(RIZUZOV_TEST_DATA "/wycheproof/x25519_test.json");
  std::vector<wycheproof_vector> vectors;
  const std::string marker = "\"tcId\"";
  for (std::size_t at = text.find(marker); at != std::string::npos;) {
    const std::size_t next = text.find(marker, at + marker.size());
    const std::string object = text.substr(at, next == std::string::npos ? next : next - at);
    vectors.push_back({std::atoi(json_field(object, "tcId").c_str()), json_field(object, "comment"),
                       json_field(object, "private"), json_field(object, "public"),
                       json_field(object, "shared"),
                       object.find("\"LowOrderPublic\"") != std::string::npos});
    at = next;
  }
  return vectors;
}

// Every vector, including the 31 all-zero results of low-order points and the 19 non-canonical
// points: the computation never refuses a point.
using WycheproofOnEngine = X25519Engine;

TEST_P(WycheproofOnEngine, EveryVectorGivesItsSharedValue) {
  const std::vector<wycheproof_vector> vectors = load_wycheproof();
  ASSERT_EQ(vectors.size(), 518u);
  int zero_results = 0;
  for (const wycheproof_vector& v : vectors) {
    ASSERT_EQ(v.private_key.size(), 64u) << "tcId " << v.id;
    ASSERT_EQ(v.public_key.size(), 64u) << "tcId " << v.id;
    ASSERT_EQ(v.shared.size(), 64u) << "tcId " << v.id;
    EXPECT_EQ(hex(security_code(to_bytes32(v.private_key), to_bytes32(v.public_key))), v.shared)
        << "tcId " << v.id << " (" << v.comment << ")";
    zero_results += v.shared == std::string(64, '0') ? 1 : 0;
  }
  EXPECT_EQ(zero_results, 31);
}

INSTANTIATE_TEST_SUITE_P(Engines, WycheproofOnEngine, ::testing::ValuesIn(engines),
                         engine_test_name);


// The points refused as configuration are exactly those Wycheproof flags as of low order, in
// all their encodings (non-canonical, bit 255 set); every other public value is accepted.
TEST(Wycheproof, SmallOrderPointsAreRecognised) {
  int low_order = 0;
  for (const wycheproof_vector& v : load_wycheproof()) {
    const bytes32 point = to_bytes32(v.public_key);
    EXPECT_EQ(is_small_order_point(point.data()), v.low_order_public)
        << "tcId " << v.id << " (" << v.comment << ") " << v.public_key;
    low_order += v.low_order_public ? 1 : 0;
  }
  EXPECT_GT(low_order, 0);
}

// ---- OpenSSL's X25519 as the reference for arbitrary inputs ----

constexpr std::uint64_t seed = 0x52495A55'5A4F5632;  // fixed: a failure reproduces
constexpr int shards = 10;
#if defined(NDEBUG) && !defined(RIZUZOV_TEST_UNDER_EMULATOR)
constexpr int pairs_per_shard = 10000;
#else
// Unoptimised (sanitizer) builds, and cross builds under qemu-user (5 to 40 times slower):
// 10,000 pairs in all.
constexpr int pairs_per_shard = 1000;
#endif

bytes32 random_bytes(std::mt19937_64& random) {
  bytes32 b;
  for (std::uint8_t& byte : b) byte = static_cast<std::uint8_t>(random() >> 24);
  return b;
}

class OpenSslAgreement : public ::testing::TestWithParam<std::tuple<int, x25519_engine>> {
 protected:
  void SetUp() override {
    if (!pin_engine(std::get<1>(GetParam()))) GTEST_SKIP() << "this ladder is not available here";
  }
  void TearDown() override { x25519_select_engine(x25519_engine_auto); }
};

// 10 x 10,000 random digests and points in optimised native builds (all 256 bits random, so
// half the points have bit 255 set). OpenSSL refuses an all-zero result; only those pairs are
// skipped.
TEST_P(OpenSslAgreement, RandomDigestsAndPoints) {
  const std::uint64_t shard_seed = seed + static_cast<std::uint64_t>(std::get<0>(GetParam()));
  std::printf("shard seed: 0x%016llx, %d pairs\n", static_cast<unsigned long long>(shard_seed),
              pairs_per_shard);
  std::mt19937_64 random(shard_seed);
  int refused = 0;
  for (int i = 0; i < pairs_per_shard; ++i) {
    const bytes32 digest = random_bytes(random);
    const bytes32 point = random_bytes(random);
    bytes32 expected;
    if (!openssl_x25519(expected, digest, point)) {
      ++refused;
      continue;
    }
    ASSERT_EQ(hex(security_code(digest, point)), hex(expected))
        << "digest " << hex(digest) << ", point " << hex(point);
  }
  EXPECT_LT(refused, 2) << "OpenSSL refused " << refused << " random pairs";
}

INSTANTIATE_TEST_SUITE_P(
    Shards, OpenSslAgreement,
    ::testing::Combine(::testing::Range(0, shards), ::testing::ValuesIn(engines)),
    [](const ::testing::TestParamInfo<std::tuple<int, x25519_engine>>& info) {
      return std::to_string(std::get<0>(info.param)) + "_" + engine_name(std::get<1>(info.param));
    });

using SecurityCode = X25519Engine;

// RFC 7748 clamping: the three lowest bits of byte 0 and bits 6 and 7 of byte 31 are forced.
TEST_P(SecurityCode, ClampedDigestBitsDoNotMatter) {
  std::mt19937_64 random(seed ^ 1);
  for (int i = 0; i < 20; ++i) {
    const bytes32 digest = random_bytes(random);
    const bytes32 point = random_bytes(random);
    bytes32 expected;
    ASSERT_TRUE(openssl_x25519(expected, digest, point));
    for (int variant = 0; variant < 32; ++variant) {
      bytes32 changed = digest;
      changed[0] = static_cast<std::uint8_t>((changed[0] & ~7) | (variant & 7));
      changed[31] = static_cast<std::uint8_t>((changed[31] & 0x3F) | (variant >> 3) << 6);
      EXPECT_EQ(hex(security_code(changed, point)), hex(expected))
          << "digest " << hex(changed) << ", point " << hex(point);
    }
  }
}

// Bit 255 of the point is masked, and values from p to 2^255 - 1 count modulo p.
TEST_P(SecurityCode, PointBit255AndNonCanonicalValuesDoNotMatter) {
  std::mt19937_64 random(seed ^ 2);
  for (int i = 0; i < 20; ++i) {
    const bytes32 digest = random_bytes(random);
    bytes32 point = random_bytes(random);
    point[31] &= 0x7F;
    bytes32 expected;
    ASSERT_TRUE(openssl_x25519(expected, digest, point));
    bytes32 top_set = point;
    top_set[31] |= 0x80;
    EXPECT_EQ(hex(security_code(digest, point)), hex(expected)) << "point " << hex(point);
    EXPECT_EQ(hex(security_code(digest, top_set)), hex(expected)) << "point " << hex(top_set);
  }
  // p + j for j = 0..18 (with and without bit 255) against j itself. u = 0 and u = 1 are of
  // order 2 and 4, so any clamped scalar (a multiple of 8) maps them to 0, which OpenSSL refuses.
  for (int j = 0; j <= 18; ++j) {
    const bytes32 digest = random_bytes(random);
    bytes32 reduced{};
    reduced[0] = static_cast<std::uint8_t>(j);
    bytes32 expected{};
    if (j >= 2) {
      ASSERT_TRUE(openssl_x25519(expected, digest, reduced)) << "u = " << j;
    }
    bytes32 non_canonical;
    non_canonical.fill(0xFF);
    non_canonical[31] = 0x7F;
    non_canonical[0] = static_cast<std::uint8_t>(0xED + j);  // p = 2^255 - 19 ends in 0xED
    for (std::uint8_t top : {0x00, 0x80}) {
      bytes32 point = non_canonical;
      point[31] |= top;
      EXPECT_EQ(hex(security_code(digest, point)), hex(expected)) << "point " << hex(point);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SecurityCode, ::testing::ValuesIn(engines), engine_test_name);

// ---- Matching a stated code without writing the code ----

// a + p over 256 bits (p = 2^255 - 19), for a below p: the same value mod p, never a code.
bytes32 plus_p(const bytes32& a) {
  bytes32 r{};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned p_byte = i == 0 ? 0xED : (i == 31 ? 0x7F : 0xFF);
    const unsigned sum = a[i] + p_byte + carry;
    r[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return r;
}

std::uint32_t matches(const bytes32& stated, const bytes32& digest, const bytes32& point) {
  std::uint32_t m = 7;
  EXPECT_EQ(match_security_code(m, stated.data(), digest.data(), point.data()),
            security_code_written);
  return m;
}

using MatchOnEngine = X25519Engine;

// The vector's output matches and nothing near it does: one bit off at either end, the same
// value plus p (an encoding that no code has), and for the all-zero results of low-order
// points (the ladder ends at infinity, Z = 0) exactly 0, not p or 1.
TEST_P(MatchOnEngine, EveryVectorOutputMatchesAndItsNeighboursDoNot) {
  std::vector<std::tuple<std::string, bytes32, bytes32, bytes32>> cases;  // name, scalar, u, output
  for (const rfc_vector& v : rfc().vectors) {
    cases.emplace_back(v.name, to_bytes32(v.scalar), to_bytes32(v.u), to_bytes32(v.output));
  }
  for (const wycheproof_vector& v : load_wycheproof()) {
    cases.emplace_back("tcId " + std::to_string(v.id) + " (" + v.comment + ")",
                       to_bytes32(v.private_key), to_bytes32(v.public_key), to_bytes32(v.shared));
  }
  int zero_outputs = 0;
  for (const auto& [name, scalar, u, output] : cases) {
    SCOPED_TRACE(name);
    bytes32 low_bit = output;
    low_bit[0] ^= 1;
    bytes32 high_bit = output;
    high_bit[31] ^= 0x40;
    bytes32 top_bit = output;
    top_bit[31] ^= 0x80;
    EXPECT_EQ(matches(output, scalar, u), 1u);
    EXPECT_EQ(matches(low_bit, scalar, u), 0u);
    EXPECT_EQ(matches(high_bit, scalar, u), 0u);
    EXPECT_EQ(matches(top_bit, scalar, u), 0u);
    EXPECT_EQ(matches(plus_p(output), scalar, u), 0u);
    bytes32 all_ones;
    all_ones.fill(0xFF);
    EXPECT_EQ(matches(all_ones, scalar, u), 0u);
    zero_outputs += output == bytes32{} ? 1 : 0;
  }
  EXPECT_EQ(zero_outputs, 31);
}

// Random digests and points (bit 255 of the point random too) against OpenSSL's output.
TEST_P(MatchOnEngine, RandomDigestsAndPointsMatchOpenSsl) {
  std::mt19937_64 random(seed ^ 3);
  for (int i = 0; i < 200; ++i) {
    const bytes32 digest = random_bytes(random);
    const bytes32 point = random_bytes(random);
    bytes32 expected;
    if (!openssl_x25519(expected, digest, point)) continue;
    bytes32 wrong = expected;
    wrong[i % 32] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_EQ(matches(expected, digest, point), 1u) << hex(digest) << " " << hex(point);
    EXPECT_EQ(matches(wrong, digest, point), 0u) << hex(digest) << " " << hex(point);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MatchOnEngine, ::testing::ValuesIn(engines), engine_test_name);

// ---- The fixed-point engine against the ladder ----

// Points classified by Euler's criterion on u^3 + A u^2 + u (Python's pow), not by the code.
struct classified_point {
  const char* name;
  const char* u;
};
const classified_point curve_and_twist_points[] = {
    {"curve_1", "38b4e652e44da7f2370d9e260e27136550a4a3a6d07f5c0c332f8b1212841f69"},
    {"curve_2", "264aad6cb6dd210faf94acd3cf92c190237cb11f5d108cf2593026399c59b850"},
    {"curve_3", "ccdaebf990d19838b0d7ec0b3e97818ecb96c4dbadbe172296d5234a2159a635"},
    {"curve_4", "a4e6ed24ec636a8ac0a1271e5866279238aaf84e58056d8f2fa8edd04add4b57"},
    {"twist_1", "2b902f8911e81818f8c99d5d5d9831957504d90e945de2e8f54ee781e63a7b1b"},
    {"twist_2", "d85099095aa300165a67036f9b540d6b8f0be21124179c3dd9f7381767b78846"},
    {"twist_3", "b5769fa0f1483f95a90d9df2f130d60fcf04bd93f50ae69514da8c654ef15806"},
    {"twist_4", "8b15442ee2db611a91bfe39469733a9247d58fa3c55018300372555fe99a780c"},
};

void PrintTo(const classified_point& p, std::ostream* os) { *os << p.name; }

// The table against the ladder (radix51, itself checked against OpenSSL above).
class FixedPointAgainstLadder : public ::testing::TestWithParam<classified_point> {
 protected:
  void SetUp() override {
    if (!x25519_fixed_point_available()) GTEST_SKIP() << "no fixed-point engine in this build";
    ASSERT_TRUE(pin_engine(x25519_engine_radix51));
  }
  void TearDown() override { x25519_select_engine(x25519_engine_auto); }
};

// 100,000 random scalars in all in optimised native builds, 12,500 on each point (bit 255 of
// the point set on every other scalar's call); a tenth of that in slow builds.
TEST_P(FixedPointAgainstLadder, RandomScalars) {
#if defined(NDEBUG) && !defined(RIZUZOV_TEST_UNDER_EMULATOR)
  constexpr int scalars = 12500;
#else
  constexpr int scalars = 1250;
#endif
  const bytes32 point = to_bytes32(GetParam().u);
  bytes32 top_set = point;
  top_set[31] |= 0x80;
  prepared_point* prepared = prepare_point(point.data());
  ASSERT_NE(prepared, nullptr);
  prepared_point* prepared_top = prepare_point(top_set.data());
  ASSERT_NE(prepared_top, nullptr);
  std::mt19937_64 random(seed ^ std::hash<std::string>{}(GetParam().name));
  for (int i = 0; i < scalars; ++i) {
    const bytes32 digest = random_bytes(random);
    const bytes32 ladder = security_code(digest, point);
    bytes32 fixed{};
    ASSERT_EQ(compute_security_code_prepared(fixed.data(), digest.data(), i % 2 == 0 ? prepared : prepared_top),
              security_code_written);
    ASSERT_EQ(hex(fixed), hex(ladder)) << "digest " << hex(digest);
    if (i % 16 == 0) {
      std::uint32_t m = 2;
      ASSERT_EQ(match_security_code_prepared(m, ladder.data(), digest.data(), prepared), security_code_written);
      EXPECT_EQ(m, 1u) << "digest " << hex(digest);
      bytes32 wrong = ladder;
      wrong[i % 32] ^= 0x10;
      ASSERT_EQ(match_security_code_prepared(m, wrong.data(), digest.data(), prepared), security_code_written);
      EXPECT_EQ(m, 0u) << "digest " << hex(digest);
    }
  }
  release_prepared_point(prepared);
  release_prepared_point(prepared_top);
}

INSTANTIATE_TEST_SUITE_P(Points, FixedPointAgainstLadder, ::testing::ValuesIn(curve_and_twist_points),
                         [](const ::testing::TestParamInfo<classified_point>& info) { return info.param.name; });

// u + j p for every encoding below 2^256 of a value u (bit 255 masked by decoding), as bytes.
std::vector<bytes32> encodings(const bytes32& canonical) {
  std::vector<bytes32> all{canonical};
  bytes32 top = canonical;
  top[31] |= 0x80;
  all.push_back(top);
  const bytes32 other = plus_p(canonical);  // below 2^255 only for u < 19
  if ((other[31] & 0x80) == 0) {
    all.push_back(other);
    bytes32 other_top = other;
    other_top[31] |= 0x80;
    all.push_back(other_top);
  }
  return all;
}

// The points of small order (which the validator refuses before any code) and the values
// from p to 2^255 - 1, each in every encoding: the table agrees with the ladder on all,
// including the 0 of every low-order point.
TEST_F(FixedPointAgainstLadder, LowOrderAndNonCanonicalPoints) {
  std::vector<bytes32> points;
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"}) {
    for (const bytes32& e : encodings(to_bytes32(u))) points.push_back(e);
  }
  for (int j = 2; j <= 18; ++j) {  // j itself, then p + j
    bytes32 small{};
    small[0] = static_cast<std::uint8_t>(j);
    for (const bytes32& e : encodings(small)) points.push_back(e);
  }
  EXPECT_EQ(points.size(), 5u * 4 - 6 + 17 * 4);  // p - 1 and the order-8 points have no second value
  std::mt19937_64 random(seed ^ 4);
  int zero_codes = 0;
  for (const bytes32& point : points) {
    prepared_point* prepared = prepare_point(point.data());
    ASSERT_NE(prepared, nullptr);
    for (int i = 0; i < 8; ++i) {
      const bytes32 digest = random_bytes(random);
      const bytes32 ladder = security_code(digest, point);
      bytes32 fixed{};
      ASSERT_EQ(compute_security_code_prepared(fixed.data(), digest.data(), prepared), security_code_written);
      EXPECT_EQ(hex(fixed), hex(ladder)) << "point " << hex(point) << ", digest " << hex(digest);
      std::uint32_t m = 2;
      ASSERT_EQ(match_security_code_prepared(m, ladder.data(), digest.data(), prepared), security_code_written);
      EXPECT_EQ(m, 1u) << "point " << hex(point) << ", digest " << hex(digest);
      zero_codes += ladder == bytes32{} ? 1 : 0;
    }
    release_prepared_point(prepared);
  }
  EXPECT_EQ(zero_codes, 8 * 14);  // the 14 encodings of the five low-order values
}


// ---- Arguments and the workspace, observed through the allocation hook ----

struct released_block {
  std::size_t size;
  bool all_zero;
};

struct workspace_log {
  int allocations = 0;
  int releases = 0;
  std::vector<std::pair<void*, std::size_t>> live;  // blocks handed out, not yet released
  std::vector<released_block> released;
};
workspace_log log_entries;

void* recording_allocate(std::size_t size) {
  ++log_entries.allocations;
  void* block = std::malloc(size);
  log_entries.live.emplace_back(block, size);
  return block;
}

void recording_release(void* block) {
  ++log_entries.releases;
  auto& live = log_entries.live;
  const auto at = std::find_if(live.begin(), live.end(), [&](const auto& b) { return b.first == block; });
  ASSERT_NE(at, live.end()) << "released a block never handed out";
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  const bool zero = std::all_of(bytes, bytes + at->second, [](std::uint8_t b) { return b == 0; });
  log_entries.released.push_back({at->second, zero});
  live.erase(at);
  std::free(block);
}

void* refusing_allocate(std::size_t) {
  ++log_entries.allocations;
  return nullptr;
}

// Each test on every engine: each keeps its whole state in the workspace. The pinned
// fixed-point engine also takes the table of the point (kept for the next code) and the
// scratch of its build.
class Workspace : public ::testing::TestWithParam<x25519_engine> {
 protected:
  void SetUp() override {
    if (!pin_engine(GetParam())) GTEST_SKIP() << "this ladder is not available here";
    log_entries = workspace_log{};
    set_workspace_allocator(recording_allocate, recording_release);
  }
  void TearDown() override {
    x25519_select_engine(x25519_engine_auto);  // lets a kept table go, through the hook
    set_workspace_allocator(nullptr, nullptr);
    EXPECT_TRUE(log_entries.live.empty()) << log_entries.live.size() << " blocks never released";
  }
  int blocks_per_first_code() const { return GetParam() == x25519_engine_fixed_point ? 3 : 1; }
  int blocks_released_by_first_code() const { return GetParam() == x25519_engine_fixed_point ? 2 : 1; }
};

// Every block released holds only zero bytes, the workspace (the last) among them.
void expect_released_zeroed() {
  ASSERT_FALSE(log_entries.released.empty());
  for (const released_block& b : log_entries.released) EXPECT_TRUE(b.all_zero) << b.size << " bytes";
  EXPECT_GE(log_entries.released.back().size, 256u);  // at least the 32-bit ladder's elements
}

// The scalar and the ladder state must not survive in released heap memory.
TEST_P(Workspace, IsReleasedHoldingOnlyZeroBytes) {
  const rfc_vector& v = rfc().vectors.front();
  bytes32 code{};
  ASSERT_EQ(compute_security_code(code.data(), to_bytes32(v.scalar).data(),
                                  to_bytes32(v.u).data()),
            security_code_written);
  EXPECT_EQ(hex(code), v.output);
  EXPECT_EQ(log_entries.allocations, blocks_per_first_code());
  EXPECT_EQ(log_entries.releases, blocks_released_by_first_code());
  expect_released_zeroed();
}

TEST_P(Workspace, MatchingReleasesItHoldingOnlyZeroBytes) {
  const rfc_vector& v = rfc().vectors.front();
  std::uint32_t m = 0;
  ASSERT_EQ(match_security_code(m, to_bytes32(v.output).data(), to_bytes32(v.scalar).data(),
                                to_bytes32(v.u).data()),
            security_code_written);
  EXPECT_EQ(m, 1u);
  EXPECT_EQ(log_entries.allocations, blocks_per_first_code());
  EXPECT_EQ(log_entries.releases, blocks_released_by_first_code());
  expect_released_zeroed();
}

TEST_P(Workspace, RefusedAllocationGives100AndWritesNothing) {
  set_workspace_allocator(refusing_allocate, recording_release);
  bytes32 code;
  code.fill(0xA5);
  const bytes32 untouched = code;
  const bytes32 digest{};
  const bytes32 point{9};
  EXPECT_EQ(compute_security_code(code.data(), digest.data(), point.data()),
            security_code_no_workspace);
  EXPECT_EQ(code, untouched);
  std::uint32_t m = 1;
  EXPECT_EQ(match_security_code(m, code.data(), digest.data(), point.data()),
            security_code_no_workspace);
  EXPECT_EQ(m, 0u);
  // Without memory for a table the ladder is tried, whose workspace is refused too.
  EXPECT_EQ(log_entries.allocations, GetParam() == x25519_engine_fixed_point ? 4 : 2);
  EXPECT_EQ(log_entries.releases, 0);
}

TEST_P(Workspace, MissingArgumentGives2BeforeAnyAllocation) {
  bytes32 code;
  code.fill(0xA5);
  const bytes32 untouched = code;
  const bytes32 digest{};
  const bytes32 point{9};
  EXPECT_EQ(compute_security_code(nullptr, digest.data(), point.data()),
            security_code_missing_argument);
  EXPECT_EQ(compute_security_code(code.data(), nullptr, point.data()),
            security_code_missing_argument);
  EXPECT_EQ(compute_security_code(code.data(), digest.data(), nullptr),
            security_code_missing_argument);
  EXPECT_EQ(code, untouched);
  std::uint32_t m = 1;
  EXPECT_EQ(match_security_code(m, nullptr, digest.data(), point.data()),
            security_code_missing_argument);
  EXPECT_EQ(match_security_code(m, code.data(), nullptr, point.data()),
            security_code_missing_argument);
  EXPECT_EQ(match_security_code(m, code.data(), digest.data(), nullptr),
            security_code_missing_argument);
  EXPECT_EQ(m, 0u);
  EXPECT_EQ(log_entries.allocations, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, Workspace, ::testing::ValuesIn(engines), engine_test_name);

// ---- The table's memory, and the automatic choice: the ladder, then the point's table ----

class PointTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x25519_fixed_point_available()) GTEST_SKIP() << "no fixed-point engine in this build";
    ASSERT_TRUE(x25519_select_engine(x25519_engine_auto));
    log_entries = workspace_log{};
    set_workspace_allocator(recording_allocate, recording_release);
  }
  void TearDown() override {
    x25519_select_engine(x25519_engine_auto);
    set_workspace_allocator(nullptr, nullptr);
    EXPECT_TRUE(log_entries.live.empty()) << log_entries.live.size() << " blocks never released";
  }
};

// The table comes from the hook, as the workspace does, and holds only zero bytes when it
// goes; so does its build's scratch.
TEST_F(PointTable, IsReleasedHoldingOnlyZeroBytes) {
  const rfc_vector& v = rfc().vectors.front();
  prepared_point* prepared = prepare_point(to_bytes32(v.u).data());
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(log_entries.allocations, 2);  // the table and the scratch of its build
  ASSERT_EQ(log_entries.releases, 1);
  EXPECT_TRUE(log_entries.released[0].all_zero);
  bytes32 code{};
  ASSERT_EQ(compute_security_code_prepared(code.data(), to_bytes32(v.scalar).data(), prepared),
            security_code_written);
  EXPECT_EQ(hex(code), v.output);
  release_prepared_point(prepared);
  ASSERT_EQ(log_entries.releases, 3);  // the workspace, then the table
  EXPECT_GE(log_entries.released[2].size, 32u * 8 * 120);
  for (const released_block& b : log_entries.released) EXPECT_TRUE(b.all_zero) << b.size << " bytes";
}

TEST_F(PointTable, RefusedMemoryGivesNoTable) {
  set_workspace_allocator(refusing_allocate, recording_release);
  EXPECT_EQ(prepare_point(to_bytes32(rfc().vectors.front().u).data()), nullptr);
  EXPECT_EQ(prepare_point(nullptr), nullptr);
  release_prepared_point(nullptr);
  const bytes32 digest{};
  bytes32 code{};
  std::uint32_t m = 2;
  EXPECT_EQ(compute_security_code_prepared(code.data(), digest.data(), nullptr), security_code_missing_argument);
  EXPECT_EQ(match_security_code_prepared(m, code.data(), digest.data(), nullptr), security_code_missing_argument);
  EXPECT_EQ(m, 0u);
}

// The first ladder_codes_before_table codes with a point take the ladder (one block each),
// the next builds the table (three), later ones use it (one); another point replaces the
// table, which goes wiped, and counts from the start. Every code is OpenSSL's.
TEST_F(PointTable, AutomaticChoiceBuildsOnceThePointRepeats) {
  std::mt19937_64 random(seed ^ 5);
  const bytes32 first = random_bytes(random);
  const bytes32 second = random_bytes(random);
  const int before = static_cast<int>(ladder_codes_before_table);
  const struct {
    const bytes32& point;
    int codes;
    int blocks;  // allocated by these codes
    int tables_released;
  } steps[] = {
      {first, before, before, 0},
      {first, 1, 3, 0},
      {first, 3, 3, 0},
      {second, 1, 1, 1},
      {second, before - 1, before - 1, 0},
      {second, 1, 3, 0},
      {first, 1, 1, 1},
  };
  for (const auto& step : steps) {
    const int allocations = log_entries.allocations;
    const std::size_t released = log_entries.released.size();
    for (int i = 0; i < step.codes; ++i) {
      const bytes32 digest = random_bytes(random);
      bytes32 expected;
      ASSERT_TRUE(openssl_x25519(expected, digest, step.point));
      std::uint32_t m = 2;
      ASSERT_EQ(match_security_code(m, expected.data(), digest.data(), step.point.data()), security_code_written);
      EXPECT_EQ(m, 1u);
    }
    EXPECT_EQ(log_entries.allocations - allocations, step.blocks);
    int tables = 0;
    for (std::size_t i = released; i < log_entries.released.size(); ++i) {
      EXPECT_TRUE(log_entries.released[i].all_zero);
      tables += log_entries.released[i].size >= 32u * 8 * 120 && log_entries.released[i].size < 40000 ? 1 : 0;
    }
    EXPECT_EQ(tables, step.tables_released);
  }
}

// Four threads, each switching between two points every 40 codes: each code is the right
// one while tables are built, shared and replaced under them (AddressSanitizer builds would
// catch a table released while in use).
TEST(PointTableThreads, CodesStayRightWhileTablesAreReplaced) {
  if (!x25519_fixed_point_available()) GTEST_SKIP() << "no fixed-point engine in this build";
  ASSERT_TRUE(x25519_select_engine(x25519_engine_auto));
  std::mt19937_64 random(seed ^ 6);
  const bytes32 points[2] = {random_bytes(random), random_bytes(random)};
  constexpr int codes = 240;
  std::vector<std::array<bytes32, 3>> cases;  // digest, point index as byte 0, expected
  for (int i = 0; i < codes; ++i) {
    std::array<bytes32, 3> c{};
    c[0] = random_bytes(random);
    c[1][0] = static_cast<std::uint8_t>((i / 40) % 2);
    ASSERT_TRUE(openssl_x25519(c[2], c[0], points[c[1][0]]));
    cases.push_back(c);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < codes; ++i) {
        const auto& c = cases[static_cast<std::size_t>((i + 20 * t) % codes)];
        std::uint32_t m = 0;
        if (match_security_code(m, c[2].data(), c[0].data(), points[c[1][0]].data()) != security_code_written || m != 1) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
