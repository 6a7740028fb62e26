// rizuzov-server without sockets: the answer to an upload field by field, the limits applied
// while the fields arrive, the MD5 the stated hash is checked with, the access log line and
// the command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "explain/report_html.h"
#include "server/access_log.h"
#include "server/api_answer.h"
#include "server/client_address.h"
#include "server/form_boundary.h"
#include "server/md5.h"
#include "server/metrics.h"
#include "server/part_disposition.h"
#include "server/point_health.h"
#include "server/point_source.h"
#include "server/request_answer.h"
#include "server/server_options.h"
#include "server/slow_clients.h"
#include "server/upload_form.h"
#include "server/upload_page.h"
#include "server/validation_workers.h"
#include "test_support.h"

namespace {

using json = nlohmann::ordered_json;

// RIZUZOV_SOURCE_DIR must be a string literal, since it is joined to the path at compile time. The
// strings live as long as the program, so the tests may keep c_str() pointers into them.
const std::string demo_point_file = RIZUZOV_SOURCE_DIR "/config/demo_verification_point.hex";
const std::string example = RIZUZOV_SOURCE_DIR "/examples/xctrack-2020-09-04.igc";
const std::string doctored = RIZUZOV_SOURCE_DIR "/examples/doctored-xctrack-2020-09-04.igc";

std::string md5_hex(const std::string& bytes) {
  std::uint8_t digest[16];
  md5(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), digest);
  return to_hex(digest, 16);
}

// RFC 1321, appendix A.5.
TEST(Md5, Rfc1321TestSuite) {
  // The last two messages need a second block: 62 bytes leave no room for the 0x80 byte and the
  // 8-byte length within 64, and 80 bytes fill one block and leave 16 over.
  const std::pair<std::string, std::string> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, digest] : vectors) EXPECT_EQ(md5_hex(message), digest) << '"' << message << '"';
}

// Every padding case (lengths around 55, 56, 64 and across blocks) against OpenSSL.
TEST(Md5, AgreesWithOpenSslOnEveryLengthTo300) {
  // The standard fixes the output of mt19937, so the same seed gives the same bytes on every run
  // and a failure can be repeated. A message of 55 bytes is the longest that still pads into one
  // block (55 + 1 + 8 = 64); 56 bytes spill into a second.
  std::mt19937 random(20261214);
  for (std::size_t length = 0; length <= 300; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    unsigned char expected[16];
    unsigned int size = 0;
    // The assertion ends the test if OpenSSL declines to compute MD5, as otherwise `expected`
    // would be compared uninitialised.
    ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), expected, &size, EVP_md5(), nullptr), 1);
    EXPECT_EQ(md5_hex(bytes), to_hex(expected, 16)) << "length " << length << " (seed 20261214)";
  }
}

// An upload form holding `file` as igcfile named `name`, sent in pieces of `piece` bytes.
upload_form form_with(const std::string& file, const std::string& name = "flight.igc",
                      std::size_t piece = 65536) {
  // The braces value-initialise the form, so the flags read by the tests do not start out
  // indeterminate.
  upload_form form{};
  std::size_t at = 0;
  // The body runs at least once, so an empty file is still delivered as one piece of size 0
  // together with its name. With a plain while loop, form_with("") would look like a form without
  // igcfile.
  do {
    // The last piece is cut to what remains: 2500 bytes in pieces of 1000 go out as 1000, 1000 and
    // 500 at offsets 0, 1000 and 2000. `piece` must not be 0, or a non-empty file would never be
    // used up.
    const std::size_t size = std::min(piece, file.size() - at);
    add_form_piece(form, "igcfile", name.c_str(), at, file.data() + at, size);
    at += size;
  } while (at < file.size());
  return form;
}

// Sends the whole value as one piece at offset 0. The null file name is what sets a short field
// apart from a file part.
void add_field(upload_form& form, const char* key, const std::string& value) {
  add_form_piece(form, key, nullptr, 0, value.data(), value.size());
}

TEST(UploadForm, KeepsAFileSentInPiecesAndTheShortFields) {
  const std::string file = read_file(example);
  upload_form form = form_with(file, "flight.igc", 1000);
  add_field(form, "ref", "job 17");
  // A field with an unfamiliar key must raise none of the flags checked below.
  add_field(form, "unknown", "ignored");
  EXPECT_EQ(form.file, file);
  EXPECT_EQ(form.file_name, "flight.igc");
  EXPECT_EQ(form.ref, "job 17");
  EXPECT_FALSE(form.file_repeated || form.file_unnamed || form.file_too_large || form.field_too_large);
}

// The limits hold while the pieces arrive: nothing past a limit is kept.
TEST(UploadForm, LimitsAppliedWhileArriving) {
  // The limit is inclusive: a file of upload_limit bytes is accepted and one more byte is refused.
  const std::string exactly(upload_limit, 'x');
  EXPECT_FALSE(form_with(exactly, "a", 100000).file_too_large);
  upload_form over = form_with(exactly + "x", "a", 100000);
  EXPECT_TRUE(over.file_too_large);
  // An oversized file is dropped altogether rather than cut at the limit, so no shortened file is
  // left to validate.
  EXPECT_TRUE(over.file.empty());

  upload_form long_ref = form_with("A");
  add_field(long_ref, "ref", std::string(ref_limit, 'r'));
  EXPECT_FALSE(long_ref.field_too_large);
  // Continues the same field at offset ref_limit with one more byte. Unlike the file, the ref
  // keeps the bytes that fitted.
  add_form_piece(long_ref, "ref", nullptr, ref_limit, "r", 1);
  EXPECT_TRUE(long_ref.field_too_large);
  EXPECT_EQ(long_ref.ref.size(), ref_limit);
}

// libmicrohttpd may start a part twice, first with no byte: the same name continues the part.
TEST(UploadForm, APartStartedTwiceIsOnePart) {
  upload_form form{};
  add_form_piece(form, "igcfile", "f.igc", 0, "", 0);
  add_form_piece(form, "igcfile", "f.igc", 0, "AKZM", 4);
  add_form_piece(form, "igcfile", "f.igc", 4, "001", 3);
  add_form_piece(form, "ref", nullptr, 0, "", 0);
  add_form_piece(form, "ref", nullptr, 0, "r", 1);
  EXPECT_FALSE(form.file_repeated || form.repeated != 0);
  EXPECT_EQ(form.file, "AKZM001");
  EXPECT_EQ(form.ref, "r");
  add_form_piece(form, "ref", nullptr, 0, "", 0);  // a second ref, even empty
  add_form_piece(form, "ref", nullptr, 0, "x", 1);
  EXPECT_EQ(form.repeated, 1u);
  EXPECT_EQ(form.ref, "r");
}

TEST(UploadForm, SecondFileAndUnnamedFile) {
  upload_form twice = form_with("AKZM");
  add_form_piece(twice, "igcfile", "other.igc", 0, "AKZM", 4);
  EXPECT_TRUE(twice.file_repeated);
  // The first file stays as it was; had the second been appended, this would read AKZMAKZM.
  EXPECT_EQ(twice.file, "AKZM");
  EXPECT_TRUE(form_with("AKZM", "").file_unnamed);
  // igcfile sent as an ordinary field, with a null file name, counts as unnamed just like a file
  // with an empty name.
  upload_form no_name{};
  add_form_piece(no_name, "igcfile", nullptr, 0, "AKZM", 4);
  EXPECT_TRUE(no_name.file_unnamed);
}

// The page's form: each igcfile part of another name is a file of its own, up to the count;
// the rule for a part started twice holds for each; a file over the limit is named.
TEST(UploadForm, ThePageFormKeepsSeveralFiles) {
  upload_form form{};
  form.many_files = true;
  add_form_piece(form, "igcfile", "a.igc", 0, "", 0);
  add_form_piece(form, "igcfile", "a.igc", 0, "AKZM", 4);
  add_form_piece(form, "igcfile", "b.igc", 0, "", 0);
  add_form_piece(form, "igcfile", "b.igc", 0, "AXCT", 4);
  add_form_piece(form, "igcfile", "b.igc", 4, "001", 3);
  add_form_piece(form, "igcfile", "a.igc", 0, "AKZM", 4);  // a name again: another file
  EXPECT_FALSE(form.file_repeated);
  EXPECT_EQ(form.files_sent, 3u);
  EXPECT_EQ(form.file, "AKZM");
  ASSERT_EQ(form.more_files.size(), 2u);
  EXPECT_EQ(form.more_files[0].name, "b.igc");
  EXPECT_EQ(form.more_files[0].bytes, "AXCT001");
  EXPECT_EQ(form.more_files[1].name, "a.igc");

  for (std::size_t i = 3; i <= batch_file_limit; ++i) add_form_piece(form, "igcfile", "n.igc", 0, "A", 1);
  EXPECT_EQ(form.files_sent, batch_file_limit + 1);
  EXPECT_EQ(form.more_files.size(), batch_file_limit - 1);  // the first is not among them
  add_form_piece(form, "igcfile", "n.igc", 1, "more", 4);   // of the part past the count: dropped
  EXPECT_EQ(form.more_files.back().bytes, "A");

  upload_form large{};
  large.many_files = true;
  add_form_piece(large, "igcfile", "a.igc", 0, "AKZM", 4);
  const std::string over(upload_limit + 1, 'x');
  add_form_piece(large, "igcfile", "big.igc", 0, over.data(), over.size());
  EXPECT_TRUE(large.file_too_large);
  EXPECT_EQ(large.too_large_name, "big.igc");
  EXPECT_EQ(large.file, "AKZM");
  EXPECT_TRUE(large.more_files[0].bytes.empty());
}

// The Content-Type as the form parser is given it: the boundary parameter alone, named in
// lower case, whatever stood around it; headers it cannot be read from left as they are.
TEST(FormBoundary, RewrittenToTheParameterTheParserReads) {
  const std::pair<std::string, std::string> cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data;boundary=abc"},
      {"multipart/form-data;boundary=abc", "multipart/form-data;boundary=abc"},
      {"Multipart/Form-Data; BOUNDARY=abc; charset=utf-8", "Multipart/Form-Data;boundary=abc"},
      {"multipart/form-data; charset=utf-8; Boundary=\"a b\"", "multipart/form-data;boundary=\"a b\""},
      {"multipart/form-data; a=\"boundary=q;\"; boundary=real", "multipart/form-data;boundary=real"},
      {"multipart/form-data; x; BOUNDARY=abc", "multipart/form-data; x; BOUNDARY=abc"},
      {"multipart/form-data; BOUNDARY=\"abc", "multipart/form-data; BOUNDARY=\"abc"},
      {"text/plain; BOUNDARY=abc", "text/plain; BOUNDARY=abc"},
  };
  for (const auto& [sent, given] : cases) {
    std::string type = sent;
    mend_boundary_parameter(type.data());
    EXPECT_EQ(std::string(type.c_str()), given) << sent;
  }
}

// One upload and the answer expected for it. The form is not const because the test adds a ref to
// it before asking for the answer.
struct answer_case {
  const char* name;
  upload_form form;
  const char* point;  // point file; nullptr: the demo point
  const char* result;
  const char* status;
  const char* msg;  // nullptr: a sentence of the validator's, checked apart
  const char* igc;
};

// OpenSSL's MD5, in lower-case hex: the stated hashes the answers are checked against.
std::string openssl_md5_hex(const std::string& bytes) {
  unsigned char digest[16];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  return to_hex(digest, 16);
}

std::string openssl_sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return to_hex(digest, 32);
}

