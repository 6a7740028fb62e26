// SHA-256 against the NIST CAVP vectors and OpenSSL, for the portable and the hardware engine.
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha256_hw.h"
#include "test_support.h"

namespace {

// Fixed so that a failure reproduces; printed with every failure through SCOPED_TRACE.
constexpr std::uint32_t split_seed = 0x5a256c0d;

std::string data_path(const char* name) { return std::string(RIZUZOV_TEST_DATA) + "/" + name; }

std::string bytes_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string digest_hex(sha256_context& context) {
  std::uint8_t digest[32];
  sha256_final(context, digest);
  return to_hex(digest, sizeof digest);
}

std::string sha256_whole(const std::string& message) {
  sha256_context context;
  sha256_init(context);
  sha256_update(context, message.data(), message.size());
  return digest_hex(context);
}

// Feeds `message` in pieces cut at random byte boundaries, empty pieces included.
std::string sha256_split(const std::string& message, std::mt19937& random) {
  sha256_context context;
  sha256_init(context);
  std::size_t at = 0;
  while (at < message.size()) {
    // Mostly short pieces, so that fills 1..63 and block-straddling copies all occur.
    std::size_t piece = random() % 4 == 0 ? random() % 200 : random() % 70;
    if (piece > message.size() - at) piece = message.size() - at;
    sha256_update(context, message.data() + at, piece);
    at += piece;
  }
  sha256_update(context, message.data(), 0);
  return digest_hex(context);
}

struct message_vector {
  std::string name;  // e.g. "Len = 440"
  std::string message;
  std::string digest_hex;
};

// Reads a CAVP ShortMsg/LongMsg response file: Len, Msg, MD triples.
std::vector<message_vector> read_message_vectors(const char* file) {
  std::ifstream in(data_path(file));
  std::vector<message_vector> vectors;
  std::string line;
  std::string name;
  std::size_t bits = 0;
  std::string message;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Len = ", 0) == 0) {
      name = line;
      bits = std::stoul(line.substr(6));
    } else if (line.rfind("Msg = ", 0) == 0) {
      // "Msg = 00" with Len = 0 stands for the empty message.
      message = bytes_of(from_hex(line.substr(6))).substr(0, bits / 8);
    } else if (line.rfind("MD = ", 0) == 0) {
      vectors.push_back({name, message, line.substr(5)});
    }
  }
  return vectors;
}

// Every test runs once per engine; the hardware run is skipped on a CPU without it.
class Sha256Engine : public testing::TestWithParam<sha256_engine> {
 protected:
  void SetUp() override {
    if (!sha256_select_engine(GetParam())) GTEST_SKIP() << "this CPU has no SHA instructions";
    ASSERT_EQ(sha256_current_engine(), GetParam());
  }
  void TearDown() override { sha256_select_engine(sha256_engine_auto); }
};

void check_vector_file(const char* file, std::size_t expected_count) {
  const auto vectors = read_message_vectors(file);
  ASSERT_EQ(vectors.size(), expected_count) << file << " did not parse";
  std::mt19937 random(split_seed);
  SCOPED_TRACE("split seed " + std::to_string(split_seed));
  for (const auto& v : vectors) {
    EXPECT_EQ(sha256_whole(v.message), v.digest_hex) << file << " " << v.name << " in one piece";
    EXPECT_EQ(sha256_split(v.message, random), v.digest_hex) << file << " " << v.name << " split";
  }
}

// Catches wrong constants, rotations, padding and byte order for every fill at the end.
TEST_P(Sha256Engine, CavpShortMessages) { check_vector_file("nist-cavp/SHA256ShortMsg.rsp", 65); }

// Catches faults in chaining many blocks and in the 64-bit length.
TEST_P(Sha256Engine, CavpLongMessages) { check_vector_file("nist-cavp/SHA256LongMsg.rsp", 64); }

