// Walking the inputs of a run. std::filesystem is used with error codes only: a directory
// that cannot be read is reported as a file that cannot be opened, and the walk goes on.
#include "explain/input_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/file_system.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr char separator_char = '\\';
#else
constexpr char separator_char = '/';
#endif

input_item plain_item(input_kind kind, std::string name) {
  input_item item{};
  item.kind = kind;
  item.name = std::move(name);
  return item;
}

// Paths are UTF-8 inside the program: on Windows a narrow string would be the ANSI code page.
fs::path path_of(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string text_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

bool ends_with_separator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == separator_char);
}

std::string joined(const std::string& folder, const std::string& name) {
  return ends_with_separator(folder) ? folder + name : folder + separator_char + name;
}

bool is_directory(const std::string& path) {
#if defined(_WIN32)
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path_of(path), error));
#else
  // Asked of every path of a list, by the one thread reading it at a time: the system call
  // alone, without a path object made and taken apart around it.
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

// Whether `target` lies inside `root` (both canonical).
bool inside(const std::string& target, const std::string& root) {
  if (target.size() <= root.size() || target.compare(0, root.size(), root) != 0) return false;
  return ends_with_separator(root) || target[root.size()] == '/' || target[root.size()] == separator_char;
}

// Whether the link `path` leads to a regular file inside `root`.
bool link_to_file_inside(const fs::path& path, const std::string& root) {
  std::error_code error;
  const fs::path target = fs::canonical(path, error);
  if (error || !inside(text_of(target), root)) return false;
  return fs::is_regular_file(fs::status(target, error)) && !error;
}

// Reads a directory's entries: .igc files and directories, symbolic links to files inside
// the walked root. False when it cannot be read. No file of a directory is given out before
// the whole of it is read and sorted, and meanwhile every thread waits: a directory of 48,000
// files took 30 ms through std::filesystem, a tenth of a run's time at six jobs.
bool read_level(const std::string& root, walk_level& level) {
#if defined(_WIN32)
  std::error_code error;
  fs::directory_iterator it(path_of(level.path), error);
  if (error) return false;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    const std::string name = text_of(it->path().filename());
    // The entry's own type, as the directory listing gives it (no system call a file where
    // the file system tells it there): a link is never taken for what it leads to here.
    const bool link = it->is_symlink(error);
    if (error) continue;
    if (!link && it->is_directory(error)) {
      level.entries.push_back(name + '/');
      continue;
    }
    if (error || !has_igc_extension(name)) continue;
    if (link ? !link_to_file_inside(it->path(), root) : !it->is_regular_file(error) || error) continue;
    level.entries.push_back(name);
  }
#else
  DIR* folder = ::opendir(level.path.c_str());
  if (folder == nullptr) return false;
  const int descriptor = ::dirfd(folder);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      const bool failed = errno != 0;
      ::closedir(folder);
      if (failed) return false;
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // The entry's own type, as the directory listing gives it (no system call a file where
    // the file system tells it there): a link is never taken for what it leads to here.
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status;
      if (::fstatat(descriptor, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(status.st_mode) ? DT_LNK : S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      level.entries.push_back(std::string(name) + '/');
      continue;
    }
    const std::size_t length = std::strlen(name);
    if (length < 4 || !has_igc_extension(std::string(name + length - 4, 4))) continue;
    if (type == DT_LNK ? !link_to_file_inside(path_of(joined(level.path, name)), root) : type != DT_REG) continue;
    level.entries.emplace_back(name, length);
  }
#endif
  // "a/" after "a-b" and before "a0": the order of the full paths, byte by byte.
  std::sort(level.entries.begin(), level.entries.end());
  return true;
}

// The next path of --files-from; false at its end. Read in blocks: a list of millions of
// paths is read by the thread that hands out the files, a character at a time would cost
// it a lock a character.
bool next_listed(input_walk& walk, std::string& path) {
  path.clear();
  for (;;) {
    const std::size_t left = walk.block.size() - walk.block_at;
    const char* start = walk.block.data() + walk.block_at;
    const void* end = left > 0 ? std::memchr(start, walk.separator, left) : nullptr;
    if (end != nullptr) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - start);
      path.append(start, length);
      walk.block_at += length + 1;
      // A list written on Windows ends its lines in CR LF.
      if (walk.separator == '\n' && !path.empty() && path.back() == '\r') path.pop_back();
      if (!path.empty()) return true;
      continue;
    }
    path.append(start, left);
    walk.block.resize(65536);
    const std::size_t got = std::fread(walk.block.data(), 1, walk.block.size(), walk.list);
    walk.block.resize(got);
    walk.block_at = 0;
    if (got == 0) {
      if (std::ferror(walk.list)) walk.list_error = std::strerror(errno);
      if (walk.separator == '\n' && !path.empty() && path.back() == '\r') path.pop_back();
      return !path.empty();
    }
  }
}

