// Finding and reading the verification point file.
#include "config/verification_point.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/constant_time.h"
#include "crypto/wipe.h"
#include "crypto/x25519.h"
#include "platform/file_system.h"

// One pass over every byte, whatever it holds: each byte is classified with masks, and the
// digits are shifted into a 256-bit register (four 64-bit words: half the steps of eight
// 32-bit ones, on every run) only where the mask says so. The register ends holding the last
// 64 digits read, digit 0 in the top nibble of word 0. White space may stand between pairs
// (points copied from documents come as "12 ab cd ..."), never inside one.
point_file_status parse_verification_point(const unsigned char* text, std::size_t length,
                                           verification_point& point) {
  // A byte order mark (EF BB BF), as Windows editors write one, counts as white space.
  std::uint32_t mark = 0;
  if (length >= 3) {  // public: the length
    mark = ct_equal(text[0], 0xEF) & ct_equal(text[1], 0xBB) & ct_equal(text[2], 0xBF);
  }
  std::uint64_t digits[4] = {};
  std::uint32_t count = 0;  // hexadecimal digits read (at most 4096)
  std::uint32_t bad = 0;    // a byte that is neither, or white space inside a pair
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint32_t skipped = i < 3 ? mark : 0;  // public: the index
    const std::uint32_t digit = ct_hex_digit(text[i]);
    const std::uint32_t is_digit = (1u ^ (digit >> 4)) & (1u ^ skipped);
    const std::uint32_t is_space = ct_is_space(text[i]) | skipped;
    bad |= (1u ^ (is_digit | is_space)) | (is_space & count & 1u);
    count += is_digit;
    const std::uint64_t shift_mask = 0 - std::uint64_t{is_digit};
    for (std::size_t w = 0; w < 4; ++w) {
      const std::uint64_t next = w < 3 ? digits[w + 1] >> 60 : digit & 15;
      digits[w] ^= (((digits[w] << 4) | next) ^ digits[w]) & shift_mask;
    }
  }
  const std::uint32_t usable = (1u ^ bad) & ct_equal(count, 64);
  const std::uint64_t keep = 0 - std::uint64_t{usable};  // all ones or all zeros
  for (std::size_t k = 0; k < 32; ++k) {
    point.bytes[k] = static_cast<std::uint8_t>((digits[k / 8] >> (56 - 8 * (k % 8))) & keep);
  }
  secure_wipe(digits, sizeof digits);
  return static_cast<point_file_status>(ct_select(usable, point_file_usable, point_file_malformed));
}

void wipe_verification_point(verification_point& point) { secure_wipe(point.bytes, sizeof point.bytes); }

namespace {

// What a point file usually holds (64 digits, a line end, perhaps spaces between pairs) fits
// in the first read's buffer, on the stack page the run has already touched; a longer file is
// read on into one of the largest size taken.
constexpr std::size_t point_first_read_size = 256;

// Reads and closes `file`. Unbuffered: the only copies of the text are the ones here, wiped
// (the bytes each read wrote: nothing else holds any of it).
point_file_status read_point_file(input_file& file, verification_point& point) {
  unsigned char first[point_first_read_size];
  std::size_t length = read_input(file, first, sizeof first);
  const unsigned char* text = first;
  unsigned char* whole = nullptr;
  if (length == sizeof first && !file.failed) {
    whole = static_cast<unsigned char*>(std::malloc(point_file_max_size + 1));
    if (whole == nullptr) {
      secure_wipe(first, sizeof first);
      close_input(file);
      return point_file_unreadable;
    }
    std::memcpy(whole, first, length);
    secure_wipe(first, sizeof first);
    length += read_input(file, whole + length, point_file_max_size + 1 - length);
    text = whole;
  }
  const bool read_ok = !file.failed;
  close_input(file);
  point_file_status status = point_file_unreadable;
  if (read_ok && length > point_file_max_size) {
    status = point_file_too_large;
  } else if (read_ok) {
    status = parse_verification_point(text, length, point);
  }
  if (whole != nullptr) {
    secure_wipe(whole, length);
    std::free(whole);
  } else {
    secure_wipe(first, length);
  }
  // A point of small order gives every file the same code, so a file stating that code
  // would pass whatever it holds: such a point is refused like a malformed one.
  if (status == point_file_usable && is_small_order_point(point.bytes)) {
    wipe_verification_point(point);
    status = point_file_low_order;
  }
  return status;
}

void note_step(point_lookup_report* report, std::size_t index, const char* path,
               point_file_status status, int error) {
  if (report == nullptr || index >= 2) return;
  point_lookup_step& step = report->steps[index];
  step.path[0] = '\0';
  if (path != nullptr && std::strlen(path) < sizeof step.path) std::strcpy(step.path, path);
  step.status = status;
  step.error = error;
  if (report->count < index + 1) report->count = index + 1;
}

// Place `decided` settled the lookup with `status`; the places after it were not looked at.
void note_decided(point_lookup_report* report, const char* const* paths, std::size_t count,
                  std::size_t decided, point_file_status status, int error) {
  note_step(report, decided, paths[decided], status, error);
  for (std::size_t k = decided + 1; k < count; ++k) {
    note_step(report, k, paths[k], point_file_not_looked, 0);
  }
}

}  // namespace

