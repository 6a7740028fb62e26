// rizuzov-explain: says why IGC files pass or fail, through the validator's own run.
//
// Usage: rizuzov-explain [--json | --lines | --csv | --html] [options] [--] FILE...
//        rizuzov-explain --config | --help | --version
// Exit status: 0 when every file passed, 1 when every file was checked and some did not pass,
// 2 for a usage error, 3 when some file could not be checked (an ERROR line), 4 when the
// output could not be written (a closed pipe included: SIGPIPE is ignored).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#endif

#include "config/verification_point.h"
#include "explain/batch_run.h"
#include "explain/config_report.h"
#include "explain/duplicate_index.h"
#include "explain/explanation.h"
#include "explain/flight_facts.h"
#include "explain/input_walk.h"
#include "explain/line_marks.h"
#include "explain/progress_line.h"
#include "explain/report_csv.h"
#include "explain/report_html.h"
#include "explain/report_json.h"
#include "explain/report_row.h"
#include "explain/report_text.h"
#include "explain/terminal_text.h"
#if RIZUZOV_ARCHIVES
#include "explain/zip_archive.h"
#endif
#include "platform/file_system.h"
#include "platform/terminal.h"

namespace {

constexpr int status_all_passed = 0;
constexpr int status_not_all_passed = 1;
constexpr int status_usage = 2;
constexpr int status_not_checked = 3;
constexpr int status_output_failed = 4;

const char synopsis[] =
    "usage: rizuzov-explain [--json | --lines | --csv | --html] [--color[=WHEN]]\n"
    "                       [--files-from FILE [--null]] [--jobs N] [--quiet]\n"
    "                       [--other-makers=ignore] [--] FILE...\n"
    "       rizuzov-explain --config | --help | --version\n";

const char help[] =
    "Says why each FILE passes or fails validation, with the verdict rizuzov gives it.\n"
    "A FILE of - is standard input; a directory is walked for its .igc files (any case),\n"
    "in path order; a FILE ending in .zip is each file in it (shown as NAME.zip:ENTRY),\n"
    "one ending in .gz the file it packs.\n"
    "  --json          one JSON object per file, one per line\n"
    "  --lines         the file itself, each line marked with how it was read\n"
    "  --csv           one CSV row per file, after a header row (RFC 4180)\n"
    "  --html          one HTML page: the counts, then a table sorted by verdict and pilot\n"
    "  --color[=WHEN]  colour the marks of --lines: auto (the default: on a terminal,\n"
    "                  unless NO_COLOR is set and not empty or TERM is dumb), always\n"
    "                  (also what --color alone means) or never\n"
    "  --files-from FILE  the paths in FILE too, one a line (- : standard input)\n"
    "  --null          the paths of --files-from end in a NUL byte, not a line end\n"
    "  --jobs N        explain N files at a time (default: one per usable processor);\n"
    "                  the output keeps the order of the files\n"
    "  --quiet         no progress line on standard error (shown only on a terminal)\n"
    "  --other-makers=ignore  other makers' files do not count for the exit status\n"
    "  --config        where the verification point was looked for, and its fingerprint\n"
    "  --help          this text\n"
    "  --version       the version, copyright and licence\n"
    "  --              every later argument is a FILE\n"
    "Exit status: 0 when every file passed, 1 when every file was checked and some did not\n"
    "pass, 2 for a usage error, 3 when some file could not be checked (an ERROR line: another\n"
    "maker's file is one, unless --other-makers=ignore), 4 when the output could not be\n"
    "written (a full disk, a closed pipe).\n";

// GNU style; the copyright line is LICENSE's own, passed in by the build.
const char version_text[] =
    "rizuzov-explain " RIZUZOV_VERSION "\n"
    RIZUZOV_COPYRIGHT "\n"
    "License: MIT <https://opensource.org/license/mit>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

enum output_mode {
  mode_text, mode_json, mode_lines, mode_csv, mode_html, mode_config, mode_help, mode_version
};

const char* mode_option(output_mode mode) {
  switch (mode) {
    case mode_text: return "";
    case mode_json: return "--json";
    case mode_lines: return "--lines";
    case mode_csv: return "--csv";
    case mode_html: return "--html";
    case mode_config: return "--config";
    case mode_help: return "--help";
    case mode_version: return "--version";
  }
  return "";
}

enum colour_choice { colour_auto, colour_always, colour_never };

// More threads than this only wait on each other.
constexpr unsigned most_jobs = 1024;

struct arguments {
  output_mode mode;
  colour_choice colour;
  std::vector<const char*> files;  // nullptr: an argument that names no file
  const char* files_from;          // nullptr: none
  bool null_separated;
  unsigned jobs;                   // 0: one per usable processor
  bool quiet;
  bool ignore_other_makers;
  std::string error;               // empty when the command line is valid
};

// The WHEN of --color=WHEN, as GNU ls takes it; false for anything else.
bool colour_when(const char* when, colour_choice& choice) {
  if (std::strcmp(when, "auto") == 0) {
    choice = colour_auto;
  } else if (std::strcmp(when, "always") == 0) {
    choice = colour_always;
  } else if (std::strcmp(when, "never") == 0) {
    choice = colour_never;
  } else {
    return false;
  }
  return true;
}

std::string shown(const char* text) { return terminal_text(text, std::strlen(text), escape_controls); }

// N of --jobs: a whole number from 1 to most_jobs.
bool jobs_count(const char* text, unsigned& jobs) {
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1 || n > most_jobs) return false;
  jobs = static_cast<unsigned>(n);
  return true;
}

