// The fields of one upload as they arrive, part by part, with the limits applied while they
// arrive: nothing past the limit is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Uploads over this many bytes, packed or unpacked, are refused ("max 3mb").
constexpr std::size_t upload_limit = 3000000;
// The other fields are short; anything longer is a bad request.
constexpr std::size_t ref_limit = 1024;
constexpr std::size_t short_field_limit = 64;
// The whole body may hold the file, the fields and the multipart framing around them.
constexpr std::size_t body_limit = upload_limit + 64 * 1024;
// The page's form may send several files at once (when a browser runs no script): at most
// this many, each within upload_limit, in a body of at most this many bytes.
constexpr std::size_t batch_file_limit = 100;
constexpr std::size_t batch_body_limit = 20000000;

// A file of a form of several, after the first.
struct upload_file {
  std::string name;  // as file_name below
  bool unnamed;
  bool too_large;
  std::string bytes;
};

struct upload_form {
  bool file_seen;      // an igcfile part arrived
  bool file_unnamed;   // ... without a file name (or an empty one)
  bool file_repeated;  // a second igcfile part
  bool file_too_large;
  bool field_too_large;  // ref, md5 or out over its limit
  unsigned repeated;     // ref (1), md5 (2), out (4) a second time: only the first kept
  bool malformed;        // the multipart body could not be parsed, or ended early
  std::string file_name;  // as browsers mean it: %22, %0D and %0A decoded
  std::string file;  // at most upload_limit bytes
  std::string ref;
  std::string md5;
  std::string out;
  std::size_t body_bytes;  // as received, kept or not
  // Set before the first piece (the page's form): a second igcfile part of another name is
  // kept in more_files instead of being refused as a repeat, up to batch_file_limit files.
  bool many_files;
  std::vector<upload_file> more_files;
  std::size_t files_sent;  // igcfile parts, kept or not
  std::string too_large_name;  // the file that set file_too_large
};

// Adds one piece of a part: `key` its field name, `file_name` nullptr when the part has none,
// `offset` where the piece stands in the part (0 starts a part). Never fails: a piece over a
// limit sets the flag and is dropped.
// libmicrohttpd may start a part twice, first with no byte (when a piece of the body ends
// just inside the part): a start at 0 while the field is still empty, under the same file
// name, continues it. So a repeated field is told only once its first part held a byte, and an
// empty igcfile part followed by one of the same name counts as one. With many_files, a file
// over upload_limit sets file_too_large (and its own too_large), and the parts past
// batch_file_limit files are counted in files_sent and dropped.
void add_form_piece(upload_form& form, const char* key, const char* file_name,
                    std::uint64_t offset, const char* data, std::size_t size);