bool read_verification_point(const char* path, verification_point& point) {
  input_file file;
  return open_regular_input(path, file) && read_point_file(file, point) == point_file_usable;
}

bool read_first_verification_point(const char* const* paths, std::size_t count,
                                   verification_point& point, point_lookup_report* report) {
  if (report != nullptr) report->count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (paths[i] == nullptr) {
      note_step(report, i, nullptr, point_file_absent, ENOENT);
      continue;
    }
    errno = 0;
    input_file file;
    if (open_regular_input(paths[i], file)) {
      const point_file_status status = read_point_file(file, point);
      note_decided(report, paths, count, i, status, 0);
      return status == point_file_usable;
    }
    const int error = errno;
    // Only a file that is not there passes the turn on. Any other failure (no memory, no
    // descriptors, no permission, something other than a file) must not let a point
    // elsewhere stand in for this one.
    if (error == EISDIR || error == not_a_file_error) {
      note_decided(report, paths, count, i, point_file_not_a_file, error);
      return false;
    }
    if (error != ENOENT && error != ENOTDIR) {
      note_decided(report, paths, count, i, point_file_unreadable, error);
      return false;
    }
    // A link put here says the point belongs here: its missing target is no reason to read on.
    if (is_broken_link(paths[i])) {
      note_decided(report, paths, count, i, point_file_broken_link, error);
      return false;
    }
    note_step(report, i, paths[i], point_file_absent, error);
  }
  return false;
}

std::size_t installed_point_places(char (&folder)[point_path_capacity],
                                   const char* (&paths)[installed_point_place_count]) {
#if defined(RIZUZOV_POINT_IN_SYSCONFDIR_ONLY) && !defined(_WIN32)
  // A packaged program: its directory (/usr/bin) is shared with every other program.
  (void)folder;
  paths[0] = RIZUZOV_SYSCONFDIR "/rizuzov/verification_point.hex";
  return 1;
#else
  paths[0] = nullptr;
  if (executable_folder(folder, sizeof folder) &&
      std::strlen(folder) + std::strlen(verification_point_file_name) < sizeof folder) {
    std::strcat(folder, verification_point_file_name);
    paths[0] = folder;
  }
#if defined(_WIN32)
  // A Unix-style sysconfdir would name a folder on the current drive that any user may
  // create: on Windows only the executable's own folder counts.
  return 1;
#else
  paths[1] = RIZUZOV_SYSCONFDIR "/rizuzov/verification_point.hex";
  return 2;
#endif
#endif
}

bool load_verification_point(verification_point& point, point_lookup_report* report) {
  char folder[point_path_capacity];
  const char* paths[installed_point_place_count] = {};
  const std::size_t count = installed_point_places(folder, paths);
  return read_first_verification_point(paths, count, point, report);
}