// An option's value: after '=' in the same argument, or the next argument. nullptr when
// there is none.
const char* option_value(const std::vector<const char*>& args, std::size_t& i, const char* name) {
  const char* arg = args[i];
  const std::size_t n = std::strlen(name);
  if (arg[n] == '=') return arg + n + 1;
  if (i + 1 < args.size() && args[i + 1] != nullptr) return args[++i];
  return nullptr;
}

bool is_option(const char* arg, const char* name) {
  const std::size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

arguments parse(const std::vector<const char*>& args) {
  arguments parsed{mode_text, colour_auto, {}, nullptr, false, 0, false, false, {}};
  bool options_done = false;
  bool mode_given = false;
  auto fail = [&parsed](const std::string& error) {
    if (parsed.error.empty()) parsed.error = error;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const char* arg = args[i];
    if (!options_done && arg != nullptr && arg[0] == '-' && arg[1] != '\0') {
      output_mode mode = mode_text;
      if (std::strcmp(arg, "--") == 0) {
        options_done = true;
        continue;
      } else if (std::strcmp(arg, "--color") == 0) {
        parsed.colour = colour_always;
        continue;
      } else if (std::strncmp(arg, "--color=", 8) == 0) {
        if (!colour_when(arg + 8, parsed.colour)) {
          fail("--color takes auto, always or never, not '" + shown(arg + 8) + "'");
        }
        continue;
      } else if (is_option(arg, "--files-from")) {
        const char* value = option_value(args, i, "--files-from");
        if (value == nullptr || value[0] == '\0') {
          fail("--files-from takes a FILE");
        } else if (parsed.files_from != nullptr) {
          fail("--files-from is given twice");
        }
        parsed.files_from = value;
        continue;
      } else if (std::strcmp(arg, "--null") == 0) {
        parsed.null_separated = true;
        continue;
      } else if (is_option(arg, "--jobs")) {
        const char* value = option_value(args, i, "--jobs");
        if (value == nullptr || !jobs_count(value, parsed.jobs)) {
          fail("--jobs takes a number from 1 to " + std::to_string(most_jobs) +
               (value != nullptr ? ", not '" + shown(value) + "'" : std::string()));
        }
        continue;
      } else if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0) {
        parsed.quiet = true;
        continue;
      } else if (std::strncmp(arg, "--other-makers=", 15) == 0) {
        if (std::strcmp(arg + 15, "ignore") == 0) {
          parsed.ignore_other_makers = true;
        } else if (std::strcmp(arg + 15, "count") == 0) {
          parsed.ignore_other_makers = false;
        } else {
          fail("--other-makers takes ignore or count, not '" + shown(arg + 15) + "'");
        }
        continue;
      } else if (std::strcmp(arg, "--json") == 0) {
        mode = mode_json;
      } else if (std::strcmp(arg, "--lines") == 0) {
        mode = mode_lines;
      } else if (std::strcmp(arg, "--csv") == 0) {
        mode = mode_csv;
      } else if (std::strcmp(arg, "--html") == 0) {
        mode = mode_html;
      } else if (std::strcmp(arg, "--config") == 0) {
        mode = mode_config;
      } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        mode = mode_help;
      } else if (std::strcmp(arg, "--version") == 0) {
        mode = mode_version;
      } else {
        fail("unknown option " + shown(arg));
        continue;
      }
      if (mode_given && parsed.mode != mode) {
        fail(std::string(mode_option(parsed.mode)) + " and " + mode_option(mode) + " cannot be used together");
      }
      parsed.mode = mode;
      mode_given = true;
      continue;
    }
    parsed.files.push_back(arg);
  }
  if (!parsed.error.empty()) return parsed;
  const bool wants_files = parsed.mode != mode_config && parsed.mode != mode_help && parsed.mode != mode_version;
  if (wants_files && parsed.files.empty() && parsed.files_from == nullptr) parsed.error = "no FILE given";
  if (!wants_files && (!parsed.files.empty() || parsed.files_from != nullptr)) {
    parsed.error = std::string(mode_option(parsed.mode)) + " takes no FILE";
  }
  if (parsed.null_separated && parsed.files_from == nullptr) parsed.error = "--null needs --files-from";
  if (parsed.files_from != nullptr && std::strcmp(parsed.files_from, "-") == 0) {
    for (const char* file : parsed.files) {
      if (file != nullptr && std::strcmp(file, "-") == 0) {
        parsed.error = "standard input cannot be both a FILE and the list of --files-from";
      }
    }
  }
  return parsed;
}

