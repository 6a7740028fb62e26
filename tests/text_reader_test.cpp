// The text-mode line reader: line ends, 0x1A, NUL bytes, long lines, block boundaries.
#include "validator/text_reader.h"

#include "validator/byte_classes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::string_literals;

struct reader_case {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

std::string repeat(char c, std::size_t count) { return std::string(count, c); }

// Every line the reader gives, one after the other.
std::string all_lines(text_reader& reader) {
  std::string text;
  char line[line_capacity];
  std::size_t stored;
  while ((stored = text_read_line(reader, line)) > 0) text.append(line, stored);
  return text;
}

// `text` as the reader gives it back: each CR LF as its LF.
std::string lf_for_cr_lf(std::string text) {
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  return text;
}

// The lines fgets(line, 256, file) on a text-mode stream gives for each input.
std::vector<reader_case> fgets_cases() {
  return {
      {"empty file", "", {}},
      {"LF", "AB\nC\n", {"AB\n", "C\n"}},
      {"CR LF", "AB\r\nC\r\n", {"AB\n", "C\n"}},
      {"lone CR ends a line", "AB\rC\r", {"AB\n", "C\n"}},
      {"CR CR LF is a line end and an empty line", "AB\r\r\nC", {"AB\n", "\n", "C"}},
      {"LF CR is two line ends", "AB\n\rC", {"AB\n", "\n", "C"}},
      {"CR at end of file", "AB\r", {"AB\n"}},
      {"no final line end", "AB\nCD", {"AB\n", "CD"}},
      {"0x1A mid-line ends the input", "AB\nC\x1A" "D\nE\n", {"AB\n", "C"}},
      {"0x1A at a line start", "AB\n\x1A\nC\n", {"AB\n"}},
      {"0x1A after CR", "AB\r\x1A\r\nC", {"AB\n"}},
      {"NUL bytes are delivered", "AB\0CD\nE\n"s, {"AB\0CD\n"s, "E\n"}},
      {"NUL first does not end the input", "\0AB\nC\n"s, {"\0AB\n"s, "C\n"}},
      {"tab and high bytes pass", "A\tB\xFF\x7F\n", {"A\tB\xFF\x7F\n"}},
      {"254 characters and LF", repeat('B', 254) + "\n", {repeat('B', 254) + "\n"}},
      {"255 characters and LF", repeat('B', 255) + "\n", {repeat('B', 255), "\n"}},
      {"255 characters and CR LF", repeat('B', 255) + "\r\n", {repeat('B', 255), "\n"}},
      {"254 characters and CR LF", repeat('B', 254) + "\r\n", {repeat('B', 254) + "\n"}},
      {"300 characters: pieces of 255 and 46",
       "B" + repeat('1', 299) + "\n",
       {"B" + repeat('1', 254), repeat('1', 45) + "\n"}},
      {"600 characters: three pieces",
       repeat('C', 600),
       {repeat('C', 255), repeat('C', 255), repeat('C', 90)}},
  };
}

// Guards the line-end translation and the fgets-like delivery that decide what is signed.
TEST(TextReader, DeliversLinesAsTextModeFgets) {
  for (const auto& c : fgets_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of(c.input), c.lines);
  }
}

// A small file's block holds it and one byte more; a block of any size delivers the same
// lines, every line end and 0x1A falling on its boundaries in turn.
TEST(TextReader, DeliversTheSameLinesFromBlocksOfAnySize) {
  const std::size_t block_sizes[] = {1, 2, 3, 4, 7, 254, 255, 256, 257};
  for (const auto& c : fgets_cases()) {
    for (const std::size_t block_size : block_sizes) {
      SCOPED_TRACE(std::string(c.name) + ", block of " + std::to_string(block_size));
      EXPECT_EQ(lines_with_block(c.input, block_size), c.lines);
    }
  }
}

// The block sized for a regular file as it was opened is no limit: what is written to the
// file after it was opened is read as well.
TEST(TextReader, ReadsPastTheSizeAFileHadWhenOpened) {
  const std::string path = make_temp_folder() + "/growing.igc";
  write_file(path, "AKZM1\n");
  input_file input;
  ASSERT_TRUE(open_input(path.c_str(), input));
  EXPECT_EQ(input.size, 6);
  const std::size_t block_size = text_block_size_for(input.size);
  EXPECT_EQ(block_size, 7u);
  std::FILE* appended = std::fopen(path.c_str(), "ab");
  ASSERT_NE(appended, nullptr);
  ASSERT_GE(std::fputs("HFDTE010120\r\nB1101355206343N00006198WA0058700558\r\n", appended), 0);
  std::fclose(appended);

  std::vector<unsigned char> block(block_size);
  text_reader reader;
  text_reader_start(reader, input, block.data(), block.size());
  std::vector<std::string> lines;
  char line[line_capacity];
  std::size_t stored;
  while ((stored = text_read_line(reader, line)) > 0) lines.emplace_back(line, stored);
  text_reader_release(reader);
  close_input(input);
  EXPECT_FALSE(reader.input.failed);
  EXPECT_EQ(lines, (std::vector<std::string>{"AKZM1\n", "HFDTE010120\n",
                                             "B1101355206343N00006198WA0058700558\n"}));
}

