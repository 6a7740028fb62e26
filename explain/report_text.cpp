// The plain-text report on one file.
#include "explain/report_text.h"

#include <cinttypes>

#include "explain/config_report.h"
#include "explain/report_row.h"
#include "explain/terminal_text.h"

namespace {

// Prints a finished explanation as indented plain text: the file's name and verdict, then the
// reason, then, when the run was observed, the facts and the warnings. write_text_report sets that
// order, and the writers print straight to the stream, several of them finishing a sentence
// another one began. A line_list pairs the full count with the few line numbers kept, so wording
// follows `count` while indexing is bounded by `shown`. Sentences for reasons, rules and trailing
// records come from tables shared with the rest of the program.
const char* plural(std::uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// " (line 4)" or " (lines 4, 9, 12, ...)".
void write_line_numbers(std::FILE* out, const line_list& list) {
  // With no line numbers kept there is nothing to list, and empty parentheses would be left
  // behind.
  if (list.shown == 0) return;
  // The noun follows the full count: five lines with one number kept still read "lines".
  std::fprintf(out, " (%s ", list.count == 1 ? "line" : "lines");
  for (std::size_t i = 0; i < list.shown; ++i) {
    std::fprintf(out, "%s%" PRIu64, i == 0 ? "" : ", ", list.first[i]);
  }
  // The dots say that numbers were left out: a count of 12 with 3 kept ends in ", ...)", a count
  // of 3 with 3 kept in ")".
  std::fprintf(out, "%s)", list.count > list.shown ? ", ..." : "");
}

// `before`, then "3 L records (lines 4, 9, 12)", then `after`.
void write_counted(std::FILE* out, const char* before, const line_list& list, const char* one,
                   const char* many, const char* after) {
  // Callers skip empty lists first, so this never prints a count of 0.
  std::fprintf(out, "%s%" PRIu64 " %s", before, list.count, plural(list.count, one, many));
  write_line_numbers(out, list);
  std::fputs(after, out);
}

// The switch has no default, so a compiler can warn when a new enumerator lacks a case; the cases
// that break, and values outside the enum, get the general sentence at the end.
const char* open_failure_text(open_failure failure) {
  switch (failure) {
    case open_failure_missing: return "There is no such file.";
    case open_failure_directory: return "It is a directory.";
    case open_failure_not_a_file:
      return "It is not a file but a device or a socket, which might never end.";
    case open_failure_no_permission: return "Permission to read it is denied.";
    case open_failure_none:
    case open_failure_other: break;
  }
  return "The system refused to open it.";
}

// The line ends of a lead of this kind (fix_rules.h, lead_kind), after "led by".
const char* lead_kind_text(unsigned char kind) {
  if ((kind & line_end_cr_lf) != 0) return "a CR LF pair";
  if ((kind & line_end_lf) != 0) return "an LF but no CR LF";
  return "a lone CR";
}

// Two fixes led by line ends of two kinds: the readers that end a line in one lead and not in
// the other read one fix and run the other into the line before it.
void write_other_lead(std::FILE* out, const explanation& e) {
  const unsigned differ = e.first_broken_lead_kind ^ e.file_lead_kind;
  const char* readers = (differ & line_end_lf) == 0 ? "Programs that end lines only at CR LF"
                        : (differ & line_end_cr_lf) == 0
                            ? "Programs that end lines only at LF (or drop every CR)"
                            : "Programs that end lines only at LF, or only at CR LF,";
  std::fprintf(out,
               "  It is led by %s, the first fix (line %" PRIu64 ") by %s.\n"
               "  %s\n"
               "  read one of the two as part of the line before it. Every fix must be led by\n"
               "  line ends of one kind, as in each of 42 real logs (255,206 fixes).\n",
               lead_kind_text(e.first_broken_lead_kind), e.lead_kind_line, lead_kind_text(e.file_lead_kind),
               readers);
}

// Which line end broke the first broken fix, when that is how it broke.
void write_broken_line_end(std::FILE* out, const explanation& e) {
  if (e.first_broken_end == fix_line_end_kept || e.rule_lines[reason_broken_fix].shown == 0) return;
  if (e.first_broken_end == fix_line_end_other_lead) {
    write_other_lead(out, e);
    return;
  }
  if (e.first_broken_end == fix_line_end_lead_without_any) {
    std::fprintf(out,
                 "  It goes on from a 255-character piece of the line before it, with no line end\n"
                 "  in front of it, where it ends in one: programs that read whole lines read it\n"
                 "  as part of that line.\n");
    return;
  }
  // The fix at the start of the file has no line before it: every reader starts a line
  // there, and the rest of the text up to the security record says how lines end.
  if (e.first_broken_at_start && e.first_broken_end == fix_line_end_lead_without_lf) {
    std::fprintf(out,
                 "  It ends in an LF, where the text after it has none: programs that end lines\n"
                 "  only at LF read the rest of that text as one line.\n");
    return;
  }
  if (e.first_broken_at_start && e.first_broken_end == fix_line_end_lead_without_cr_lf) {
    std::fprintf(out,
                 "  It ends in CR LF, where the text after it has no CR LF pair: programs that end\n"
                 "  lines only at CR LF read the rest of that text as one line.\n");
    return;
  }
  const char* before = e.first_broken_at_start ? "the text after it" : "the line before it";
  // The line end in front of the fix: they read the fix as part of the line before it.
  if (e.first_broken_end == fix_line_end_lead_without_lf) {
    std::fprintf(out,
                 "  The line before it ends in a CR without an LF, where the fix ends in an LF:\n"
                 "  programs that end lines only at LF, or drop every CR, read the fix as part of\n"
                 "  that line.\n");
    return;
  }
  if (e.first_broken_end == fix_line_end_lead_without_cr_lf) {
    std::fprintf(out,
                 "  The line before it ends without a CR LF pair, where the fix ends in CR LF:\n"
                 "  programs that end lines only at CR LF read the fix as part of that line.\n");
    return;
  }
  if (e.first_broken_end == fix_line_end_without_lf) {
    std::fprintf(out,
                 "  It ends in a CR without an LF, where %s has an LF: programs\n"
                 "  that end lines only at LF, or drop every CR, read what follows as part of it.\n",
                 before);
  } else {
    std::fprintf(out,
                 "  It ends without a CR LF pair, where %s ends in CR LF: programs\n"
                 "  that end lines only at CR LF read what follows as part of it.\n",
                 before);
  }
  if (!e.first_broken_at_start) {
    std::fprintf(out, "  They read line %" PRIu64 " as part of it.\n", e.first_broken_next);
  }
}

void write_reason(std::FILE* out, const explanation& e) {
  const bool not_igc = e.observed && !e.igc_records_seen;
  if (not_igc) {
    std::fprintf(out,
                 "  This is not an IGC file: no line of it looks like an IGC record (an A record on\n"
                 "  the first line, or a fix: B, the time and the latitude in digits).\n");
  }
  std::fprintf(out, "  %s\n", reason_sentence(e.reason));
  switch (e.reason) {
    case reason_passed:
      std::fprintf(out,
                   "  A match shows the signed content is unchanged; it does not prove a recorder made\n"
                   "  the file (see rizuzov-explain(1), SECURITY CONSIDERATIONS).\n");
      break;
    case reason_no_security_record:
      if (e.eof_mark_found) {
        std::fprintf(out, "  A 0x1A byte at offset %" PRIu64 " ended the text before it.\n",
                     e.eof_mark_offset);
      } else if (e.last_line_unterminated) {
        std::fprintf(out, "  The last line has no line end: the file looks cut off.\n");
      }
      break;
    case reason_fix_after_security_record:
      if (e.after[after_b_records].shown > 0) {
        std::fprintf(out, "  First B record after it: line %" PRIu64 ".\n", e.after[after_b_records].first[0]);
      }
      break;
    case reason_broken_fix:
      if (e.rule_lines[reason_broken_fix].shown > 0) {
        std::fprintf(out, "  First broken fix: line %" PRIu64 ".\n", e.rule_lines[reason_broken_fix].first[0]);
      }
      write_broken_line_end(out, e);
      break;
    case reason_wrong_manufacturer:
      if (not_igc) {
        std::fprintf(out, "  Line %" PRIu64 " begins with A, so it is read as an A record naming \"",
                     e.manufacturer_line);
      } else {
        std::fprintf(out, "  The A record on line %" PRIu64 " names \"", e.manufacturer_line);
      }
      write_terminal_name(out, e.manufacturer_code);
      std::fprintf(out, "\", not KZM.\n  Reading stops there: no line after it is read.\n");
      break;
    case reason_cannot_open:
      std::fprintf(out, "  %s\n", open_failure_text(e.open_error));
      break;
    case reason_no_verification_point:
      write_lookup_text(out, *e.lookup, "  ");
      break;
    default:
      if (e.reason < reason_count && reason_table[e.reason].list_key != nullptr &&
          e.rule_lines[e.reason].shown > 0) {
        std::fprintf(out, "  First one: line %" PRIu64 ".\n", e.rule_lines[e.reason].first[0]);
      }
      break;
  }
}

// The stated code as the check read it, pair by pair, after "Security record: line N, ".
void write_stated_code(std::FILE* out, const explanation& e) {
  if (e.code_pairs == 32 && e.code_odd_pairs == 0) {
    std::fprintf(out, "64 hexadecimal digits.\n");
    return;
  }
  // Fewer pairs than a code has: a G line of another recorder family, or a cut-off code.
  if (e.code_pairs < 32) {
    std::fprintf(out, "but it does not hold a code of this format:\n  %zu hexadecimal %s where 64 are expected.\n",
                 e.code_digits, plural(e.code_digits, "digit", "digits"));
    // With no odd pairs the digit count tells the whole story; otherwise the text goes on to how
    // the pairs were decoded.
    if (e.code_odd_pairs == 0) return;
    std::fprintf(out, "  As the check reads it, ");
  }
  if (e.code_pairs == 32) {
    std::fprintf(out, "all 32 pairs read;\n");
  } else {
    // Column 1 is the G and each pair takes two columns, so after 10 pairs decoding stops at
    // column 2 + 2 * 10 = 22.
    std::fprintf(out, "only %zu of 32 pairs read (decoding stops at column %zu);\n", e.code_pairs,
                 2 + 2 * e.code_pairs);
  }
  std::fprintf(out,
               "  %zu of them (the first at column %zu) not written as two hexadecimal digits but\n"
               "  read all the same: a sign (+E reads as 0E), white space or a single digit.\n",
               e.code_odd_pairs, e.code_first_odd_column);
}

void write_facts(std::FILE* out, const explanation& e) {
  std::fprintf(out, "  Read %" PRIu64 " %s", e.physical_lines, plural(e.physical_lines, "line", "lines"));
  switch (line_ends_of(e)) {
    case line_ends_lf: std::fprintf(out, " (LF line ends)"); break;
    case line_ends_cr_lf: std::fprintf(out, " (CR LF line ends)"); break;
    case line_ends_cr: std::fprintf(out, " (CR line ends)"); break;
    case line_ends_mixed:
      std::fprintf(out, " (mixed line ends: %" PRIu64 " LF, %" PRIu64 " CR LF, %" PRIu64 " CR)",
                   e.endings[ending_lf], e.endings[ending_cr_lf], e.endings[ending_cr]);
      break;
    case line_ends_none: break;
  }
  // Completes the line begun with "Read N lines", whichever line-end note was added between.
  std::fprintf(out, "; %" PRIu64 " signed.\n", e.signed_lines);
  if (e.read_error) std::fprintf(out, "  A read error ended the input early; it counts as the end of the file.\n");

  if (e.comments.count + e.excluded_headers.count + e.too_short.count > 0) {
    std::fprintf(out, "  Not signed, so not covered by the code:\n");
    if (e.comments.count > 0) {
      write_counted(out, "    ", e.comments, "L record", "L records", "\n");
    }
    if (e.excluded_headers.count > 0) {
      write_counted(out, "    ", e.excluded_headers, "HO/HP header", "HO/HP headers",
                    ": pilot, crew, glider and competition details\n");
    }
    if (e.too_short.count > 0) {
      write_counted(out, "    ", e.too_short, "line under 3 characters", "lines under 3 characters",
                    "\n");
    }
  }
  if (e.nul_cut.count > 0) {
    write_counted(out, "  ", e.nul_cut, "line", "lines",
                  " cut short by a NUL byte: the text after it is not signed.\n");
  }
  // Rows without a list_key are reasons not tied to lines. The list is looked up by the row's own
  // reason, not by its position in the table.
  for (const reason_entry& rule : reason_table) {
    const line_list& list = e.rule_lines[rule.reason];
    if (rule.list_key == nullptr || list.count == 0) continue;
    write_counted(out, "  ", list, rule.one, rule.many, rule.after);
    std::fputc('\n', out);
  }
  if (e.eof_mark_found && e.reason != reason_no_security_record) {
    std::fprintf(out, "  A 0x1A byte at offset %" PRIu64 " ended the text.\n", e.eof_mark_offset);
  }
  if (e.security_record_found) {
    std::fprintf(out, "  Security record: line %" PRIu64 ", ", e.security_record_line);
    write_stated_code(out, e);
    std::uint64_t after = 0;
    // The kinds are summed first, because "Nothing follows it" holds only when all of them are
    // empty.
    for (const line_list& list : e.after) after += list.count;
    if (after == 0) {
      std::fprintf(out, "  Nothing follows it.\n");
    } else {
      std::fprintf(out, "  After it, never signed:\n");
      // One index serves both arrays, so after_kind_names has to keep the order of the kinds in
      // e.after.
      for (std::size_t kind = 0; kind < after_kind_count; ++kind) {
        if (e.after[kind].count == 0) continue;
        write_counted(out, "    ", e.after[kind], after_kind_names[kind].one, after_kind_names[kind].many, "\n");
      }
    }
  }
  // An unfinished digest would not describe the signed content, so it is left out. This is the
  // plain hash, not the security code computed from it: the fuzz entry aborts if a report shows
  // that code when the file itself does not.
  if (e.digest_complete) {
    std::fprintf(out, "  SHA-256 of the signed content: ");
    for (std::uint8_t byte : e.signed_content_sha256) std::fprintf(out, "%02x", byte);
    std::fprintf(out, "\n");
  }
}

void write_warnings(std::FILE* out, const explanation& e) {
  if (e.split_lines.count > 0) {
    write_counted(out, "  Warning: ", e.split_lines, "line", "lines", "");
    std::fprintf(out,
                 " longer than 255 characters, read as %" PRIu64 " pieces of up to 255.\n"
                 "    Each piece counts as a record of its own: records other than fixes glued\n"
                 "    onto a padded line are signed, but programs that read whole lines do not\n"
                 "    see them.\n",
                 e.split_pieces);
  }
  if (e.odd_fixes.count > 0) {
    write_counted(out, "  Warning: ", e.odd_fixes, "B record", "B records", "");
    std::fprintf(out,
                 " not of the usual length of %zu characters.\n"
                 "    Programs that read fixed columns read what the recorder wrote there; extra\n"
                 "    columns are signed, but not every program reads them.\n",
                 e.usual_fix_length);
  }
  if (e.gapped_records.count > 0) {
    write_counted(out, "  Warning: ", e.gapped_records, "E, F or K record", "E, F or K records", "");
    std::fprintf(out,
                 " with white space or control bytes inside.\n"
                 "    White space is not signed: programs that read fixed columns read other values.\n");
  }
  if (e.zip_signature) {
    std::fprintf(out,
                 "  Warning: the file holds a zip signature (PK %02X %02X at byte %" PRIu64 ", line %" PRIu64 ").\n"
                 "    Zip readers may open the file as an archive, not as this flight; the\n"
                 "    validation service refuses it.\n",
                 e.zip_signature_kind >> 8, e.zip_signature_kind & 0xFF, e.zip_signature_offset,
                 e.zip_signature_line > 0 ? e.zip_signature_line : 1);
  }
}

}  // namespace

const char* reason_sentence(run_reason reason) {
  // The range test keeps an unknown reason from reading past the table; the empty string can still
  // be passed to a %s.
  return reason < reason_count ? reason_table[reason].sentence : "";
}

std::string reason_sentence_on_one_line(run_reason reason) {
  std::string text;
  for (const char* c = reason_sentence(reason); *c != '\0'; ++c) {
    if (*c == '\n') {
      text += ' ';
      while (c[1] == ' ') ++c;
    } else {
      text += *c;
    }
  }
  return text;
}

void write_text_report(std::FILE* out, const char* file, const explanation& e, const point_fingerprint* point) {
  write_terminal_name(out, file);
  std::fprintf(out, ": %s\n", verdict_line(e.result));
  // Right under the verdict, which it voids: a build without a point of its own checks with
  // the demo point, and the verdict looks no different.
  const bool verdict = e.result == verdict_passed || e.result == verdict_failed;
  if (verdict && point != nullptr && point->demo) {
    std::fprintf(out, "  Checked with the public demo point: anyone can sign files that pass with it.\n");
  }
  write_reason(out, e);
  if (e.observed) {
    write_facts(out, e);
    write_warnings(out, e);
  }
  // Counted apart in a day's table: said in the words of its row.
  if (is_other_maker(e)) {
    std::fprintf(out, "  another maker's file: ");
    write_terminal_name(out, e.manufacturer_code);
    std::fprintf(out, ", not checked here.\n");
  }
}