bool is_regular_path(const char* path) {
  if (std::strcmp(path, "-") == 0) return false;
  std::FILE* file = open_regular_file(path);
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// The output of a run ends in a file, a pipe or a terminal; a full disk or a closed pipe must
// not pass for a report that was written. True when everything so far reached the system.
bool output_written() { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }

int output_failure() {
  const int error = errno;
  std::fprintf(stderr, "rizuzov-explain: cannot write the output: %s\n",
               error != 0 ? std::strerror(error) : "write error");
  return status_output_failed;
}

// Whether --lines colours its marks. auto follows the conventions: NO_COLOR set to anything
// but the empty string, or TERM=dumb (a terminal that shows escapes as text), means none.
bool wants_colour(colour_choice choice) {
  if (choice == colour_never) return false;
  if (choice == colour_always) {
    enable_colour(stdout);  // a Windows console is asked to show them; a file takes them as they are
    return true;
  }
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return enable_colour(stdout);
}

// What the run shares with every file's work: read only once the files are being explained.
struct run_setup {
  const arguments* args;
  const verification_point* point;  // nullptr: no usable point
  const point_lookup_report* lookup;
  const point_fingerprint* fingerprint;
  const scan_observer* listing;     // --lines
  line_marks* marks;
};

// One file in flight.
struct file_slot {
  input_item item;
  explanation* e;  // large (a tally per possible line length): from the heap, one a slot
  report_row row;
  std::string head;  // --csv, --json: the row's text but what depends on the rows before it
};

// Standard input read whole: its digest and its facts need its bytes before the run does.
// "-" is standard input, as for cat and grep (a file named "-" is "./-").
void explain_standard_input(const run_setup& setup, explanation& e, flight_facts& facts) {
  facts = flight_facts{};
  std::FILE* input = setup.point != nullptr ? open_standard_input() : nullptr;
  if (input == nullptr) {
    // Refused like a named file of its kind: a terminal or a device might never end.
    const int error = errno;
    explain_path(nullptr, setup.point, *setup.lookup, e);
    if (setup.point == nullptr) return;
    if (error == not_a_file_error) e.open_error = open_failure_not_a_file;
    if (error == EISDIR) e.open_error = open_failure_directory;
    return;
  }
  std::string bytes;
  char block[65536];
  std::size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, input)) > 0) bytes.append(block, n);
  const bool failed = std::ferror(input) != 0;
  std::fclose(input);
  explain_bytes(bytes.data(), bytes.size(), setup.point, *setup.lookup, e);
  if (failed) e.read_error = true;
  if (!failed) facts_of_bytes(bytes.data(), bytes.size(), facts);
}