// A read at an offset (the explaining tool's look at a file's end) leaves the reads of the
// text where they were, before the first read and halfway through.
TEST(TextReader, ReadsAtAnOffsetLeaveThePositionAlone) {
  const std::string path = make_temp_folder() + "/offsets.igc";
  write_file(path, "0123456789");
  input_file input;
  ASSERT_TRUE(open_input(path.c_str(), input));
  char tail[4] = {};
  EXPECT_EQ(read_input_at(input, 7, tail, 4), 3u);
  EXPECT_EQ(std::string(tail, 3), "789");
  char head[5] = {};
  ASSERT_EQ(read_input(input, head, 4), 4u);
  EXPECT_EQ(std::string(head, 4), "0123");
  EXPECT_EQ(read_input_at(input, 0, tail, 2), 2u);
  EXPECT_EQ(std::string(tail, 2), "01");
  ASSERT_EQ(read_input(input, head, 4), 4u);
  EXPECT_EQ(std::string(head, 4), "4567");
  close_input(input);
}

// A file that grows after it was opened (a flight still being written) is read on in full
// blocks once reads pass its size at opening, not in the block sized for that size: an empty
// file's is one byte, one read() per byte. A file that did not grow keeps its small block.
TEST(TextReader, ReadsOnInFullBlocksOnceAFileGrew) {
  const std::string fix = "B1101355206343N00006198WA0058700558000\r\n";
  std::string fixes;
  while (fixes.size() < 3 * text_block_size) fixes += fix;
  struct growth_case {
    const char* name;
    std::string at_open;
    std::string appended;
    std::size_t block_after;  // the reader's block once the file is read
  };
  const std::vector<growth_case> cases = {
      {"empty, then 200 KiB of fixes", "", fixes, text_block_size},
      {"one fix, then 200 KiB more", fix, fixes, text_block_size},
      {"one fix, then one byte", fix, "\n", text_block_size},
      {"one fix, not grown", fix, "", fix.size() + 1},
      {"empty, not grown", "", "", 1},
  };
  for (const growth_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = make_temp_folder() + "/growing.igc";
    write_file(path, c.at_open);
    input_file input;
    ASSERT_TRUE(open_input(path.c_str(), input));
    std::FILE* appended = std::fopen(path.c_str(), "ab");
    ASSERT_NE(appended, nullptr);
    ASSERT_EQ(std::fwrite(c.appended.data(), 1, c.appended.size(), appended), c.appended.size());
    std::fclose(appended);

    std::vector<unsigned char> block(text_block_size_for(input.size));
    text_reader reader;
    text_reader_start(reader, input, block.data(), block.size());
    const std::string text = all_lines(reader);
    EXPECT_EQ(reader.block_size, c.block_after);
    EXPECT_EQ(reader.block != block.data(), c.block_after != block.size());
    text_reader_release(reader);
    close_input(input);
    EXPECT_EQ(text, lf_for_cr_lf(c.at_open + c.appended));
  }
}

// Blocks follow a regular file's size up to a first read; other inputs get a full block.
TEST(TextReader, SizesTheBlockFromTheFileSize) {
  EXPECT_EQ(text_block_size_for(-1), text_block_size);
  EXPECT_EQ(text_block_size_for(0), 1u);
  EXPECT_EQ(text_block_size_for(6), 7u);
  EXPECT_EQ(text_block_size_for(static_cast<long long>(text_first_read_size) - 1), text_first_read_size);
  EXPECT_EQ(text_block_size_for(static_cast<long long>(text_first_read_size)), text_block_size);
  EXPECT_EQ(text_block_size_for(static_cast<long long>(text_first_reads_until)), text_block_size);
  EXPECT_EQ(text_block_size_for(static_cast<long long>(text_first_reads_until) + 1), text_large_block_size);
  EXPECT_EQ(text_block_size_for(std::int64_t{1} << 40), text_large_block_size);
}

