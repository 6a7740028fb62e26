// Helpers shared by the tests: byte streams, temporary files, running the command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A temporary binary stream holding `bytes`, positioned at the start; fclose removes it.
std::FILE* stream_of(const std::string& bytes);

// The lines the text reader delivers for `bytes`, each as stored (NUL bytes included),
// through a block of `block_size` bytes, or of the reader's full size.
std::vector<std::string> lines_with_block(const std::string& bytes, std::size_t block_size);
std::vector<std::string> lines_of(const std::string& bytes);

// SHA-256 by OpenSSL, the independent reference.
std::string openssl_sha256(const std::string& bytes);

std::string to_hex(const std::uint8_t* bytes, std::size_t length);
std::string to_hex(const std::string& bytes);
std::vector<std::uint8_t> from_hex(const std::string& hex);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// A fresh empty folder below the system's temporary folder, removed at process exit.
std::string make_temp_folder();

struct run_result {
  int status;          // exit status, or -1 when the process did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `program` with `arguments` (no shell), standard input closed; in a cross build through
// the emulator that runs the tests (CMAKE_CROSSCOMPILING_EMULATOR). With `watchdog_seconds`,
// a program still running then is ended by SIGALRM (status -1): a run that would never end
// fails its test instead of hanging it.
run_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                       unsigned watchdog_seconds = 0);

// Runs a program of the build machine itself (python3, say), never through the emulator.
run_result run_host_program(const std::string& program, const std::vector<std::string>& arguments);

// Runs the built rizuzov (which finds the demo point beside itself).
run_result run_rizuzov(const std::vector<std::string>& arguments);
