// Line reading with the behaviour of a text-mode stream read by fgets(line, 256, file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto/sha256.h"
#include "platform/file_system.h"
#include "validator/byte_classes.h"

constexpr std::size_t line_capacity = 256;  // 255 characters and a NUL
constexpr std::size_t text_block_size = std::size_t{1} << 16;
// A block's page costs a fault the first time a read writes it, which where faults are dear
// costs more than a read: the first reads fill only half the block, the whole of a flight
// of up to a few megabytes; longer files are read a full block at a time.
constexpr std::size_t text_first_read_size = text_block_size / 2;
constexpr std::uint64_t text_first_reads_until = std::uint64_t{1} << 21;
// A file known to be longer than that is read on in blocks of this size: a read's system call
// is then paid for every 128 KiB, which the block's own pages cost once. Still well inside a
// core's second-level cache, from which the scan takes what the read wrote.
constexpr std::size_t text_large_block_size = std::size_t{1} << 17;

// The block for an input known to hold `size` bytes (-1: not known, as for a pipe): a file
// smaller than a first read gets a block of its size and one byte more, so that the first
// read takes it all and the second sees its end. The heap holds such a block in pages it
// already has; a full one takes new pages, and the page past it, for every run. A file that
// fills such a block has grown since it was opened (a flight still being written): the
// reader goes on in a full block of its own. A file longer than text_first_reads_until gets a
// large block, read a half block at a time up to there and whole past it.
constexpr std::size_t text_block_size_for(long long size) {
  if (size < 0) return text_block_size;
  const auto bytes = static_cast<unsigned long long>(size);
  if (bytes < text_first_read_size) return static_cast<std::size_t>(size) + 1;
  return bytes > text_first_reads_until ? text_large_block_size : text_block_size;
}

// Reads an open binary input in large blocks and delivers lines as text mode would:
// - CR LF arrives as one LF, also when the pair straddles two blocks;
// - a CR not followed by LF also arrives as LF (files converted to CR line ends stay lines);
// - the byte 0x1A ends the input, as does a read error (until text_reader_read_past_eof_mark);
// - a line holds at most 255 characters, its LF included when it fits; a longer physical
//   line arrives in pieces of 255 characters.
// NUL bytes are delivered like any other byte: the caller's line text ends at the first one.

// How the last line read ended in the file.
enum line_ending : unsigned char {
  ending_none,  // no line end: a 255-character piece of a longer line, or the input ended
  ending_lf,
  ending_cr_lf,
  ending_cr,
};

struct text_reader {
  input_file input;
  unsigned char* block;        // the caller's, block_size bytes, or grown_block
  std::size_t block_size;      // at most text_large_block_size
  unsigned char* grown_block;  // the reader's own full block once the input outgrew the
                               // caller's smaller one; nullptr before (text_reader_release)
  std::size_t pos;             // next unread byte in block
  std::size_t end;             // bytes valid in block
  std::uint64_t block_offset;  // file offset of block[0]
  bool drained;                // the input will deliver no more bytes (end of file or read error)
  bool stopped;                // 0x1A was read: nothing after it is text
  bool eof_mark_is_text;       // 0x1A is an ordinary byte (after text_reader_read_past_eof_mark)
  // Of the line text_read_line last delivered: how it ended, and the rules' first measure of
  // it, made in the same pass as the search for its end: its kept characters at its start
  // (kept_run), and whether a B stands among them past the first byte.
  line_ending last_ending;
  std::size_t last_leading;
  bool last_b_in_lead;
  // Every byte of the input is digested into it, in file order (nullptr: none): the first
  // whole_done bytes of the block are in it, the rest goes in beside the signed content
  // (record_scanner) or, at the latest, before the next read takes the block's place.
  sha256_context* whole_digest;
  std::size_t whole_done;
};