// A file past the first reads' end is read on in large blocks: lines whose CR LF straddles
// the edge of the first large read and of the next arrive as in a stream, and so does the
// file's last line at its end.
TEST(TextReader, LargeBlocksKeepLinesWhole) {
  const std::string fix = "B1101355206343N00006198WA00587005580001234\r\n";  // 44 bytes
  for (const std::uint64_t edge : {text_first_reads_until + text_large_block_size,
                                   text_first_reads_until + 2 * text_large_block_size}) {
    SCOPED_TRACE("CR LF at " + std::to_string(edge));
    // The CR at byte 42 of a fix stands on the edge's last byte after a filler line.
    std::size_t filler = static_cast<std::size_t>((edge - 1 - 42) % 44);
    if (filler < 3) filler += 44;
    std::string file = "L" + std::string(filler - 2, 'x') + "\n";
    while (file.size() < edge + text_large_block_size / 2) file += fix;
    file += "B123";  // no line end
    ASSERT_EQ(file[edge - 1], '\r');
    const std::string path = make_temp_folder() + "/large.igc";
    write_file(path, file);
    input_file input;
    ASSERT_TRUE(open_input(path.c_str(), input));
    std::vector<unsigned char> block(text_block_size_for(input.size));
    ASSERT_EQ(block.size(), text_large_block_size);
    text_reader reader;
    text_reader_start(reader, input, block.data(), block.size());
    const std::string text = all_lines(reader);
    text_reader_release(reader);
    close_input(input);
    EXPECT_EQ(text, lf_for_cr_lf(file));
  }
}

// Block reads must not split a CR LF pair into two line ends, nor lose a lone CR.
TEST(TextReader, LineEndStraddlingBlockBoundary) {
  // Lines of 100 bytes, then the characters that put the CR on the last byte of the first
  // read.
  const std::size_t full_lines = (text_first_read_size - 1) / 100;
  const std::size_t rest = (text_first_read_size - 1) % 100;
  std::string prefix;
  for (std::size_t i = 0; i < full_lines; ++i) prefix += repeat('B', 99) + "\n";
  prefix += repeat('C', rest);
  ASSERT_EQ(prefix.size(), text_first_read_size - 1);

  std::vector<std::string> expected(full_lines, repeat('B', 99) + "\n");
  expected.push_back(repeat('C', rest) + "\n");
  expected.push_back("D\n");

  EXPECT_EQ(lines_of(prefix + "\r\nD\n"), expected) << "CR LF across the boundary";
  EXPECT_EQ(lines_of(prefix + "\rD\n"), expected) << "lone CR at the boundary";
  expected.pop_back();
  EXPECT_EQ(lines_of(prefix + "\r"), expected) << "CR as the block's and the file's last byte";
}

// A long physical line crossing a block boundary is still cut every 255 characters.
TEST(TextReader, LongLineAcrossBlockBoundary) {
  std::string input = repeat('x', text_first_read_size - 100) + "\n" + repeat('y', 300) + "\n";
  const auto lines = lines_of(input);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], repeat('y', 255));
  EXPECT_EQ(lines.back(), repeat('y', 45) + "\n");
  std::string joined;
  for (const auto& line : lines) joined += line;
  EXPECT_EQ(joined, input);
}

// The reader measures each line's kept run on the way (the rules take it from there): the
// same as measuring the delivered line afterwards, also for a line that goes on across the
// block's end, whose B past the first byte may stand first in the next block.
TEST(TextReader, MeasuresTheKeptRunOfEveryLine) {
  const std::vector<std::string> lines = {
      "B1101355206343N00006198WA0058700558\r\n",
      "K12B34 B\n",
      "B\n",
      "X" + repeat('7', 40) + "B" + repeat('7', 40) + "\tB\n",
      repeat('B', 300) + "\n",
      "AB\0BC\n"s,
      " B12\r",
  };
  for (std::size_t shift = 0; shift < 48; ++shift) {
    for (const auto& line : lines) {
      // The line starts `shift` bytes before the first read ends.
      const std::string input = repeat('x', text_first_read_size - shift - 1) + "\n" + line + line;
      SCOPED_TRACE("shift " + std::to_string(shift) + ", line " + line);
      std::FILE* stream = stream_of(input);
      static text_reader_with_block storage;
      text_reader& reader = text_reader_start(storage, stream);
      char text[line_capacity];
      std::size_t stored;
      while ((stored = text_read_line(reader, text)) > 0) {
        bool b_expected = false;
        const std::size_t expected =
            kept_run_portable(reinterpret_cast<const unsigned char*>(text), stored, b_expected);
        ASSERT_EQ(reader.last_leading, expected);
        ASSERT_EQ(reader.last_b_in_lead, b_expected);
      }
      std::fclose(stream);
    }
  }
}

