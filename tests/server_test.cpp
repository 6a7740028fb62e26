// rizuzov-server without sockets: the answer to an upload field by field, the limits applied
// while the fields arrive, the MD5 the stated hash is checked with, the access log line and
// the command line.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/access_log.h"
#include "server/api_answer.h"
#include "server/md5.h"
#include "server/server_options.h"
#include "server/upload_form.h"
#include "server/upload_page.h"
#include "test_support.h"

namespace {

using json = nlohmann::ordered_json;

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
  std::mt19937 random(20261214);
  for (std::size_t length = 0; length <= 300; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    unsigned char expected[16];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), expected, &size, EVP_md5(), nullptr), 1);
    EXPECT_EQ(md5_hex(bytes), to_hex(expected, 16)) << "length " << length << " (seed 20261214)";
  }
}

// An upload form holding `file` as igcfile named `name`, sent in pieces of `piece` bytes.
upload_form form_with(const std::string& file, const std::string& name = "flight.igc",
                      std::size_t piece = 65536) {
  upload_form form{};
  std::size_t at = 0;
  do {
    const std::size_t size = std::min(piece, file.size() - at);
    add_form_piece(form, "igcfile", name.c_str(), at, file.data() + at, size);
    at += size;
  } while (at < file.size());
  return form;
}

void add_field(upload_form& form, const char* key, const std::string& value) {
  add_form_piece(form, key, nullptr, 0, value.data(), value.size());
}

TEST(UploadForm, KeepsAFileSentInPiecesAndTheShortFields) {
  const std::string file = read_file(example);
  upload_form form = form_with(file, "flight.igc", 1000);
  add_field(form, "ref", "job 17");
  add_field(form, "unknown", "ignored");
  EXPECT_EQ(form.file, file);
  EXPECT_EQ(form.file_name, "flight.igc");
  EXPECT_EQ(form.ref, "job 17");
  EXPECT_FALSE(form.file_repeated || form.file_unnamed || form.file_too_large || form.field_too_large);
}

// The limits hold while the pieces arrive: nothing past a limit is kept.
TEST(UploadForm, LimitsAppliedWhileArriving) {
  const std::string exactly(upload_limit, 'x');
  EXPECT_FALSE(form_with(exactly, "a", 100000).file_too_large);
  upload_form over = form_with(exactly + "x", "a", 100000);
  EXPECT_TRUE(over.file_too_large);
  EXPECT_TRUE(over.file.empty());

  upload_form long_ref = form_with("A");
  add_field(long_ref, "ref", std::string(ref_limit, 'r'));
  EXPECT_FALSE(long_ref.field_too_large);
  add_form_piece(long_ref, "ref", nullptr, ref_limit, "r", 1);
  EXPECT_TRUE(long_ref.field_too_large);
  EXPECT_EQ(long_ref.ref.size(), ref_limit);
}

TEST(UploadForm, SecondFileAndUnnamedFile) {
  upload_form twice = form_with("AKZM");
  add_form_piece(twice, "igcfile", "other.igc", 0, "AKZM", 4);
  EXPECT_TRUE(twice.file_repeated);
  EXPECT_EQ(twice.file, "AKZM");
  EXPECT_TRUE(form_with("AKZM", "").file_unnamed);
  upload_form no_name{};
  add_form_piece(no_name, "igcfile", nullptr, 0, "AKZM", 4);
  EXPECT_TRUE(no_name.file_unnamed);
}

struct answer_case {
  const char* name;
  upload_form form;
  const char* point;  // point file; nullptr: the demo point
  const char* result;
  const char* status;
  const char* msg;  // nullptr: a sentence of the validator's, checked apart
  const char* igc;
};