// Prepares `reader` to read `input` from its current position into `block` (`block_size`
// bytes, 1 to text_large_block_size), with no whole_digest. The reader owns neither:
// `reader.input` is the input, its read error included (input.failed). When reads of a
// regular file go past the size it had when it was opened (input.size) and `block` is smaller
// than text_block_size, the reader goes on in a full block it takes from the heap (where the
// heap has none, in `block`), which text_reader_release frees.
void text_reader_start(text_reader& reader, const input_file& input, unsigned char* block,
                       std::size_t block_size);

// Reads the first block now, as the first text_read_line would (nothing when a block has
// been read already): for a caller that looks at the bytes before the lines.
void text_reader_fill(text_reader& reader);

// Frees the block the reader took, if it took one. The reader reads nothing more.
void text_reader_release(text_reader& reader);

// A reader with a full block beside it, for callers that keep one (64 KiB: off the stack).
struct text_reader_with_block {
  text_reader reader;
  unsigned char block[text_block_size];
};

// Prepares `storage.reader` to read `stream` (binary) from its current position into the
// full block beside it; returns that reader. The reader does not own the stream.
text_reader& text_reader_start(text_reader_with_block& storage, std::FILE* stream);

// Reads the next line into `line` (NUL-terminated) and returns how many characters were
// stored (1..255), or 0 when the input has ended and no line was read.
std::size_t text_read_line(text_reader& reader, char line[line_capacity]);

// The next line when it is plain: 2 to 254 characters from '!' to '~', no B past the first,
// then its LF, CR LF or lone CR, all in the block from `p` on (`room` bytes, the byte after a
// CR included), so text_read_line would deliver those characters and an LF. `kept` is 0 for
// any other line, or when the block is used up. The characters are copied to `copy` as they
// are searched (room for line_capacity bytes: the bytes after them may be written too).
// Taking the line is moving `pos` on by `length` and setting `last_ending` to `ending`, which
// leaves the reader where text_read_line would have.
struct plain_line {
  std::size_t kept;    // the characters before the line end
  std::size_t length;  // bytes in the file, line end included
  line_ending ending;
};
inline plain_line find_plain_line(const unsigned char* p, std::size_t room, unsigned char* copy) {
  // 254 characters, a CR and the byte after it.
  if (room > line_capacity) room = line_capacity;
  const std::size_t k = plain_run_copying(p, room, copy);
  // Past 254 characters the reader cuts a piece; at the block's end the line is not whole.
  if (k < 2 || k > line_capacity - 2 || k >= room) return plain_line{0, 0, ending_none};
  if (p[k] == '\n') return plain_line{k, k + 1, ending_lf};
  if (p[k] == '\r' && k + 1 < room) {
    return p[k + 1] == '\n' ? plain_line{k, k + 2, ending_cr_lf} : plain_line{k, k + 1, ending_cr};
  }
  return plain_line{0, 0, ending_none};
}

// Reads what is left of the input to its end, block by block, for `rest` (nullptr: none) and
// whole_digest alone: the lines stop short of it at a 0x1A or at the end of a run. `rest` is
// given, in order, every byte from the first one no line delivered (the 0x1A that stopped the
// text, the line after the last one read) to the end. Every byte is in whole_digest
// afterwards. The reader delivers no line after it.
void text_reader_drain(text_reader& reader,
                       void (*rest)(void* context, const unsigned char* bytes, std::size_t length),
                       void* context);

// Digests the block's bytes not yet in whole_digest (which must be set).
void text_reader_digest_block(text_reader& reader);

// From here on 0x1A is read as an ordinary byte, starting with a 0x1A that stopped the text:
// what follows it is not text to this program, but other programs read it.
void text_reader_read_past_eof_mark(text_reader& reader);

// The file offset of the next unread byte; after a 0x1A stopped the text, that 0x1A's.
inline std::uint64_t text_reader_offset(const text_reader& reader) {
  return reader.block_offset + reader.pos;
}