// A file that cannot be had from its archive: a file that cannot be opened, and why.
void explain_unreadable(const run_setup& setup, explanation& e) {
  explain_path(nullptr, setup.point, *setup.lookup, e);
}

#if RIZUZOV_ARCHIVES
// A file unpacked from an archive, explained from memory; `why` when it could not be.
void explain_unpacked(const run_setup& setup, file_slot& slot, flight_facts& facts) {
  std::string bytes;
  unpack_reason why{};
  unpack_status status = unpack_no_memory;
  if (slot.item.kind == input_zip_entry) {
    status = read_zip_entry(reinterpret_cast<const std::uint8_t*>(slot.item.archive->data()), slot.item.entry,
                            archive_entry_limit, bytes, why);
    slot.item.archive.reset();  // the archive goes once its last file is out
  } else {
    input_file file;
    std::string packed;
    if (open_input(slot.item.name.c_str(), file)) {
      char block[65536];
      for (std::size_t got = 0; (got = read_input(file, block, sizeof block)) > 0 && packed.size() <= archive_entry_limit;) {
        packed.append(block, got);
        if (got < sizeof block) break;
      }
      const bool failed = file.failed;
      close_input(file);
      status = failed ? unpack_malformed : unpack_gzip(reinterpret_cast<const std::uint8_t*>(packed.data()),
                                                       packed.size(), archive_entry_limit, bytes, why);
      if (failed) why.text = "it cannot be read to its end";
    } else {
      explain_path(slot.item.name.c_str(), setup.point, *setup.lookup, *slot.e);  // missing, ...
      return;
    }
  }
  if (status == unpack_ok) {
    explain_bytes(bytes.data(), bytes.size(), setup.point, *setup.lookup, *slot.e);
    facts_of_bytes(bytes.data(), bytes.size(), facts);
    return;
  }
  explain_unreadable(setup, *slot.e);
  if (status == unpack_too_large) why.text = "it unpacks to more than 64 MiB";
  if (status == unpack_no_memory) why.text = "out of memory";
  slot.item.refusal = why.text != nullptr ? why.text : "it is damaged";
}
#endif

void work_on(void* context, void* slot_pointer) {
  const run_setup& setup = *static_cast<const run_setup*>(context);
  file_slot& slot = *static_cast<file_slot*>(slot_pointer);
  flight_facts facts{};
  if (setup.listing != nullptr) {
    // --lines runs on one thread: the listing is written as the file is read.
    setup.marks->last_physical = 0;
    std::printf("\n");
    write_terminal_name(stdout, slot.item.name.c_str());
    std::printf(":\n");
  }
  switch (slot.item.kind) {
    case input_stdin: explain_standard_input(setup, *slot.e, facts); break;
    case input_no_name: explain_path(nullptr, setup.point, *setup.lookup, *slot.e); break;
    case input_path:
      explain_path(slot.item.name.c_str(), setup.point, *setup.lookup, *slot.e, setup.listing, &facts);
      break;
    case input_refused: explain_unreadable(setup, *slot.e); break;
    case input_zip_entry:
    case input_gzip:
#if RIZUZOV_ARCHIVES
      explain_unpacked(setup, slot, facts);
#else
      explain_unreadable(setup, *slot.e);
#endif
      break;
  }
  slot.row = make_row(slot.item.name.c_str(), *slot.e, std::move(facts));
  if (slot.item.refusal != nullptr && slot.e->reason == reason_cannot_open) {
    slot.row.explanation = std::string(slot.item.kind == input_zip_entry ? "Error: it cannot be read from its zip archive: "
                                       : slot.item.kind == input_gzip    ? "Error: the gzip file cannot be read: "
                                                                         : "Error: the zip archive is refused: ") +
                           slot.item.refusal + ".";
  }
  // Formatted here, on the thread that explained the file: the thread that writes the rows
  // in order only adds their last two cells.
  if (setup.args->mode == mode_csv) slot.head = csv_row_head(slot.row);
  if (setup.args->mode == mode_json) {
    slot.head = json_report_head(slot.item.name.c_str(), *slot.e, setup.fingerprint, slot.row);
  }
}