// A read error is the end of the input, not a crash or an endless loop.
TEST(TextReader, ReadErrorEndsInput) {
  std::FILE* directory = std::fopen("/", "rb");  // opens on Linux; every read then fails
  ASSERT_NE(directory, nullptr);
  static text_reader_with_block storage;
  text_reader& reader = text_reader_start(storage, directory);
  char line[line_capacity];
  EXPECT_EQ(text_read_line(reader, line), 0u);
  EXPECT_EQ(text_read_line(reader, line), 0u);
  std::fclose(directory);
}

}  // namespace

namespace {

struct read_step {
  std::string line;
  line_ending ending;
  std::uint64_t offset_after;  // file offset of the next unread byte
};

std::vector<read_step> steps_of(const std::string& bytes, bool read_past_mark_after_first) {
  std::FILE* stream = stream_of(bytes);
  static text_reader_with_block storage;
  text_reader& reader = text_reader_start(storage, stream);
  std::vector<read_step> steps;
  char line[line_capacity];
  std::size_t stored;
  while ((stored = text_read_line(reader, line)) > 0) {
    steps.push_back({std::string(line, stored), reader.last_ending, text_reader_offset(reader)});
    if (read_past_mark_after_first && steps.size() == 1) text_reader_read_past_eof_mark(reader);
  }
  std::fclose(stream);
  return steps;
}

// How each line ended and where reading stands: what an explanation of a file reports.
TEST(TextReader, ReportsLineEndsAndOffsets) {
  const std::vector<read_step> steps = steps_of("AB\r\nC\rD\nEF", false);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].ending, ending_cr_lf);
  EXPECT_EQ(steps[0].offset_after, 4u);
  EXPECT_EQ(steps[1].ending, ending_cr);
  EXPECT_EQ(steps[1].offset_after, 6u);
  EXPECT_EQ(steps[2].ending, ending_lf);
  EXPECT_EQ(steps[2].offset_after, 8u);
  EXPECT_EQ(steps[3].ending, ending_none);
  EXPECT_EQ(steps[3].offset_after, 10u);

  // Across a block boundary, and a 255-character piece that has no line end of its own.
  const std::string first = repeat('L', text_first_read_size - 1) + "\r";
  const std::vector<read_step> far = steps_of(first + "\nX\n", false);
  ASSERT_GE(far.size(), 2u);
  EXPECT_EQ(far.back().line, "X\n");
  EXPECT_EQ(far[far.size() - 2].ending, ending_cr_lf);
  EXPECT_EQ(far.back().offset_after, text_first_read_size + 3);
  EXPECT_EQ(far[0].ending, ending_none);
  EXPECT_EQ(far[0].offset_after, 255u);

  // A 0x1A stops the text where it stands.
  const std::vector<read_step> stopped = steps_of("AB\nC\x1A" "D\n", false);
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[1].offset_after, 4u);
}

// Once told to, the reader goes on past a 0x1A, reading it as an ordinary byte, from the
// 0x1A that stopped it on.
TEST(TextReader, ReadsPastTheEndOfFileMarkWhenTold) {
  const std::string bytes = "G1\x1A" "B1\n\x1A\x1A\nC\x1A\r\nD";
  const std::vector<read_step> steps = steps_of(bytes, true);
  std::vector<std::string> lines;
  for (const auto& s : steps) lines.push_back(s.line);
  EXPECT_EQ(lines, (std::vector<std::string>{"G1", "\x1A" "B1\n", "\x1A\x1A\n", "C\x1A\n", "D"}));
  EXPECT_EQ(steps.back().offset_after, bytes.size());
  // 0x1A in the middle of a long run, where whole 16-byte steps are taken.
  const std::string long_line = "G\x1A" + repeat('x', 40) + "\x1A" + repeat('y', 40) + "\n";
  const std::vector<read_step> long_steps = steps_of("G1\n" + long_line, true);
  ASSERT_EQ(long_steps.size(), 2u);
  EXPECT_EQ(long_steps[1].line, long_line);
}

