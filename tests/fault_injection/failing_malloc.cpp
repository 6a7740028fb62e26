// Preloaded into a test run, makes the k-th heap allocation of the process fail.
//
// RIZUZOV_FAIL_ALLOCATION=k      counts malloc, calloc and realloc calls from process start
//                                and returns null for call number k (1-based); unset: none fails.
// RIZUZOV_FAIL_PROGRAM=name      only a process whose program name (argv[0] without its folder)
//                                is `name` is affected, so that wrappers such as valgrind's
//                                launcher script, which inherit the preload, run normally.
// RIZUZOV_FAILED_ALLOCATION_LOG  file in which the k-th call, when it happens, is recorded
//                                ("failed k"); its absence after the run means the process
//                                made fewer than k allocations.
// The real allocator is reached through dlsym(RTLD_NEXT), so valgrind, which replaces the C
// library's functions, still tracks every block. The program under test reads neither variable.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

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
unsigned long failing_call() {
  const char* value = std::getenv("RIZUZOV_FAIL_ALLOCATION");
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

// True when this call is the one to fail.
bool fail_now() {
  static unsigned long calls = 0;
  ++calls;
  if (calls != failing_call()) return false;
  record_failure(calls);
  return true;
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  resolve();
  if (real_malloc == nullptr) return bootstrap_allocate(size);
  if (fail_now()) return nullptr;
  return real_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
  resolve();
  if (real_calloc == nullptr) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return bootstrap_allocate(count * size);
  }
  if (fail_now()) return nullptr;
  return real_calloc(count, size);
}

extern "C" void* realloc(void* block, std::size_t size) {
  resolve();
  if (real_realloc == nullptr || from_bootstrap(block)) return nullptr;
  if (fail_now()) return nullptr;
  return real_realloc(block, size);
}

extern "C" void free(void* block) {
  resolve();
  if (block == nullptr || from_bootstrap(block) || real_free == nullptr) return;
  real_free(block);
}