// The run's state on the calling thread: the input, the output, the tallies.
struct run_state {
  run_setup setup;
  input_walk walk;
  duplicate_index duplicates;
  std::vector<report_row> html_rows;  // --html sorts its table: the rows wait for the end
  progress_line progress;
  bool stdout_is_terminal;
  std::uint64_t delivered;
  bool all_passed;
  bool all_checked;
};

bool next_file(void* context, void* slot_pointer) {
  auto& state = *static_cast<run_state*>(context);
  return next_input(state.walk, static_cast<file_slot*>(slot_pointer)->item);
}

bool deliver(void* context, void* slot_pointer) {
  auto& state = *static_cast<run_state*>(context);
  file_slot& slot = *static_cast<file_slot*>(slot_pointer);
  const arguments& args = *state.setup.args;
  report_row& row = slot.row;
  compare_with_earlier(state.duplicates, row);
  // The progress line is on the terminal the report is written to: blanked first.
  if (state.stdout_is_terminal) end_progress(state.progress);
  const char* name = slot.item.name.c_str();
  switch (args.mode) {
    case mode_json: {
      const std::string tail = json_report_tail(row);
      std::fwrite(slot.head.data(), 1, slot.head.size(), stdout);
      std::fwrite(tail.data(), 1, tail.size(), stdout);
      std::fputc('\n', stdout);
      break;
    }
    case mode_csv: {
      const std::string tail = csv_row_tail(row);
      std::fwrite(slot.head.data(), 1, slot.head.size(), stdout);
      std::fwrite(tail.data(), 1, tail.size(), stdout);
      break;
    }
    case mode_html: state.html_rows.push_back(row); break;
    default:
      if (args.mode == mode_lines) {
        std::printf("\n");
      } else if (state.delivered > 0) {
        std::printf("\n");
      }
      write_text_report(stdout, name, *slot.e, state.setup.fingerprint);
      if (slot.item.refusal != nullptr) std::printf("  %s\n", row.explanation.c_str());
      if (!row.duplicate_of.empty()) {
        std::printf("  The same bytes as ");
        write_terminal_name(stdout, row.duplicate_of.c_str());
        std::printf(".\n");
      }
      if (!row.same_flight_as.empty()) {
        std::printf("  The same flight as ");
        write_terminal_name(stdout, row.same_flight_as.c_str());
        std::printf(", in other bytes.\n");
      }
      break;
  }
  ++state.delivered;
  if (!(row.other_maker && args.ignore_other_makers)) {
    state.all_passed = state.all_passed && row.status == verdict_passed;
    state.all_checked = state.all_checked && (row.status == verdict_passed || row.status == verdict_failed);
  }
  // Flushed by stdio as its buffer fills, not a row at a time: one write call a row would be
  // most of what this thread does. A failed write sets the error all the same. A terminal
  // is line buffered: its reader sees each report at once.
  const bool written = std::ferror(stdout) == 0;
  update_progress(state.progress, state.delivered);
  return written;
}

void* make_slot(void*) {
  auto* slot = new (std::nothrow) file_slot{};
  if (slot == nullptr) return nullptr;
  slot->e = static_cast<explanation*>(std::malloc(sizeof(explanation)));
  if (slot->e == nullptr) {
    delete slot;
    return nullptr;
  }
  return slot;
}

void free_slot(void*, void* slot_pointer) {
  auto* slot = static_cast<file_slot*>(slot_pointer);
  std::free(slot->e);
  delete slot;
}

// How many files the run has, for the progress line: the walk done once ahead, without
// reading a file (but the zips' directories). 0 when it cannot be known ahead: a list that
// is no regular file (standard input, a pipe, `<(find ...)`) can be read only once.
std::uint64_t count_files(const arguments& args) {
  if (args.files_from != nullptr && !is_regular_path(args.files_from)) return 0;
  input_walk walk;
  if (!start_walk(walk, args.files, args.files_from, args.null_separated)) return 0;
  std::uint64_t count = 0;
  input_item item;
  while (next_input(walk, item)) ++count;
  end_walk(walk);
  return count;
}

