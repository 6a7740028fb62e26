// --config: the installed verification point as the validator finds it, never shown.
#include "explain/config_report.h"

#include <cstdint>
#include <cstring>

#include "crypto/sha256.h"
#include "crypto/wipe.h"
#include "explain/terminal_text.h"
#include "platform/file_system.h"

const char* point_status_word(point_file_status status) {
  switch (status) {
    case point_file_usable: return "usable";
    case point_file_absent: return "absent";
    case point_file_unreadable: return "unreadable";
    case point_file_malformed: return "malformed";
    case point_file_too_large: return "too_large";
    case point_file_not_a_file: return "not_a_file";
    case point_file_low_order: return "low_order";
    case point_file_not_looked: return "not_looked";
  }
  return "unreadable";
}

const char* point_status_text(point_file_status status) {
  switch (status) {
    case point_file_usable: return "found, well formed";
    case point_file_absent: return "absent";
    case point_file_unreadable: return "found, but it cannot be read";
    case point_file_malformed: return "found, but it does not hold exactly 64 hexadecimal digits";
    case point_file_too_large: return "found, but it is larger than 4096 bytes, too large to be a point file";
    case point_file_not_a_file:
      return "found, but it is not a regular file (a directory, a FIFO or a device), so it is not read";
    case point_file_low_order: return "found, but it holds a point of small order, which verifies nothing";
    case point_file_not_looked: return "not looked at: the place before decided";
  }
  return "";
}

void write_lookup_text(std::FILE* out, const point_lookup_report& lookup, const char* indent) {
  for (std::size_t i = 0; i < lookup.count; ++i) {
    const point_lookup_step& step = lookup.steps[i];
    std::fputs(indent, out);
    if (step.path[0] != '\0') {
      write_terminal_name(out, step.path);
    } else {
      std::fputs("(beside the executable: its directory is unknown)", out);
    }
    std::fprintf(out, ": %s", point_status_text(step.status));
    if (step.status == point_file_unreadable && step.error != 0) {
      std::fprintf(out, " (%s)", std::strerror(step.error));
    }
    std::fprintf(out, "\n");
  }
  if (lookup.count == 0) std::fprintf(out, "%sno place to look for it\n", indent);
}

namespace {

const point_lookup_step* usable_step(const point_lookup_report& lookup) {
  for (std::size_t i = 0; i < lookup.count; ++i) {
    if (lookup.steps[i].status == point_file_usable) return &lookup.steps[i];
  }
  return nullptr;
}

// The first 16 hex digits of the SHA-256 of the point's 32 bytes: enough to tell two points
// apart, nothing to sign with. The scratch holding the point or its digest is wiped.
void write_fingerprint(std::FILE* out, const verification_point& point) {
  sha256_context context;
  std::uint8_t digest[32];
  sha256_init(context);
  sha256_update(context, point.bytes, sizeof point.bytes);
  sha256_final(context, digest);
  std::fprintf(out, "  Fingerprint: ");
  for (std::size_t i = 0; i < 8; ++i) std::fprintf(out, "%02x", digest[i]);
  std::fprintf(out, " (the first 16 hex digits of the SHA-256 of its 32 bytes)\n");
  secure_wipe(digest, sizeof digest);
  secure_wipe(&context, sizeof context);
}

}  // namespace

int write_config_report(std::FILE* out) {
  verification_point point;
  point_lookup_report lookup{};
  const bool usable = load_verification_point(point, &lookup);
  std::fprintf(out, "Verification point, looked for in this order:\n");
  write_lookup_text(out, lookup, "  ");
  const point_lookup_step* found = usable_step(lookup);
  if (usable && found != nullptr) {
    write_fingerprint(out, point);
    unsigned mode = 0;
    if (file_other_readers(found->path, mode) == others_can_read) {
      std::fprintf(out,
                   "  Warning: users other than its owner and group may read it (mode %04o).\n"
                   "    Whoever reads it can sign files that pass: chmod o-rwx the file.\n",
                   mode);
    }
  } else {
    std::fprintf(out, "  No usable verification point: every file gets RIZUZOV:ERROR,100.\n");
  }
  wipe_verification_point(point);
  return usable ? 0 : 1;
}
