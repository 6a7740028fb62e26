// The two ways the scan reads lines must agree: without an observer, runs of plain lines are
// digested straight from the reader's block; with one, every line goes through
// text_read_line and each rule. Random files, block edges included, through both.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "fixture_signer.h"
#include "test_support.h"
#include "validator/record_scanner.h"

namespace {

struct scan_run {
  scan_outcome outcome;
  run_reason rule_at_record;  // before the lines after the security record
  std::uint64_t lines;
  std::uint64_t offset;  // where the reader stands when the scan returns
  bool stopped;
  std::string digest;       // hex
  std::string line;         // the line buffer when the scan returns
  verdict after;            // the verdict of the rule once the lines after it are read
  run_reason rule_after;    // that rule
  std::string signed_seen;  // kept characters of the signed lines, as the observer saw them
};

void collect_signed(void* context, const scanned_line& seen) {
  if (seen.kind != line_signed) return;
  auto* out = static_cast<std::string*>(context);
  for (std::size_t i = 0; i < seen.length; ++i) {
    if (is_kept_character(seen.bytes[i])) out->push_back(seen.bytes[i]);
  }
}

scan_run scan_file(const std::string& bytes, bool observed) {
  scan_run run{};
  std::FILE* stream = stream_of(bytes);
  static text_reader_with_block storage;  // 64 KiB: kept off the test's stack
  text_reader& reader = text_reader_start(storage, stream);
  sha256_context context;
  sha256_init(context);
  char line[line_capacity] = {};
  const scan_observer observer{&run.signed_seen, collect_signed, nullptr, nullptr};
  scan_state state = start_scan(observed ? &observer : nullptr);
  run.outcome = scan_records(reader, line, context, state);
  run.rule_at_record = state.rule;
  run.lines = state.lines;
  run.offset = text_reader_offset(reader);
  run.stopped = reader.stopped;
  run.line = line;
  std::uint8_t digest[32];
  sha256_final(context, digest);
  run.digest = to_hex(digest, 32);
  if (run.outcome == scan_security_record) scan_after_security_record(reader, line, state);
  run.after = verdict_of_reason(state.rule);
  run.rule_after = state.rule;
  std::fclose(stream);
  return run;
}

// Random records of every kind the reader and the rules tell apart.
class flight_maker {
 public:
  explicit flight_maker(std::uint32_t seed, bool separators_only = false)
      : random_(seed), separators_only_(separators_only) {}

  // Rules break rarely in some files, so that one a path misses late in a file shows in
  // the first rule kept; stray line ends and broken or separated fixes per 10,000 records.
  std::string file(std::size_t size) {
    static const char* const endings[] = {"\r\n", "\n", "\r", "\r\r\n"};
    static const unsigned rates[] = {0, 2, 20, 300};
    const std::string usual = endings[pick(4)];
    const unsigned stray = separators_only_ ? 0 : rates[pick(4)];
    const unsigned odd = rates[pick(4)];
    // Broken fixes, separators, fixes among other line ends, or several of them: the first
    // listed would hide the others.
    odd_kinds_ = separators_only_ ? odd_separated : 1 + pick(7);
    std::string out;
    while (out.size() < size) {
      out += pick(10000) < odd ? odd_record() : record();
      if (pick(10000) < stray) {
        out += pick(8) == 0 ? "" : endings[pick(4)];  // another line end, or none
      } else {
        out += usual;
      }
    }
    return out;
  }

  // A record that is no security record and breaks no rule.
  std::string record() {
    const unsigned kind = pick(100);
    if (kind < 66) return fix();
    if (kind < 70) return "L" + text(pick(60), true);
    if (kind < 72) return std::string(pick(2) ? "HO" : "HP") + text(pick(30), true);
    if (kind < 74) return "HFDTE" + digits(6);
    if (kind < 76) return "AKZM" + text(pick(8), false);
    if (kind < 78) return "G" + text(pick(16), false);  // at most 16 characters: signed
    if (kind < 80) return std::string(pick(3), "BX1"[pick(3)]);  // short lines
    if (kind < 83) return "L" + text(200 + pick(400), false);  // pieces of 255 characters
    if (kind < 86) return long_kept_line();
    if (kind < 90) return std::string(pick(3), ' ') + fix() + std::string(pick(3), ' ');
    if (kind < 94) return "E" + digits(6) + text(pick(20), true);
    return "K" + digits(6) + text(pick(20), false);
  }

  // A broken fix (NUL included), a fix behind a separator, or a fix among other line ends.
  std::string odd_record() {
    for (;;) {
      const unsigned kind = 1u << pick(3);
      if ((odd_kinds_ & kind) == 0) continue;
      if (kind == odd_broken) return fix_with(" \t\0\x7F\xC3", 5);
      if (kind == odd_separated) return separated_fix();
      return fix_among_line_ends();
    }
  }