std::vector<answer_case> answer_cases() {
  const std::string passed = read_file(example);
  std::vector<answer_case> cases;
  cases.push_back({"passed", form_with(passed, "C:\\flights\\xc.igc"), nullptr, "PASSED", "IGC_PASSED", nullptr, "xc.igc"});
  cases.push_back({"failed", form_with(read_file(doctored), "/uploads/../x/d.igc"), nullptr, "FAILED", "IGC_FAILED", nullptr, "d.igc"});
  cases.push_back({"no igcfile", upload_form{}, nullptr, "ERROR", "ERR_REQUEST", "Bad request", ""});
  cases.push_back({"file without a name", form_with(passed, ""), nullptr, "ERROR", "ERR_REQUEST", "Bad request", ""});
  upload_form twice = form_with(passed);
  add_form_piece(twice, "igcfile", "b.igc", 0, "AKZM", 4);
  cases.push_back({"two files", twice, nullptr, "ERROR", "ERR_REQUEST", "Bad request", "flight.igc"});
  // A field given twice is a bad request, whichever value would win.
  upload_form md5_twice = form_with(passed);
  add_field(md5_twice, "md5", openssl_md5_hex(passed));
  add_field(md5_twice, "md5", openssl_md5_hex(passed));
  cases.push_back({"md5 twice", md5_twice, nullptr, "ERROR", "ERR_REQUEST", "Bad request", "flight.igc"});
  upload_form out_twice = form_with(passed);
  add_field(out_twice, "out", "ncfail");
  add_field(out_twice, "out", "ncfail");
  cases.push_back({"out twice", out_twice, nullptr, "ERROR", "ERR_REQUEST", "Bad request", "flight.igc"});
  // An empty igcfile part, then a file under another name: two files.
  upload_form empty_first = form_with("", "empty.igc");
  add_form_piece(empty_first, "igcfile", "b.igc", 0, passed.data(), passed.size());
  cases.push_back({"empty file, then another", empty_first, nullptr, "ERROR", "ERR_REQUEST", "Bad request", "empty.igc"});
  // Names as browsers write them: '"', CR and LF as %22, %0D, %0A.
  cases.push_back({"quote in the name", form_with(passed, "C:\\my %22best%22 flight.igc"), nullptr, "PASSED", "IGC_PASSED",
                   nullptr, "my \"best\" flight.igc"});
  cases.push_back({"line end in the name", form_with(passed, "a%0D%0Ab%2.igc"), nullptr, "PASSED", "IGC_PASSED", nullptr,
                   "a\r\nb%2.igc"});
  upload_form broken = form_with(passed);
  broken.malformed = true;
  cases.push_back({"body cut short", broken, nullptr, "ERROR", "ERR_UPLOAD", "File upload failed", "flight.igc"});
  upload_form wrong_hash = form_with(passed);
  add_field(wrong_hash, "md5", "d41d8cd98f00b204e9800998ecf8427e");
  cases.push_back({"hash of another file", wrong_hash, nullptr, "ERROR", "ERR_UPLOAD_HASH", "File hashes do not match", "flight.igc"});
  // The right hash with one digit more: the whole field is the hash, not its first 32 digits.
  upload_form long_hash = form_with(passed);
  add_field(long_hash, "md5", openssl_md5_hex(passed) + "0");
  cases.push_back({"hash of 33 digits", long_hash, nullptr, "ERROR", "ERR_UPLOAD_HASH", "File hashes do not match", "flight.igc"});
  upload_form not_hex = form_with(passed);
  add_field(not_hex, "md5", "not a hash");
  cases.push_back({"hash not hex", not_hex, nullptr, "ERROR", "ERR_UPLOAD_HASH", "File hashes do not match", "flight.igc"});
  // '@' is no digit, though a decoder that lowers the case before subtracting 'a' reads 9.
  std::string at_for_nine = openssl_md5_hex(passed);
  at_for_nine[at_for_nine.find('9')] = '@';
  upload_form at_hash = form_with(passed);
  add_field(at_hash, "md5", at_for_nine);
  cases.push_back({"hash with @ for a 9", at_hash, nullptr, "ERROR", "ERR_UPLOAD_HASH", "File hashes do not match", "flight.igc"});
  // md5 and out hold at most 64 bytes: past that a bad request, not a wrong hash nor ignored.
  upload_form hash_64 = form_with(passed);
  add_field(hash_64, "md5", std::string(64, '0'));
  cases.push_back({"md5 of 64 bytes", hash_64, nullptr, "ERROR", "ERR_UPLOAD_HASH", "File hashes do not match", "flight.igc"});
  upload_form hash_65 = form_with(passed);
  add_field(hash_65, "md5", std::string(65, '0'));
  cases.push_back({"md5 of 65 bytes", hash_65, nullptr, "ERROR", "ERR_REQUEST", "Bad request", "flight.igc"});
  upload_form out_64 = form_with(passed);
  add_field(out_64, "out", std::string(64, 'o'));
  cases.push_back({"out of 64 bytes", out_64, nullptr, "PASSED", "IGC_PASSED", nullptr, "flight.igc"});
  upload_form out_65 = form_with(passed);
  add_field(out_65, "out", std::string(65, 'o'));
  cases.push_back({"out of 65 bytes", out_65, nullptr, "ERROR", "ERR_REQUEST", "Bad request", "flight.igc"});
  cases.push_back({"too large", form_with(std::string(upload_limit + 1, 'A'), "big.igc", 1 << 20), nullptr, "ERROR",
                   "ERR_SIZE", "File too large - max 3mb", "big.igc"});
  cases.push_back({"text", form_with("Hello, world\n", "notes.txt"), nullptr, "ERROR", "ERR_FORMAT", "Not an IGC file", "notes.txt"});
  cases.push_back({"lower-case A record", form_with("Akzm001\r\n"), nullptr, "ERROR", "ERR_FORMAT", "Not an IGC file", "flight.igc"});
  cases.push_back({"three bytes", form_with("AKZ"), nullptr, "ERROR", "ERR_FORMAT", "Not an IGC file", "flight.igc"});
  cases.push_back({"empty file", form_with(""), nullptr, "ERROR", "ERR_FORMAT", "Not an IGC file", "flight.igc"});
  // The A record's four bytes at the ends of their ranges (A-Z, then A-Z or 0-9), and just past
  // them: rizuzov reads the first two files, with its own verdicts (FAILED, ERROR,101).
  cases.push_back({"four bytes", form_with("AKZM"), nullptr, "FAILED", "IGC_FAILED", nullptr, "flight.igc"});
  cases.push_back({"A record of Z, 0 and 9", form_with("AZ09"), nullptr, "ERROR", "ERR_UNSUPPORTED",
                   "IGC program not supported - Z09", "flight.igc"});
  for (const char* before_or_after : {"A@09", "A[09", "AZ/9", "AZ0:"}) {
    cases.push_back({before_or_after, form_with(before_or_after), nullptr, "ERROR", "ERR_FORMAT", "Not an IGC file",
                     "flight.igc"});
  }
  cases.push_back({"gzip header only", form_with(std::string("\x1F\x8B\x08\x00", 4), "f.igc.gz"), nullptr, "ERROR",
                   "ERR_FORMAT_GZIP", "Not a valid gzip file", "f.igc.gz"});
  cases.push_back({"zip header only", form_with(std::string("PK\x03\x04\x14\x00", 6), "f.zip"), nullptr, "ERROR",
                   "ERR_FORMAT_ZIP", "Not a valid zip file: its end of central directory record is missing (cut short?)", "f.zip"});
  std::string other = passed;
  other.replace(1, 3, "XCT");
  cases.push_back({"other manufacturer", form_with(other), nullptr, "ERROR", "ERR_UNSUPPORTED",
                   "IGC program not supported - XCT", "flight.igc"});
  cases.push_back({"no point", form_with(passed), "/nonexistent/verification_point.hex", "ERROR", "ERR_SERVICE",
                   "Service error", "flight.igc"});
  return cases;
}

// Each status with the words the callers' clients read, and the members in the order given.
TEST(ApiAnswer, FieldByField) {
  for (answer_case& c : answer_cases()) {
    SCOPED_TRACE(c.name);
    add_field(c.form, "ref", "r\"1\xC3\xA9");
    const point_source point{c.point != nullptr ? c.point : demo_point_file.c_str()};
    const api_answer answer = answer_upload(c.form, point, endpoint_validate);
    EXPECT_EQ(answer.http_status, 200);
    const json body = json::parse(answer.body);
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    // A verdict adds the SHA-256 of the bytes validated, after the API's keys.
    const bool verdict = c.result != std::string("ERROR") || std::string(c.status) == "ERR_UNSUPPORTED";
    std::vector<std::string> expected_keys{"result", "status", "msg", "igc", "ref", "server"};
    if (verdict) expected_keys.push_back("sha256");
    EXPECT_EQ(keys, expected_keys);
    if (verdict) {
      EXPECT_EQ(body["sha256"], openssl_sha256_hex(c.form.file));
    }
    EXPECT_EQ(body["result"], c.result);
    EXPECT_EQ(body["status"], c.status);
    if (c.msg != nullptr) {
      EXPECT_EQ(body["msg"], c.msg);
    } else {
      const std::string msg = body["msg"];
      EXPECT_EQ(msg.find('\n'), std::string::npos);
      EXPECT_EQ(msg.rfind(std::string(c.result == std::string("PASSED") ? "Passed: " : "Failed: "), 0), 0u) << msg;
    }
    EXPECT_EQ(body["igc"], c.igc);
    EXPECT_EQ(body["ref"], "r\"1\xC3\xA9");
    EXPECT_EQ(body["server"], "rizuzov-server 0.1.0");
    EXPECT_EQ(answer.body.find('\n'), std::string::npos);
    EXPECT_EQ(answer.service_cause != nullptr, std::string(c.status) == "ERR_SERVICE");
  }
}

// ref comes back byte for byte for the client to match, or the request is refused: never
// joined from two fields, never with a byte replaced. Written as JSON escapes, U+2028 and
// U+2029 stay out of the raw answer (JavaScript before ES2019 ends a line there).
TEST(ApiAnswer, RefComesBackAsSentOrTheRequestIsRefused) {
  const point_source point{demo_point_file.c_str()};
  const std::string passed = read_file(example);
  const struct {
    const char* name;
    std::vector<std::string> refs;  // one field each
    const char* status;
    const char* echoed;  // nullptr: not checked
  } cases[] = {
      {"ascii", {"job 17"}, "IGC_PASSED", "job 17"},
      {"utf-8", {"caf\xC3\xA9 \xF0\x9F\xAA\x82"}, "IGC_PASSED", "caf\xC3\xA9 \xF0\x9F\xAA\x82"},
      {"line separators", {"a\xE2\x80\xA8" "b\xE2\x80\xA9"}, "IGC_PASSED", "a\xE2\x80\xA8" "b\xE2\x80\xA9"},
      {"twice", {"a", "b"}, "ERR_REQUEST", nullptr},
      // How the parser may start one field twice: empty, then with its bytes.
      {"empty, then given", {"", "b"}, "IGC_PASSED", "b"},
      {"latin-1", {"caf\xE9"}, "ERR_REQUEST", nullptr},
      {"cut sequence", {"caf\xC3"}, "ERR_REQUEST", nullptr},
      {"surrogate", {"\xED\xA0\x80"}, "ERR_REQUEST", nullptr},
      {"overlong", {"\xC0\xAF"}, "ERR_REQUEST", nullptr},
      {"1024 bytes", {std::string(1024, 'r')}, "IGC_PASSED", nullptr},
      {"1025 bytes", {std::string(1025, 'r')}, "ERR_REQUEST", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upload_form form = form_with(passed);
    for (const std::string& ref : c.refs) add_field(form, "ref", ref);
    const api_answer answer = answer_upload(form, point, endpoint_validate);
    const json body = json::parse(answer.body);
    EXPECT_EQ(body["status"], c.status);
    if (c.echoed != nullptr) {
      EXPECT_EQ(body["ref"], c.echoed);
    } else if (c.status == std::string("IGC_PASSED")) {
      EXPECT_EQ(body["ref"], c.refs.back());
    }
    EXPECT_EQ(answer.body.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(answer.body.find("\xE2\x80\xA9"), std::string::npos);
  }
}

// out=vali adds the line rizuzov prints (README); ncfail only for IGC_FAILED_NC, never given.
TEST(ApiAnswer, OutputOnRequest) {
  const point_source point{demo_point_file.c_str()};
  const struct {
    const char* file;
    const char* out;
    const char* expected;  // nullptr: no output member; "": an empty array
  } cases[] = {
      {example.c_str(), "vali", "RIZUZOV:PASSED,1"},
      {doctored.c_str(), "vali", "RIZUZOV::FAILED,2"},
      {doctored.c_str(), "ncfail", nullptr},
      {example.c_str(), "other", nullptr},
      {example.c_str(), "valid", nullptr},
      {RIZUZOV_SOURCE_DIR "/README.md", "vali", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " out=" + c.out);
    upload_form form = form_with(read_file(c.file));
    add_field(form, "out", c.out);
    const json body = json::parse(answer_upload(form, point, endpoint_validate).body);
    if (c.expected == nullptr) {
      EXPECT_FALSE(body.contains("output"));
    } else if (c.expected[0] == '\0') {
      EXPECT_EQ(body["output"], json::array());
    } else {
      EXPECT_EQ(body["output"], json::array({c.expected}));
    }
  }
}

// The stated hash is the MD5 of the bytes as uploaded, in either case, white space around.
TEST(ApiAnswer, HashOfTheUploadInEitherCase) {
  const std::string file = read_file(example);
  unsigned char digest[16];
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(file.data(), file.size(), digest, &size, EVP_md5(), nullptr), 1);
  std::string upper = to_hex(digest, 16);
  // toupper is defined only for values of unsigned char and EOF, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& stated : {to_hex(digest, 16), upper, " " + upper + "\r\n"}) {
    upload_form form = form_with(file);
    add_field(form, "md5", stated);
    EXPECT_EQ(json::parse(answer_upload(form, {demo_point_file.c_str()}, endpoint_validate).body)["status"],
              "IGC_PASSED")
        << stated;
  }
}

