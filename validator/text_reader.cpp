// Text-mode line reading on top of binary block reads.
#include "validator/text_reader.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr unsigned char ctrl_z = 0x1A;

// Bytes that end or cut a run of plain line characters: while 0x1A ends the text, and once
// it no longer does.
constexpr std::array<bool, 256> special_bytes = [] {
  std::array<bool, 256> table{};
  table['\n'] = true;
  table['\r'] = true;
  table[ctrl_z] = true;
  return table;
}();
constexpr std::array<bool, 256> line_end_bytes = [] {
  std::array<bool, 256> table{};
  table['\n'] = true;
  table['\r'] = true;
  return table;
}();

// Loads the next block. False when no byte is left to read.
bool refill(text_reader& reader) {
  if (reader.stopped || reader.drained) return false;
  reader.block_offset += reader.end;
  const std::size_t wanted =
      reader.block_offset < text_first_reads_until ? text_first_read_size : sizeof reader.block;
  const std::size_t got = std::fread(reader.block, 1, wanted, reader.stream);
  // A short read means end of file or a read error; either way no more bytes will come.
  if (got < wanted) reader.drained = true;
  reader.pos = 0;
  reader.end = got;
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

// Copies the bytes of `p[0..length)` before the first special byte to `out` and returns
// their number. `out` has room for `length` bytes; bytes after the returned count may be
// overwritten too (the caller writes the line end and the NUL over them).
std::size_t copy_plain_run(const unsigned char* p, std::size_t length, char* out,
                           bool eof_mark_is_text) {
  std::size_t k = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time while they lie within both the block and the line. Once 0x1A
  // is text, the third comparison repeats the LF one.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i eof = _mm_set1_epi8(static_cast<char>(eof_mark_is_text ? '\n' : ctrl_z));
  for (; k + 16 <= length; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                                     _mm_cmpeq_epi8(v, eof));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  const std::array<bool, 256>& special = eof_mark_is_text ? line_end_bytes : special_bytes;
  for (; k < length && !special[p[k]]; ++k) out[k] = static_cast<char>(p[k]);
  return k;
}

#if defined(__SSE2__)
// Loaded at offset 16 - n: n bytes of 0xFF, then zeros (n from 0 to 16).
constexpr unsigned char ones_then_zeros[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline __m128i first_bytes(unsigned n) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(ones_then_zeros + 16 - n));
}

// The common line in one pass: its LF or CR lies in the block within 255 bytes, where
// 16-byte steps reach it. The line, its LF and its NUL go out as whole 16-byte writes, so
// the scanner's 16-byte reads of the line are served from them without a stall. Returns 0,
// having consumed nothing, for every other line (0x1A, block end, over-long line): the
// byte-wise path then reads it.
std::size_t read_line_fast(text_reader& reader, char* line) {
  const unsigned char* p = reader.block + reader.pos;
  std::size_t room = reader.end - reader.pos;
  if (room > line_capacity - 1) room = line_capacity - 1;
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i eof = _mm_set1_epi8(static_cast<char>(ctrl_z));
  for (std::size_t k = 0; k + 16 <= room; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                                     _mm_cmpeq_epi8(v, eof));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(line + k), v);
      continue;
    }
    const auto t = static_cast<unsigned>(__builtin_ctz(mask));
    const unsigned char c = p[k + t];
    if (c == ctrl_z) return 0;
    // Bytes before t, an LF at t (for CR too), zeros after it: the NUL included.
    const __m128i before = first_bytes(t);
    const __m128i line_end = _mm_andnot_si128(before, _mm_and_si128(first_bytes(t + 1), lf));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(line + k),
                     _mm_or_si128(_mm_and_si128(v, before), line_end));
    const std::size_t stored = k + t + 1;  // at most room, so line[stored] is in the buffer
    reader.last_ending = ending_lf;
    if (t == 15) {
      if (k + 32 <= line_capacity) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + k + 16), _mm_setzero_si128());
      } else {
        line[stored] = '\0';
      }
    }
    reader.pos += stored;
    if (c == '\r') skip_lf_after_cr(reader);
    return stored;
  }
  return 0;
}
#endif

// The number of bytes from '!' to '~' at the start of p[0..room).
std::size_t kept_prefix(const unsigned char* p, std::size_t room) {
  std::size_t k = 0;
#if defined(__SSE2__)
  // Kept 0x21..0x7E is, after adding 0x5F (mod 256), 0x80..0xDD: as signed bytes, exactly
  // those below -34. Whole steps within the block only.
  const __m128i shift = _mm_set1_epi8(0x5F);
  const __m128i bound = _mm_set1_epi8(-34);
  for (; k + 16 <= room; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const auto kept =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(_mm_add_epi8(v, shift), bound)));
    if (kept != 0xFFFF) return k + static_cast<std::size_t>(__builtin_ctz(~kept));
  }
#endif
  while (k < room && static_cast<unsigned char>(p[k] - 0x21) < 0x5E) ++k;
  return k;
}

}  // namespace

plain_line text_peek_plain_line(const text_reader& reader) {
  plain_line found{0, 0, ending_none};
  if (reader.stopped) return found;
  const unsigned char* p = reader.block + reader.pos;
  // 254 characters, a CR and the byte after it.
  std::size_t room = reader.end - reader.pos;
  if (room > line_capacity) room = line_capacity;
  const std::size_t k = kept_prefix(p, room);
  // Past 254 characters the reader cuts a piece; at the block's end the line is not whole.
  if (k < 2 || k > line_capacity - 2 || k >= room) return found;
  if (p[k] == '\n') {
    found = {k, k + 1, ending_lf};
  } else if (p[k] == '\r' && k + 1 < room) {
    found = p[k + 1] == '\n' ? plain_line{k, k + 2, ending_cr_lf} : plain_line{k, k + 1, ending_cr};
  }
  return found;
}

void text_reader_start(text_reader& reader, std::FILE* stream) {
  reader.stream = stream;
  reader.pos = 0;
  reader.end = 0;
  reader.block_offset = 0;
  reader.drained = false;
  reader.stopped = false;
  reader.eof_mark_is_text = false;
  reader.last_ending = ending_none;
}

void text_reader_read_past_eof_mark(text_reader& reader) {
  reader.stopped = false;
  reader.eof_mark_is_text = true;
}

std::size_t text_read_line(text_reader& reader, char line[line_capacity]) {
#if defined(__SSE2__)
  if (!reader.stopped && !reader.eof_mark_is_text && (reader.pos < reader.end || refill(reader))) {
    if (const std::size_t stored = read_line_fast(reader, line)) return stored;
  }
#endif
  std::size_t stored = 0;
  reader.last_ending = ending_none;
  while (!reader.stopped && stored < line_capacity - 1) {
    if (reader.pos == reader.end && !refill(reader)) break;
    const unsigned char* p = reader.block + reader.pos;
    std::size_t room = reader.end - reader.pos;
    if (room > line_capacity - 1 - stored) room = line_capacity - 1 - stored;

    const std::size_t k = copy_plain_run(p, room, line + stored, reader.eof_mark_is_text);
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
    if (c == '\r') skip_lf_after_cr(reader);
    break;
  }
  line[stored] = '\0';
  return stored;
}