// SHAVS Monte Carlo: 100,000 chained digests of 96-byte messages; one bad round anywhere
// spreads into every later checkpoint.
TEST_P(Sha256Engine, CavpMonteCarlo) {
  std::ifstream in(data_path("nist-cavp/SHA256Monte.rsp"));
  std::string line;
  std::string seed;
  std::vector<std::string> checkpoints;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Seed = ", 0) == 0) seed = bytes_of(from_hex(line.substr(7)));
    if (line.rfind("MD = ", 0) == 0) checkpoints.push_back(line.substr(5));
  }
  ASSERT_EQ(seed.size(), 32u);
  ASSERT_EQ(checkpoints.size(), 100u);

  std::mt19937 random(split_seed);
  SCOPED_TRACE("split seed " + std::to_string(split_seed));
  for (std::size_t count = 0; count < checkpoints.size(); ++count) {
    std::string md[3] = {seed, seed, seed};
    for (int i = 3; i < 1003; ++i) {
      const std::string message = md[0] + md[1] + md[2];
      // One chain in twenty is fed in pieces; the rest whole, to keep the run short.
      const std::string hex = i % 20 == 0 ? sha256_split(message, random) : sha256_whole(message);
      md[0] = md[1];
      md[1] = md[2];
      md[2] = bytes_of(from_hex(hex));
    }
    seed = md[2];
    ASSERT_EQ(to_hex(seed), checkpoints[count]) << "Monte Carlo COUNT = " << count;
  }
}

// FIPS 180-4 example messages (published digests), and the end-of-message fills 55, 56 and
// 63 that take one, sixty-four and fifty-seven pad bytes.
TEST_P(Sha256Engine, PaddingAtEveryEdge) {
  struct fixed_case {
    std::string message;
    const char* digest_hex;
  };
  const fixed_case published[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : published) {
    EXPECT_EQ(sha256_whole(c.message), c.digest_hex) << "message of " << c.message.size() << " bytes";
  }

  for (std::size_t length : {55u, 56u, 63u, 64u + 55u, 64u + 56u, 64u + 63u}) {
    std::string message;
    for (std::size_t i = 0; i < length; ++i) message += static_cast<char>('a' + i % 26);
    sha256_context context;
    sha256_init(context);
    sha256_update(context, message.data(), message.size());
    ASSERT_EQ(context.fill, length % 64);
    EXPECT_EQ(digest_hex(context), to_hex(openssl_sha256(message))) << "fill " << length % 64
                                                                     << ", length " << length;
  }
}

// Random lengths and random cuts against OpenSSL, the independent reference.
TEST_P(Sha256Engine, AgreesWithOpenSsl) {
  std::mt19937 random(split_seed);
  SCOPED_TRACE("split seed " + std::to_string(split_seed));
  for (int trial = 0; trial < 400; ++trial) {
    std::string message(random() % 4100, '\0');
    for (auto& c : message) c = static_cast<char>(random());
    const std::string expected = to_hex(openssl_sha256(message));
    ASSERT_EQ(sha256_whole(message), expected) << "trial " << trial << ", " << message.size()
                                               << " bytes in one piece";
    ASSERT_EQ(sha256_split(message, random), expected) << "trial " << trial << ", "
                                                       << message.size() << " bytes split";
  }
}