// Just past 'f' and 'F' lie 'g' and 'G', which a decoder that lowers the case and subtracts
// 'a' - 10 reads as 16: ORed into a low digit, "2g" spells the byte 0x30. A file whose MD5
// holds such a byte (0x10, 0x30, ... 0xF0), stated so, is still the wrong hash.
TEST(ApiAnswer, NoDigitPastF) {
  const char digits[] = "0123456789abcdef";
  for (const char past : {'g', 'G'}) {
    std::string file;
    std::string stated;
    for (int n = 0; stated.empty(); ++n) {
      file = "AKZM" + std::to_string(n);
      const std::string hex = openssl_md5_hex(file);
      for (std::size_t i = 1; i < 32 && stated.empty(); i += 2) {
        const std::size_t high = std::string(digits).find(hex[i - 1]);
        if (hex[i] != '0' || high % 2 == 0) continue;
        stated = hex;
        stated[i - 1] = digits[high - 1];
        stated[i] = past;
      }
    }
    upload_form form = form_with(file);
    add_field(form, "md5", stated);
    EXPECT_EQ(json::parse(answer_upload(form, {demo_point_file.c_str()}, endpoint_validate).body)["status"],
              "ERR_UPLOAD_HASH")
        << file << " " << stated;
  }
}

upload_form hashed(upload_form form, const std::string& md5) {
  add_field(form, "md5", md5);
  return form;
}

upload_form cut_short(upload_form form) {
  form.malformed = true;
  return form;
}

// The explaining endpoint: HTTP statuses for errors (400 request, upload, hash; 413 size; 422
// format; 500 service, as the manual page lists them), the error object's words.
TEST(ApiAnswer, ExplainRefusesWithHttpStatuses) {
  const point_source point{demo_point_file.c_str()};
  const struct {
    upload_form form;
    int http_status;
    const char* status;
  } cases[] = {
      {upload_form{}, 400, "ERR_REQUEST"},
      {hashed(form_with(read_file(example)), "d41d8cd98f00b204e9800998ecf8427e"), 400, "ERR_UPLOAD_HASH"},
      {cut_short(form_with(read_file(example))), 400, "ERR_UPLOAD"},
      {form_with("not igc"), 422, "ERR_FORMAT"},
      {form_with(std::string("PK\x03\x04\x14\x00", 6), "f.zip"), 422, "ERR_FORMAT_ZIP"},
      {form_with(std::string("\x1F\x8B\x08\x00", 4), "f.gz"), 422, "ERR_FORMAT_GZIP"},
      {form_with(std::string(upload_limit + 1, 'A')), 413, "ERR_SIZE"},
  };
  for (const auto& c : cases) {
    const api_answer answer = answer_upload(c.form, point, endpoint_explain);
    EXPECT_EQ(answer.http_status, c.http_status) << c.status;
    EXPECT_EQ(json::parse(answer.body)["status"], c.status);
  }
  const api_answer missing = answer_upload(form_with(read_file(example)), {"/nonexistent"}, endpoint_explain);
  EXPECT_EQ(missing.http_status, 500);
}

// docs/operators.md's table of statuses: each with its result, IGC_FAILED_NC (never given, but
// counted in /metrics) among the FAILED ones.
// A part's Content-Disposition as RFC 9110's quoted strings and RFC 7578 write it.
TEST(PartDisposition, NameAndFileNameAsMeant) {
  struct row {
    const char* value;
    bool parsed;
    const char* name;
    const char* file_name;
    bool escaped;
  };
  const row rows[] = {
      {R"(form-data; name="igcfile"; filename="f.igc")", true, "igcfile", "f.igc", false},
      {R"(form-data; name="igcfile"; filename="a\"b.igc")", true, "igcfile", "a\"b.igc", true},
      {R"(form-data; name="igcfile"; filename="a\\b\".igc")", true, "igcfile", "a\\b\".igc", true},
      {R"(form-data; NAME="igcfile"; FileName="f.igc")", true, "igcfile", "f.igc", false},
      {R"(form-data;name=igcfile;filename=f.igc)", true, "igcfile", "f.igc", false},
      {R"(form-data; filename="f.igc"; name="igcfile")", true, "igcfile", "f.igc", false},
      {R"(form-data; name="ref")", true, "ref", "", false},
      {R"(form-data; name="igcfile"; filename="a%22b.igc")", true, "igcfile", "a%22b.igc", false},
      {R"(form-data; name="igcfile"; filename="cut)", true, "igcfile", "", false},
      {R"(form-data; name="igcfile)", false, "", "", false},
      {"form-data", false, "", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    std::string name;
    std::string file_name;
    bool escaped = false;
    EXPECT_EQ(parse_disposition(r.value, name, file_name, escaped), r.parsed);
    if (!r.parsed) continue;
    EXPECT_EQ(name, r.name);
    EXPECT_EQ(file_name, r.file_name);
    EXPECT_EQ(escaped, r.escaped);
  }
}

// The igcfile part's file name found in a body cut at every byte.
TEST(PartDisposition, ReadInPiecesOfAnySize) {
  const std::string body = "--xyz\r\nContent-Disposition: form-data; name=\"ref\"\r\n\r\n"
                           "--xyz\r\nContent-Disposition: form-data; name=\"igcfile\"; filename=\"wrong.igc\"\r\n\r\n--\r\n"
                           "--xyz\r\nContent-Disposition: form-data; name=\"igcfile\"; filename=\"a\\\"b.igc\"\r\n\r\nA\r\n"
                           "--xyz--\r\n";
  // The first igcfile part is the one kept: its content "--" is no delimiter.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    disposition_reader reader;
    start_disposition_reader(reader, "multipart/form-data;boundary=\"xyz\"");
    read_dispositions(reader, body.data(), cut);
    read_dispositions(reader, body.data() + cut, body.size() - cut);
    ASSERT_TRUE(reader.found) << cut;
    EXPECT_EQ(reader.file_name, "wrong.igc") << cut;
    EXPECT_FALSE(reader.escaped) << cut;
  }
  const std::string escaped_first = body.substr(body.find("--xyz\r\nContent-Disposition: form-data; name=\"igcfile\"; filename=\"a"));
  disposition_reader reader;
  start_disposition_reader(reader, "multipart/form-data;boundary=xyz");
  for (char c : escaped_first) read_dispositions(reader, &c, 1);
  EXPECT_TRUE(reader.found);
  EXPECT_TRUE(reader.escaped);
  EXPECT_EQ(reader.file_name, "a\"b.igc");
  // A content line as long as the limit is no header, whatever it holds.
  disposition_reader long_line;
  start_disposition_reader(long_line, "multipart/form-data;boundary=xyz");
  const std::string content = "--xyz\r\nContent-Type: text/plain" + std::string(header_line_limit, ' ') +
                              "\r\nContent-Disposition: form-data; name=\"igcfile\"; filename=\"f\"\r\n\r\n";
  read_dispositions(long_line, content.data(), content.size());
  EXPECT_TRUE(long_line.found);
}

// Every request decided without a socket: the table's expectations are the documented
// behaviour (docs/operators.md and rizuzov-server(8)), one row per rule.
struct request_case {
  const char* name;
  const char* method;
  const char* path;
  std::vector<std::pair<std::string, std::string>> headers;  // only those the answer reads
  bool over_cap;
  bool server_full;
  bool stopping;
  bool body_read;  // asked again once the body is read, with `refused`
  refusal refused;
  request_step step;
  int http_status;     // step_answer
  const char* type;    // its Content-Type, up to ';'
  const char* status;  // the JSON's "status", or nullptr when the answer is no JSON
  bool close;
  const char* allow;  // nullptr: none
};

request_head head_of(const request_case& c) {
  request_head head{};
  head.method = c.method;
  head.path = c.path;
  for (const auto& [name, value] : c.headers) {
    head.header_fields += 1;
    head.header_bytes += name.size() + 2 + value.size() + 2;  // "name: value\r\n" as sent
    if (name == "Content-Length") head.content_lengths.push_back(value);
    if (name == "Transfer-Encoding") head.transfer_encodings.push_back(value);
    if (name == "Content-Type") head.content_type = value;
    if (name == "Expect") head.expect_continue = value == "100-continue";
  }
  head.client = "192.0.2.7";
  head.over_cap = c.over_cap;
  head.server_full = c.server_full;
  head.stopping = c.stopping;
  return head;
}