  std::string security_record() { return "G" + text(64 + pick(3), false); }

  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }

 private:
  std::string digits(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + pick(10));
    return s;
  }

  // Kept characters, or with spaces among them. Files for the separator rule alone hold no B
  // in them: one starting a piece of a long line that its line end closes is a fix going on
  // from a piece, which the line end rule fails first.
  std::string text(std::size_t n, bool spaces) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = spaces && pick(8) == 0 ? ' ' : static_cast<char>('!' + pick(94));
      s += separators_only_ && c == 'B' ? 'C' : c;
    }
    return s;
  }

  std::string fix() { return "B" + digits(6) + text(20 + pick(20), false); }

  std::string fix_with(const char* odd, std::size_t odd_count) {
    std::string s = fix();
    s.insert(1 + pick(static_cast<unsigned>(s.size() - 1)), 1, odd[pick(static_cast<unsigned>(odd_count))]);
    return s;
  }

  // 250 to 260 kept characters: a plain line up to 254, a piece beyond.
  std::string long_kept_line() {
    return std::string(1, "BCDEKL"[pick(6)]) + text(249 + pick(12), false);
  }

  // A fix between two L records, led and followed by any line ends (the usual one, too), or a
  // fix cut in two by a line end, its first part going on from a 255-character piece.
  std::string fix_among_line_ends() {
    static const char* const endings[] = {"\r\n", "\n", "\r", "\r\r\n"};
    if (pick(3) == 0) {
      const std::string whole = fix();
      const std::size_t cut = 1 + pick(static_cast<unsigned>(whole.size() - 1));
      return "L" + text(254, false) + whole.substr(0, cut) + endings[pick(4)] + whole.substr(cut);
    }
    return "LX" + std::string(endings[pick(4)]) + fix() + endings[pick(4)] + "LY";
  }

  // A byte other programs end lines at, then B and a digit (sometimes something else).
  std::string separated_fix() {
    static const char* const separators[] = {"\x0B", "\x0C", "\x1C", "\x1D", "\x1E", "\x85",
                                             "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    // What trimming readers drop between them: white space, NUL, control bytes, NBSP, a
    // byte order mark, an ideographic space.
    static const char* const fillers[] = {"", " ", " \t", "\x1F", "\x7F", "\xC2\xA0", "\xEF\xBB\xBF", "\xE3\x80\x80"};
    const std::string run = std::string(separators[pick(9)]) + fillers[pick(8)];
    // 9 often: the last digit is the one a wrong bound misses.
    const std::string fix = pick(4) == 0 ? std::string("Bx") : pick(2) == 0 ? std::string("B9") : "B" + digits(1);
    if (pick(3) == 0) {
      // Across the end of a 255-character piece: the separator, its spaces or the B begin
      // the next piece, which is a plain line when the B does. That piece is cut at 255
      // characters too: ended by a line end, its B would be a fix going on from a piece,
      // which the line end rule fails first.
      const std::size_t cut = pick(static_cast<unsigned>(run.size() + 2));
      return "L" + std::string(254 - run.size() - 1 + cut, 'x') + run + fix + digits(260);
    }
    return "K" + digits(6) + run + fix;
  }

  enum odd_kind : unsigned { odd_broken = 1, odd_separated = 2, odd_line_ends = 4 };

  std::mt19937 random_;
  bool separators_only_;
  unsigned odd_kinds_ = odd_separated;
};