int explain_files(const arguments& args) {
  // A batch's report written to a file or a pipe goes out 64 KiB at a time: stdio's 4 KiB
  // took a write call every few files. A terminal keeps its line buffering.
  // glibc takes a size only with a buffer given: without one it keeps st_blksize.
  static char report_buffer[std::size_t{1} << 16];
  if (!is_terminal(stdout)) std::setvbuf(stdout, report_buffer, _IOFBF, sizeof report_buffer);
  verification_point point;
  point_lookup_report lookup{};
  const bool point_usable = load_verification_point(point, &lookup);
  const point_fingerprint fingerprint = point_usable ? fingerprint_of(point) : point_fingerprint{};

  run_state state{};
  state.setup = run_setup{&args, point_usable ? &point : nullptr, &lookup,
                          point_usable ? &fingerprint : nullptr, nullptr, nullptr};
  state.all_passed = true;
  state.all_checked = true;
  if (!start_walk(state.walk, args.files, args.files_from, args.null_separated)) {
    wipe_verification_point(point);
    std::fprintf(stderr, "rizuzov-explain: cannot read the list %s: %s\n", shown(args.files_from).c_str(),
                 state.walk.list_error.c_str());
    return status_usage;
  }

  line_marks marks{stdout, false, 0};
  scan_observer listing{};
  unsigned jobs = args.jobs != 0 ? args.jobs : usable_processors();
  if (args.mode == mode_lines) {
    marks.colour = wants_colour(args.colour);
    listing = line_marks_observer(marks);
    state.setup.listing = &listing;
    state.setup.marks = &marks;
    write_marks_legend(marks);
    jobs = 1;
  }
#if defined(_WIN32)
  // The rows end in CR LF already: the text-mode stdout would make that CR CR LF.
  if (args.mode == mode_csv) _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (args.mode == mode_csv) std::fputs(csv_header().c_str(), stdout);

  state.stdout_is_terminal = is_terminal(stdout);
  const bool show_progress = !args.quiet && is_terminal(stderr);
  state.progress = start_progress(stderr, show_progress, show_progress ? count_files(args) : 0);

  const batch_calls calls{&state, next_file, work_on, deliver, make_slot, free_slot};
  bool written = run_batch(calls, jobs);
  end_progress(state.progress);
  end_walk(state.walk);
  wipe_verification_point(point);
  if (args.mode == mode_html && written) {
    const std::string page = html_report(state.html_rows);
    std::fwrite(page.data(), 1, page.size(), stdout);
  }
  written = written && output_written();
  if (!written) return output_failure();
  if (!state.walk.list_error.empty()) {
    std::fprintf(stderr, "rizuzov-explain: cannot read the list %s: %s\n", shown(args.files_from).c_str(),
                 state.walk.list_error.c_str());
    return status_not_checked;
  }
  if (!state.all_checked) return status_not_checked;
  return state.all_passed ? status_all_passed : status_not_all_passed;
}

int run(const std::vector<const char*>& args) {
  const arguments parsed = parse(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "rizuzov-explain: %s\n%sTry 'rizuzov-explain --help' for more.\n",
                 parsed.error.c_str(), synopsis);
    return status_usage;
  }
  int status = status_all_passed;
  switch (parsed.mode) {
    case mode_help:
      std::fputs(synopsis, stdout);
      std::fputs(help, stdout);
      break;
    case mode_version: std::fputs(version_text, stdout); break;
    case mode_config: status = write_config_report(stdout); break;
    default: return explain_files(parsed);
  }
  return output_written() ? status : output_failure();
}

}  // namespace

#if defined(_WIN32)
// Built with -municode: arguments arrive as UTF-16 and are used as UTF-8 from here on.
int wmain(int argc, wchar_t** argv) {
  std::vector<const char*> args;
  std::vector<char*> owned;
  for (int i = 1; i < argc; ++i) {
    char* arg = utf8_from_wide(argv[i]);
    owned.push_back(arg);
    args.push_back(arg);
  }
  const int status = run(args);
  for (char* arg : owned) std::free(arg);
  return status;
}
#else
int main(int argc, char** argv) {
  // A closed pipe (`| head`) is a write error like a full disk: status 4 and one line on
  // stderr, as on Windows, rather than death by SIGPIPE (141 in a shell).
  signal(SIGPIPE, SIG_IGN);
  const std::vector<const char*> args(argv + 1, argv + argc);
  return run(args);
}
#endif
