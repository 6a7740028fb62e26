// The command as its callers see it: one result line, a matching exit status, nothing else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture_signer.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string passed = "RIZUZOV:PASSED,1";
const std::string failed = "RIZUZOV::FAILED,2";
const std::string error_100 = "RIZUZOV:ERROR,100";
const std::string error_101 = "RIZUZOV:ERROR,101";
const std::string error_200 = "RIZUZOV:ERROR,200";

int status_of(const std::string& line) { return std::stoi(line.substr(line.rfind(',') + 1)); }

void expect_verdict(const run_result& result, const std::string& line) {
  EXPECT_EQ(result.out, line + "\n");
  EXPECT_EQ(result.status, status_of(line));
  EXPECT_EQ(result.err, "");
}

// Writes `bytes` to a fresh file and runs the validator on it.
run_result validate(const std::string& bytes) {
  static const std::string folder = make_temp_folder();
  static int counter = 0;
  const std::string path = folder + "/f" + std::to_string(counter++) + ".igc";
  write_file(path, bytes);
  return run_rizuzov({path});
}

std::string demo_signed(const std::string& file) {
  std::uint8_t point[32];
  demo_point(point);
  return sign_flight(file, point);
}

const std::vector<std::string> flight_records = {
    "AKZM001ABC FLIGHT:1",
    "HFDTE150717",
    "HFPLTPILOTINCHARGE:Ann Smith",
    "HOCCLCOMPETITION CLASS:Club",
    "HPGTYGLIDERTYPE:Ka6",
    "I013638FXA",
    "LXCSOAR start of task",
    "B1101355206343N00006198WA0058700558000",
    "B1101365206344N00006199WA0058800559000",
    "E110140PEV",
    "B1101375206345N00006200WA0058900560000",
};

std::string flight(const std::string& end = "\r\n") {
  std::string file;
  for (const auto& record : flight_records) file += record + end;
  return file;
}

// Wrong usage is ERROR,100 whatever the arguments name.
TEST(Command, UsageAndUnopenableFiles) {
  const std::string folder = make_temp_folder();
  const std::string good = folder + "/good.igc";
  write_file(good, demo_signed(flight()));
  expect_verdict(run_rizuzov({}), error_100);
  expect_verdict(run_rizuzov({good, good}), error_100);
  expect_verdict(run_rizuzov({folder + "/missing.igc"}), error_100);
  expect_verdict(run_rizuzov({folder}), error_100);  // a directory is no file
  expect_verdict(run_rizuzov({""}), error_100);
}

// Endless input: a device or a socket given as FILE is refused at once, as a directory is
// (reading /dev/zero would never end); pipes and FIFOs are read to their end, as cat reads
// them. The watchdog turns a run that never ends into a failure.
TEST(Command, DevicesRefusedPipesRead) {
  const std::string folder = make_temp_folder();
  const std::string genuine = demo_signed(flight());
  for (const char* device : {"/dev/zero", "/dev/null", "/dev/urandom"}) {
    SCOPED_TRACE(device);
    expect_verdict(run_program(RIZUZOV_EXECUTABLE, {device}, 60), error_100);
  }
  const std::string socket_path = folder + "/socket";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  expect_verdict(run_program(RIZUZOV_EXECUTABLE, {socket_path}, 60), error_100);
  close(listener);

  // A pipe, as <(...) names one: /dev/fd/N, inherited by the program.
  const std::vector<std::pair<std::string, std::string>> piped = {{genuine, passed},
                                                                   {genuine + "B1\r\n", failed}};
  for (const auto& [bytes, line] : piped) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_LT(bytes.size(), 4096u);  // fits in the pipe: written before the run
    ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(ends[1]);
    expect_verdict(run_program(RIZUZOV_EXECUTABLE, {"/dev/fd/" + std::to_string(ends[0])}, 60), line);
    close(ends[0]);
  }

  // A FIFO whose writer comes along while the program waits for it.
  const std::string fifo = folder + "/fifo.igc";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int out = open(fifo.c_str(), O_WRONLY);  // waits for the program to open it
    if (out < 0) return;
    const ssize_t written = write(out, genuine.data(), genuine.size());
    (void)written;
    close(out);
  });
  const run_result through_fifo = run_program(RIZUZOV_EXECUTABLE, {fifo}, 60);
  // Should the program not have opened the FIFO, the writer still waits: release it.
  const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (release >= 0) close(release);
  expect_verdict(through_fifo, passed);
}

