// --config: the installed verification point as the validator finds it, never shown.
#include "explain/config_report.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "explain/point_fingerprint.h"
#include "explain/terminal_text.h"
#include "platform/file_system.h"

// Turns the outcome of looking for the verification point into text for a person. The report first
// gathers its facts: it loads the point, remembers which lookup step was usable, takes the
// fingerprint and the readers, and wipes the point before a line is written. Printing then works
// from those facts alone, in lookup order, and the return value tells whether a usable point was
// found. The status wording and the lookup listing can also be called on their own.
const char* point_status_text(point_file_status status) {
  switch (status) {
    case point_file_usable: return "found, well formed";
    case point_file_absent: return "absent";
    case point_file_unreadable: return "found, but unreadable";
    case point_file_malformed: return "found, but it does not hold exactly 64 hexadecimal digits";
    case point_file_too_large: return "found, but it is larger than 4096 bytes, too large to be a point file";
    case point_file_not_a_file:
      return "found, but it is not a regular file (a directory, a FIFO or a device), so it is not read";
    case point_file_low_order: return "found, but it holds a point of small order, which verifies nothing";
    case point_file_not_looked: return "not looked at: the place before decided";
    case point_file_broken_link:
      return "a broken link: a symbolic link to a file that does not exist, so no other place is looked at";
  }
  // Reached only by a value outside the cases above; the switch has no default, so compilers can
  // warn when a new status lacks its text.
  return "";
}

void write_lookup_text(std::FILE* out, const point_lookup_report& lookup, const char* indent) {
  for (std::size_t i = 0; i < lookup.count; ++i) {
    const point_lookup_step& step = lookup.steps[i];
    std::fputs(indent, out);
    // An empty path marks a place whose name could not be formed, so a phrase stands in for it.
    if (step.path[0] != '\0') {
      write_terminal_name(out, step.path);
    } else {
      std::fputs("(beside the executable: its directory is unknown)", out);
    }
    std::fprintf(out, ": %s", point_status_text(step.status));
    // The system's reason is added only for an unreadable file with a nonzero error number, as
    // zero would print a meaningless success text.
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

// What --config tells, gathered before anything is written. Nothing here holds the point.
struct config_facts {
  point_lookup_report lookup;
  // Points into `lookup` of this same object, so a copy of the struct would still refer to the
  // original's steps.
  const point_lookup_step* found;  // the usable point's place, or nullptr
  point_fingerprint fingerprint;
  other_readers readers;
  unsigned mode;
};

void collect_config_facts(config_facts& facts) {
  verification_point point;
  // Clears every field first, so the fingerprint and mode are zero when no point is found.
  facts = config_facts{};
  const bool usable = load_verification_point(point, &facts.lookup);
  facts.found = usable ? usable_step(facts.lookup) : nullptr;
  facts.readers = others_unknown;
  if (facts.found != nullptr) {
    facts.fingerprint = fingerprint_of(point);
    facts.readers = file_other_readers(facts.found->path, facts.mode);
  }
  // Runs whether or not loading succeeded; the fingerprint must be taken before it.
  wipe_verification_point(point);
}

}  // namespace

int write_config_report(std::FILE* out) {
  config_facts facts;
  collect_config_facts(facts);
  std::fprintf(out, "Verification point, looked for in this order:\n");
  write_lookup_text(out, facts.lookup, "  ");
  // Returning here keeps the code below from printing an empty fingerprint.
  if (facts.found == nullptr) {
    std::fprintf(out, "  No usable verification point: every file gets RIZUZOV:ERROR,100.\n");
    return 1;
  }
  std::fprintf(out, "  Fingerprint: %s (the first 16 hex digits of the SHA-256 of its 32 bytes)\n",
               facts.fingerprint.hex);
  if (facts.fingerprint.demo) {
    std::fprintf(out,
                 "  This is the public demo point: anyone can sign files that pass with it, so the\n"
                 "    files it passes are not genuine. Install the point of the recorders' maker.\n");
  }
  if (facts.readers == others_can_read) {
    std::fprintf(out,
                 "  Warning: users other than its owner and group may read it (mode %04o).\n"
                 "    Whoever reads it can sign files that pass: chmod o-rwx the file.\n",
                 facts.mode);
  }
  return 0;
}
