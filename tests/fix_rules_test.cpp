// The rules about fixes, row by row: each file written out by hand with the reason worked out
// by hand from what other programs read in it. The rows' files break at most one rule after
// the security record, so the scan without an observer, which stops at the first line that
// fails the file, gives the same reason as the one with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "validator/record_scanner.h"

namespace {

using namespace std::string_literals;

void see_nothing(void*, const scanned_line&) {}

// With an observer every plain line goes through the line-by-line path too; without one the
// block path takes them. Both must give the same reason.
run_reason rule_of(const std::string& bytes, bool observed) {
  std::FILE* stream = stream_of(bytes);
  static text_reader_with_block storage;  // 64 KiB: kept off the test's stack
  text_reader& reader = text_reader_start(storage, stream);
  sha256_context context;
  sha256_init(context);
  char line[line_capacity] = {};
  const scan_observer observer{nullptr, see_nothing, nullptr, nullptr};
  scan_state state = start_scan(observed ? &observer : nullptr);
  if (scan_records(reader, line, context, state) == scan_security_record) {
    scan_after_security_record(reader, line, state);
  } else {
    keep_first_reason(state.rule, reason_no_security_record);
  }
  std::fclose(stream);
  return state.rule;
}

const std::string fix = "B1627544845381N00824437EA008060089373";  // B, 13 digits, N
const std::string code = "G" + std::string(64, '0');

struct rule_row {
  const char* name;
  std::string bytes;
  run_reason reason;
};

void expect_rows(const std::vector<rule_row>& rows) {
  for (const rule_row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(reason_table[rule_of(row.bytes, true)].word, reason_table[row.reason].word);
    EXPECT_STREQ(reason_table[rule_of(row.bytes, false)].word, reason_table[row.reason].word);
  }
}

// A flight around `middle`, with line ends `end`, its security record and `after` behind it.
std::string flight(const std::string& middle, const std::string& end = "\n", const std::string& after = "") {
  return "AKZM001" + end + "HFDTE040920" + end + fix + end + middle + fix + end + code + end + after;
}

std::string one_per_line(const std::string& text, const std::string& end) {
  std::string out;
  for (const char c : text) out += std::string(1, c) + end;
  return out;
}

// A line's measure, which every rule reads, worked out by hand for each line: the reader's
// part (the kept run at the start, a B in it) and the rest, for usual lines and for those
// whose kept characters do not end one byte before their end.
// A settled state (line_end_rule_settled) lets the scan take a quiet line that ends as the
// last one did by setting open_lead alone: over every state the rule can hold, such a line
// must pass and leave everything else as the whole rule does.
TEST(FixRules, SettledLineEndsNeedOnlyTheOpenLead) {
  for (unsigned since = 0; since < 8; ++since) {
    for (unsigned lead = 0; lead < 9; ++lead) {
      for (const unsigned kind : {0u, 16u, 17u, 20u, 21u}) {
        for (const start_fix_progress start : {start_ahead, start_open, start_closed, start_none}) {
          for (unsigned rest = 0; rest < 8; ++rest) {
            line_end_state s{};
            s.since_kept = static_cast<unsigned char>(since);
            s.open_lead = static_cast<unsigned char>(lead == 8 ? line_end_no_fix : lead);
            s.lead_kind = static_cast<unsigned char>(kind);
            s.start = start;
            s.start_lead = 1;
            s.start_gap = 1;
            s.start_rest = static_cast<unsigned char>(rest);
            if (!line_end_rule_settled(s)) continue;
            for (const line_ending ending : {ending_lf, ending_cr_lf, ending_cr}) {
              if (line_end_bits[ending] != since) continue;
              for (const bool fix : {false, true}) {
                SCOPED_TRACE("since " + std::to_string(since) + ", lead " + std::to_string(lead) + ", kind " +
                             std::to_string(kind) + ", start " + std::to_string(start) + ", rest " +
                             std::to_string(rest) + (fix ? ", a fix" : ""));
                line_end_state whole = s;
                EXPECT_EQ(apply_rules_to_quiet_line(whole, fix, ending).rule, reason_passed);
                line_end_state shortcut = s;
                shortcut.open_lead = quiet_line_open_lead(s, fix);
                EXPECT_EQ(whole.since_kept, shortcut.since_kept);
                EXPECT_EQ(whole.open_lead, shortcut.open_lead);
                EXPECT_EQ(whole.lead_kind, shortcut.lead_kind);
                EXPECT_EQ(whole.start, shortcut.start);
                EXPECT_EQ(whole.start_lead, shortcut.start_lead);
                EXPECT_EQ(whole.start_gap, shortcut.start_gap);
                EXPECT_EQ(whole.start_rest, shortcut.start_rest);
                EXPECT_TRUE(line_end_rule_settled(whole));
              }
            }
          }
        }
      }
    }
  }
}

TEST(FixRules, MeasuresLines) {
  struct measure_case {
    const char* name;
    std::string file;  // one line
    std::size_t stored;
    std::size_t length;
    std::size_t leading;
    std::size_t first_kept;
    bool kept_lead;
    bool inner_b;
  };
  const std::vector<measure_case> cases = {
      {"a fix", "B1101355206343N\r\n", 16, 16, 15, 0, true, false},
      {"an empty line", "\n", 1, 1, 0, 1, true, false},
      {"white space, then a B", " \tB1\n", 5, 5, 0, 2, false, true},
      {"a NUL after the kept run", "AKC\0"s, 4, 3, 3, 0, true, false},
      {"white space and a NUL", "AK \0\n"s, 5, 3, 2, 0, true, false},
      {"a kept character last, no line end", "AK C", 4, 4, 2, 0, false, false},
      {"a B last, no line end", "AK B", 4, 4, 2, 0, false, true},
      {"a NUL, then a B", "AK\0B\n"s, 5, 2, 2, 0, false, true},
      {"a B in the kept run", "KB1\n", 4, 4, 3, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* stream = stream_of(c.file);
    static text_reader_with_block storage;
    text_reader& reader = text_reader_start(storage, stream);
    char line[line_capacity] = {};
    const std::size_t stored = text_read_line(reader, line);
    const line_measure m = measure_line(line, stored, reader);
    EXPECT_EQ(m.stored, c.stored);
    EXPECT_EQ(m.length, c.length);
    EXPECT_EQ(m.leading, c.leading);
    EXPECT_EQ(m.first_kept, c.first_kept);
    EXPECT_EQ(m.kept_lead, c.kept_lead);
    EXPECT_EQ(m.inner_b, c.inner_b);
    std::fclose(stream);
  }
}

TEST(FixRules, LineEnds) {
  expect_rows({
      {"LF file", flight("K123\n"), reason_passed},
      {"CR LF file", flight("K123\r\n", "\r\n"), reason_passed},
      {"CR file", flight("K123\r", "\r"), reason_passed},
      {"CR CR LF after every line", flight("K123\r\r\n", "\r\r\n"), reason_passed},
      {"LF CR after a fix in a CR LF file: no CR LF pair",
       "AKZM001\r\n" + fix + "\n\rK123\r\n" + code + "\r\n", reason_broken_fix},
      {"lone CR after a fix in an LF file", "AKZM001\n" + fix + "\rK123\n" + code + "\n", reason_broken_fix},
      {"lone LF after a fix in a CR LF file", "AKZM001\r\n" + fix + "\nK123\r\n" + code + "\r\n",
       reason_broken_fix},
      {"LF-only L records after the last fix of a CR LF file",
       "AKZM001\r\n" + fix + "\r\nLXCS one\nLXCS two\n" + code + "\r\n", reason_passed},
  });
}

// The same rule from the other side: a fix whose line end is one the line before it lacks
// runs on from that line for readers that end lines only where the line before does not.
TEST(FixRules, LineEndBeforeAFix) {
  expect_rows({
      {"an L record ended by a lone CR before a fix, LF file", flight("LXKZ\r"), reason_broken_fix},
      {"an L record ended by an LF before a fix, CR LF file", flight("LXKZ\n", "\r\n"), reason_broken_fix},
      {"LF-only L records between the fixes of a CR LF file", flight("LXCS one\nLXCS two\n", "\r\n"),
       reason_broken_fix},
      {"an L record ended by CR LF before a fix, LF file", flight("LXKZ\r\n"), reason_broken_fix},
      {"a CR LF and an LF before a fix, CR LF file: both kinds", flight("LXKZ\r\n\n", "\r\n"), reason_passed},
      {"CR CR LF before a fix ended by CR LF", flight("LXKZ\r\r\n", "\r\n"), reason_passed},
      {"a lone CR before a fix ended by a lone CR, LF file", "AKZM001\nLXKZ\r" + fix + "\r" + code + "\n",
       reason_passed},
      {"blank lines with the file's line end before a fix", flight("LXKZ\n\n\n"), reason_passed},
      // At the start of the file every reader starts a line; every line end up to the security
      // record leads the fix there. A lone CR before it is like one after an LF in front of any
      // other fix: LF-only readers' line starts with it, as it would with white space.
      {"a lone CR in front of a fix at the start of an LF file", "\r" + fix + "\n" + flight(""),
       reason_passed},
      {"an LF in front of a fix at the start of a CR file", "\n" + fix + "\r" + flight("", "\r"),
       reason_broken_fix},
      {"a fix at the start of a CR LF file", fix + "\r\n" + flight("", "\r\n"), reason_passed},
  });
}

// Which readers end a line in front of a fix (those ending lines at LF only, at CR LF only,
// at any CR or LF) must be the same for every fix whose line end any reader sees: otherwise
// some readers run some fixes into the line before them and read another flight. A fix
// continuing a 255-character piece has nothing in front of it that ends a line. Every reader
// starts a line at the start of the file, so a fix there has every line end up to the security
// record in front of it.
TEST(FixRules, OneKindOfLeadForEveryFix) {
  const std::string half = fix.substr(0, 14);  // B, the time and the latitude's digits
  const std::string rest = fix.substr(14);
  const std::string x254(254, 'x');
  std::vector<rule_row> rows = {
      {"two lone CRs around a fix of an LF file", flight("LXA\r" + fix + "\rLXB\n"), reason_broken_fix},
      {"two lone CRs around a fix of a CR LF file", flight("LXA\r" + fix + "\rLXB\r\n", "\r\n"),
       reason_broken_fix},
      {"two lone LFs around a fix of a CR LF file", flight("LXA\n" + fix + "\nLXB\r\n", "\r\n"),
       reason_broken_fix},
      {"CR LF pairs around a fix of an LF file", flight("LXA\r\n" + fix + "\r\nLXB\n"), reason_broken_fix},
      {"the first fix between two lone CRs, LF file",
       "AKZM001\nLXA\r" + fix + "\rLXB\n" + fix + "\n" + code + "\n", reason_broken_fix},
      {"lone CRs around the last fix, then the security record, LF file",
       "AKZM001\n" + fix + "\nLXA\r" + fix + "\r" + code + "\n", reason_broken_fix},
      {"half a fix behind a 255-character L record, LF file", flight("L" + x254 + half + "\n" + rest + "\n"),
       reason_broken_fix},
      {"half a fix behind a 255-character L record, CR file",
       flight("L" + x254 + half + "\r" + rest + "\r", "\r"), reason_broken_fix},
      {"B9 behind a piece ending in VT, then an LF",
       flight("K" + std::string(253, '1') + "\x0B" + "B9" + std::string(20, '0') + "\n"), reason_broken_fix},
      {"an empty LF line, then a CR LF file from its first fix", "\n" + fix + "\r\n" + flight("", "\r\n"),
       reason_passed},
      // Programs that end lines at CR LF only run that fix into the whole LF file.
      {"an empty CR LF line, then an LF file from its first fix", "\r\n" + fix + "\n" + flight(""),
       reason_broken_fix},
      {"a fix at the start ended by a lone CR in a CR LF file", fix + "\r" + flight("", "\r\n"),
       reason_broken_fix},
      // Neighbours: a piece that does not start with B, and an LF-ended L record appended to a
      // CR LF file, before its security record or after it.
      {"a 255-character L record going on with text", flight("L" + x254 + "more\n"), reason_passed},
      {"an LF-ended L record before the security record of a CR LF file",
       "AKZM001\r\n" + fix + "\r\n" + fix + "\r\nLXA\n" + code + "\r\n", reason_passed},
      {"an LF-ended L record after the security record of a CR LF file", flight("", "\r\n", "LXA\n"),
       reason_passed},
  };
  // One line end throughout, also with the last one stripped, and L records ended otherwise
  // in front of a record that is no fix.
  const std::vector<std::string> ends = {"\n", "\r\n", "\r", "\r\r\n"};
  for (const std::string& end : ends) {
    const std::string whole = flight("K123" + end, end);
    rows.push_back({"one line end throughout", whole, reason_passed});
    rows.push_back({"the last line end stripped", whole.substr(0, whole.size() - end.size()), reason_passed});
    for (const std::string& other : ends) {
      rows.push_back(
          {"an L record ended otherwise before a K record", flight("LXA" + other + "K123" + end, end), reason_passed});
    }
  }
  expect_rows(rows);
}

// A UTF-16 or UTF-32 byte order mark makes readers that honour it read other characters than
// were signed; a UTF-8 mark does not.
TEST(FixRules, WideByteOrderMark) {
  expect_rows({
      {"UTF-16LE mark", "\xFF\xFE" + flight("", "\r\n"), reason_wide_byte_order_mark},
      {"UTF-16BE mark", "\xFE\xFF" + flight("", "\r\n"), reason_wide_byte_order_mark},
      {"UTF-32LE mark", "\xFF\xFE\0\0"s + flight("", "\r\n"), reason_wide_byte_order_mark},
      {"UTF-32BE mark", "\0\0\xFE\xFF"s + flight("", "\r\n"), reason_wide_byte_order_mark},
      {"UTF-16LE mark alone on its line", "\xFF\xFE\r\n" + flight("", "\r\n"), reason_wide_byte_order_mark},
      {"UTF-8 mark", "\xEF\xBB\xBF" + flight("", "\r\n"), reason_passed},
      {"FF FE on the second line", "AKZM001\r\n\xFF\xFE\r\n" + flight("", "\r\n"), reason_passed},
      {"FE alone", "\xFE" + flight(""), reason_passed},
      {"00 FE FF", "\0\xFE\xFF"s + flight(""), reason_passed},
      {"00 00 FF FE", "\0\0\xFF\xFE"s + flight(""), reason_passed},
      {"00 00 FE, then no FF", "\0\0\xFE"s + flight(""), reason_passed},
  });
}

// Every reader starts a line at the start of the file, so a fix there has the whole text
// before the security record as its lead: `tr -d '\r' | grep '^B'` reads a fix written one
// character per line with lone CRs in front of an LF file.
TEST(FixRules, FixAtTheStartOfTheFile) {
  expect_rows({
      {"one character per line with lone CRs, then an LF file", one_per_line(fix, "\r") + flight(""),
       reason_broken_fix},
      {"the same in front of a CR LF file", one_per_line(fix, "\r") + flight("", "\r\n"),
       reason_broken_fix},
      {"one character per line with lone LFs, then a CR LF file", one_per_line(fix, "\n") + flight("", "\r\n"),
       reason_broken_fix},
      {"three one-character lines with the file's LF", "X\nY\nZ\n" + flight(""), reason_passed},
      {"three one-character lines with the file's CR LF", "X\r\nY\r\nZ\r\n" + flight("", "\r\n"),
       reason_passed},
      {"a B alone on the first line, LF file", "B\nC\nD\n" + flight(""), reason_passed},
      {"a CR file written one character per line", one_per_line(fix, "\r") + flight("", "\r"), reason_passed},
      {"a whole fix first", fix + "\n" + flight(""), reason_passed},
      // Its gap is the lone CR after it; its lead holds the LF of the one line so ended.
      {"a fix first ended by a lone CR, one LF line, then CR lines",
       fix + "\rLXKZ\nHFDTE040920\r" + code + "\r", reason_broken_fix},
      // The start fix is fine; the fix before the security record is not.
      {"a fix first, then a fix ended by a lone CR in front of the security record, LF file",
       fix + "\nAKZM001\n" + fix + "\r" + code + "\n", reason_broken_fix},
  });
}

TEST(FixRules, BehindSeparators) {
  const std::vector<std::string> separators = {"\x0B", "\x0C", "\x1C", "\x1D", "\x1E",
                                               "\x85", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  // What trimming readers drop between the separator and the B.
  const std::vector<std::string> fillers = {"",         " \t",           "\0"s,         "\xC2\xA0",
                                            "\x1F",     "\xE2\x80\x80", "\xE2\x80\x8A", "\xE3\x80\x80",
                                            "\xEF\xBB\xBF", "\x7F",     "\x1A"};
  std::vector<rule_row> rows;
  for (const std::string& separator : separators) {
    for (const std::string& filler : fillers) {
      const std::string hidden = separator + filler + "B9";
      // 0x1A ends the text before the security record: what follows it is not read.
      if (filler != "\x1A") rows.push_back({"in an L record", flight("LXCS" + hidden + "\n"), reason_fix_behind_separator});
      rows.push_back({"after the security record", flight("", "\n", "LXCS" + hidden + "\n"),
                      reason_fix_behind_separator});
    }
    // A line end every reader sees between them: the fix is on a line of its own.
    rows.push_back({"separator, CR LF, a fix", flight("LXCS" + separator + "\r\n" + fix + "\r\n", "\r\n"),
                    reason_passed});
    rows.push_back({"separator, a letter, B9", flight("LXCS" + separator + "XB9\n"), reason_passed});
    rows.push_back({"separator, B, a letter", flight("LXCS" + separator + "Bx\n"), reason_passed});
    rows.push_back({"separator, B0", flight("LXCS" + separator + "B0\n"), reason_fix_behind_separator});
  }
  // A 255-character piece whose kept characters all lead it and which ends in a VT; the next
  // piece starts with B9 and is cut at 255 characters too (ended by its line end it would be a
  // fix going on from a piece, which the line end rule fails first: OneKindOfLeadForEveryFix).
  rows.push_back({"a kept-lead piece ending in VT, then B9",
                  flight("K" + std::string(253, '1') + "\x0B" + "B9" + std::string(300, '0') + "\n"),
                  reason_fix_behind_separator});
  // 0x85 ends Å (C3 85): a name ending in it before a genuine fix.
  rows.push_back({"a name ending in Å before a fix", flight("HOSITSite:\xC3\x85\r\n", "\r\n"), reason_passed});
  rows.push_back({"Å, a space, B and a letter", flight("HOSITSite:\xC3\x85 Berg\n"), reason_passed});
  expect_rows(rows);
}

// A fix belongs at the start of its physical line (CR LF, a lone CR or LF end one; the
// 255-character pieces and NUL bytes do not).
TEST(FixRules, FixInsideALine) {
  const std::string x100(100, 'x');
  expect_rows({
      {"behind a 79-character L record on its line", flight("L" + std::string(78, 'x') + fix + "\n"),
       reason_fix_inside_line},
      {"an L record, a lone CR, an L record and a fix",
       flight("L" + x100 + "\rL" + std::string(152, 'y') + fix + "\n"), reason_fix_inside_line},
      {"two fixes joined", flight(fix + fix + "\n"), reason_fix_inside_line},
      // A fix that starts a piece and ends its line breaks the line end rule too, listed first;
      // after the security record that rule does not apply.
      {"behind an L record padded to 255", flight("L" + std::string(254, ' ') + fix + "\n"),
       reason_broken_fix},
      {"behind an L record padded to 255 after the security record",
       flight("", "\n", "L" + std::string(254, ' ') + fix + "\n"), reason_fix_inside_line},
      {"behind an HO header padded to 255", flight("HO" + std::string(253, 'x') + fix + "\n"),
       reason_broken_fix},
      {"split across two pieces", flight("L" + std::string(249, 'x') + fix + "\n"), reason_fix_inside_line},
      // The L stands two pieces before the fix; the piece between them is white space only.
      {"behind an L record padded over two pieces", flight("L" + std::string(509, ' ') + fix + "\n"),
       reason_broken_fix},
      {"behind a NUL in a header", flight("HFPLT\0x"s + fix + "\n"), reason_fix_inside_line},
      {"quoted in an L record after the security record", flight("", "\n", "LXCS " + fix + "\n"),
       reason_fix_inside_line},
      {"behind 0x1A after the security record", flight("", "\n", "\x1ALX" + fix + "\n"),
       reason_fix_inside_line},
      {"in the security record's line", "AKZM001\n" + fix + "\n" + code + fix + "\n", reason_fix_inside_line},
      // A fix after the security record too, on the same line: the reason listed first counts.
      {"behind a 0x1A in the security record's line", "AKZM001\n" + fix + "\n" + code + "\x1A" + fix + "\n",
       reason_fix_inside_line},
      {"with S for south", flight("LXCS " + fix.substr(0, 14) + "S\n"), reason_fix_inside_line},
      {"right behind a B and two digits", flight("LXCS B12" + fix + "\n"), reason_fix_inside_line},
      {"glued to an L record's text, white space after it", flight("LXCS" + fix + " \n"), reason_fix_inside_line},
      // No fix shape.
      {"white space before a fix", flight("  " + fix + "\n"), reason_passed},
      {"a whole piece of white space before a fix", flight(std::string(255, ' ') + fix + "\n"), reason_passed},
      {"a B and seven digits in an L record", flight("LXCS B1234567\n"), reason_passed},
      {"twelve digits", flight("LXCS " + fix.substr(0, 13) + "N\n"), reason_passed},
      {"fourteen digits", flight("LXCS B16275448453810N\n"), reason_passed},
      {"a letter other than N or S", flight("LXCS " + fix.substr(0, 14) + "E\n"), reason_passed},
      {"lower-case b", flight("LXCS b" + fix.substr(1) + "\n"), reason_passed},
      {"hexadecimal with B in a G line", flight("", "\n", "GB1234567890123ABCDEF\n"), reason_passed},
      {"a fix cut by a NUL", flight("LXCS B1627544\0" "845381N\n"s), reason_passed},
      {"a fix cut by a line end", flight("LXCS B1627544\n845381N\n"), reason_passed},
  });
}

// The read that ends 254 characters into a long line: the line is still cut into pieces of
// 255, whatever the block edges.
TEST(FixRules, PieceAcrossTheBlockEdge) {
  for (std::size_t into : {253u, 254u, 255u, 256u}) {
    SCOPED_TRACE(into);
    // Lines of 100 bytes, the first longer by the remainder.
    const std::size_t before = text_first_read_size - into;
    std::string filler = "L" + std::string(before % 100 + 98, 'x') + "\n";
    while (filler.size() < before) filler += "L" + std::string(98, 'x') + "\n";
    ASSERT_EQ(filler.size(), before);
    const std::string long_line = "K" + std::string(299, '1') + "\n";
    const std::vector<std::string> lines = lines_of(filler + long_line);
    ASSERT_EQ(lines.size(), before / 100 + 2);
    EXPECT_EQ(lines[lines.size() - 2], long_line.substr(0, 255));
    EXPECT_EQ(lines.back(), long_line.substr(255));
  }
}

}  // namespace