// A file of 2 GiB or more opens like any other (on 32-bit Linux only with 64-bit file
// offsets). Sparse, its first line naming another manufacturer: the run reads that one line
// and ends with ERROR,101 where a file it could not open gives ERROR,100.
TEST(Command, FilesOf2GiBAndMoreOpen) {
  const std::string path = make_temp_folder() + "/large.igc";
  for (const std::int64_t size : {(std::int64_t{1} << 31) + 9, (std::int64_t{1} << 32) + 9}) {
    SCOPED_TRACE(size);
    write_file(path, "AXYZ001\r\n");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    expect_verdict(run_rizuzov({path}), error_101);
  }
}

// Files that end without a security record fail; wrong manufacturers are refused.
TEST(Command, VerdictsWithoutSecurityCheck) {
  expect_verdict(validate(""), failed);
  expect_verdict(validate(flight()), failed);
  expect_verdict(validate("AXCS001\r\nB1\r\n"), error_101);
  expect_verdict(validate("AKZM001\r\nB1\r\nAFLA002\r\nG" + std::string(64, '0') + "\r\n"), error_101);
  expect_verdict(validate(demo_signed("AXCS001\r\nB1\r\n")), error_101);
}

// Genuine files pass whatever their line ends and unsigned records.
TEST(Command, GenuineFilesPass) {
  for (const char* end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(to_hex(std::string(end)));
    const std::string signed_file = demo_signed(flight(end));
    expect_verdict(validate(signed_file), passed);
    // Further G lines (a multi-line code) and L records after the security record.
    expect_verdict(validate(signed_file + "G0123456789ABCDEF0123" + end + "LXCS after" + end), passed);
  }
  expect_verdict(validate(demo_signed("")), passed);  // nothing signed is still a signature
}

// Fixes appended after the security record must not pass unnoticed.
TEST(Command, RecordAfterSecurityRecord) {
  const std::string signed_file = demo_signed(flight());
  expect_verdict(validate(signed_file + "B1101385206346N00006201WA0059000561000\r\n"), failed);
  expect_verdict(validate(signed_file + "LXCS\r\nG12\r\nB1\r\n"), failed);
  expect_verdict(validate(signed_file + "E110140PEV\r\nAXCS001\r\nHFDTE010101\r\n"), passed);
  expect_verdict(validate(signed_file + "b1101385206346\r\n C1\r\n"), passed);
}

// Any change to a kept character of a signed line is detected.
TEST(Command, EveryKeptCharacterChangeFails) {
  const std::string original = demo_signed(flight());
  const std::size_t code_at = original.rfind("\r\nG") + 2;
  int changed = 0;
  for (std::size_t i = 0; i < code_at; ++i) {
    const char c = original[i];
    if (c < 0x21 || c > 0x7E) continue;
    std::string doctored = original;
    const std::size_t line_start = original.rfind('\n', i) == std::string::npos ? 0 : original.rfind('\n', i) + 1;
    const char first = original[line_start];
    const bool unsigned_line = first == 'L' || (first == 'H' && (original[line_start + 1] == 'O' ||
                                                                 original[line_start + 1] == 'P'));
    if (unsigned_line) continue;
    if (i == line_start) continue;  // changing the record letter changes the rules, tested elsewhere
    doctored[i] = c == '9' ? '8' : (c == 'Z' ? 'Y' : static_cast<char>(c + 1));
    SCOPED_TRACE("offset " + std::to_string(i));
    const bool manufacturer = first == 'A' && i - line_start <= 3;
    expect_verdict(validate(doctored), manufacturer ? error_101 : failed);
    ++changed;
  }
  EXPECT_GT(changed, 100);
}