TEST(RequestAnswer, EachRequestToItsAnswer) {
  using h = std::vector<std::pair<std::string, std::string>>;
  const std::string form_type = "multipart/form-data; boundary=x";
  const h form_1k{{"Content-Type", form_type}, {"Content-Length", "1000"}};
  const h text_1m{{"Content-Type", "text/plain"}, {"Content-Length", "1000000"}};
  const h text_1m_expect{{"Content-Type", "text/plain"}, {"Content-Length", "1000000"}, {"Expect", "100-continue"}};
  const h form_4m{{"Content-Type", form_type}, {"Content-Length", "4000000"}};
  const h form_30m{{"Content-Type", form_type}, {"Content-Length", "30000000"}};
  const h form_expect{{"Content-Type", form_type}, {"Content-Length", "1000"}, {"Expect", "100-continue"}};
  const h lengths_differ{{"Content-Type", form_type}, {"Content-Length", "10"}, {"Content-Length", "11"}};
  const h lengths_same{{"Content-Type", form_type}, {"Content-Length", "10"}, {"Content-Length", "10"}};
  const h length_and_chunked{{"Content-Type", form_type}, {"Content-Length", "10"}, {"Transfer-Encoding", "chunked"}};
  const h gzip_encoding{{"Content-Type", form_type}, {"Transfer-Encoding", "gzip"}};
  const h chunked{{"Content-Type", form_type}, {"Transfer-Encoding", "Chunked"}};
  // `base` and fillers up to `fields` header lines of `bytes` in all, each "name: value\r\n".
  const auto padded = [](h base, std::size_t fields, std::size_t bytes) {
    std::size_t used = 0;
    for (const auto& [name, value] : base) used += name.size() + value.size() + 4;
    while (base.size() < fields) {
      const std::string name = "X-Pad-" + std::to_string(base.size());
      const std::size_t left = fields - base.size();
      const std::size_t line = (bytes - used) / left;
      base.emplace_back(name, std::string(line - name.size() - 4, 'v'));
      used += line;
    }
    base.back().second += std::string(bytes - used, 'v');
    return base;
  };
  // The documented bounds: 100 header fields, 8 KiB of header lines.
  const h at_bounds = padded(form_1k, 100, 8192);
  const h field_over = padded(form_1k, 101, 8000);
  const h bytes_over = padded(form_1k, 20, 8193);
  const h get_bytes_over = padded({}, 2, 8193);
  const char* json = "application/json";
  const char* text = "text/plain";
  const char* html = "text/html";
  const std::vector<request_case> cases = {
      {"the page", "GET", "/", {}, false, false, false, false, refusal_none, step_answer, 200, html, nullptr, false, nullptr},
      {"the page's HEAD", "HEAD", "/", {}, false, false, false, false, refusal_none, step_answer, 200, html, nullptr, false, nullptr},
      {"health", "GET", "/healthz", {}, false, false, false, false, refusal_none, step_answer, 200, text, nullptr, false, nullptr},
      {"metrics", "GET", "/metrics", {}, false, false, false, false, refusal_none, step_answer, 200, text, nullptr, false, nullptr},
      {"no such path", "GET", "/nope", {}, false, false, false, false, refusal_none, step_answer, 404, text, nullptr, false, nullptr},
      {"no such path, posted", "POST", "/nope", form_1k, false, false, false, false, refusal_none, step_answer, 404, text, nullptr, false, nullptr},
      {"health deleted", "DELETE", "/healthz", {}, false, false, false, false, refusal_none, step_answer, 405, text, nullptr, false, "GET, HEAD"},
      {"the page put", "PUT", "/", {}, false, false, false, false, refusal_none, step_answer, 405, text, nullptr, false, "GET, HEAD, POST"},
      {"the API by GET", "GET", "/api/vali/json", {}, false, false, false, false, refusal_none, step_answer, 405, json, "ERR_REQUEST", false, "POST"},
      {"explain by GET", "GET", "/api/v1/explain", {}, false, false, false, false, refusal_none, step_answer, 405, json, "ERR_REQUEST", false, "POST"},
      {"an upload", "POST", "/api/vali/json", form_1k, false, false, false, false, refusal_none, step_read_body, 0, nullptr, nullptr, false, nullptr},
      {"an upload by the page", "POST", "/", form_1k, false, false, false, false, refusal_none, step_read_body, 0, nullptr, nullptr, false, nullptr},
      {"chunked", "POST", "/api/vali/json", chunked, false, false, false, false, refusal_none, step_read_body, 0, nullptr, nullptr, false, nullptr},
      {"Content-Length twice, the same", "POST", "/api/vali/json", lengths_same, false, false, false, false, refusal_none, step_read_body, 0, nullptr, nullptr, false, nullptr},
      // Refused before the body: the body is read and dropped so the client reads the answer.
      {"not a form", "POST", "/api/vali/json", text_1m, false, false, false, false, refusal_none, step_drain_body, 0, nullptr, nullptr, false, nullptr},
      {"not a form, waiting", "POST", "/api/vali/json", text_1m_expect, false, false, false, false, refusal_none, step_answer, 200, json, "ERR_REQUEST", true, nullptr},
      {"not a form to explain, waiting", "POST", "/api/v1/explain", text_1m_expect, false, false, false, false, refusal_none, step_answer, 400, json, "ERR_REQUEST", true, nullptr},
      {"not a form by the page, waiting", "POST", "/", text_1m_expect, false, false, false, false, refusal_none, step_answer, 200, html, nullptr, true, nullptr},
      {"over the body limit", "POST", "/api/vali/json", form_4m, false, false, false, false, refusal_none, step_drain_body, 0, nullptr, nullptr, false, nullptr},
      // The page's form may carry several files: a body of one file's size too many is read.
      {"the page's form of several files", "POST", "/", form_4m, false, false, false, false, refusal_none, step_read_body, 0, nullptr, nullptr, false, nullptr},
      {"past the page form's bound", "POST", "/", form_30m, false, false, false, false, refusal_none, step_answer, 200, html, nullptr, true, nullptr},
      {"past the drain bound", "POST", "/api/vali/json", form_30m, false, false, false, false, refusal_none, step_answer, 200, json, "ERR_SIZE", true, nullptr},
      {"past the drain bound, to explain", "POST", "/api/v1/explain", form_30m, false, false, false, false, refusal_none, step_answer, 413, json, "ERR_SIZE", true, nullptr},
      {"over its cap", "POST", "/api/vali/json", form_1k, true, false, false, false, refusal_none, step_drain_body, 0, nullptr, nullptr, false, nullptr},
      {"over its cap, waiting", "POST", "/api/vali/json", form_expect, true, false, false, false, refusal_none, step_answer, 503, json, "ERR_SERVICE", true, nullptr},
      {"over its cap, to explain", "POST", "/api/v1/explain", form_expect, true, false, false, false, refusal_none, step_answer, 503, json, "ERR_SERVICE", true, nullptr},
      {"server full, waiting", "POST", "/api/vali/json", form_expect, false, true, false, false, refusal_none, step_answer, 503, json, "ERR_SERVICE", true, nullptr},
      {"health over its cap", "GET", "/healthz", {}, true, false, false, false, refusal_none, step_answer, 503, text, nullptr, true, nullptr},
      {"health, server full", "GET", "/healthz", {}, false, true, false, false, refusal_none, step_answer, 200, text, nullptr, false, nullptr},
      {"lengths differ", "POST", "/api/vali/json", lengths_differ, false, false, false, false, refusal_none, step_answer, 400, json, "ERR_REQUEST", true, nullptr},
      {"lengths differ on the page", "POST", "/", lengths_differ, false, false, false, false, refusal_none, step_answer, 400, text, nullptr, true, nullptr},
      {"length and chunked", "POST", "/api/v1/explain", length_and_chunked, false, false, false, false, refusal_none, step_answer, 400, json, "ERR_REQUEST", true, nullptr},
      {"gzip encoding", "POST", "/api/vali/json", gzip_encoding, false, false, false, false, refusal_none, step_answer, 400, json, "ERR_REQUEST", true, nullptr},
      {"headers at their bounds", "POST", "/api/vali/json", at_bounds, false, false, false, false, refusal_none, step_read_body, 0, nullptr, nullptr, false, nullptr},
      {"a header field too many", "POST", "/api/vali/json", field_over, false, false, false, false, refusal_none, step_drain_body, 0, nullptr, nullptr, false, nullptr},
      {"headers too large, without a body", "GET", "/api/vali/json", get_bytes_over, false, false, false, false, refusal_none, step_answer, 431, json, "ERR_REQUEST", true, nullptr},
      {"headers too large, read", "POST", "/api/v1/explain", bytes_over, false, false, false, true, refusal_headers, step_answer, 431, json, "ERR_REQUEST", true, nullptr},
      {"headers too large on the page", "POST", "/", bytes_over, false, false, false, true, refusal_headers, step_answer, 431, text, nullptr, true, nullptr},
      {"headers too large, over its cap", "GET", "/healthz", get_bytes_over, true, false, false, false, refusal_none, step_answer, 431, text, nullptr, true, nullptr},
      {"framing before the cap", "POST", "/api/vali/json", lengths_differ, true, false, false, false, refusal_none, step_answer, 400, json, "ERR_REQUEST", true, nullptr},
      {"stopping", "GET", "/", {}, false, false, true, false, refusal_none, step_answer, 200, html, nullptr, true, nullptr},
      {"alive", "GET", "/livez", {}, false, false, false, false, refusal_none, step_answer, 200, text, nullptr, false, nullptr},
      {"alive, stopping", "GET", "/livez", {}, false, false, true, false, refusal_none, step_answer, 200, text, nullptr, true, nullptr},
      {"ready", "GET", "/readyz", {}, false, false, false, false, refusal_none, step_answer, 200, text, nullptr, false, nullptr},
      {"not ready, stopping", "GET", "/readyz", {}, false, false, true, false, refusal_none, step_answer, 503, text, nullptr, true, nullptr},
      {"healthy, stopping", "GET", "/healthz", {}, false, false, true, false, refusal_none, step_answer, 200, text, nullptr, true, nullptr},
      {"uploads answered, stopping", "POST", "/api/vali/json", form_1k, false, false, true, false, refusal_none, step_read_body, 0, nullptr, nullptr, false, nullptr},
      {"ready posted", "POST", "/readyz", {}, false, false, false, false, refusal_none, step_answer, 405, text, nullptr, false, "GET, HEAD"},
      // Asked again once the body is read.
      {"refused for size", "POST", "/api/vali/json", form_4m, false, false, false, true, refusal_size, step_answer, 200, json, "ERR_SIZE", true, nullptr},
      {"refused for size, to explain", "POST", "/api/v1/explain", form_4m, false, false, false, true, refusal_size, step_answer, 413, json, "ERR_SIZE", true, nullptr},
      {"memory spent", "POST", "/api/v1/explain", form_1k, false, false, false, true, refusal_busy, step_answer, 503, json, "ERR_SERVICE", true, nullptr},
      {"memory spent on the page", "POST", "/", form_1k, false, false, false, true, refusal_busy, step_answer, 503, text, nullptr, true, nullptr},
      {"out of memory", "POST", "/api/vali/json", form_1k, false, false, false, true, refusal_service, step_answer, 200, json, "ERR_SERVICE", true, nullptr},
      {"out of memory to explain", "POST", "/api/v1/explain", form_1k, false, false, false, true, refusal_service, step_answer, 500, json, "ERR_SERVICE", true, nullptr},
      {"validated", "POST", "/api/vali/json", form_1k, false, false, false, true, refusal_none, step_answer, 200, json, "IGC_PASSED", false, nullptr},
      {"validated by the page", "POST", "/", form_1k, false, false, false, true, refusal_none, step_answer, 200, html, nullptr, false, nullptr},
  };
  server_metrics metrics{};
  const request_env env{point_source{demo_point_file.c_str()}, &metrics};
  upload_form form = form_with(read_file(example));
  add_field(form, "ref", "r1");
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.name);
    const request_head head = head_of(c);
    const request_answer a = answer_request(head, c.body_read ? &form : nullptr, c.refused,
                                            c.refused == refusal_service ? "out of memory for the upload" : nullptr, env);
    ASSERT_EQ(a.step, c.step);
    if (c.step != step_answer) continue;
    EXPECT_EQ(a.http_status, c.http_status);
    EXPECT_EQ(std::string(a.content_type).substr(0, std::string(a.content_type).find(';')), c.type);
    EXPECT_NE(std::string(a.content_type).find("charset=utf-8"), std::string::npos);
    EXPECT_EQ(a.close, c.close);
    EXPECT_EQ(a.allow != nullptr ? std::string(a.allow) : std::string("-"), c.allow != nullptr ? c.allow : "-");
    // Every 503 says when to come back.
    EXPECT_EQ(a.retry_after, c.http_status == 503);
    EXPECT_EQ(a.page, std::string(c.type) == "text/html");
    if (c.status == nullptr) {
      // Text is HTTP's refusal, never the API's (the page's upload is logged with its status).
      if (std::string(c.type) == "text/plain") {
        EXPECT_EQ(a.status_word, nullptr);
      }
      continue;
    }
    const nlohmann::json body = nlohmann::json::parse(a.body);
    EXPECT_EQ(body["status"], c.status);
    EXPECT_STREQ(a.status_word, c.status);
    // Refused after its parts came, the answer still names the file and the ref.
    if (c.body_read) {
      EXPECT_EQ(body["igc"], "flight.igc");
      EXPECT_EQ(body["ref"], "r1");
    }
    if (c.http_status == 405) {
      EXPECT_NE(body["msg"].get<std::string>().find(c.method), std::string::npos) << body["msg"];
    }
  }
}