// A fixed seed, so that a failure in CI can be run again; RIZUZOV_TEST_SEED tries others.
std::uint32_t test_seed() {
  if (const char* given = std::getenv("RIZUZOV_TEST_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  }
  return 20261214;
}

void expect_same_runs(const std::string& file) {
  const scan_run block = scan_file(file, false);
  const scan_run lines = scan_file(file, true);
  EXPECT_EQ(block.outcome, lines.outcome);
  EXPECT_EQ(block.rule_at_record, lines.rule_at_record);
  EXPECT_EQ(block.lines, lines.lines);
  EXPECT_EQ(block.offset, lines.offset);
  EXPECT_EQ(block.stopped, lines.stopped);
  EXPECT_EQ(block.line, lines.line);
  EXPECT_EQ(block.after, lines.after);
  EXPECT_EQ(block.digest, lines.digest);
  EXPECT_EQ(block.digest, to_hex(openssl_sha256(lines.signed_seen)));
}

// The separator rule worked out on the raw bytes, independently of the scan's line by line
// state: a separator, then bytes that are neither kept nor CR or LF, then B and a digit,
// anywhere in what is read.
bool reference_fix_behind_separator(const std::string& bytes) {
  auto at = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::size_t j;
    const unsigned c = at(i);
    if (c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85) {
      j = i + 1;
    } else if (c == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
      j = i + 3;
    } else {
      continue;
    }
    while (j < bytes.size() && (at(j) < 0x21 || at(j) > 0x7E) && at(j) != '\r' && at(j) != '\n') ++j;
    if (at(j) == 'B' && at(j + 1) >= '0' && at(j + 1) <= '9') return true;
  }
  return false;
}

// Files whose only broken rule is the separator rule, against the reference: what is read is
// the text up to a 0x1A, or the whole file once a security record is found before it.
TEST(ScanPaths, SeparatorRuleAgainstAReference) {
  const std::uint32_t seed = test_seed();
  std::cout << "seed " << seed << " (RIZUZOV_TEST_SEED=" << seed << " repeats it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  flight_maker maker(seed, true);
  int with_separator = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE("file " + std::to_string(round));
    std::string file = maker.file(maker.pick(3 * text_first_read_size));
    if (maker.pick(3) == 0) file.insert(maker.pick(static_cast<unsigned>(file.size() + 1)), 1, '\x1A');
    if (maker.pick(2) == 0) file = "AKZM001\r\n" + maker.security_record() + "\r\n" + file;
    // Observed, the scan reads every line after the security record, so the reason is the
    // first-listed one in the whole file; without an observer it stops at the first line that
    // fails the file, with the same verdict.
    const scan_run run = scan_file(file, true);
    // An A record of another manufacturer ends the run with an error, whatever else the file
    // holds (a piece of a long random line may begin with A).
    if (run.outcome == scan_manufacturer_mismatch) continue;
    const std::string read =
        run.outcome == scan_security_record ? file : file.substr(0, file.find('\x1A'));
    const bool expected = reference_fix_behind_separator(read);
    with_separator += expected;
    EXPECT_EQ(run.rule_after == reason_fix_behind_separator, expected);
    const scan_run unobserved = scan_file(file, false);
    EXPECT_EQ(unobserved.after, run.after);
    EXPECT_EQ(unobserved.rule_at_record, run.rule_at_record);
  }
  EXPECT_GT(with_separator, 10);
  EXPECT_LT(with_separator, 70);
}

// Files over two to six reads of 32 KiB, so that lines straddle the reads' edges; each also
// shifted so that one of its CRs is the last byte of the first read, and with a security
// record in its middle, followed by more records.
TEST(ScanPaths, BlockPathMatchesLineByLinePath) {
  const std::uint32_t seed = test_seed();
  std::cout << "seed " << seed << " (RIZUZOV_TEST_SEED=" << seed << " repeats it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  flight_maker maker(seed);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("file " + std::to_string(round));
    std::string file = maker.file(2 * text_first_read_size + maker.pick(4 * text_first_read_size));
    // In one file of three a 0x1A, which ends the text before the security record only.
    if (maker.pick(3) == 0) file.insert(maker.pick(static_cast<unsigned>(file.size())), 1, '\x1A');
    expect_same_runs(file);

    // A CR on the first read's last byte, its LF (if any) on the next one's first: a filler L
    // record in front.
    const std::size_t cr = file.find('\r', text_first_read_size - 300);
    if (cr != std::string::npos && cr < text_first_read_size) {
      const std::size_t filler = text_first_read_size - 1 - cr;
      if (filler >= 3) expect_same_runs("L" + std::string(filler - 2, 'x') + "\n" + file);
    }

    std::string with_record = file;
    const std::size_t middle = with_record.find('B', file.size() / 2);
    if (middle != std::string::npos) {
      with_record.insert(middle, maker.security_record() + "\r\n");
      expect_same_runs(with_record);
    }
  }
}

// Plain lines of every length up to the piece limit, each ending exactly at the first read's
// end.
TEST(ScanPaths, PlainLinesAtTheBlockEdge) {
  for (const char* end : {"\r\n", "\n", "\r"}) {
    for (std::size_t length : {2, 3, 16, 17, 253, 254, 255, 256}) {
      SCOPED_TRACE(std::to_string(length) + " characters, line end " + to_hex(std::string(end)));
      const std::string line = "B" + std::string(length - 1, '7') + end;
      for (std::size_t shift = 0; shift < 4; ++shift) {
        // Plain 11-byte lines up to it, the first longer by the remainder.
        const std::size_t before = text_first_read_size - (line.size() - shift);
        std::string file(before % 11, '0');
        for (std::size_t n = 0; n < before / 11; ++n) file += "K123456789\n";
        file += line + "B1234567\r\nC12" + end + "B9";
        expect_same_runs(file);
      }
    }
  }
}