std::vector<answer_case> answer_cases() {
  const std::string passed = read_file(example);
  std::vector<answer_case> cases;
  cases.push_back({"passed", form_with(passed, "C:\\flights\\xc.igc"), nullptr, "PASSED", "IGC_PASSED", nullptr, "xc.igc"});
  cases.push_back({"failed", form_with(read_file(doctored), "/tmp/../x/d.igc"), nullptr, "FAILED", "IGC_FAILED", nullptr, "d.igc"});
  cases.push_back({"no igcfile", upload_form{}, nullptr, "ERROR", "ERR_REQUEST", "Bad request", ""});
  cases.push_back({"file without a name", form_with(passed, ""), nullptr, "ERROR", "ERR_REQUEST", "Bad request", ""});
  upload_form twice = form_with(passed);
  add_form_piece(twice, "igcfile", "b.igc", 0, "AKZM", 4);
  cases.push_back({"two files", twice, nullptr, "ERROR", "ERR_REQUEST", "Bad request", "flight.igc"});
  upload_form broken = form_with(passed);
  broken.malformed = true;
  cases.push_back({"body cut short", broken, nullptr, "ERROR", "ERR_UPLOAD", "File upload failed", "flight.igc"});
  upload_form wrong_hash = form_with(passed);
  add_field(wrong_hash, "md5", "d41d8cd98f00b204e9800998ecf8427e");
  cases.push_back({"hash of another file", wrong_hash, nullptr, "ERROR", "ERR_UPLOAD_HASH", "File hashes do not match", "flight.igc"});
  upload_form not_hex = form_with(passed);
  add_field(not_hex, "md5", "not a hash");
  cases.push_back({"hash not hex", not_hex, nullptr, "ERROR", "ERR_UPLOAD_HASH", "File hashes do not match", "flight.igc"});
  cases.push_back({"too large", form_with(std::string(upload_limit + 1, 'A'), "big.igc", 1 << 20), nullptr, "ERROR",
                   "ERR_SIZE", "File too large - max 3mb", "big.igc"});
  cases.push_back({"text", form_with("Hello, world\n", "notes.txt"), nullptr, "ERROR", "ERR_FORMAT", "Not an IGC file", "notes.txt"});
  cases.push_back({"lower-case A record", form_with("Akzm001\r\n"), nullptr, "ERROR", "ERR_FORMAT", "Not an IGC file", "flight.igc"});
  cases.push_back({"three bytes", form_with("AKZ"), nullptr, "ERROR", "ERR_FORMAT", "Not an IGC file", "flight.igc"});
  cases.push_back({"empty file", form_with(""), nullptr, "ERROR", "ERR_FORMAT", "Not an IGC file", "flight.igc"});
  cases.push_back({"gzip header only", form_with(std::string("\x1F\x8B\x08\x00", 4), "f.igc.gz"), nullptr, "ERROR",
                   "ERR_FORMAT_GZIP", "Not a valid gzip file", "f.igc.gz"});
  cases.push_back({"zip header only", form_with(std::string("PK\x03\x04\x14\x00", 6), "f.zip"), nullptr, "ERROR",
                   "ERR_FORMAT_ZIP", "Not a valid zip file", "f.zip"});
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
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "status", "msg", "igc", "ref", "server"}));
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
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& stated : {to_hex(digest, 16), upper, " " + upper + "\r\n"}) {
    upload_form form = form_with(file);
    add_field(form, "md5", stated);
    EXPECT_EQ(json::parse(answer_upload(form, {demo_point_file.c_str()}, endpoint_validate).body)["status"],
              "IGC_PASSED")
        << stated;
  }
}

// The explaining endpoint: HTTP statuses for errors, the error object's words.
TEST(ApiAnswer, ExplainRefusesWithHttpStatuses) {
  const point_source point{demo_point_file.c_str()};
  const struct {
    upload_form form;
    int http_status;
    const char* status;
  } cases[] = {
      {upload_form{}, 400, "ERR_REQUEST"},
      {form_with("not igc"), 422, "ERR_FORMAT"},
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
    EXPECT_NE(page.find("<p>Line " + std::to_string(c.line) + ":</p>\n<pre>" + html_text(c.text) + "</pre>"),
              std::string::npos);
  }
}

TEST(AccessLog, OneLineWithClientTextsEscaped) {
  const std::string ref = "a\"b\\c\n\x01\xFF";
  const access_entry entry{"::1", "POST", "/api/vali/json?x=\"\n", 200, "IGC_PASSED", 24556, 1234, &ref};
  EXPECT_EQ(access_line(0, entry),
            "1970-01-01T00:00:00Z ::1 \"POST\" \"/api/vali/json?x=\\\"\\x0A\" 200 IGC_PASSED 24556 1.234ms "
            "ref=\"a\\\"b\\\\c\\x0A\\x01\\xFF\"");
  const access_entry no_ref{"127.0.0.1", "GET", "/healthz", 503, "-", 0, 5, nullptr};
  EXPECT_EQ(access_line(86400, no_ref), "1970-01-02T00:00:00Z 127.0.0.1 \"GET\" \"/healthz\" 503 - 0 0.005ms ref=-");
}

TEST(ServerOptions, ListenAddresses) {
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
  };
  for (const auto& args : bad) {
    EXPECT_NE(parse_server_options(static_cast<int>(args.size()), args.data()).error, "") << args[1];
  }
}

}  // namespace