// The texts of the plain paths: what /healthz says of each point, and the metric beside it.
TEST(RequestAnswer, HealthAndMetricsSayWhatThePointIs) {
  server_metrics metrics{};
  request_head head{};
  head.method = "GET";
  head.path = "/healthz";
  const request_env demo{point_source{demo_point_file.c_str()}, &metrics};
  const request_env none{point_source{"/nonexistent/verification_point.hex"}, &metrics};
  EXPECT_EQ(answer_request(head, nullptr, refusal_none, nullptr, demo).body,
            "ok, but the verification point is the public demo point: anyone can sign files that pass with it\n");
  const request_answer missing = answer_request(head, nullptr, refusal_none, nullptr, none);
  EXPECT_EQ(missing.http_status, 503);
  EXPECT_EQ(missing.body, "no usable verification point: no point file\n");
  EXPECT_NE(missing.note.find("/nonexistent/verification_point.hex"), std::string::npos);  // the path to the log alone
  head.path = "/readyz";
  EXPECT_EQ(answer_request(head, nullptr, refusal_none, nullptr, none).http_status, 503);
  EXPECT_EQ(answer_request(head, nullptr, refusal_none, nullptr, demo).http_status, 200);
  head.path = "/livez";
  EXPECT_EQ(answer_request(head, nullptr, refusal_none, nullptr, none).body, "ok\n");
  // Beyond loopback without --allow-demo-point, the demo point is no point, wherever it is read.
  const request_env demo_refused{point_source{demo_point_file.c_str(), true}, &metrics};
  head.path = "/healthz";
  const request_answer refused = answer_request(head, nullptr, refusal_none, nullptr, demo_refused);
  EXPECT_EQ(refused.http_status, 503);
  EXPECT_NE(refused.body.find("public demo point"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find('/'), std::string::npos) << refused.body;
  head.path = "/metrics";
  EXPECT_NE(answer_request(head, nullptr, refusal_none, nullptr, none).body.find("\nrizuzov_point_usable 0\n"), std::string::npos);
  EXPECT_NE(answer_request(head, nullptr, refusal_none, nullptr, demo).body.find("\nrizuzov_point_is_demo 1\n"), std::string::npos);
}

TEST(ApiAnswer, ResultWordOfEachStatus) {
  const std::pair<const char*, const char*> table[] = {
      {"IGC_PASSED", "PASSED"},          {"IGC_FAILED", "FAILED"},     {"IGC_FAILED_NC", "FAILED"},
      {"ERR_REQUEST", "ERROR"},          {"ERR_UPLOAD", "ERROR"},      {"ERR_UPLOAD_HASH", "ERROR"},
      {"ERR_SIZE", "ERROR"},             {"ERR_FORMAT", "ERROR"},      {"ERR_FORMAT_GZIP", "ERROR"},
      {"ERR_FORMAT_ZIP", "ERROR"},       {"ERR_UNSUPPORTED", "ERROR"}, {"ERR_SERVICE", "ERROR"},
  };
  ASSERT_EQ(std::size(table), std::size_t{api_status_count});
  for (int s = 0; s < api_status_count; ++s) {
    EXPECT_STREQ(api_status_word(static_cast<api_status>(s)), table[s].first);
    EXPECT_STREQ(api_result_word(static_cast<api_status>(s)), table[s].second) << table[s].first;
  }
}

// The explaining answer and the answer page name the line the explanation names and show its
// text as the upload holds it, escaped and cut: also where an editor's count and a count at
// every CR and LF differ (CR CR LF), and in a long line.
TEST(ApiAnswer, NamedLineAndItsText) {
  const point_source point{demo_point_file.c_str()};
  const std::string flight = read_file(example);
  std::string cr_cr_lf;
  for (const char c : flight) cr_cr_lf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::uint64_t after = static_cast<std::uint64_t>(std::count(flight.begin(), flight.end(), '\n')) + 1;
  const std::string fix = "B1627544845381N00824437EA008060089373";
  const struct {
    const char* name;
    std::string file;
    std::uint64_t line;  // 0: none
    std::string text;
  } cases[] = {
      {"passed", flight, 0, ""},
      {"a fix behind a tab after the security record", flight + "LXCS\r\n\t" + fix + "\r\n", after + 1,
       "\\x09" + fix},
      {"the same in a CR CR LF file", cr_cr_lf + "LXCS\r\r\n\t" + fix + "\r\r\n", after + 1, "\\x09" + fix},
      {"two fixes after the security record, the first behind a tab", flight + "\t" + fix + "\r\n" + fix + "\r\n",
       after, "\\x09" + fix},
      {"a fix behind a VT, a backslash and a quote before it", flight + "LXCS\\\"\x0B" + fix + "\r\n", after,
       "LXCS\\\\\"\\x0B" + fix},
      {"a fix inside a line over 200 bytes", flight + "LXCS" + std::string(250, 'x') + fix + "\r\n", after,
       "LXCS" + std::string(196, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json body = json::parse(answer_upload(form_with(c.file), point, endpoint_explain).body);
    const std::string page = answer_upload(form_with(c.file), point, endpoint_page).body;
    if (c.line == 0) {
      EXPECT_TRUE(body["line"].is_null());
      EXPECT_FALSE(body.contains("line_text"));
      EXPECT_EQ(page.find("<pre>"), std::string::npos);
      continue;
    }
    EXPECT_EQ(body["line"], c.line);
    EXPECT_EQ(body["line_text"], c.text);
    EXPECT_NE(page.find("<p>Line " + std::to_string(c.line) + ":</p>\n<pre>" + html_escaped(c.text) + "</pre>"),
              std::string::npos);
  }
}

TEST(AccessLog, OneLineWithClientTextsEscaped) {
  const std::string ref = "a\"b\\c\n\x01\xFF\x7F";
  const access_entry entry{"::1", "POST", "/api/vali/json?x=\"\n", 200, "IGC_PASSED", 24556, 1234, &ref};
  EXPECT_EQ(access_line(0, entry),
            "1970-01-01T00:00:00Z ::1 \"POST\" \"/api/vali/json?x=\\\"\\x0A\" 200 IGC_PASSED 24556 1.234ms "
            "ref=\"a\\\"b\\\\c\\x0A\\x01\\xFF\\x7F\"");
  const access_entry no_ref{"127.0.0.1", "GET", "/healthz", 503, "-", 0, 5, nullptr};
  EXPECT_EQ(access_line(86400, no_ref), "1970-01-02T00:00:00Z 127.0.0.1 \"GET\" \"/healthz\" 503 - 0 0.005ms ref=-");
  // The HTTP library passes on a method holding '"' and DEL, and a path it decoded from %0A.
  const access_entry hostile{"::1", "GE\"T\x7F", "/a\n\x7F\"", 405, "-", 0, 5, nullptr};
  EXPECT_EQ(access_line(0, hostile),
            "1970-01-01T00:00:00Z ::1 \"GE\\\"T\\x7F\" \"/a\\x0A\\x7F\\\"\" 405 - 0 0.005ms ref=-");
}

TEST(ServerOptions, ListenAddresses) {
  // IPv6 needs brackets, because in ::1:8080 the port cannot be told from the address. Port 0 is
  // accepted and 65536, one past the 16-bit range, is not; host names are refused. The family of
  // an invalid case is never compared.
  const struct {
    const char* text;
    bool valid;
    int family;
  } cases[] = {
      {"127.0.0.1:8080", true, AF_INET}, {"0.0.0.0:0", true, AF_INET},   {"[::1]:8080", true, AF_INET6},
      {"[::]:80", true, AF_INET6},       {"::1:8080", false, 0},         {"localhost:8080", false, 0},
      {"127.0.0.1", false, 0},           {"127.0.0.1:65536", false, 0},  {"127.0.0.1:-1", false, 0},
      {"127.0.0.1:80x", false, 0},       {"[::1]8080", false, 0},
  };
  for (const auto& c : cases) {
    // Fresh settings for each case, so a family left by an earlier address cannot satisfy the
    // check.
    service_settings settings{};
    EXPECT_EQ(parse_listen_address(c.text, settings), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(settings.address.ss_family, c.family) << c.text;
    }
  }
}

TEST(ServerOptions, ValuesAndErrors) {
  const char* good[] = {"rizuzov-server", "--listen", "[::1]:9000", "--point", "/run/p.hex", "--threads", "3",
                        "--header-timeout", "2"};
  const server_options o = parse_server_options(9, good);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.point_path, "/run/p.hex");
  EXPECT_EQ(o.settings.threads, 3u);
  EXPECT_EQ(o.settings.header_timeout_s, 2u);
  const std::vector<std::vector<const char*>> bad = {
      {"rizuzov-server", "--threads"},        {"rizuzov-server", "--threads", "0"},
      {"rizuzov-server", "--listen", "x:1"},  {"rizuzov-server", "--point", ""},
      {"rizuzov-server", "--frobnicate", "1"}, {"rizuzov-server", "--body-timeout", "5s"},
      {"rizuzov-server", "--min-upload-rate", "0"},
  };
  for (const auto& args : bad) {
    EXPECT_NE(parse_server_options(static_cast<int>(args.size()), args.data()).error, "") << args[1];
  }
}

// The JSON log must carry the text line's fields, escaped the same way, so that no byte a
// client sends can split or forge a line in either format.
// Each field of the JSON line, decoded by another JSON reader: the client's texts as sent
// (never escaped twice), null for what is not there.
TEST(AccessLog, JsonObjectWithTheSameFields) {
  const std::string ref = "a\"b\\c\n\x01\xC3\xA9\xE2\x80\xA8";
  const access_entry entry{"::1", "POST", "/api/vali/json", 200, "IGC_PASSED", 24556, 1234, &ref};
  const std::string line = access_json(0, entry);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  for (const char c : line) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << line;  // ASCII
  const auto object = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "address", "method", "path", "http_status", "status", "bytes",
                                            "duration_ms", "ref"}));
  EXPECT_EQ(object["time"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(object["address"], "::1");
  EXPECT_EQ(object["method"], "POST");
  EXPECT_EQ(object["path"], "/api/vali/json");
  EXPECT_EQ(object["http_status"], 200);
  EXPECT_EQ(object["status"], "IGC_PASSED");
  EXPECT_EQ(object["bytes"], 24556);
  EXPECT_DOUBLE_EQ(object["duration_ms"].get<double>(), 1.234);
  EXPECT_EQ(object["ref"], ref);
  // No API status, no ref, and no answer sent (closed for its deadline): null each.
  const access_entry no_ref{"127.0.0.1", "GET", "/healthz", 503, "-", 0, 5, nullptr};
  EXPECT_TRUE(nlohmann::json::parse(access_json(0, no_ref))["ref"].is_null());
  EXPECT_TRUE(nlohmann::json::parse(access_json(0, no_ref))["status"].is_null());
  const access_entry timed_out{"127.0.0.1", "POST", "/api/vali/json", 0, "timeout", 10, 5, nullptr};
  const auto closed = nlohmann::json::parse(access_json(0, timed_out));
  EXPECT_TRUE(closed["http_status"].is_null());
  EXPECT_EQ(closed["status"], "timeout");
  // The HTTP library passes on a method holding '"' and DEL, and a path it decoded from %0A;
  // a byte that is not UTF-8 is U+FFFD.
  const access_entry hostile{"::1", "GE\"T\x7F", "/a\n\x7F\"\xFF", 405, "-", 0, 5, nullptr};
  const auto decoded = nlohmann::json::parse(access_json(0, hostile));
  EXPECT_EQ(decoded["method"], "GE\"T\x7F");
  EXPECT_EQ(decoded["path"], "/a\n\x7F\"\xEF\xBF\xBD");
}

// What `write` writes to standard error, through a file in its place.
template <typename Write>
std::string standard_error_of(Write write) {
  std::fflush(stderr);
  std::FILE* file = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(file), 2);
  write();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

// The server's own lines may quote a client's bytes (a path when memory ran out, the HTTP
// library's messages): escaped as the access line escapes them, one line each.
TEST(AccessLog, NotesEscaped) {
  const std::string text = "service error on /a\n2027-01-01T00:00:00Z \x7F\"";
  EXPECT_EQ(standard_error_of([&] { write_log_note(false, text); }),
            "rizuzov-server: service error on /a\\x0A2027-01-01T00:00:00Z \\x7F\\\"\n");
  const std::string line = standard_error_of([&] { write_log_note(true, text); });
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(nlohmann::json::parse(line)["message"], text);
}

sockaddr_storage socket_address(const char* text) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  }
  return storage;
}

