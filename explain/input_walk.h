// The files of a run, one after another, from the command line: files, directories walked,
// and lists of paths (--files-from). Lazy: a list of millions is never held, a directory
// only as the sorted names of the level being walked.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

enum input_kind {
  input_path,      // a file to open by its name
  input_stdin,     // "-": standard input
  input_no_name,   // an argument that names no file (not valid UTF-16 on Windows)
};

struct input_item {
  input_kind kind;
  std::string name;  // as shown, and the path for input_path (UTF-8)
};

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
};

// Starts a walk over `arguments`, then the paths in `files_from` when it is not nullptr
// ("-": standard input). The list is opened at once: false, with `walk.list_error` set,
// when it cannot be.
bool start_walk(input_walk& walk, const std::vector<const char*>& arguments,
                const char* files_from, bool null_separated);

// The next file: false when there is none left. A path that is a directory is walked:
// the files whose names end in .igc in any case, in path order; symbolic links are taken
// only when they lead to a file inside the directory given, never to a directory.
bool next_input(input_walk& walk, input_item& item);

void end_walk(input_walk& walk);

// True when `name` ends in ".igc" in any case.
bool has_igc_extension(const std::string& name);