// Two messages fed side by side, each in random pieces (so that the contexts stand at every
// fill against each other, and one runs out while the other goes on), against OpenSSL.
TEST_P(Sha256Engine, PairedUpdatesAgreeWithOpenSsl) {
  std::mt19937 random(split_seed);
  SCOPED_TRACE("split seed " + std::to_string(split_seed));
  for (int trial = 0; trial < 300; ++trial) {
    std::string messages[2];
    for (std::string& message : messages) {
      message.assign(random() % 3 == 0 ? random() % 70 : random() % 9000, '\0');
      for (auto& c : message) c = static_cast<char>(random());
    }
    sha256_context contexts[2];
    sha256_init(contexts[0]);
    sha256_init(contexts[1]);
    std::size_t at[2] = {0, 0};
    while (at[0] < messages[0].size() || at[1] < messages[1].size()) {
      std::size_t piece[2];
      for (int m = 0; m < 2; ++m) {
        piece[m] = random() % 3 == 0 ? random() % 64 : random() % 3000;
        if (piece[m] > messages[m].size() - at[m]) piece[m] = messages[m].size() - at[m];
      }
      sha256_update_pair(contexts[0], messages[0].data() + at[0], piece[0], contexts[1], messages[1].data() + at[1],
                         piece[1]);
      at[0] += piece[0];
      at[1] += piece[1];
    }
    for (int m = 0; m < 2; ++m) {
      ASSERT_EQ(digest_hex(contexts[m]), to_hex(openssl_sha256(messages[m])))
          << "trial " << trial << ", message " << m << " of " << messages[m].size() << " bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256Engine,
                         testing::Values(sha256_engine_portable, sha256_engine_hardware),
                         [](const testing::TestParamInfo<sha256_engine>& info) {
                           return info.param == sha256_engine_portable ? "Portable" : "Hardware";
                         });

// The two compressions give the same chaining words for arbitrary states and blocks, not only
// for states that a digest reaches from the initial value.
TEST(Sha256Engines, CompressionsAgree) {
  if (!sha256_hw_available()) GTEST_SKIP() << "this CPU has no SHA instructions";
  std::mt19937 random(split_seed);
  SCOPED_TRACE("seed " + std::to_string(split_seed));
  for (int trial = 0; trial < 2000; ++trial) {
    sha256_context portable;
    for (auto& word : portable.chaining) word = static_cast<std::uint32_t>(random());
    for (auto& word : portable.block) word = static_cast<std::uint32_t>(random());
    sha256_context hardware = portable;
    const std::string block_hex = to_hex(reinterpret_cast<const std::uint8_t*>(portable.block), 64);

    ASSERT_TRUE(sha256_select_engine(sha256_engine_portable));
    sha256_compress(portable);
    ASSERT_TRUE(sha256_select_engine(sha256_engine_hardware));
    sha256_compress(hardware);
    sha256_select_engine(sha256_engine_auto);

    ASSERT_EQ(to_hex(reinterpret_cast<const std::uint8_t*>(hardware.chaining), 32),
              to_hex(reinterpret_cast<const std::uint8_t*>(portable.chaining), 32))
        << "trial " << trial << ", block " << block_hex;
  }
}

// Auto picks the hardware exactly when the CPU has it, and a refused request changes nothing.
TEST(Sha256Engines, SelectionFollowsTheCpu) {
  ASSERT_TRUE(sha256_select_engine(sha256_engine_auto));
  EXPECT_EQ(sha256_current_engine(),
            sha256_hw_available() ? sha256_engine_hardware : sha256_engine_portable);
  ASSERT_TRUE(sha256_select_engine(sha256_engine_portable));
  EXPECT_EQ(sha256_select_engine(sha256_engine_hardware), sha256_hw_available());
  EXPECT_EQ(sha256_current_engine(),
            sha256_hw_available() ? sha256_engine_hardware : sha256_engine_portable);
  sha256_select_engine(sha256_engine_auto);
}

// Prints the engine the automatic choice takes on this CPU. With RIZUZOV_EXPECTED_SHA256_ENGINE
// set ("hardware" or "portable"), as the emulated runs do for the CPU they emulate, another
// choice fails, so that hardware runs skipped for want of SHA instructions cannot pass
// unnoticed.
TEST(Sha256Engines, AutomaticChoice) {
  ASSERT_TRUE(sha256_select_engine(sha256_engine_auto));
  const std::string chosen =
      sha256_current_engine() == sha256_engine_hardware ? "hardware" : "portable";
  std::printf("automatic SHA-256 engine: %s\n", chosen.c_str());
  const char* expected = std::getenv("RIZUZOV_EXPECTED_SHA256_ENGINE");
  if (expected != nullptr && *expected != '\0') {
    EXPECT_EQ(chosen, expected);
  }
}

}  // namespace
