#include "test_support.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "validator/text_reader.h"

std::FILE* stream_of(const std::string& bytes) {
  std::FILE* stream = std::tmpfile();
  if (stream == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) std::abort();
  std::rewind(stream);
  return stream;
}

std::vector<std::string> lines_with_block(const std::string& bytes, std::size_t block_size) {
  std::FILE* stream = stream_of(bytes);
  std::vector<unsigned char> block(block_size);
  text_reader reader;
  text_reader_start(reader, input_of_stream(stream), block.data(), block.size());
  std::vector<std::string> lines;
  char line[line_capacity];
  std::size_t stored;
  while ((stored = text_read_line(reader, line)) > 0) lines.emplace_back(line, stored);
  std::fclose(stream);
  return lines;
}

std::vector<std::string> lines_of(const std::string& bytes) { return lines_with_block(bytes, text_block_size); }

std::string openssl_sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string to_hex(const std::uint8_t* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < length; ++i) {
    // High four bits first: 0x9B gives '9', then 'b'.
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

std::string to_hex(const std::string& bytes) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  // Takes whole pairs only, so an odd last digit is dropped: "abc" gives the single byte 0xAB. A
  // pair that does not start with a hex digit makes std::stoul throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// The list is constructed before the handler is registered, so at exit the handler runs before the
// list is destroyed. The static flag makes the registration happen once.
std::vector<std::string>& temp_folders() {
  static std::vector<std::string> folders;
  static const bool registered = [] {
    std::atexit([] {
      std::error_code ignored;
      for (const auto& folder : temp_folders()) std::filesystem::remove_all(folder, ignored);
    });
    return true;
  }();
  (void)registered;
  return folders;
}

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included: that read returns 0 and closes the pipe
      // below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

std::string make_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rizuzov-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  temp_folders().push_back(pattern);
  return pattern;
}

// The emulator command of a cross build (RIZUZOV_TEST_EMULATOR, its words separated by '|',
// e.g. "/usr/bin/qemu-aarch64|-cpu|max"), empty in a native build.
// Programs built for the target run through it: no binfmt_misc registration is needed.
static std::vector<std::string> emulator_command() {
  std::vector<std::string> words;
  const std::string command = RIZUZOV_TEST_EMULATOR;
  std::size_t start = 0;
  while (start < command.size()) {
    std::size_t end = command.find('|', start);
    if (end == std::string::npos) end = command.size();
    // Empty words are skipped: "a||b" gives "a" and "b".
    if (end > start) words.push_back(command.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

static run_result run_with(bool through_emulator, const std::string& program,
                           const std::vector<std::string>& arguments, unsigned watchdog_seconds) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
  static const std::vector<std::string> emulator = emulator_command();
  std::vector<char*> argv;
  if (through_emulator) {
    for (const auto& word : emulator) argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (watchdog_seconds > 0) alarm(watchdog_seconds);  // kept across execv
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result result{-1, {}, {}};
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

run_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                       unsigned watchdog_seconds) {
  return run_with(true, program, arguments, watchdog_seconds);
}

run_result run_host_program(const std::string& program, const std::vector<std::string>& arguments) {
  return run_with(false, program, arguments, 0);
}

run_result run_rizuzov(const std::vector<std::string>& arguments) {
  return run_program(RIZUZOV_EXECUTABLE, arguments);
}
