// Terminal queries for POSIX systems and Windows consoles.
#include "platform/terminal.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#if defined(_WIN32)

namespace {

// _isatty is also true for the NUL device; only a console answers GetConsoleMode.
HANDLE console_of(std::FILE* stream, DWORD& mode) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0) return nullptr;
  return handle;
}

}  // namespace

bool is_terminal(std::FILE* stream) {
  DWORD mode = 0;
  return console_of(stream, mode) != nullptr;
}

bool enable_colour(std::FILE* stream) {
  DWORD mode = 0;
  const HANDLE console = console_of(stream, mode);
  if (console == nullptr) return false;
  constexpr DWORD virtual_terminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
  return (mode & virtual_terminal) != 0 || SetConsoleMode(console, mode | virtual_terminal) != 0;
}

#else

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

bool enable_colour(std::FILE* stream) { return is_terminal(stream); }

#endif
