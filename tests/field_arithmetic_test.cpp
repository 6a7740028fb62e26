// Field arithmetic mod 2^255 - 19 checked against OpenSSL BIGNUM and hand-derived identities.
#include "crypto/field_arithmetic.h"
#include "crypto/x25519_radix51.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Each operand_source starts its engine from this value, so a test draws the same operands
// whichever tests ran before it.
constexpr std::uint64_t seed = 0x52495A55'5A4F5631;  // fixed: a failure reproduces

using bn_ptr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// BN_new gives a BIGNUM holding zero; the deleter releases it on every exit, including the early
// return of a failed ASSERT.
bn_ptr new_bn() { return bn_ptr(BN_new(), &BN_free); }

// Value of the limbs, built limb by limb: independent of fe_to_bytes.
bn_ptr to_bn(const field_element& a) {
  bn_ptr r = new_bn();
  BN_zero(r.get());
  // Starts at the most significant limb: each round shifts what is there up by 32 bits and adds
  // the next limb. With limb[1] = 1, limb[0] = 5 and the rest zero, r goes 0, 1, 2^32 + 5.
  for (int i = 7; i >= 0; --i) {
    BN_lshift(r.get(), r.get(), 32);
    BN_add_word(r.get(), a.limb[i]);
  }
  return r;
}