// A zip archive given: read whole and listed, its files given out one by one. Refused whole
// when any reader could read it otherwise, or when it cannot be read.
void open_zip(input_walk& walk, const std::string& path, input_item& item) {
  item = plain_item(input_refused, path);
#if RIZUZOV_ARCHIVES
  input_file file;
  if (!open_input(path.c_str(), file)) {
    item.kind = input_path;  // reported as the file it is: missing, a directory, ...
    return;
  }
  auto bytes = std::make_shared<std::string>();
  char block[65536];
  for (std::size_t got = 0; (got = read_input(file, block, sizeof block)) > 0;) {
    bytes->append(block, got);
    if (static_cast<long long>(bytes->size()) > archive_size_limit) break;
    if (got < sizeof block) break;
  }
  const bool failed = file.failed;
  close_input(file);
  if (failed) {
    item.refusal = "it cannot be read to its end";
    return;
  }
  if (static_cast<long long>(bytes->size()) > archive_size_limit) {
    item.refusal = "it is larger than 4 GiB";
    return;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  std::vector<zip_record> records;
  unpack_reason why{};
  if (!list_zip(data, bytes->size(), 0xFFFE, records, why)) {
    item.refusal = why.text;
    return;
  }
  std::vector<zip_record> files;
  for (const zip_record& r : records) {
    if (is_encrypted(r)) {
      item.refusal = "it is encrypted";
      return;
    }
    if (r.size == 0) {
      if (r.crc != 0 || r.packed_size > 2) {
        item.refusal = "an empty entry holds data";
        return;
      }
      continue;
    }
    if (is_directory_entry(r)) {
      item.refusal = "a directory entry holds data";
      return;
    }
    if (!under_macosx(r)) files.push_back(r);
  }
  walk.archive_name = path;
  walk.archive = std::move(bytes);
  walk.entries = std::move(files);
  walk.next_entry = 0;
  item.kind = input_no_name;  // nothing to give yet: the caller goes on to the entries
#else
  (void)walk;
  item.refusal = "this build of rizuzov-explain reads no zip or gzip archives";
#endif
}

// Starts walking `path` when it is a directory; false when it is not one.
bool enter_directory(input_walk& walk, const std::string& path) {
  if (!is_directory(path)) return false;
  std::error_code error;
  walk.root = text_of(fs::canonical(path_of(path), error));
  std::string shown = path;
  while (shown.size() > 1 && ends_with_separator(shown)) shown.pop_back();
  walk_level level{shown, {}, 0};
  if (error || !read_level(walk.root, level)) {
    walk.unreadable = shown;
  } else {
    walk.levels.push_back(std::move(level));
  }
  return true;
}

}  // namespace

bool has_extension(const std::string& name, const char* extension) {
  const std::size_t n = std::strlen(extension);
  if (name.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = name[name.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != extension[i]) return false;
  }
  return true;
}

bool has_igc_extension(const std::string& name) {
  if (name.size() < 4) return false;
  const char* end = name.c_str() + name.size() - 4;
  return end[0] == '.' && (end[1] | 0x20) == 'i' && (end[2] | 0x20) == 'g' && (end[3] | 0x20) == 'c';
}

bool start_walk(input_walk& walk, const std::vector<const char*>& arguments, const char* files_from,
                bool null_separated) {
  walk = input_walk{};
  walk.arguments = arguments;
  walk.separator = null_separated ? '\0' : '\n';
  if (files_from == nullptr) return true;
  if (std::strcmp(files_from, "-") == 0) {
    walk.list = stdin;
    walk.list_is_stdin = true;
    return true;
  }
  walk.list = std::fopen(files_from, "rb");
  if (walk.list == nullptr) {
    walk.list_error = std::strerror(errno);
    return false;
  }
  return true;
}

bool next_input(input_walk& walk, input_item& item) {
  for (;;) {
#if RIZUZOV_ARCHIVES
    if (walk.archive != nullptr) {
      if (walk.next_entry == walk.entries.size()) {
        walk.archive.reset();
        walk.entries.clear();
        continue;
      }
      const zip_record& entry = walk.entries[walk.next_entry++];
      item = plain_item(input_zip_entry,
                        walk.archive_name + ':' + std::string(reinterpret_cast<const char*>(entry.name), entry.name_length));
      item.archive = walk.archive;
      item.entry = entry;
      return true;
    }
#endif
    if (!walk.unreadable.empty()) {
      // Reported as a file that cannot be opened; the walk goes on.
      item = plain_item(input_path, walk.unreadable);
      walk.unreadable.clear();
      return true;
    }
    if (!walk.levels.empty()) {
      walk_level& level = walk.levels.back();
      if (level.next == level.entries.size()) {
        walk.levels.pop_back();
        continue;
      }
      const std::string name = level.entries[level.next++];
      if (name.back() == '/') {
        walk_level inner{joined(level.path, name.substr(0, name.size() - 1)), {}, 0};
        if (!read_level(walk.root, inner)) {
          walk.unreadable = inner.path;
        } else {
          walk.levels.push_back(std::move(inner));
        }
        continue;
      }
      item = plain_item(input_path, joined(level.path, name));
      return true;
    }
    std::string path;
    if (walk.next_argument < walk.arguments.size()) {
      const char* argument = walk.arguments[walk.next_argument++];
      if (argument == nullptr) {
        item = plain_item(input_no_name, "");
        return true;
      }
      if (std::strcmp(argument, "-") == 0) {
        item = plain_item(input_stdin, "-");
        return true;
      }
      path = argument;
    } else if (walk.list != nullptr) {
      if (!next_listed(walk, path)) {
        end_walk(walk);
        return false;
      }
    } else {
      return false;
    }
    if (enter_directory(walk, path)) continue;
    if (has_extension(path, ".zip")) {
      open_zip(walk, path, item);
      if (item.kind == input_no_name) continue;  // its files follow
      return true;
    }
    item = plain_item(has_extension(path, ".gz") ? input_gzip : input_path, path);
#if !RIZUZOV_ARCHIVES
    if (item.kind == input_gzip) {
      item.kind = input_refused;
      item.refusal = "this build of rizuzov-explain reads no zip or gzip archives";
    }
#endif
    return true;
  }
}

void end_walk(input_walk& walk) {
  if (walk.list != nullptr && !walk.list_is_stdin) std::fclose(walk.list);
  walk.list = nullptr;
  walk.levels.clear();
  walk.archive.reset();
}
