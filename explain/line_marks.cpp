// The marked listing of a file, written line by line as the run reads it.
#include "explain/line_marks.h"

#include <cinttypes>

#include "explain/terminal_text.h"
#include "validator/verdict.h"

namespace {

struct mark {
  const char* word;    // seven characters
  const char* colour;  // ANSI sequence
};

constexpr const char* plain = "\x1b[0m";
constexpr const char* alarm = "\x1b[1;31m";

mark mark_of(line_kind kind) {
  switch (kind) {
    case line_signed: return {"signed ", "\x1b[32m"};
    case line_comment: return {"L      ", "\x1b[33m"};
    case line_excluded_header: return {"HO/HP  ", "\x1b[33m"};
    case line_too_short: return {"short  ", "\x1b[2m"};
    case line_wrong_manufacturer: return {"foreign", alarm};
    case line_security_record: return {"code   ", "\x1b[36m"};
    case line_after_security_record: return {"after  ", "\x1b[35m"};
  }
  return {"?      ", plain};
}

void on_line(void* context, const scanned_line& line) {
  line_marks& marks = *static_cast<line_marks*>(context);
  const mark m = mark_of(line.kind);
  // A line that fails the file: a fix others read differently from what was signed (or the
  // line they read as part of it), a fix behind a separator, a fix after the security record.
  const bool flagged = line.rule != reason_passed;
  if (line.physical != marks.last_physical) {
    std::fprintf(marks.out, "%7" PRIu64 " ", line.physical);
  } else {
    std::fprintf(marks.out, "      + ");  // a further piece of a line over 255 characters
  }
  marks.last_physical = line.physical;
  if (marks.colour) std::fputs(flagged ? alarm : m.colour, marks.out);
  std::fprintf(marks.out, "%s%c", m.word, flagged ? reason_table[line.rule].mark : ' ');
  if (marks.colour) std::fputs(plain, marks.out);
  std::fputs("| ", marks.out);
  std::size_t stored = line.stored;
  if (stored > 0 && line.bytes[stored - 1] == '\n') --stored;
  write_terminal_text(marks.out, line.bytes, stored, escape_all_but_ascii);
  std::fputc('\n', marks.out);
}

}  // namespace

scan_observer line_marks_observer(line_marks& marks) { return scan_observer{&marks, on_line, nullptr, nullptr}; }

void write_marks_legend(const line_marks& marks) {
  std::fputs(
      "Marks: signed = covered by the code; L = comment, HO/HP = header, short = under 3\n"
      "characters: not covered; code = the security record; after = after it, not covered;\n"
      "foreign = A record of another manufacturer; ! = a fix other programs read otherwise\n"
      "than it was signed (or a line they read as part of the fix before it), a fix behind\n"
      "a line separator, a fix inside a line, or a fix after the security record; + = a\n"
      "further 255-character piece of a long line. Bytes other than space and ! to ~ are\n"
      "shown as \\xNN, a backslash as \\\\; line ends are not shown.\n",
      marks.out);
}
