// The files of a run, one after another, from the command line: files, directories walked,
// and lists of paths (--files-from). Lazy: a list of millions is never held, a directory
// only as the sorted names of the level being walked.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#if RIZUZOV_ARCHIVES
#include "explain/zip_archive.h"
#endif

enum input_kind {
  input_path,      // a file to open by its name
  input_stdin,     // "-": standard input
  input_no_name,   // an argument that names no file (not valid UTF-16 on Windows)
  input_zip_entry, // a file in a zip archive: `archive`, `entry`
  input_gzip,      // a gzip file, by its path (`name`)
  input_refused,   // an archive refused whole: `refusal` says why
};

struct input_item {
  input_kind kind;
  std::string name;  // as shown, and the path for input_path and input_gzip (UTF-8);
                     // "ARCHIVE:ENTRY" for a zip's file
  std::shared_ptr<const std::string> archive;  // the zip's bytes, while its entries are in flight
#if RIZUZOV_ARCHIVES
  zip_record entry;
#endif
  const char* refusal;  // static text
};

// The largest file taken out of an archive: flights are a few megabytes.
constexpr std::size_t archive_entry_limit = 64 << 20;

// The largest zip read (whole, into memory).
constexpr long long archive_size_limit = 4LL << 30;

// One directory level being walked: its entries in path order, and how far the walk is.
struct walk_level {
  std::string path;                  // as it is shown, without a separator at the end
  std::vector<std::string> entries;  // names; a directory's ends in '/'
  std::size_t next;
};

struct input_walk {
  std::vector<const char*> arguments;  // nullptr: names no file
  std::size_t next_argument;
  std::FILE* list;    // --files-from, while it is being read (nullptr: none or done)
  bool list_is_stdin;
  char separator;     // '\n' or '\0' (--null)
  std::string block;  // the list as read, from `block_at` on not yet taken
  std::size_t block_at;
  std::string root;   // the canonical path of the directory argument being walked
  std::vector<walk_level> levels;
  std::string list_error;  // set when the list could not be opened or read
  std::string unreadable;  // a directory that could not be read: given next, as a file
  // The zip whose files are being given out.
  std::string archive_name;
  std::shared_ptr<const std::string> archive;
#if RIZUZOV_ARCHIVES
  std::vector<zip_record> entries;
#endif
  std::size_t next_entry;
};

// Starts a walk over `arguments`, then the paths in `files_from` when it is not nullptr
// ("-": standard input). The list is opened at once: false, with `walk.list_error` set,
// when it cannot be.
bool start_walk(input_walk& walk, const std::vector<const char*>& arguments,
                const char* files_from, bool null_separated);

// The next file: false when there is none left. A path that is a directory is walked:
// the files whose names end in .igc in any case, in path order; symbolic links are taken
// only when they lead to a file inside the directory given, never to a directory. A path
// (not in a directory walked) ending in .zip is read whole and each of its files is given in
// the central directory's order, unless the zip is refused whole (list_zip's rules; an
// encrypted entry; a directory entry holding data); directories, empty files and the files
// under __MACOSX/ are left out. A path ending in .gz is one gzip file. Archives inside an
// archive are files like any other, not opened.
bool next_input(input_walk& walk, input_item& item);

void end_walk(input_walk& walk);

// True when `name` ends in ".igc" in any case.
bool has_igc_extension(const std::string& name);

// True when `name` ends in `extension` (".zip", ".gz") in any case.
bool has_extension(const std::string& name, const char* extension);