// Runs of fixes whose line ends have settled, CR LF or LF, are taken 64 bytes' classes at a
// time: one byte that no such run holds, at every place across three windows, must stop the
// run at the line that holds it and leave the lines before taken; so must a line too short,
// too long or of a kind the lines are classified for, of every length about the limits. The
// content is also derived on its own, by the fixture signer's plain reading.
TEST(ScanPaths, SettledLinesAroundOneOddLine) {
  // 35 characters; no piece of it cut by a line end starts an A record.
  const std::string fix = "B1101355206343N00006198W00587005580";
  for (const std::string& end : std::vector<std::string>{"\r\n", "\n"}) {
    SCOPED_TRACE("line end " + to_hex(end));
    std::string head = "AKZM001" + end + "HFDTE040920" + end;
    for (int i = 0; i < 40; ++i) head += fix + end;
    std::string tail;
    for (int i = 0; i < 40; ++i) tail += fix + end;
    tail += "G" + std::string(64, '0') + end;
    // Bytes inserted: white space, a lone CR or LF, a B or an A inside a line, NUL, 0x1A.
    for (const std::string& odd : std::vector<std::string>{" ", "\t", "\r", "\n", "B", "A", std::string(1, '\0'), "\x1A", "\xC3"}) {
      for (std::size_t at = head.size() - 100; at < head.size() + 100; ++at) {
        SCOPED_TRACE(to_hex(odd) + " at " + std::to_string(at));
        std::string file = head + tail;
        file.insert(at, odd);
        expect_same_runs(file);
        // The plain reading judges no NUL or 0x1A, nor the maker of an A record.
        if (odd != std::string(1, '\0') && odd != "\x1A" && odd != "A") {
          EXPECT_EQ(scan_file(file, false).digest, to_hex(openssl_sha256(reference_signed_content(file))));
        }
      }
    }
    // Whole lines: short, about a window's size, about the piece limit, and records the
    // scan classifies.
    std::vector<std::string> lines;
    for (const std::size_t length : std::vector<std::size_t>{0, 1, 2, 3, 62, 63, 64, 65, 127, 128, 253, 254, 255, 256, 300}) {
      lines.push_back("C" + std::string(length, '7'));
    }
    for (const char* record : {"AKZM2", "AXYZ2", "G0123456789abcdef", "G012345", "HOPLT:X", "HPGTY:Y", "HFX",
                               "LXYZ", "B", "BB1234", "K 12"}) {
      lines.push_back(record);
    }
    for (const std::string& line : lines) {
      for (std::size_t shift = 0; shift < 70; ++shift) {
        SCOPED_TRACE(line.substr(0, 20) + "... (" + std::to_string(line.size()) + "), shifted by " +
                     std::to_string(shift));
        const std::string file = "L" + std::string(shift, 'x') + end + head + line + end + tail;
        expect_same_runs(file);
        if (line.size() <= 254 && line != "AXYZ2") {
          EXPECT_EQ(scan_file(file, false).digest, to_hex(openssl_sha256(reference_signed_content(file))));
        }
      }
    }
  }
}

// Reads grow from half a block to a whole one once 2 MiB are read: a CR LF split by the last
// short read's end, and one split by the first whole read's end, each among plain fixes
// (44 bytes a line, CR at byte 42) after an L record long enough to put a CR there.
TEST(ScanPaths, AcrossTheChangeOfReadSize) {
  const std::string start = "AKZM001\r\n";
  const std::string fix = "B1101355206343N00006198WA00587005580001234\r\n";
  ASSERT_EQ(fix.size(), 44u);
  for (const std::uint64_t edge : {text_first_reads_until, text_first_reads_until + text_block_size}) {
    SCOPED_TRACE("edge at " + std::to_string(edge));
    // CRs stand at start + F + 44 k + 42 after a filler line of F bytes (3 to 46).
    std::size_t filler = static_cast<std::size_t>((edge - 1 - 42 - start.size()) % 44);
    if (filler < 3) filler += 44;
    std::string file = start + "L" + std::string(filler - 2, 'x') + "\n";
    while (file.size() < edge + text_block_size) file += fix;
    ASSERT_EQ(file[edge - 1], '\r');
    ASSERT_EQ(file[edge], '\n');
    expect_same_runs(file);
    // Both paths share the reader: the content as the fixture signer derives it is the check
    // on the reads themselves.
    EXPECT_EQ(scan_file(file, false).digest, to_hex(openssl_sha256(reference_signed_content(file))));
  }
}

}  // namespace