// Changes the signature does not cover leave a genuine file passing.
TEST(Command, UnsignedChangesStillPass) {
  const std::string original = demo_signed(flight());
  const std::string code_line = original.substr(original.rfind("\r\nG") + 2);
  const std::string body = original.substr(0, original.size() - code_line.size());
  auto with_body = [&](std::string changed_body) { return changed_body + code_line; };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string b = body;
    b.replace(b.find(from), from.size(), to);
    return with_body(b);
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"spaces added", replaced("E110140PEV", "E110 140PEV ")},
      {"spaces around a fix", replaced("B1101365206344N00006199WA0058800559000",
                                       "  B1101365206344N00006199WA0058800559000  ")},
      {"tab added", replaced("HFDTE150717", "HFDTE\t150717")},
      {"space removed", replaced("Ann Smith", "AnnSmith")},
      {"line ends changed to LF", [&] {
         std::string b;
         for (char c : body) if (c != '\r') b += c;
         return with_body(b);
       }()},
      {"L record changed", replaced("LXCSOAR start of task", "LXCSOAR finish")},
      {"L record added", replaced("E110140PEV", "LNEW comment line\r\nE110140PEV")},
      {"HO record changed", replaced("CLASS:Club", "CLASS:Open")},
      {"HP record changed", replaced("Ka6", "ASW 27")},
      {"control and high bytes added", replaced("I013638FXA", "I0136\x7F" "38\xC3\xA9" "FXA")},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    expect_verdict(validate(file), passed);
  }
}

// Security record decoding as the command sees it: case and what follows the digits.
TEST(Command, SecurityRecordForms) {
  const std::string original = demo_signed(flight());
  const std::size_t at = original.rfind("\r\nG") + 3;
  std::string lower = original;
  for (std::size_t i = at; i < at + 64; ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  expect_verdict(validate(lower), passed);
  std::string trailing = original;
  trailing.insert(at + 64, "  0123 trailing text");
  expect_verdict(validate(trailing), passed);
  std::string short_code = original;
  short_code.erase(at + 62, 2);
  expect_verdict(validate(short_code), failed);
  std::string zero_code = original;
  zero_code.replace(at, 64, std::string(64, '0'));
  expect_verdict(validate(zero_code), failed);
}

// Bad input never crashes: random bytes and cut real logs give one of the five lines.
TEST(Command, HostileInputGivesOneOfTheFiveLines) {
  std::mt19937 random(20261213);
  std::vector<std::string> inputs;
  for (int i = 0; i < 40; ++i) {
    std::string bytes(random() % 3000, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() % 256);
    if (i % 2 == 0 && !bytes.empty()) bytes[0] = 'A';
    inputs.push_back(bytes);
  }
  const std::string real = read_file(RIZUZOV_TEST_DATA "/igc-real/aerofiles-xctrack-2020-09-04.igc");
  ASSERT_FALSE(real.empty());
  for (int i = 0; i < 20; ++i) inputs.push_back(real.substr(0, random() % real.size()));
  const std::string signed_file = demo_signed(flight());
  // Cuts stop well before the code's last digits, which could decode to the same byte.
  for (std::size_t cut = 0; cut + 40 < signed_file.size(); cut += 7) inputs.push_back(signed_file.substr(0, cut));

  for (const auto& input : inputs) {
    const run_result result = validate(input);
    EXPECT_TRUE(result.out == passed + "\n" || result.out == failed + "\n" ||
                result.out == error_101 + "\n")
        << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out, passed + "\n") << "a cut or random file passed";
  }
}

}  // namespace

namespace {

// The shipped examples keep the verdicts the README promises.
TEST(Command, Examples) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(RIZUZOV_SOURCE_DIR "/examples")) {
    if (entry.path().extension() != ".igc") continue;
    SCOPED_TRACE(entry.path().string());
    const bool doctored = entry.path().filename().string().rfind("doctored-", 0) == 0;
    expect_verdict(run_rizuzov({entry.path().string()}), doctored ? failed : passed);
    ++count;
  }
  EXPECT_GE(count, 2);
}

}  // namespace