// Any value below 2^256, limbs filled from OpenSSL's little-endian bytes.
field_element from_bn(const BIGNUM* v) {
  unsigned char bytes[32];
  // BN_bn2lebinpad fills the unused high bytes with zeros and returns -1 if v needs more than 32
  // bytes. EXPECT is used since ASSERT can only stand in a function returning void.
  EXPECT_EQ(BN_bn2lebinpad(v, bytes, 32), 32);
  field_element r;
  for (int i = 0; i < 8; ++i) {
    // Each byte is widened to 32 unsigned bits before the shift; left as an int, a byte of 0x80 or
    // more shifted by 24 would run into the sign bit. Bytes ED FF FF FF give the limb 0xFFFFFFED.
    r.limb[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  return r;
}

// Short strings are fine, as from_bn pads with zeros: "12" is hexadecimal, so it gives limb[0] =
// 18 and seven zero limbs.
field_element element(const char* big_endian_hex) {
  BIGNUM* v = nullptr;
  // Given a null pointer, BN_hex2bn allocates the number itself, so it is freed by hand below.
  BN_hex2bn(&v, big_endian_hex);
  const field_element r = from_bn(v);
  BN_free(v);
  return r;
}

// Always 64 digits, top limb first with leading zeros kept, so two strings are equal exactly when
// the limbs are. The AVX2 test relies on this to compare results as text.
std::string hex(const field_element& a) {
  std::string s;
  char digits[9];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(digits, sizeof digits, "%08x", a.limb[i]);
    s += digits;
  }
  return s;
}

// Compares limbs, not residues: p and 0 are the same field element but differ here. An operation
// that leaves its result unreduced therefore fails, even if it is right modulo p.
bool same(const field_element& a, const field_element& b) {
  return std::memcmp(a.limb, b.limb, sizeof a.limb) == 0;
}

// The reference: BIGNUM arithmetic modulo p.
struct reference {
  BN_CTX* ctx = BN_CTX_new();
  bn_ptr p = new_bn();
  reference() {
    // p starts at zero, so setting bit 255 makes it 2^255, and taking 19 away gives the modulus.
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
  }
  ~reference() { BN_CTX_free(ctx); }
  // ctx is a plain pointer freed by the destructor, so it must have exactly one owner.
  reference(const reference&) = delete;
  reference& operator=(const reference&) = delete;

  field_element mod(const BIGNUM* v) const {
    bn_ptr r = new_bn();
    // The result lies in 0 to p - 1, also for a negative v, so it is canonical and fits the 32
    // bytes from_bn asks for.
    BN_nnmod(r.get(), v, p.get(), ctx);
    return from_bn(r.get());
  }
  field_element add(const field_element& a, const field_element& b) const {
    bn_ptr r = new_bn();
    // The temporaries made by to_bn live until the end of the full expression, so the raw pointers
    // stay valid throughout the call.
    BN_mod_add(r.get(), to_bn(a).get(), to_bn(b).get(), p.get(), ctx);
    return from_bn(r.get());
  }
  field_element sub(const field_element& a, const field_element& b) const {
    bn_ptr r = new_bn();
    // A negative difference is brought back into range: 0 - 1 gives p - 1.
    BN_mod_sub(r.get(), to_bn(a).get(), to_bn(b).get(), p.get(), ctx);
    return from_bn(r.get());
  }
  field_element mul(const field_element& a, const field_element& b) const {
    bn_ptr r = new_bn();
    BN_mod_mul(r.get(), to_bn(a).get(), to_bn(b).get(), p.get(), ctx);
    return from_bn(r.get());
  }
  field_element mul121666(const field_element& a) const {
    bn_ptr r = to_bn(a);
    // Multiplies without reducing. The product of a 256-bit value and the 17-bit factor can be up
    // to 273 bits long, too wide for from_bn until mod has reduced it.
    BN_mul_word(r.get(), 121666);
    return mod(r.get());
  }
  field_element invert(const field_element& a) const {
    bn_ptr r = new_bn();
    // Zero has no inverse and BN_mod_inverse would fail on it; the tests expect fe_invert to give
    // 0 there. Only a literal zero is caught, not p, so callers pass canonical values.
    if (BN_is_zero(to_bn(a).get())) return field_element{};
    BN_mod_inverse(r.get(), to_bn(a).get(), p.get(), ctx);
    return from_bn(r.get());
  }
  bool canonical(const field_element& a) const { return BN_cmp(to_bn(a).get(), p.get()) < 0; }
};

// Values where carries, borrows and reductions change behaviour: around 0, p and 2^255, around
// every limb boundary, and around 121666. All canonical.
std::vector<field_element> edge_values() {
  // In hexadecimal: 12 to 14 are 18 to 20, around the 19 in p, and 1DB41 to 1DB43 are 121665 to
  // 121667.
  const char* fixed[] = {
      "0", "1", "2", "3", "12", "13", "14", "1DB41", "1DB42", "1DB43",
      "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEC",  // p - 1
      "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEB",  // p - 2
      "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDA",  // p - 19
      "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE24AB",  // p - 121666
      "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6",  // (p - 1) / 2
      "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7",  // (p + 1) / 2
      "4000000000000000000000000000000000000000000000000000000000000000",  // 2^254
      "7FFFFFFF00000000000000000000000000000000000000000000000000000000",
      "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000",
      "5555555555555555555555555555555555555555555555555555555555555555",
      "2AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
  };
  std::vector<field_element> values;
  for (const char* v : fixed) values.push_back(element(v));
  // For i = 1 this adds 0xFFFFFFFF, 2^32 and 2^32 + 1. It ends at i = 7, as 2^256 would need a
  // ninth limb; the largest value added, 2^224 + 1, is still below p.
  for (int i = 1; i < 8; ++i) {  // 2^(32 i) - 1, 2^(32 i), 2^(32 i) + 1
    // The braces zero the limbs that the loop below leaves alone.
    field_element below{};
    for (int j = 0; j < i; ++j) below.limb[j] = 0xFFFFFFFF;
    field_element at{};
    at.limb[i] = 1;
    field_element above = at;
    above.limb[0] = 1;
    values.push_back(below);
    values.push_back(at);
    values.push_back(above);
  }
  return values;
}

// Random canonical elements; half of them with limbs drawn from carry-prone patterns.
struct operand_source {
  std::mt19937_64 random{seed};
  // Only borrowed: the reference must outlive the source. In the tests it belongs to the fixture,
  // which does.
  const reference& ref;
  explicit operand_source(const reference& r) : ref(r) {
    std::printf("field arithmetic random seed: 0x%016llx\n", static_cast<unsigned long long>(seed));
  }
  field_element raw() {  // any 256-bit value
    field_element a;
    // Drawn once per element, so the choice between patterned and plain holds for all eight limbs.
    const bool patterned = (random() & 1) != 0;
    for (std::uint32_t& limb : a.limb) {
      const std::uint64_t r = random();
      const std::uint32_t patterns[] = {0, 1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFFFFFFED};
      // In a patterned element bits 8 and 9 of r leave about one limb in four random, so patterns
      // also meet ordinary neighbours. The pattern index comes from bits 32 and up, apart from the
      // bits that made that choice.
      limb = patterned && (r & 0x300) != 0 ? patterns[(r >> 32) % 6]
                                           : static_cast<std::uint32_t>(r >> 16);
    }
    return a;
  }
  // raw stays below 2^256 = 2p + 38, so reduction takes p away at most twice.
  field_element next() { return ref.mod(to_bn(raw()).get()); }
};

// GoogleTest builds a new fixture object for each test, so each has its own context and modulus.
class FieldArithmetic : public ::testing::Test {
 protected:
  reference ref;
};

using binary_operation = void (*)(field_element&, const field_element&, const field_element&);

// Checks d = op(a, b) against the reference in every aliasing form the ladder may use.
void check_binary(const char* name, binary_operation op,
                  field_element (reference::*expected_of)(const field_element&,
                                                          const field_element&) const,
                  const reference& ref, const field_element& a, const field_element& b) {
  const field_element expected = (ref.*expected_of)(a, b);
  field_element d;
  op(d, a, b);
  // A failed ASSERT leaves only this function, not the test that called it; callers must look at
  // HasFatalFailure to stop.
  ASSERT_TRUE(same(d, expected)) << name << "(" << hex(a) << ", " << hex(b) << ")\n  expected "
                                 << hex(expected) << "\n  actual   " << hex(d);
  // The destination starts out as an operand, so an operation that writes a limb of d before it
  // has finished reading a shows up here.
  field_element da = a;
  op(da, da, b);
  ASSERT_TRUE(same(da, expected)) << name << " with d = a, a = " << hex(a) << ", b = " << hex(b)
                                  << ": " << hex(da);
  field_element db = b;
  op(db, a, db);
  ASSERT_TRUE(same(db, expected)) << name << " with d = b, a = " << hex(a) << ", b = " << hex(b)
                                  << ": " << hex(db);
  // With all three arguments the same object the result is op(a, a), not op(a, b), so it needs its
  // own expected value; b plays no part.
  const field_element square_expected = (ref.*expected_of)(a, a);
  field_element dd = a;
  op(dd, dd, dd);
  ASSERT_TRUE(same(dd, square_expected))
      << name << " with d = a = b, a = " << hex(a) << "\n  expected " << hex(square_expected)
      << "\n  actual   " << hex(dd);
}

struct binary_case {
  const char* name;
  binary_operation op;
  field_element (reference::*expected_of)(const field_element&, const field_element&) const;
  // Read by the random test only; the edge test runs the full product of its values instead.
  int random_pairs;
};

const binary_case binary_cases[] = {
    {"fe_add", fe_add, &reference::add, 100000},
    {"fe_sub", fe_sub, &reference::sub, 100000},
    {"fe_mul", fe_mul, &reference::mul, 100000},
};

// Guards against carry, borrow and reduction slips that only show at special operands.
TEST_F(FieldArithmetic, BinaryOperationsMatchBignumOnEdgeValues) {
  const std::vector<field_element> edges = edge_values();
  for (const field_element& v : edges) ASSERT_TRUE(ref.canonical(v)) << hex(v);
  for (const binary_case& c : binary_cases) {
    for (const field_element& a : edges) {
      // Both orders of each pair are run, which matters for subtraction. The 42 edge values make
      // 1764 pairs per operation.
      for (const field_element& b : edges) {
        check_binary(c.name, c.op, c.expected_of, ref, a, b);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The 64-bit-limb ladder's own operations, alone and chained as the ladder chains them (where
// their limbs grow largest), on every pair of edge values and on random pairs.
struct wide_engine {
  const char* name;
  bool (*available)();
  void (*operations)(engine_operation_results&, const field_element&, const field_element&);
};

const wide_engine wide_engines[] = {
    {"radix51", x25519_radix51_available, x25519_radix51_operations},
};

void check_engine_operations(const wide_engine& engine, const reference& ref,
                             const field_element& a, const field_element& b) {
  engine_operation_results out;
  engine.operations(out, a, b);
  const field_element ab = ref.mul(a, b);
  const field_element chained = ref.sub(
      ref.mul(ref.mul(ref.sub(ab, b), ref.sub(ab, b)), ref.add(ab, a)),
      ref.mul121666(ref.sub(ref.mul(b, b), ref.mul(a, a))));
  const struct {
    const char* name;
    field_element actual;
    field_element expected;
  } results[] = {
      {"a + b", out.sum, ref.add(a, b)},
      {"a - b", out.difference, ref.sub(a, b)},
      {"a * b", out.product, ab},
      {"a^2", out.square, ref.mul(a, a)},
      {"121666 a + b", out.small_product_sum, ref.add(ref.mul121666(a), b)},
      {"chained", out.chained, chained},
      {"1 / a", out.inverse, ref.invert(a)},
  };
  for (const auto& r : results) {
    ASSERT_EQ(hex(r.actual), hex(r.expected))
        << engine.name << ", " << r.name << ", a = " << hex(a) << ", b = " << hex(b);
  }
}

TEST_F(FieldArithmetic, WideEngineOperationsMatchBignum) {
  const std::vector<field_element> edges = edge_values();
  int engines_run = 0;
  for (const wide_engine& engine : wide_engines) {
    if (!engine.available()) {
      std::printf("%s: not in this build, skipped\n", engine.name);
      continue;
    }
    ++engines_run;
    for (const field_element& a : edges) {
      for (const field_element& b : edges) {
        check_engine_operations(engine, ref, a, b);
        if (HasFatalFailure()) return;
      }
    }
    operand_source source(ref);
    for (int i = 0; i < 2000; ++i) {
      const field_element a = source.next();
      const field_element b = source.next();
      check_engine_operations(engine, ref, a, b);
      if (HasFatalFailure()) return;
    }
  }
  if (engines_run == 0) GTEST_SKIP() << "no 64-bit-limb ladder here";
}

TEST_F(FieldArithmetic, BinaryOperationsMatchBignumOnRandomValues) {
  // Made once, outside the loops, so each operation continues the sequence and gets pairs of its
  // own.
  operand_source source(ref);
  for (const binary_case& c : binary_cases) {
    for (int i = 0; i < c.random_pairs; ++i) {
      const field_element a = source.next();
      const field_element b = source.next();
      check_binary(c.name, c.op, c.expected_of, ref, a, b);
      if (HasFatalFailure()) return;
    }
  }
}

using unary_operation = void (*)(field_element&, const field_element&);

struct unary_case {
  const char* name;
  unary_operation op;
  // A plain function pointer, which a lambda converts to only if it captures nothing; the
  // reference is therefore passed in as an argument.
  field_element (*expected_of)(const reference&, const field_element&);
};

// Squaring is held against BIGNUM's product a * a rather than fe_mul, so a mistake shared by
// fe_square and fe_mul cannot hide.
const unary_case unary_cases[] = {
    {"fe_square", fe_square,
     [](const reference& ref, const field_element& a) { return ref.mul(a, a); }},
    {"fe_mul121666", fe_mul121666,
     [](const reference& ref, const field_element& a) { return ref.mul121666(a); }},
};

TEST_F(FieldArithmetic, SquareAndMul121666MatchBignum) {
  operand_source source(ref);
  // Built once, so both operations see the same inputs.
  std::vector<field_element> inputs = edge_values();
  for (int i = 0; i < 100000; ++i) inputs.push_back(source.next());
  for (const unary_case& c : unary_cases) {
    for (const field_element& a : inputs) {
      const field_element expected = c.expected_of(ref, a);
      field_element d;
      c.op(d, a);
      ASSERT_TRUE(same(d, expected)) << c.name << "(" << hex(a) << ")\n  expected "
                                     << hex(expected) << "\n  actual   " << hex(d);
      field_element in_place = a;
      c.op(in_place, in_place);
      ASSERT_TRUE(same(in_place, expected)) << c.name << " in place, a = " << hex(a);
    }
  }
}

TEST_F(FieldArithmetic, InvertMatchesBignumAndGivesOne) {
  operand_source source(ref);
  std::vector<field_element> inputs = edge_values();
  for (int i = 0; i < 2000; ++i) inputs.push_back(source.next());
  const field_element one = element("1");
  for (const field_element& z : inputs) {
    const field_element expected = ref.invert(z);
    field_element d;
    fe_invert(d, z);
    ASSERT_TRUE(same(d, expected)) << "fe_invert(" << hex(z) << ")\n  expected " << hex(expected)
                                   << "\n  actual   " << hex(d);
    field_element in_place = z;
    fe_invert(in_place, in_place);
    ASSERT_TRUE(same(in_place, expected)) << "in place, z = " << hex(z);
    // The inverse of zero is taken as 0, so the product would be 0 and the check for one below
    // cannot hold.
    if (BN_is_zero(to_bn(z).get())) continue;
    field_element product;
    // A second check that does not depend on BN_mod_inverse, though it does rely on fe_mul.
    fe_mul(product, z, d);
    ASSERT_TRUE(same(product, one)) << "z * z^-1 for z = " << hex(z) << ": " << hex(product);
  }
}

// Any s below 2p, canonical or not: the preparation of the verification point relies on it.
TEST_F(FieldArithmetic, FinalSubtractionReducesEverythingBelowTwoP) {
  // All at or above p, which edge_values never reaches. The expected results follow by taking p
  // away once: p gives 0, 2^255 gives 19, 2^255 + 18 gives 37 and 2p - 1 gives p - 1.
  const char* fixed[] = {
      "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED",   // p
      "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEE",   // p + 1
      "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",   // 2^255 - 1
      "8000000000000000000000000000000000000000000000000000000000000000",   // 2^255
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD9",   // 2p - 1
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD8",   // 2p - 2
      "8000000000000000000000000000000000000000000000000000000000000012",   // 2^255 + 18
  };
  std::vector<field_element> inputs = edge_values();
  for (const char* v : fixed) inputs.push_back(element(v));
  operand_source source(ref);
  bn_ptr two_p = new_bn();
  BN_lshift1(two_p.get(), ref.p.get());
  for (int i = 0; i < 100000; ++i) {
    field_element s = source.raw();
    if (i % 2 == 0) s.limb[7] &= 0x7FFFFFFF;  // the point preparation's range, below 2^255
    // 2p is 2^256 - 38, so only the top 38 values are dropped. The patterns can reach them: eight
    // limbs of 0xFFFFFFFF make 2^256 - 1.
    if (BN_cmp(to_bn(s).get(), two_p.get()) >= 0) continue;
    inputs.push_back(s);
  }
  for (const field_element& s : inputs) {
    const field_element expected = ref.mod(to_bn(s).get());
    field_element d;
    fe_final_subtract(d, s);
    ASSERT_TRUE(same(d, expected)) << "fe_final_subtract(" << hex(s) << ")\n  expected "
                                   << hex(expected) << "\n  actual   " << hex(d);
    field_element in_place = s;
    fe_final_subtract(in_place, in_place);
    ASSERT_TRUE(same(in_place, expected)) << "in place, s = " << hex(s);
  }
}

// Hand-derived results at the points where the reductions turn over.
TEST_F(FieldArithmetic, IdentitiesAtTheReductionBoundaries) {
  // b is parsed for each row, so rows with a one-operand operation still need valid digits there
  // and carry "0".
  struct identity {
    const char* what;
    char op;  // + - * s(quare) m(121666) i(nvert)
    const char* a;
    const char* b;
    const char* result;
  };
  const char* p_minus_1 = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEC";
  const identity identities[] = {
      {"(p - 1) + 1 = 0", '+', p_minus_1, "1", "0"},
      {"(p - 1) + 2 = p + 1 = 1", '+', p_minus_1, "2", "1"},
      {"2^254 + (2^254 - 1) = 2^255 - 1 = 18", '+',
       "4000000000000000000000000000000000000000000000000000000000000000",
       "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "12"},
      {"(p - 1) + (p - 1) = p - 2", '+', p_minus_1, p_minus_1,
       "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEB"},
      {"0 - 1 = p - 1", '-', "0", "1", p_minus_1},
      {"0 - (p - 1) = 1", '-', "0", p_minus_1, "1"},
      {"1 - 2 = p - 1", '-', "1", "2", p_minus_1},
      {"(p - 1)^2 = 1", '*', p_minus_1, p_minus_1, "1"},
      {"(p - 1)^2 = 1 by squaring", 's', p_minus_1, "0", "1"},
      {"(2^128)^2 = 2^256 = 38 by squaring", 's',
       "100000000000000000000000000000000", "0", "26"},
      {"2 * (2^254 - 9) = p + 1 = 1", '*', "2",
       "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7", "1"},
      {"7 * (2^255 - 1) / 7 = 2^255 - 1 = 18", '*', "7",
       "1249249249249249249249249249249249249249249249249249249249249249", "12"},
      {"2^128 * 2^128 = 2^256 = 38", '*', "100000000000000000000000000000000",
       "100000000000000000000000000000000", "26"},
      {"121666 * (p - 1) = p - 121666", 'm', p_minus_1, "0",
       "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE24AB"},
      {"invert(0) = 0", 'i', "0", "0", "0"},
      {"invert(1) = 1", 'i', "1", "0", "1"},
      {"invert(p - 1) = p - 1", 'i', p_minus_1, "0", p_minus_1},
      {"invert(2) = (p + 1) / 2", 'i', "2", "0",
       "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7"},
  };
  for (const identity& c : identities) {
    const field_element a = element(c.a);
    const field_element b = element(c.b);
    field_element d;
    switch (c.op) {
      case '+': fe_add(d, a, b); break;
      case '-': fe_sub(d, a, b); break;
      case '*': fe_mul(d, a, b); break;
      case 's': fe_square(d, a); break;
      case 'm': fe_mul121666(d, a); break;
      // Takes 'i', but also any letter without a case above, so a new operation needs its own
      // case.
      default: fe_invert(d, a); break;
    }
    // EXPECT lets the remaining rows run, so one pass reports every identity that does not hold.
    EXPECT_TRUE(same(d, element(c.result)))
        << c.what << "\n  expected " << hex(element(c.result)) << "\n  actual   " << hex(d);
  }
}

// A swap or choice that is not exact (or touches anything with bit 0) corrupts the ladder.
TEST_F(FieldArithmetic, SwapAndSelectAreExactForBothBits) {
  operand_source source(ref);
  for (int i = 0; i < 1000; ++i) {
    const field_element a = source.raw();  // limb-wise operations: any bit pattern
    const field_element b = source.raw();
    field_element x = a;
    field_element y = b;
    fe_cswap(x, y, 0);
    ASSERT_TRUE(same(x, a) && same(y, b)) << "cswap bit 0: " << hex(a) << ", " << hex(b);
    // Works on the x and y left by the call with bit 0, which the line above has shown to be
    // unchanged.
    fe_cswap(x, y, 1);
    ASSERT_TRUE(same(x, b) && same(y, a)) << "cswap bit 1: " << hex(a) << ", " << hex(b);

    field_element d;
    // Bit 0 takes the second argument, bit 1 the third.
    fe_select(d, a, b, 0);
    ASSERT_TRUE(same(d, a)) << "select bit 0: alt " << hex(a) << ", x " << hex(b);
    fe_select(d, a, b, 1);
    ASSERT_TRUE(same(d, b)) << "select bit 1: alt " << hex(a) << ", x " << hex(b);
    // The destination may be either input, so both aliasings are tried with both bits; the input
    // not chosen must not leak into the result.
    for (std::uint32_t bit = 0; bit < 2; ++bit) {
      field_element alt_in_place = a;
      fe_select(alt_in_place, alt_in_place, b, bit);
      ASSERT_TRUE(same(alt_in_place, bit ? b : a)) << "select d = alt, bit " << bit;
      field_element x_in_place = b;
      fe_select(x_in_place, a, x_in_place, bit);
      ASSERT_TRUE(same(x_in_place, bit ? b : a)) << "select d = x, bit " << bit;
    }
  }
}

// Byte order: limb i is bytes 4i..4i+3, least significant first, as OpenSSL reads them.
TEST_F(FieldArithmetic, ByteEncodingIsLittleEndian) {
  operand_source source(ref);
  for (int i = 0; i < 1000; ++i) {
    const field_element a = source.raw();
    std::uint8_t bytes[32];
    fe_to_bytes(bytes, a);
    // OpenSSL decodes the bytes on its own. The round trip below would pass if fe_to_bytes and
    // fe_from_bytes shared the same wrong byte order; this comparison would not.
    bn_ptr decoded(BN_lebin2bn(bytes, 32, nullptr), &BN_free);
    ASSERT_EQ(BN_cmp(decoded.get(), to_bn(a).get()), 0) << hex(a);
    field_element back;
    fe_from_bytes(back, bytes);
    // The input is any 256-bit pattern, so this also demands that neither direction reduces modulo
    // p or clears the top bit.
    ASSERT_TRUE(same(back, a)) << hex(a) << " came back as " << hex(back);
  }
}

}  // namespace
