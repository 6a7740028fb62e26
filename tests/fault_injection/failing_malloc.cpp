// Preloaded into a test run, makes the k-th heap allocation of the process fail.
//
// RIZUZOV_FAIL_ALLOCATION=k      counts malloc, calloc and realloc calls from process start
//                                and returns null for call number k (1-based); unset: none fails.
// RIZUZOV_FAIL_PROGRAM=name      only a process whose program name (argv[0] without its folder)
//                                is `name` is affected, so that wrappers such as valgrind's
//                                launcher script, which inherit the preload, run normally.
// RIZUZOV_FAIL_ALLOCATION_SIZE=n every allocation of n bytes or more fails instead.
// RIZUZOV_FAIL_ALLOCATION_FILE=f while file f exists and holds a number k, the k-th call
//                                since it appeared or changed fails: a test of a server writes it before
//                                a request and removes it after, so that the requests of one
//                                process each fail a different call of their own.
// RIZUZOV_FAILED_ALLOCATION_LOG  file in which the k-th call, when it happens, is recorded
//                                ("failed k"); its absence after the run means the process
//                                made fewer than k allocations.
// The real allocator is reached through dlsym(RTLD_NEXT), so valgrind, which replaces the C
// library's functions, still tracks every block. The program under test reads neither variable.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using malloc_function = void* (*)(std::size_t);
using calloc_function = void* (*)(std::size_t, std::size_t);
using realloc_function = void* (*)(void*, std::size_t);
using free_function = void (*)(void*);

malloc_function real_malloc = nullptr;
calloc_function real_calloc = nullptr;
realloc_function real_realloc = nullptr;
free_function real_free = nullptr;

// dlsym may itself allocate before the real functions are known; that is served from here,
// and free passes such blocks over.
alignas(std::max_align_t) unsigned char bootstrap_arena[4096];
std::size_t bootstrap_used = 0;
bool resolving = false;

void* bootstrap_allocate(std::size_t size) {
  const std::size_t aligned = (size + alignof(std::max_align_t) - 1) &
                              ~(alignof(std::max_align_t) - 1);
  if (aligned > sizeof bootstrap_arena - bootstrap_used) return nullptr;
  void* block = bootstrap_arena + bootstrap_used;
  bootstrap_used += aligned;
  std::memset(block, 0, size);
  return block;
}

bool from_bootstrap(const void* block) {
  const auto* byte = static_cast<const unsigned char*>(block);
  return byte >= bootstrap_arena && byte < bootstrap_arena + sizeof bootstrap_arena;
}

void resolve() {
  if (real_malloc != nullptr || resolving) return;
  resolving = true;
  real_calloc = reinterpret_cast<calloc_function>(dlsym(RTLD_NEXT, "calloc"));
  real_realloc = reinterpret_cast<realloc_function>(dlsym(RTLD_NEXT, "realloc"));
  real_free = reinterpret_cast<free_function>(dlsym(RTLD_NEXT, "free"));
  real_malloc = reinterpret_cast<malloc_function>(dlsym(RTLD_NEXT, "malloc"));
  resolving = false;
}

// Read on every call (getenv allocates nothing), as the first calls may come before the
// environment is in place. A value that is not a positive number disables the failure.
unsigned long setting(const char* name) {
  const char* value = std::getenv(name);
  const char* program = std::getenv("RIZUZOV_FAIL_PROGRAM");
  if (value == nullptr || program == nullptr || program_invocation_short_name == nullptr ||
      std::strcmp(program, program_invocation_short_name) != 0) {
    return 0;
  }
  return std::strtoul(value, nullptr, 10);
}

// Written with system calls only: the C library's streams would allocate.
void record_failure(unsigned long call) {
  const char* path = std::getenv("RIZUZOV_FAILED_ALLOCATION_LOG");
  if (path == nullptr) return;
  char text[32] = "failed ";
  std::size_t length = std::strlen(text);
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + call % 10);
    call /= 10;
  } while (call != 0);
  while (count > 0) text[length++] = digits[--count];
  text[length++] = '\n';
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = write(fd, text, length);
  (void)written;
  close(fd);
}

// The number in the file named by RIZUZOV_FAIL_ALLOCATION_FILE; -1 when there is none.
long failing_call_from_file() {
  const char* path = std::getenv("RIZUZOV_FAIL_ALLOCATION_FILE");
  const char* program = std::getenv("RIZUZOV_FAIL_PROGRAM");
  if (path == nullptr || program == nullptr || program_invocation_short_name == nullptr ||
      std::strcmp(program, program_invocation_short_name) != 0) {
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[32];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return 0;
  text[length] = '\0';
  return static_cast<long>(std::strtoul(text, nullptr, 10));
}

// True when this call is the one to fail.
bool fail_now(std::size_t size) {
  static std::atomic<unsigned long> calls{0};
  static std::atomic<unsigned long> calls_since_file{0};
  static std::atomic<long> last_from_file{-1};
  const unsigned long call = ++calls;
  const long from_file = failing_call_from_file();
  if (last_from_file.exchange(from_file) != from_file) calls_since_file = 0;
  if (from_file >= 0 && ++calls_since_file == static_cast<unsigned long>(from_file)) {
    record_failure(static_cast<unsigned long>(from_file));
    return true;
  }
  const unsigned long smallest = setting("RIZUZOV_FAIL_ALLOCATION_SIZE");
  if (call != setting("RIZUZOV_FAIL_ALLOCATION") && (smallest == 0 || size < smallest)) return false;
  record_failure(call);
  return true;
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  resolve();
  if (real_malloc == nullptr) return bootstrap_allocate(size);
  if (fail_now(size)) return nullptr;
  return real_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
  resolve();
  if (real_calloc == nullptr) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return bootstrap_allocate(count * size);
  }
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  if (fail_now(count * size)) return nullptr;
  return real_calloc(count, size);
}

extern "C" void* realloc(void* block, std::size_t size) {
  resolve();
  if (real_realloc == nullptr || from_bootstrap(block)) return nullptr;
  if (fail_now(size)) return nullptr;
  return real_realloc(block, size);
}

extern "C" void free(void* block) {
  resolve();
  if (block == nullptr || from_bootstrap(block) || real_free == nullptr) return;
  real_free(block);
}
