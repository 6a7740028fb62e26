// The text-mode line reader: line ends, 0x1A, NUL bytes, long lines, block boundaries.
#include "validator/text_reader.h"

#include <gtest/gtest.h>

#include <string>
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

// Guards the line-end translation and the fgets-like delivery that decide what is signed.
TEST(TextReader, DeliversLinesAsTextModeFgets) {
  const std::vector<reader_case> cases = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of(c.input), c.lines);
  }
}

// Block reads must not split a CR LF pair into two line ends, nor lose a lone CR.
TEST(TextReader, LineEndStraddlingBlockBoundary) {
  // 655 lines of 100 bytes, then 35 characters put the CR on the last byte of the first block.
  std::string prefix;
  for (int i = 0; i < 655; ++i) prefix += repeat('B', 99) + "\n";
  prefix += repeat('C', 35);
  ASSERT_EQ(prefix.size(), text_block_size - 1);

  std::vector<std::string> expected(655, repeat('B', 99) + "\n");
  expected.push_back(repeat('C', 35) + "\n");
  expected.push_back("D\n");

  EXPECT_EQ(lines_of(prefix + "\r\nD\n"), expected) << "CR LF across the boundary";
  EXPECT_EQ(lines_of(prefix + "\rD\n"), expected) << "lone CR at the boundary";
  expected.pop_back();
  EXPECT_EQ(lines_of(prefix + "\r"), expected) << "CR as the block's and the file's last byte";
}

// A long physical line crossing a block boundary is still cut every 255 characters.
TEST(TextReader, LongLineAcrossBlockBoundary) {
  std::string input = repeat('x', text_block_size - 100) + "\n" + repeat('y', 300) + "\n";
  const auto lines = lines_of(input);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], repeat('y', 255));
  EXPECT_EQ(lines.back(), repeat('y', 45) + "\n");
  std::string joined;
  for (const auto& line : lines) joined += line;
  EXPECT_EQ(joined, input);
}

// A read error is the end of the input, not a crash or an endless loop.
TEST(TextReader, ReadErrorEndsInput) {
  std::FILE* directory = std::fopen("/", "rb");  // opens on Linux; every read then fails
  ASSERT_NE(directory, nullptr);
  static text_reader reader;
  text_reader_start(reader, directory);
  char line[line_capacity];
  EXPECT_EQ(text_read_line(reader, line), 0u);
  EXPECT_EQ(text_read_line(reader, line), 0u);
  std::fclose(directory);
}

}  // namespace
