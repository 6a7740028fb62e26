// Runs the security code, the check of a security record, the test for points of small order
// and the parse of the point file on a digest, a point and a file text that valgrind's
// memcheck treats as undefined: any
// branch or memory index that depends on them is reported as an error.
//
// Run as `valgrind --error-exitcode=1 --track-origins=yes rizuzov_ct_check` (CTest test
// `constant_time`, label `valgrind`; with `--ladders`, the test `constant_time.ladders` of
// the quick set). Without valgrind it only checks the results.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/verification_point.h"
#include "crypto/x25519.h"
#include "crypto/x25519_radix51.h"
#include "validator/security_check.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define MARK_SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED(p, n)
#define MARK_PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED(p, n)
#else
#define MARK_SECRET(p, n) ((void)(p), (void)(n))
#define MARK_PUBLIC(p, n) ((void)(p), (void)(n))
#endif

namespace {

struct vector {
  const char* name;
  const char* scalar;
  const char* point;
  const char* output;
};

// RFC 7748 section 5.2; vector 2's point has bit 255 set, so the masking runs on it too.
const vector vectors[] = {
    {"RFC 7748 5.2 vector 1", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"RFC 7748 5.2 vector 2", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
};

void decode(const char* hex, std::uint8_t* out) {
  for (int i = 0; i < 32; ++i) {
    unsigned int byte = 0;
    std::sscanf(hex + 2 * i, "%2x", &byte);
    out[i] = static_cast<std::uint8_t>(byte);
  }
}

// The point file's text, parsed with every byte undefined: byte order mark, white space and
// digits alike. Only the status (the file is well formed or not) may decide anything.
int check_point_parse() {
  struct point_text {
    const char* name;
    std::string text;
    point_file_status status;
  };
  const std::string point_hex = vectors[0].point;
  const point_text texts[] = {
      {"point file, mark and white space", "\xEF\xBB\xBF \r\n" + point_hex + "\r\n", point_file_usable},
      {"point file, 63 digits and a G", point_hex.substr(0, 63) + "G\n", point_file_malformed},
  };
  int failures = 0;
  for (const point_text& t : texts) {
    std::vector<unsigned char> text(t.text.begin(), t.text.end());
    verification_point point;
    MARK_SECRET(text.data(), text.size());
    point_file_status status = parse_verification_point(text.data(), text.size(), point);
    MARK_PUBLIC(&status, sizeof status);
    MARK_PUBLIC(point.bytes, sizeof point.bytes);
    std::uint8_t expected[32] = {};
    if (t.status == point_file_usable) decode(vectors[0].point, expected);
    const bool ok = status == t.status && std::memcmp(point.bytes, expected, 32) == 0;
    std::printf("%s: %s\n", t.name, ok ? "ok" : "WRONG");
    failures += ok ? 0 : 1;
  }
  return failures;
}

// The whole check of a security record: the digest and the point undefined, the record (the
// file's text) defined. The comparison of the stated code with the computed one may tell only
// its answer: how many leading bytes of a forged code are right must not show.
int check_record_comparison() {
  int failures = 0;
  // A pinned ladder: the automatic choice would decide in public whether the point repeats.
  x25519_select_engine(x25519_radix51_available() ? x25519_engine_radix51 : x25519_engine_portable);
  for (const vector& v : vectors) {
    std::string record = "G";
    for (int i = 0; i < 64; ++i) record += static_cast<char>(std::toupper(static_cast<unsigned char>(v.output[i])));
    record += "\n";
    std::string first_byte_wrong = record;
    first_byte_wrong[2] = first_byte_wrong[2] == '0' ? '1' : '0';
    std::string last_byte_wrong = record;
    last_byte_wrong[64] = last_byte_wrong[64] == '0' ? '1' : '0';
    const struct {
      const char* name;
      const std::string& text;
      check_result expected;
    } records[] = {
        {"the right code", record, check_passed},
        {"first byte wrong", first_byte_wrong, check_failed},
        {"last byte wrong", last_byte_wrong, check_failed},
    };
    for (const auto& r : records) {
      std::uint8_t digest[32];
      std::uint8_t point[32];
      decode(v.scalar, digest);
      decode(v.point, point);
      MARK_SECRET(digest, sizeof digest);
      MARK_SECRET(point, sizeof point);
      check_result result = check_security_record(r.text.c_str(), digest, point);
      MARK_PUBLIC(&result, sizeof result);
      const bool ok = result == r.expected;
      std::printf("record check, %s, %s: %s\n", v.name, r.name, ok ? "ok" : "WRONG");
      failures += ok ? 0 : 1;
    }
  }
  return failures;
}

// The code and the match of a stated code by `engine`. The fixed-point engine is run through
// a prepared point, its table built from the marked point here: pinned, it would go through
// the choice of table, which decides in public whether a code's point is the last one.
security_code_result code_by(x25519_engine engine, std::uint8_t* code, const std::uint8_t* digest,
                             const std::uint8_t* point) {
  if (engine != x25519_engine_fixed_point) return compute_security_code(code, digest, point);
  prepared_point* prepared = prepare_point(point);
  const security_code_result r = compute_security_code_prepared(code, digest, prepared);
  release_prepared_point(prepared);
  return r;
}

security_code_result match_by(x25519_engine engine, std::uint32_t& matches, const std::uint8_t* stated,
                              const std::uint8_t* digest, const std::uint8_t* point) {
  if (engine != x25519_engine_fixed_point) return match_security_code(matches, stated, digest, point);
  prepared_point* prepared = prepare_point(point);
  const security_code_result r = match_security_code_prepared(matches, stated, digest, prepared);
  release_prepared_point(prepared);
  return r;
}

// Every engine the build has, computing the code and matching a stated one.
int check_ladders() {
  int failures = 0;
  const struct {
    x25519_engine engine;
    const char* engine_name;
  } engines[] = {{x25519_engine_portable, "portable"},
                 {x25519_engine_radix51, "radix51"},
                 {x25519_engine_fixed_point, "fixed_point"}};
  for (const auto& [engine, engine_name] : engines) {
    if (!x25519_select_engine(engine)) {
      std::printf("%s engine: not in this build, skipped\n", engine_name);
      continue;
    }
    for (const vector& v : vectors) {
      std::uint8_t digest[32];
      std::uint8_t point[32];
      std::uint8_t code[32];
      decode(v.scalar, digest);
      decode(v.point, point);
      MARK_SECRET(digest, sizeof digest);
      MARK_SECRET(point, sizeof point);
      // The small-order test runs on every point read: it may tell only its answer.
      bool small = is_small_order_point(point);
      MARK_PUBLIC(&small, sizeof small);
      const security_code_result result = code_by(engine, code, digest, point);
      MARK_PUBLIC(code, sizeof code);  // the code is compared in public; its inputs are not
      char hex[65];
      for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", code[i]);
      const bool ok = !small && result == security_code_written && std::strcmp(hex, v.output) == 0;
      std::printf("%s engine, %s: %s %s\n", engine_name, v.name, hex, ok ? "ok" : "WRONG");
      failures += ok ? 0 : 1;
      // The stated code (public) against the projective result: only the answer may show,
      // for the right code and for one a bit off.
      std::uint8_t stated[32];
      decode(v.output, stated);
      for (const std::uint32_t expected : {1u, 0u}) {
        stated[0] = static_cast<std::uint8_t>(stated[0] ^ (1u - expected));
        std::uint32_t matches = 2;
        decode(v.scalar, digest);
        decode(v.point, point);
        MARK_SECRET(digest, sizeof digest);
        MARK_SECRET(point, sizeof point);
        const security_code_result matched = match_by(engine, matches, stated, digest, point);
        MARK_PUBLIC(&matches, sizeof matches);
        const bool right = matched == security_code_written && matches == expected;
        std::printf("%s engine, %s, stated code %s: %s\n", engine_name, v.name,
                    expected == 1 ? "right" : "a bit off", right ? "ok" : "WRONG");
        failures += right ? 0 : 1;
      }
    }
  }
  x25519_select_engine(x25519_engine_auto);
  return failures;
}

}  // namespace

// `--ladders`: the ladders alone, the quick set's run (a second or so under valgrind).
int main(int argc, char** argv) {
  int failures = check_ladders();
  if (argc < 2 || std::strcmp(argv[1], "--ladders") != 0) {
    failures += check_point_parse();
    failures += check_record_comparison();
    x25519_select_engine(x25519_engine_auto);
  }
  return failures == 0 ? 0 : 1;
}