// A prefix that trusts more or other than was written lets any client pick its address.
TEST(ClientAddress, TrustedPrefixes) {
  const struct {
    const char* prefix;
    bool valid;
    const char* inside;   // nullptr: none to try
    const char* outside;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", "127.0.0.2"},
      {"10.0.0.0/8", true, "10.255.1.2", "11.0.0.0"},
      {"192.168.4.0/22", true, "192.168.7.255", "192.168.8.0"},
      {"0.0.0.0/0", true, "203.0.113.7", "::1"},
      {"fd00::/8", true, "fdab::1", "fe80::1"},
      {"2001:db8::/127", true, "2001:db8::1", "2001:db8::2"},
      {"::1", true, "::1", "::2"},
      {"[::1]", true, "::1", "127.0.0.1"},
      {"::ffff:10.1.0.0/112", true, "10.1.200.3", "10.2.0.0"},  // the IPv4 prefix 10.1.0.0/16
      {"127.0.0.1", true, "::ffff:127.0.0.1", "::ffff:127.0.0.2"},  // a dual-stack socket's peer
      {"::ffff:0.0.0.0/96", true, "203.0.113.7", "::1"},  // every IPv4 address
      {"10.0.0.1/8", false, nullptr, nullptr},  // bits past the prefix: a typing error
      {"10.128.0.0/8", false, nullptr, nullptr},  // ... the first of them
      {"10.0.0.0/33", false, nullptr, nullptr},
      {"::/129", false, nullptr, nullptr},
      {"10.0.0.0/", false, nullptr, nullptr},
      {"10.0.0.0/-1", false, nullptr, nullptr},
      {"localhost", false, nullptr, nullptr},
      {"[::1]/128", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    address_prefix prefix{};
    ASSERT_EQ(parse_address_prefix(c.prefix, prefix), c.valid) << c.prefix;
    if (!c.valid) continue;
    const std::vector<address_prefix> trusted{prefix};
    const sockaddr_storage inside = socket_address(c.inside);
    const sockaddr_storage outside = socket_address(c.outside);
    EXPECT_TRUE(address_in(trusted, reinterpret_cast<const sockaddr*>(&inside))) << c.prefix << " " << c.inside;
    EXPECT_FALSE(address_in(trusted, reinterpret_cast<const sockaddr*>(&outside))) << c.prefix << " " << c.outside;
  }
}

// The client may write anything into the header; only what the trusted hops appended counts.
// The elements follow RFC 7239's examples and what nginx's $proxy_add_x_forwarded_for writes.
TEST(ClientAddress, RightmostUntrustedHop) {
  std::vector<address_prefix> trusted(3);
  ASSERT_TRUE(parse_address_prefix("127.0.0.1", trusted[0]));
  ASSERT_TRUE(parse_address_prefix("10.0.0.0/8", trusted[1]));
  ASSERT_TRUE(parse_address_prefix("fd00::/8", trusted[2]));
  const forwarding_header xff = header_x_forwarded_for;
  const forwarding_header fwd = header_forwarded;
  const struct {
    forwarding_header header;
    std::vector<std::string> values;
    const char* expected;
  } cases[] = {
      {xff, {}, "127.0.0.1"},  // no header: the proxy itself
      {xff, {"203.0.113.9"}, "203.0.113.9"},
      {xff, {"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},  // a client's own claim on the left
      {xff, {"203.0.113.9, 10.1.2.3"}, "203.0.113.9"},      // through a second trusted proxy
      {xff, {"203.0.113.9,10.1.2.3, 127.0.0.1"}, "203.0.113.9"},
      {xff, {"10.9.9.9, 10.1.2.3"}, "10.9.9.9"},  // every hop trusted: the leftmost
      {xff, {"198.51.100.1", "203.0.113.9"}, "203.0.113.9"},  // two header lines are one list
      {xff, {"evil, 203.0.113.9"}, "203.0.113.9"},
      {xff, {"203.0.113.9, garbage"}, "127.0.0.1"},  // no address where a trusted proxy wrote
      {xff, {"203.0.113.9, 10.1.2.3, unknown"}, "127.0.0.1"},
      {xff, {"203.0.113.9, garbage, 10.1.2.3"}, "10.1.2.3"},
      {xff, {"2001:DB8::0:1"}, "2001:db8::1"},  // rewritten, never echoed
      {xff, {"[2001:db8::1]:443"}, "2001:db8::1"},
      {xff, {"203.0.113.9:51234"}, "203.0.113.9"},
      {xff, {"::ffff:203.0.113.9"}, "203.0.113.9"},
      {xff, {"203.0.113.9, fd12::5"}, "203.0.113.9"},
      {xff, {"203.0.113.9 , , 10.1.2.3 ,"}, "203.0.113.9"},  // empty elements and spaces
      {xff, {"1.2.3.4\"\n"}, "127.0.0.1"},
      {xff, {"203.0.113.9,\t10.1.2.3"}, "203.0.113.9"},  // a tab is white space too
      {xff, {"198.51.100.1\\, 203.0.113.9"}, "203.0.113.9"},  // no escape outside quotes
      // Not quite a node: no address, the walk ends at the peer.
      {xff, {"[203.0.113.9]"}, "127.0.0.1"},
      {xff, {"[2001:db8::1]:"}, "127.0.0.1"},
      {xff, {"203.0.113.9:"}, "127.0.0.1"},
      {fwd, {"for=192.0.2.60;proto=http;by=203.0.113.43"}, "192.0.2.60"},
      {fwd, {"for=192.0.2.43, for=198.51.100.17"}, "198.51.100.17"},
      {fwd, {"For=\"[2001:db8:cafe::17]:4711\""}, "2001:db8:cafe::17"},
      {fwd, {"for=198.51.100.17, for=10.1.2.3;by=10.0.0.1"}, "198.51.100.17"},
      {fwd, {"for=unknown"}, "127.0.0.1"},
      {fwd, {"for=\"_gazonk\""}, "127.0.0.1"},
      {fwd, {"for=\"203.0.113.9x"}, "127.0.0.1"},  // a quoted string never closed
      {fwd, {"proto=https"}, "127.0.0.1"},  // an element without for=
      {fwd, {"for=\"x,y\";proto=http, for=203.0.113.9"}, "203.0.113.9"},  // a comma inside quotes
      {fwd, {"for=203.0.113.9"}, "203.0.113.9"},
      // A quote the client leaves open swallows nothing the proxy appended after it.
      {xff, {"\"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
      {xff, {"\"198.51.100.1", "203.0.113.9"}, "203.0.113.9"},
      {fwd, {"for=\"198.51.100.1, for=203.0.113.9"}, "203.0.113.9"},
      {fwd, {"for=\"198.51.100.1, for=203.0.113.9, for=10.1.2.3"}, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& v : c.values) shown += "[" + v + "]";
    EXPECT_EQ(forwarded_client(trusted, c.header, c.values, "127.0.0.1"), c.expected) << shown;
  }
}

// Every caller of take_client_slot releases once; the entries must not outlive their holders.
TEST(ClientAddress, CountsPerClient) {
  connection_table counts;
  init_connection_table(counts);
  EXPECT_EQ(take_client_slot(counts, client_key("203.0.113.9")), 1u);
  EXPECT_EQ(take_client_slot(counts, client_key("203.0.113.9")), 2u);
  EXPECT_EQ(take_client_slot(counts, client_key("198.51.100.1")), 1u);
  release_client_slot(counts, client_key("203.0.113.9"));
  EXPECT_EQ(take_client_slot(counts, client_key("203.0.113.9")), 2u);
  release_client_slot(counts, client_key("203.0.113.9"));
  release_client_slot(counts, client_key("203.0.113.9"));
  release_client_slot(counts, client_key("198.51.100.1"));
  release_client_slot(counts, client_key("198.51.100.1"));  // one too many: no count below zero
  EXPECT_TRUE(counts.per_address.empty());
}

// The defaults docs/operators.md gives: 1,024 connections, 64 per address, 10 s for the headers,
// 60 s for a body, 1,000 bytes/s, 256 MB of uploads (MB of 2^20 bytes, as the limits test's
// 4 MB hold 4,185,000 bytes), 10 s to drain; the --help text's 127.0.0.1:8080.
TEST(ServerOptions, DefaultsAsDocumented) {
  const char* args[] = {"rizuzov-server"};
  const server_options o = parse_server_options(1, args);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.listen, "127.0.0.1:8080");
  EXPECT_EQ(o.settings.max_connections, 1024u);
  EXPECT_EQ(o.settings.max_connections_per_ip, 64u);
  EXPECT_EQ(o.settings.header_timeout_s, 10u);
  EXPECT_EQ(o.settings.body_timeout_s, 60u);
  EXPECT_EQ(o.settings.min_upload_rate, 1000u);
  EXPECT_EQ(o.settings.upload_memory_budget, std::size_t{256} * 1024 * 1024);
  EXPECT_EQ(o.settings.drain_timeout_s, 10u);
  EXPECT_EQ(o.settings.proxy_header, header_x_forwarded_for);
  EXPECT_FALSE(o.log_json);
  EXPECT_TRUE(o.settings.threads >= 1 && o.settings.threads <= 64) << o.settings.threads;
}

// --threads takes 1 to 64 (the manual page), both ends included.
TEST(ServerOptions, ThreadsFromOneTo64) {
  const struct {
    const char* value;
    bool valid;
  } cases[] = {{"0", false}, {"1", true}, {"64", true}, {"65", false}};
  for (const auto& c : cases) {
    const char* args[] = {"rizuzov-server", "--threads", c.value};
    const server_options o = parse_server_options(3, args);
    EXPECT_EQ(o.error.empty(), c.valid) << c.value << ": " << o.error;
    if (c.valid) {
      EXPECT_EQ(std::to_string(o.settings.threads), c.value);
    }
  }
}

// "--option=value" as rizuzov-explain takes it; a value may itself hold '='.
TEST(ServerOptions, ValueAfterEquals) {
  const char* args[] = {"rizuzov-server", "--listen=[::1]:9000", "--point=/run/a=b.hex", "--threads=3",
                        "--trusted-proxy=10.0.0.0/8", "--trusted-proxy", "::1", "--log-format=json",
                        "--allow-demo-point", "--proxy-header=forwarded"};
  const server_options o = parse_server_options(10, args);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.listen, "[::1]:9000");
  EXPECT_EQ(o.point_path, "/run/a=b.hex");
  EXPECT_EQ(o.settings.threads, 3u);
  EXPECT_EQ(o.settings.trusted_proxies.size(), 2u);
  EXPECT_TRUE(o.log_json);
  EXPECT_TRUE(o.allow_demo_point);
  EXPECT_EQ(o.settings.proxy_header, header_forwarded);
  const char* lower[] = {"rizuzov-server", "--proxy-header=forwarded", "--proxy-header", "x-forwarded-for"};
  const server_options x = parse_server_options(4, lower);  // header names, in any case
  EXPECT_EQ(x.error, "");
  EXPECT_EQ(x.settings.proxy_header, header_x_forwarded_for);
  const std::vector<std::vector<const char*>> bad = {
      {"rizuzov-server", "--threads="},        {"rizuzov-server", "--help=yes"},
      {"rizuzov-server", "--allow-demo-point=1"}, {"rizuzov-server", "--trusted-proxy", "10.0.0.1/8"},
      {"rizuzov-server", "--log-format=xml"},  {"rizuzov-server", "--proxy-header", "X-Real-IP"},
      {"rizuzov-server", "--point="},
  };
  for (const auto& a : bad) {
    EXPECT_NE(parse_server_options(static_cast<int>(a.size()), a.data()).error, "") << a[1];
  }
}

// An operator reads /healthz to learn why the service fails: each cause must name the file
// and the fault, and only the demo point's own bytes may count as the demo point.
TEST(PointHealth, CauseOfEachUnusablePoint) {
  const std::string folder = make_temp_folder();
  const std::string demo = read_file(RIZUZOV_SOURCE_DIR "/config/demo_verification_point.hex");
  write_file(folder + "/demo.hex", demo);
  std::string other = "09";
  for (int i = 0; i < 31; ++i) other += " 00";
  write_file(folder + "/other.hex", other + "\n");
  write_file(folder + "/short.hex", "0900\n");
  const struct {
    std::string path;
    point_health health;
    std::string cause;
  } cases[] = {
      {folder + "/demo.hex", point_is_demo, ""},
      {folder + "/other.hex", point_healthy, ""},
      {folder + "/short.hex", point_unusable, folder + "/short.hex does not hold 64 hexadecimal digits"},
      {folder, point_unusable, folder + " is not a regular file"},
      {folder + "/none.hex", point_unusable, "no point file (looked for " + folder + "/none.hex)"},
  };
  for (const auto& c : cases) {
    const point_state state = check_point(point_source{c.path.c_str()});
    EXPECT_EQ(state.health, c.health) << c.path;
    EXPECT_EQ(state.cause, c.cause) << c.path;
  }
}

// The point kept between validations must never outlive a change of its file. Each file has
// settled (left alone past the few seconds of timestamp ticks) and been read once, so that the
// kept point is its; then it changes one way, and the next read must give the new point or
// none. In place and of the same size with its mtime set back is the change a look at the
// mtime and size alone would miss.
TEST(PointSource, AKeptPointNeverOutlivesAChangeOfItsFile) {
  const std::string folder = make_temp_folder();
  const auto point_text = [](std::uint8_t first) {
    std::string text = to_hex(&first, 1);
    for (int i = 1; i < 32; ++i) text += " 00";
    return text + "\n";
  };
  const std::string demo = read_file(RIZUZOV_SOURCE_DIR "/config/demo_verification_point.hex");
  enum change { none, in_place_same_times, renamed_over, removed, malformed_same_size, became_demo };
  const struct {
    const char* name;
    change how;
    bool demo_refused;
    int expected;  // the first byte of the point read after the change, or -1 for none
  } cases[] = {
      {"unchanged", none, false, 9},
      {"rewritten in place, same size, mtime set back", in_place_same_times, false, 0x0b},
      {"renamed over", renamed_over, false, 0x0b},
      {"removed", removed, false, -1},
      {"rewritten malformed, same size", malformed_same_size, false, -1},
      {"replaced by the demo point, refused", became_demo, true, -1},
  };
  for (const auto& c : cases) write_file(folder + "/" + c.name, point_text(9));
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  for (const auto& c : cases) {
    const std::string path = folder + "/" + c.name;
    const point_source source{path.c_str(), c.demo_refused};
    verification_point point{};
    ASSERT_TRUE(read_point(source, point)) << c.name;
    ASSERT_EQ(point.bytes[0], 9) << c.name;
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    switch (c.how) {
      case none: break;
      case in_place_same_times: {
        std::FILE* f = std::fopen(path.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fputs(point_text(0x0b).c_str(), f);
        std::fclose(f);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        break;
      }
      case renamed_over:
        write_file(path + ".new", point_text(0x0b));
        ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
        break;
      case removed: ASSERT_EQ(std::remove(path.c_str()), 0); break;
      case malformed_same_size: {
        std::string text = point_text(9);
        text[1] = 'x';
        write_file(path, text);
        break;
      }
      case became_demo:
        write_file(path + ".new", demo);
        ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
        break;
    }
    bool refused_as_demo = false;
    const bool usable = read_point(source, point, nullptr, &refused_as_demo);
    EXPECT_EQ(usable ? point.bytes[0] : -1, c.expected) << c.name;
    EXPECT_EQ(refused_as_demo, c.how == became_demo) << c.name;
    wipe_verification_point(point);
  }
}

// The connections of a test's table, each on one end of a socket pair: the other end, in
// `peers`, shows a shut one as the end of its input.
struct paired_connections {
  std::vector<std::unique_ptr<tracked_connection>> tracked;
  std::vector<int> peers;
};

// A new connection of `pairs`, not yet in a table; nullptr when no socket pair could be had.
tracked_connection* add_paired(paired_connections& pairs) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return nullptr;
  pairs.tracked.push_back(std::make_unique<tracked_connection>());
  pairs.tracked.back()->fd = pair[0];
  pairs.peers.push_back(pair[1]);
  return pairs.tracked.back().get();
}

// Which connections make room when the server is full, from what each is doing now: over
// its address's cap first; then one silent for a second or more before any newer; of those,
// the address holding most; then the longest silence; then the most bytes still owed. Never
// the new one nor one being answered. Each connection is one end of a socket pair: a shut one
// shows as the end of input at the other. Swept at 10 s.
TEST(SlowClients, MakeRoomTakesTheCrowdedAndSilentFirstNeverTheNew) {
  struct row {
    const char* name;
    connection_phase phase;
    std::int64_t active_ms;
    std::uint64_t owed;
    int address;  // 0: the address of three; else one of its own
    bool over_cap;
  };
  const row rows[] = {
      {"answering, silent longest", phase_answering, 0, 0, 1, false},
      {"new, of the three", phase_headers, 9900, 0, 0, false},
      {"silent 5 s, of the three", phase_body, 5000, 0, 0, false},
      {"silent 2 s, of the three", phase_headers, 8000, 0, 0, false},
      {"silent 8 s, alone", phase_body, 2000, 10, 2, false},
      {"silent 8 s, alone, owing more", phase_body, 2000, 1000, 3, false},
      {"over its address's cap, new", phase_headers, 9990, 0, 4, true},
  };
  const std::vector<const char*> order = {"over its address's cap, new", "silent 5 s, of the three",
                                          "silent 2 s, of the three", "silent 8 s, alone, owing more",
                                          "silent 8 s, alone", "new, of the three"};
  const std::size_t open = std::size(rows) + 1;
  for (std::size_t cap = open + 1; cap-- > 0;) {
    const std::size_t expected = std::min(order.size(), cap >= open ? 0 : open - cap);
    connection_table table;
    init_connection_table(table);
    paired_connections pairs;
    auto& tracked = pairs.tracked;
    auto& peers = pairs.peers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    for (std::size_t i = 0; i <= std::size(rows); ++i) {  // the last: the new connection, kept
      tracked_connection* const connection = add_paired(pairs);
      ASSERT_NE(connection, nullptr);
      const int group = i < std::size(rows) ? rows[i].address : 9;
      address.sin_addr.s_addr = htonl(0x0A000100 + static_cast<std::uint32_t>(group));
      connection->address = address_key(reinterpret_cast<const sockaddr*>(&address));
      track_connection(table, *connection, i < std::size(rows) && rows[i].over_cap ? 0 : 10);
      if (i < std::size(rows)) {
        set_deadline(table, *connection, rows[i].phase, 60000);
        note_progress(table, *connection, rows[i].active_ms, rows[i].owed, 0);
      } else {
        note_progress(table, *connection, 10000, 0, 0);
      }
    }
    EXPECT_EQ(make_room(table, cap, tracked.back().get(), 10000), expected) << cap;
    EXPECT_EQ(open_connections(table), open - expected);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const auto at = std::find(order.begin(), order.end(), std::string(rows[i].name));
      const bool shut = at != order.end() && static_cast<std::size_t>(at - order.begin()) < expected;
      char byte = 0;
      const bool ended = recv(peers[i], &byte, 1, MSG_DONTWAIT) == 0;
      EXPECT_EQ(ended, shut) << "cap " << cap << ": " << rows[i].name;
    }
    for (std::size_t i = 0; i < tracked.size(); ++i) {
      untrack_connection(table, *tracked[i]);
      close(tracked[i]->fd);
      close(peers[i]);
    }
    EXPECT_EQ(open_connections(table), 0u);
    EXPECT_TRUE(table.per_address.empty());
  }
}

// Upload memory spent: bodies silent for a second or more that hold some give it back,
// silent longest first, until enough is on its way back; never one still sending, one
// holding none, one answering or the one asking. Now is 10 s.
TEST(SlowClients, MakeMemoryClosesSilentBodiesHoldingIt) {
  struct row {
    const char* name;
    connection_phase phase;
    std::int64_t active_ms;
    std::size_t held;
  };
  const row rows[] = {
      {"sending", phase_body, 9500, 500000},
      {"silent 8 s, holding none", phase_body, 2000, 0},
      {"answering, silent 9 s", phase_answering, 1000, 300000},
      {"silent 3 s", phase_body, 7000, 100000},
      {"silent 6 s", phase_body, 4000, 60000},
      {"silent 1 s exactly", phase_body, 9000, 50000},
      {"the one asking, silent 9 s", phase_body, 1000, 70000},
  };
  // (needed, shut in this order, whether enough)
  const std::vector<std::tuple<std::size_t, std::vector<const char*>, bool>> cases = {
      {0, {}, true},
      {1, {"silent 6 s"}, true},
      {60000, {"silent 6 s"}, true},
      {60001, {"silent 6 s", "silent 3 s"}, true},
      {210000, {"silent 6 s", "silent 3 s", "silent 1 s exactly"}, true},
      {210001, {"silent 6 s", "silent 3 s", "silent 1 s exactly"}, false},
  };
  for (const auto& [needed, shut_ones, enough] : cases) {
    SCOPED_TRACE(needed);
    connection_table table;
    init_connection_table(table);
    paired_connections pairs;
    auto& tracked = pairs.tracked;
    auto& peers = pairs.peers;
    for (const row& r : rows) {
      tracked_connection* const connection = add_paired(pairs);
      ASSERT_NE(connection, nullptr);
      track_connection(table, *connection, 100);
      set_deadline(table, *connection, r.phase, 60000);
      note_progress(table, *connection, r.active_ms, 1000, r.held);
    }
    std::size_t shut = 0;
    EXPECT_EQ(make_memory(table, needed, tracked.back().get(), 10000, shut), enough);
    EXPECT_EQ(shut, shut_ones.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const bool expected = std::find_if(shut_ones.begin(), shut_ones.end(), [&](const char* n) {
                              return std::string(n) == rows[i].name;
                            }) != shut_ones.end();
      char byte = 0;
      EXPECT_EQ(recv(peers[i], &byte, 1, MSG_DONTWAIT) == 0, expected) << rows[i].name;
    }
    // Released by the library, a shut connection's memory is no longer on its way back.
    for (std::size_t i = 0; i < tracked.size(); ++i) {
      note_progress(table, *tracked[i], 10000, 0, 0);
      untrack_connection(table, *tracked[i]);
      close(tracked[i]->fd);
      close(peers[i]);
    }
    EXPECT_EQ(table.releasing, 0u);
  }
}

// Bodies silent for 0.25 s or more hold more than allowed: the silent longest give theirs back
// in place (their connections stay open) until the silent ones hold no more; never one still
// sending, one holding none, one answering, one whose request is no longer watched; one whose
// reader holds its lock is passed over. Now is 10 s; the silent bodies hold 290,000 bytes.
TEST(SlowClients, SilentBodiesGiveMemoryBackInPlace) {
  struct row {
    const char* name;
    connection_phase phase;
    std::int64_t active_ms;
    std::size_t held;
    bool watched;
    bool reader_busy;
  };
  const row rows[] = {
      {"sending", phase_body, 9900, 500000, true, false},
      {"silent 8 s, holding none", phase_body, 2000, 0, true, false},
      {"answering, silent 9 s", phase_answering, 1000, 300000, true, false},
      {"silent 3 s", phase_body, 7000, 100000, true, false},
      {"silent 6 s", phase_body, 4000, 60000, true, false},
      {"silent 0.25 s exactly", phase_body, 9750, 50000, true, false},
      {"silent 5 s, its reader busy", phase_body, 5000, 80000, true, true},
      {"silent 7 s, not watched", phase_body, 3000, 40000, false, false},
  };
  struct given {
    std::vector<std::string> names;
  };
  const auto give_back = [](void* body, void* context) -> std::size_t {
    const row& r = *static_cast<const row*>(body);
    if (r.reader_busy) return 0;
    static_cast<given*>(context)->names.emplace_back(r.name);
    return r.held;
  };
  // (allowed, given back in this order)
  const std::vector<std::pair<std::size_t, std::vector<std::string>>> cases = {
      {290000, {}},
      {289999, {"silent 6 s"}},
      {230000, {"silent 6 s"}},
      {229999, {"silent 6 s", "silent 3 s"}},
      {80000, {"silent 6 s", "silent 3 s", "silent 0.25 s exactly"}},
      {0, {"silent 6 s", "silent 3 s", "silent 0.25 s exactly"}},
  };
  for (const auto& [allowed, expected] : cases) {
    SCOPED_TRACE(allowed);
    connection_table table;
    init_connection_table(table);
    paired_connections pairs;
    auto& tracked = pairs.tracked;
    auto& peers = pairs.peers;
    for (const row& r : rows) {
      tracked_connection* const connection = add_paired(pairs);
      ASSERT_NE(connection, nullptr);
      track_connection(table, *connection, 100);
      set_deadline(table, *connection, r.phase, 60000);
      note_progress(table, *connection, r.active_ms, 1000, r.held);
      if (r.watched) watch_body(table, *connection, const_cast<row*>(&r));
    }
    given log;
    EXPECT_EQ(take_back_silent_memory(table, allowed, 250, 10000, give_back, &log), expected.size());
    EXPECT_EQ(log.names, expected);
    // What was given back is not asked for again.
    log.names.clear();
    EXPECT_EQ(take_back_silent_memory(table, allowed, 250, 10000, give_back, &log), 0u);
    EXPECT_TRUE(log.names.empty());
    // None closed, none counted out.
    EXPECT_EQ(open_connections(table), std::size(rows));
    for (std::size_t i = 0; i < tracked.size(); ++i) {
      char byte = 0;
      EXPECT_LT(recv(peers[i], &byte, 1, MSG_DONTWAIT), 0) << rows[i].name;
      untrack_connection(table, *tracked[i]);
      close(tracked[i]->fd);
      close(peers[i]);
    }
  }
}

// Past the level, an address holds no more than its share with more than six bodies (a
// browser's most) being received and holding memory: a holds 700,000 in seven bodies, b 900,000 in one, c
// 1,200,000 in six, d 300,000 in six and one more holding none. Four addresses hold some.
TEST(SlowClients, AddressShareOfUploadMemory) {
  struct body {
    const char* address;
    std::size_t held;
  };
  std::vector<body> bodies;
  for (int i = 0; i < 7; ++i) bodies.push_back({"a", 100000});
  bodies.push_back({"b", 900000});
  for (int i = 0; i < 6; ++i) bodies.push_back({"c", 200000});
  for (int i = 0; i < 6; ++i) bodies.push_back({"d", 50000});
  bodies.push_back({"d", 0});
  connection_table table;
  init_connection_table(table);
  paired_connections pairs;
  auto& tracked = pairs.tracked;
  auto& peers = pairs.peers;
  for (const body& b : bodies) {
    tracked_connection* const connection = add_paired(pairs);
    ASSERT_NE(connection, nullptr);
    connection->address = b.address;
    track_connection(table, *connection, 100);
    set_deadline(table, *connection, phase_body, 60000);
    note_progress(table, *connection, 1000, 1000, b.held);
  }
  const auto over = [&](std::size_t first, std::size_t total, std::size_t level) {
    return over_address_share(table, *tracked[first], total, level);
  };
  const std::size_t a = 0, b = 7, c = 8, d = 14;
  // (total, level, a over, b over, c over, d over)
  const std::tuple<std::size_t, std::size_t, bool, bool, bool, bool> cases[] = {
      {3000000, 3000000, false, false, false, false},  // not past the level
      {3000001, 3000000, false, false, false, false},  // a share of 750,000
      {3000001, 2800000, false, false, false, false},  // 700,000: a holds no more
      {3000001, 2799996, true, false, false, false},   // 699,999
      {5000000, 4, true, false, false, false},
  };
  for (const auto& [total, level, a_over, b_over, c_over, d_over] : cases) {
    SCOPED_TRACE(level);
    EXPECT_EQ(over(a, total, level), a_over);
    EXPECT_EQ(over(b, total, level), b_over);
    EXPECT_EQ(over(c, total, level), c_over);
    EXPECT_EQ(over(d, total, level), d_over);
  }
  // One of a's shut, one given back, one grown: a then holds 100,000 x 4 + 250,000 in five.
  set_deadline(table, *tracked[a], phase_body, 500);
  EXPECT_EQ(shut_overdue_connections(table, 1000), 1u);
  watch_body(table, *tracked[a + 1], tracked[a + 1].get());
  note_progress(table, *tracked[a + 2], 2000, 1000, 250000);
  const auto give_all = [](void*, void*) -> std::size_t { return 1; };
  EXPECT_EQ(take_back_silent_memory(table, 0, 250, 2000, give_all, nullptr), 1u);
  EXPECT_EQ(table.memory_per_address.at("a").held, 650000u);
  EXPECT_EQ(table.memory_per_address.at("a").bodies, 5u);
  EXPECT_FALSE(over(a + 3, 5000000, 4));
  EXPECT_EQ(table.memory_per_address.at("d").bodies, 6u);
  // A body complete and being answered is not held against its address; back to its headers
  // with none held, nor is it then.
  set_deadline(table, *tracked[a + 3], phase_answering, 60000);
  EXPECT_EQ(table.memory_per_address.at("a").held, 550000u);
  EXPECT_EQ(table.memory_per_address.at("a").bodies, 4u);
  set_deadline(table, *tracked[a + 3], phase_headers, 60000);
  EXPECT_EQ(table.memory_per_address.at("a").bodies, 4u);
  for (std::size_t i = 0; i < tracked.size(); ++i) {
    untrack_connection(table, *tracked[i]);
    close(tracked[i]->fd);
    close(peers[i]);
  }
  EXPECT_TRUE(table.memory_per_address.empty());
}

// The per-address cap marks the connections past it, and a closed one frees its place.
TEST(SlowClients, PerAddressCap) {
  connection_table table;
  init_connection_table(table);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr.s6_addr[15] = 1;
  const std::string key = address_key(reinterpret_cast<const sockaddr*>(&address));
  tracked_connection connections[4]{};
  for (tracked_connection& c : connections) {
    c.fd = -1;
    c.address = key;
    track_connection(table, c, 2);
  }
  EXPECT_FALSE(connections[0].over_address_cap);
  EXPECT_FALSE(connections[1].over_address_cap);
  EXPECT_TRUE(connections[2].over_address_cap);
  EXPECT_TRUE(connections[3].over_address_cap);
  untrack_connection(table, connections[0]);
  untrack_connection(table, connections[3]);
  tracked_connection again{};
  again.fd = -1;
  again.address = key;
  track_connection(table, again, 2);
  EXPECT_TRUE(again.over_address_cap);  // two still held
  untrack_connection(table, connections[1]);
  untrack_connection(table, connections[2]);
  untrack_connection(table, again);
  EXPECT_TRUE(table.per_address.empty());
}

// The sweep shuts the connections at or past their deadlines and leaves those still within them.
TEST(SlowClients, SweepShutsOnlyThePastDeadlines) {
  connection_table table;
  init_connection_table(table);
  const std::int64_t deadlines[] = {400, 999, 1000, 1001, 5000};  // swept at 1000
  paired_connections pairs;
  auto& tracked = pairs.tracked;
  auto& peers = pairs.peers;
  for (const std::int64_t deadline : deadlines) {
    tracked_connection* const connection = add_paired(pairs);
    ASSERT_NE(connection, nullptr);
    track_connection(table, *connection, 100);
    set_deadline(table, *connection, phase_body, deadline);
  }
  EXPECT_EQ(shut_overdue_connections(table, 1000), 3u);
  EXPECT_EQ(shut_overdue_connections(table, 1000), 0u);  // each once
  EXPECT_EQ(open_connections(table), 2u);
  for (std::size_t i = 0; i < tracked.size(); ++i) {
    char byte = 0;
    EXPECT_EQ(recv(peers[i], &byte, 1, MSG_DONTWAIT) == 0, deadlines[i] <= 1000) << deadlines[i];
    untrack_connection(table, *tracked[i]);
    close(tracked[i]->fd);
    close(peers[i]);
  }
}

// Each IPv6 address is an address of its own: two of one /64 are not one client.
TEST(SlowClients, PerAddressCapKeepsIPv6AddressesApart) {
  connection_table table;
  init_connection_table(table);
  tracked_connection connections[2]{};
  for (std::size_t i = 0; i < 2; ++i) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    inet_pton(AF_INET6, i == 0 ? "2001:db8::1" : "2001:db8::2", &address.sin6_addr);
    connections[i].fd = -1;
    connections[i].address = address_key(reinterpret_cast<const sockaddr*>(&address));
    track_connection(table, connections[i], 1);
  }
  EXPECT_FALSE(connections[1].over_address_cap);
  for (tracked_connection& c : connections) untrack_connection(table, c);
}

// Prometheus' histogram: a bucket counts the durations up to and including its bound ("le");
// the sum is in seconds; the body bytes add up.
TEST(Metrics, DurationBucketsSumAndBytes) {
  server_metrics m{};
  count_request(m, 5000, 100);     // 0.005 s, exactly a bound
  count_request(m, 5001, 23);      // just past it
  count_request(m, 20000000, 0);   // 20 s: past the last bound
  const std::string text = metrics_text(m);
  for (const char* line : {"rizuzov_request_duration_seconds_bucket{le=\"0.0025\"} 0\n",
                           "rizuzov_request_duration_seconds_bucket{le=\"0.005\"} 1\n",
                           "rizuzov_request_duration_seconds_bucket{le=\"0.01\"} 2\n",
                           "rizuzov_request_duration_seconds_bucket{le=\"10\"} 2\n",
                           "rizuzov_request_duration_seconds_bucket{le=\"+Inf\"} 3\n",
                           "rizuzov_request_duration_seconds_sum 20.010001\n",
                           "rizuzov_request_duration_seconds_count 3\n",
                           "rizuzov_request_body_bytes_total 123\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

// A job queued by the workers' user, with what the test watches of it.
struct watched_job {
  validation_job job;  // first: the job is the record
  std::atomic<bool>* released;  // set by another job; nullptr: nothing to wait for
  std::atomic<bool>* releases;  // set when this one runs
  bool before_called;
  bool saw_before;
  bool waited_out;
  std::atomic<int> runs;
};

void run_watched(validation_job& job) {
  watched_job& w = reinterpret_cast<watched_job&>(job);
  w.saw_before = w.before_called;
  if (w.releases != nullptr) w.releases->store(true);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (w.released != nullptr && !w.released->load()) {
    if (std::chrono::steady_clock::now() > give_up) {
      w.waited_out = true;
      break;
    }
    std::this_thread::yield();
  }
  w.runs.fetch_add(1);
}

void mark_before(validation_job& job) { reinterpret_cast<watched_job&>(job).before_called = true; }

// A hook that lingers while idle workers look for work: the job is not run before the hook
// has returned, every time, as the service's hook suspends the connection the job resumes.
struct lingering_job {
  validation_job job;  // first: the job is the record
  std::atomic<bool> hook_done;
  std::atomic<bool> ran;
  std::atomic<bool> ran_before_hook_done;
  std::atomic<bool> ran_during_hook;
};

void run_lingering(validation_job& job) {
  auto& l = reinterpret_cast<lingering_job&>(job);
  l.ran_before_hook_done.store(!l.hook_done.load());
  l.ran.store(true);
}

void linger(validation_job& job) {
  auto& l = reinterpret_cast<lingering_job&>(job);
  // Long enough for a waiting worker to take a job it could see (microseconds); no timing
  // decides the outcome: the job must not run while this runs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < until && !l.ran.load()) std::this_thread::yield();
  l.ran_during_hook.store(l.ran.load());
  l.hook_done.store(true);
}

TEST(ValidationWorkers, HookReturnsBeforeAnyWorkerTakesTheJob) {
  validation_workers workers;
  ASSERT_TRUE(start_validation_workers(workers, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the workers waiting for work
  lingering_job l{{run_lingering, nullptr}, {false}, {false}, {false}, {false}};
  ASSERT_TRUE(queue_validation(workers, l.job, linger));
  stop_validation_workers(workers);
  EXPECT_TRUE(l.ran.load());
  EXPECT_FALSE(l.ran_during_hook.load());
  EXPECT_FALSE(l.ran_before_hook_done.load());
}

// A job that waits for one queued after it still finishes: the second runs on another worker
// meanwhile, as a small upload must not wait behind a large one.
TEST(ValidationWorkers, JobsRunBesideEachOther) {
  validation_workers workers;
  ASSERT_TRUE(start_validation_workers(workers, 2));
  std::atomic<bool> second_ran{false};
  watched_job first{{run_watched, nullptr}, &second_ran, nullptr, false, false, false, {0}};
  watched_job second{{run_watched, nullptr}, nullptr, &second_ran, false, false, false, {0}};
  ASSERT_TRUE(queue_validation(workers, first.job, mark_before));
  ASSERT_TRUE(queue_validation(workers, second.job, mark_before));
  stop_validation_workers(workers);
  EXPECT_FALSE(first.waited_out);
  EXPECT_EQ(first.runs.load(), 1);
  EXPECT_EQ(second.runs.load(), 1);
  EXPECT_TRUE(first.saw_before);  // the hook ran before any worker could take the job
  EXPECT_TRUE(second.saw_before);
}

// Every job queued before the stop runs exactly once, from many threads at once; after the
// stop the queue refuses, without calling the hook, and the caller runs the job itself.
TEST(ValidationWorkers, StopRunsWhatWasQueuedThenRefuses) {
  validation_workers workers;
  ASSERT_TRUE(start_validation_workers(workers, 3));
  constexpr int per_thread = 200;
  std::vector<std::unique_ptr<watched_job>> jobs;
  for (int i = 0; i < 4 * per_thread; ++i) {
    jobs.push_back(std::make_unique<watched_job>());
    jobs.back()->job.work = run_watched;
  }
  std::vector<std::future<int>> queued;
  for (int t = 0; t < 4; ++t) {
    queued.push_back(std::async(std::launch::async, [&workers, &jobs, t] {
      int accepted = 0;
      for (int i = t * per_thread; i < (t + 1) * per_thread; ++i) accepted += queue_validation(workers, jobs[i]->job, mark_before);
      return accepted;
    }));
  }
  int accepted = 0;
  for (auto& q : queued) accepted += q.get();
  stop_validation_workers(workers);
  EXPECT_EQ(accepted, 4 * per_thread);
  for (const auto& j : jobs) {
    EXPECT_EQ(j->runs.load(), 1);
    EXPECT_TRUE(j->saw_before);
  }
  watched_job late{{run_watched, nullptr}, nullptr, nullptr, false, false, false, {0}};
  EXPECT_FALSE(queue_validation(workers, late.job, mark_before));
  EXPECT_FALSE(late.before_called);
  EXPECT_EQ(late.runs.load(), 0);
}

}  // namespace