// A plain line is one the scan may take straight from the block: 2 to 254 kept characters
// and a line end whose kind the block already shows. Everything else is left to
// text_read_line. Each case follows a first line "X\n", so that the block is loaded.
TEST(TextReader, FindsPlainLinesInTheBlock) {
  struct peek_case {
    const char* name;
    std::string rest;  // the file after "X\n"
    std::size_t kept;  // 0: not plain
    std::size_t length;
    line_ending ending;
  };
  const std::string k254 = "B" + repeat('7', 253);
  const std::vector<peek_case> cases = {
      {"LF", "B12\nC", 3, 4, ending_lf},
      {"CR LF", "B12\r\nC", 3, 5, ending_cr_lf},
      {"lone CR", "B12\rC", 3, 4, ending_cr},
      {"lone CR before 0x1A", "B12\r\x1A", 3, 4, ending_cr},
      {"CR as the last byte: CR LF or not is still open", "B12\r", 0, 0, ending_none},
      {"no line end before the block ends", "B12", 0, 0, ending_none},
      {"two characters", "B1\n", 2, 3, ending_lf},
      {"one character", "B\n", 0, 0, ending_none},
      {"empty line", "\nB12\n", 0, 0, ending_none},
      {"space inside", "B1 2\n", 0, 0, ending_none},
      {"space before the line end", "B12 \n", 0, 0, ending_none},
      {"tab first", "\tB12\n", 0, 0, ending_none},
      {"NUL", "B12\0\n"s, 0, 0, ending_none},
      {"0x1A", "B12\x1A\n", 0, 0, ending_none},
      {"0x7F", "B12\x7F\n", 0, 0, ending_none},
      {"high byte", "B12\xC3\xA9\n", 0, 0, ending_none},
      {"254 characters, LF", k254 + "\n", 254, 255, ending_lf},
      {"254 characters, CR LF", k254 + "\r\n", 254, 256, ending_cr_lf},
      {"255 characters: a piece", k254 + "7\n", 0, 0, ending_none},
      {"kept run longer than 16 bytes", "B" + repeat('~', 30) + "!\r\n", 32, 34, ending_cr_lf},
      {"a B past the first character", "B12B34\n", 0, 0, ending_none},
      {"a B past the first 16 bytes", "K" + repeat('1', 20) + "B\n", 0, 0, ending_none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* stream = stream_of("X\n" + c.rest);
    static text_reader_with_block storage;
    text_reader& reader = text_reader_start(storage, stream);
    char line[line_capacity];
    ASSERT_EQ(text_read_line(reader, line), 2u);
    unsigned char copy[line_capacity];
    const plain_line found = find_plain_line(reader.block + reader.pos, reader.end - reader.pos, copy);
    EXPECT_EQ(found.kept, c.kept);
    // Nothing is consumed.
    EXPECT_EQ(text_reader_offset(reader), 2u);
    if (c.kept != 0) {
      EXPECT_EQ(found.length, c.length);
      EXPECT_EQ(found.ending, c.ending);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy), found.kept), c.rest.substr(0, c.kept));
      // The line is the one text_read_line delivers, and ends where it does.
      ASSERT_EQ(text_read_line(reader, line), c.kept + 1);
      EXPECT_EQ(std::string(line), c.rest.substr(0, c.kept) + "\n");
      EXPECT_EQ(text_reader_offset(reader), 2 + c.length);
      EXPECT_EQ(reader.last_ending, c.ending);
    }
    std::fclose(stream);
  }
}

// The first reads fill half a block until text_first_reads_until bytes are read, then whole
// blocks: seen in the blocks the reader loads, by their offsets and sizes.
TEST(TextReader, ReadSizeGrowsAfterTheFirstMegabytes) {
  const std::string line = "B1101355206343N00006198WA0058700558\r\n";
  std::string bytes;
  while (bytes.size() < text_first_reads_until + 3 * text_block_size) bytes += line;
  std::FILE* stream = stream_of(bytes);
  static text_reader_with_block storage;
  text_reader& reader = text_reader_start(storage, stream);
  char buffer[line_capacity];
  std::vector<std::pair<std::uint64_t, std::size_t>> blocks;  // offset, bytes loaded
  std::size_t lines = 0;
  while (text_read_line(reader, buffer) > 0) {
    ++lines;
    if (blocks.empty() || blocks.back().first != reader.block_offset) blocks.emplace_back(reader.block_offset, reader.end);
  }
  std::fclose(stream);
  EXPECT_EQ(lines, bytes.size() / line.size());
  const std::size_t short_reads = text_first_reads_until / text_first_read_size;
  ASSERT_GT(blocks.size(), short_reads + 3);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {  // the last one is what was left
    SCOPED_TRACE("read " + std::to_string(i));
    EXPECT_EQ(blocks[i].first, offset);
    EXPECT_EQ(blocks[i].second, i < short_reads ? text_first_read_size : text_block_size);
    offset += blocks[i].second;
  }
}

}  // namespace
