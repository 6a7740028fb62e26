// Text-mode line reading on top of binary block reads.
#include "validator/text_reader.h"

#include <cstdlib>

#include "validator/byte_classes.h"

namespace {

// A block smaller than a full one, sized for a file as it was opened, and reads that went past
// that size: the file has grown since (a flight still being written), and reading on in that
// block would take a read for every few bytes, for an empty file one per byte. Called when the
// block is used up, so nothing in it is lost.
void grow_block(text_reader& reader) {
  if (reader.block_size >= text_block_size || reader.input.size < 0) return;
  if (reader.block_offset + reader.end <= static_cast<std::uint64_t>(reader.input.size)) return;
  auto* full = static_cast<unsigned char*>(std::malloc(text_block_size));
  if (full == nullptr) return;
  reader.grown_block = full;
  reader.block = full;
  reader.block_size = text_block_size;
}

// Loads the next block. False when no byte is left to read.
bool refill(text_reader& reader) {
  if (reader.stopped || reader.drained) return false;
  if (reader.whole_digest != nullptr) text_reader_digest_block(reader);
  grow_block(reader);
  reader.block_offset += reader.end;
  std::size_t wanted = reader.block_offset < text_first_reads_until ? text_first_read_size : reader.block_size;
  if (wanted > reader.block_size) wanted = reader.block_size;
  const std::size_t got = read_input(reader.input, reader.block, wanted);
  // A short read means end of file or a read error; either way no more bytes will come.
  if (got < wanted) reader.drained = true;
  reader.pos = 0;
  reader.end = got;
  reader.whole_done = 0;
  return got > 0;
}

// After a CR that ended a line: CR LF is one line end (also across two blocks), and a lone
// CR ends the line by itself.
void skip_lf_after_cr(text_reader& reader) {
  reader.last_ending = ending_cr;
  if (reader.pos == reader.end) refill(reader);
  if (reader.pos < reader.end && reader.block[reader.pos] == '\n') {
    ++reader.pos;
    reader.last_ending = ending_cr_lf;
  }
}

}  // namespace

void text_reader_fill(text_reader& reader) {
  if (reader.block_offset == 0 && reader.end == 0) refill(reader);
}

void text_reader_start(text_reader& reader, const input_file& input, unsigned char* block,
                       std::size_t block_size) {
  reader.input = input;
  reader.block = block;
  reader.block_size = block_size;
  reader.grown_block = nullptr;
  reader.pos = 0;
  reader.end = 0;
  reader.block_offset = 0;
  reader.drained = false;
  reader.stopped = false;
  reader.eof_mark_is_text = false;
  reader.last_ending = ending_none;
  reader.last_leading = 0;
  reader.last_b_in_lead = false;
  reader.whole_digest = nullptr;
  reader.whole_done = 0;
}

void text_reader_release(text_reader& reader) {
  std::free(reader.grown_block);
  reader.grown_block = nullptr;
  reader.block = nullptr;
  reader.block_size = 0;
  reader.pos = 0;
  reader.end = 0;
  reader.drained = true;
}

text_reader& text_reader_start(text_reader_with_block& storage, std::FILE* stream) {
  text_reader_start(storage.reader, input_of_stream(stream), storage.block, sizeof storage.block);
  return storage.reader;
}

void text_reader_digest_block(text_reader& reader) {
  sha256_update(*reader.whole_digest, reader.block + reader.whole_done, reader.end - reader.whole_done);
  reader.whole_done = reader.end;
}

void text_reader_drain(text_reader& reader,
                       void (*rest)(void* context, const unsigned char* bytes, std::size_t length),
                       void* context) {
  reader.stopped = false;
  if (rest != nullptr && reader.pos < reader.end) rest(context, reader.block + reader.pos, reader.end - reader.pos);
  while (refill(reader)) {
    if (rest != nullptr) rest(context, reader.block, reader.end);
  }
  if (reader.whole_digest != nullptr) text_reader_digest_block(reader);
  reader.stopped = true;
  reader.pos = reader.end;
}

void text_reader_read_past_eof_mark(text_reader& reader) {
  reader.stopped = false;
  reader.eof_mark_is_text = true;
}

std::size_t text_read_line(text_reader& reader, char line[line_capacity]) {
  std::size_t stored = 0;
  std::size_t leading = 0;  // while it equals `stored`, the line's kept run goes on
  bool b_in_lead = false;
  reader.last_ending = ending_none;
  while (!reader.stopped && stored < line_capacity - 1) {
    if (reader.pos == reader.end && !refill(reader)) break;
    const unsigned char* p = reader.block + reader.pos;
    std::size_t room = reader.end - reader.pos;
    if (room > line_capacity - 1 - stored) room = line_capacity - 1 - stored;

    std::size_t kept = 0;
    bool b_past_first = false;
    const std::size_t k = line_run_copying(p, room, reader.eof_mark_is_text,
                                           reinterpret_cast<unsigned char*>(line) + stored, kept, b_past_first);
    if (leading == stored) {
      // A line that goes on from an earlier block: its B past the first byte may stand first here.
      b_in_lead = b_in_lead || b_past_first || (stored > 0 && kept > 0 && p[0] == 'B');
      leading += kept;  // never past the line end: no line end is kept
    }
    stored += k;
    reader.pos += k;
    if (k == room) continue;  // block used up, or the line is full

    const unsigned char c = p[k];
    if (c == ctrl_z && !reader.eof_mark_is_text) {
      reader.stopped = true;  // the line so far is still delivered, as text mode does
      break;
    }
    ++reader.pos;
    line[stored++] = '\n';
    reader.last_ending = ending_lf;
    if (c == '\r') {
      // CR LF, usually in the same block.
      if (reader.pos < reader.end && reader.block[reader.pos] == '\n') {
        ++reader.pos;
        reader.last_ending = ending_cr_lf;
      } else {
        skip_lf_after_cr(reader);
      }
    }
    break;
  }
  line[stored] = '\0';
  reader.last_leading = leading;
  reader.last_b_in_lead = b_in_lead;
  return stored;
}
