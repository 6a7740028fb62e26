// rizuzov-explain: says why IGC files pass or fail, through the validator's own run.
//
// Usage: rizuzov-explain [--json | --lines] [--color[=WHEN]] [--] FILE...
//        rizuzov-explain --config | --help | --version
// Exit status: 0 when every file passed, 1 when every file was checked and some did not pass,
// 2 for a usage error, 3 when some file could not be checked (an ERROR line), 4 when the
// output could not be written (a closed pipe included: SIGPIPE is ignored).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "config/verification_point.h"
#include "explain/config_report.h"
#include "explain/explanation.h"
#include "explain/line_marks.h"
#include "explain/report_json.h"
#include "explain/report_text.h"
#include "explain/terminal_text.h"
#include "platform/file_system.h"
#include "platform/terminal.h"

namespace {

constexpr int status_all_passed = 0;
constexpr int status_not_all_passed = 1;
constexpr int status_usage = 2;
constexpr int status_not_checked = 3;
constexpr int status_output_failed = 4;

const char synopsis[] =
    "usage: rizuzov-explain [--json | --lines] [--color[=WHEN]] [--] FILE...\n"
    "       rizuzov-explain --config | --help | --version\n";

const char help[] =
    "Says why each FILE passes or fails validation, with the verdict rizuzov gives it.\n"
    "A FILE of - is standard input.\n"
    "  --json          one JSON object per file, one per line\n"
    "  --lines         the file itself, each line marked with how it was read\n"
    "  --color[=WHEN]  colour the marks of --lines: auto (the default: on a terminal,\n"
    "                  unless NO_COLOR is set and not empty or TERM is dumb), always\n"
    "                  (also what --color alone means) or never\n"
    "  --config        where the verification point was looked for, and its fingerprint\n"
    "  --help          this text\n"
    "  --version       the version, copyright and licence\n"
    "  --              every later argument is a FILE\n"
    "Exit status: 0 when every file passed, 1 when every file was checked and some did not\n"
    "pass, 2 for a usage error, 3 when some file could not be checked (an ERROR line), 4 when\n"
    "the output could not be written (a full disk, a closed pipe).\n";

// GNU style; the copyright line is LICENSE's own, passed in by the build.
const char version_text[] =
    "rizuzov-explain " RIZUZOV_VERSION "\n"
    RIZUZOV_COPYRIGHT "\n"
    "License: MIT <https://opensource.org/license/mit>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

enum output_mode { mode_text, mode_json, mode_lines, mode_config, mode_help, mode_version };

const char* mode_option(output_mode mode) {
  switch (mode) {
    case mode_text: return "";
    case mode_json: return "--json";
    case mode_lines: return "--lines";
    case mode_config: return "--config";
    case mode_help: return "--help";
    case mode_version: return "--version";
  }
  return "";
}

enum colour_choice { colour_auto, colour_always, colour_never };

struct arguments {
  output_mode mode;
  colour_choice colour;
  std::vector<const char*> files;  // nullptr: an argument that names no file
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

arguments parse(const std::vector<const char*>& args) {
  arguments parsed{mode_text, colour_auto, {}, {}};
  bool options_done = false;
  bool mode_given = false;
  for (const char* arg : args) {
    if (!options_done && arg != nullptr && arg[0] == '-' && arg[1] != '\0') {
      output_mode mode = mode_text;
      if (std::strcmp(arg, "--") == 0) {
        options_done = true;
        continue;
      } else if (std::strcmp(arg, "--color") == 0) {
        parsed.colour = colour_always;
        continue;
      } else if (std::strncmp(arg, "--color=", 8) == 0) {
        if (!colour_when(arg + 8, parsed.colour) && parsed.error.empty()) {
          parsed.error = "--color takes auto, always or never, not '" +
                         terminal_text(arg + 8, std::strlen(arg + 8), escape_controls) + "'";
        }
        continue;
      } else if (std::strcmp(arg, "--json") == 0) {
        mode = mode_json;
      } else if (std::strcmp(arg, "--lines") == 0) {
        mode = mode_lines;
      } else if (std::strcmp(arg, "--config") == 0) {
        mode = mode_config;
      } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        mode = mode_help;
      } else if (std::strcmp(arg, "--version") == 0) {
        mode = mode_version;
      } else {
        if (parsed.error.empty()) parsed.error = "unknown option " + terminal_text(arg, std::strlen(arg), escape_controls);
        continue;
      }
      if (mode_given && parsed.mode != mode && parsed.error.empty()) {
        parsed.error = std::string(mode_option(parsed.mode)) + " and " + mode_option(mode) +
                       " cannot be used together";
      }
      parsed.mode = mode;
      mode_given = true;
      continue;
    }
    parsed.files.push_back(arg);
  }
  if (!parsed.error.empty()) return parsed;
  const bool wants_files = parsed.mode == mode_text || parsed.mode == mode_json || parsed.mode == mode_lines;
  if (wants_files && parsed.files.empty()) parsed.error = "no FILE given";
  if (!wants_files && !parsed.files.empty()) {
    parsed.error = std::string(mode_option(parsed.mode)) + " takes no FILE";
  }
  return parsed;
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

// One FILE argument explained: "-" is standard input, as for cat and grep (a file named "-"
// is "./-").
void explain_argument(const char* file, const verification_point* point,
                      const point_lookup_report& lookup, explanation& e, const scan_observer* listing) {
  if (file == nullptr || point == nullptr || std::strcmp(file, "-") != 0) {
    explain_path(file, point, lookup, e, listing);
    return;
  }
  std::FILE* input = open_standard_input();
  if (input == nullptr) {
    // Refused like a named file of its kind: a terminal or a device might never end.
    const int error = errno;
    explain_path(nullptr, point, lookup, e, listing);
    if (error == not_a_file_error) e.open_error = open_failure_not_a_file;
    if (error == EISDIR) e.open_error = open_failure_directory;
    return;
  }
  explain_stream(input, *point, e, listing);
  e.lookup = &lookup;
}

int explain_files(const arguments& args) {
  verification_point point;
  point_lookup_report lookup{};
  const bool point_usable = load_verification_point(point, &lookup);
  const point_fingerprint fingerprint = point_usable ? fingerprint_of(point) : point_fingerprint{};

  // Large (a tally per possible line length): one for the whole run, not on the stack.
  auto* e = static_cast<explanation*>(std::malloc(sizeof(explanation)));
  if (e == nullptr) {
    wipe_verification_point(point);
    std::printf("%s\n", verdict_line(verdict_out_of_memory));
    return output_written() ? status_not_checked : output_failure();
  }

  line_marks marks{stdout, false, 0};
  scan_observer listing{};
  if (args.mode == mode_lines) {
    marks.colour = wants_colour(args.colour);
    listing = line_marks_observer(marks);
    write_marks_legend(marks);
  }

  bool all_passed = true;
  bool all_checked = true;
  bool written = true;
  for (std::size_t i = 0; i < args.files.size() && written; ++i) {
    const char* file = args.files[i];
    const char* name = file != nullptr ? file : "";
    if (args.mode == mode_lines) {
      marks.last_physical = 0;
      std::printf("\n");
      write_terminal_name(stdout, name);
      std::printf(":\n");
    } else if (args.mode == mode_text && i > 0) {
      std::printf("\n");
    }
    explain_argument(file, point_usable ? &point : nullptr, lookup, *e,
                     args.mode == mode_lines ? &listing : nullptr);
    if (args.mode == mode_json) {
      std::printf("%s\n", json_report(name, *e, point_usable ? &fingerprint : nullptr).c_str());
    } else {
      if (args.mode == mode_lines) std::printf("\n");
      write_text_report(stdout, name, *e, point_usable ? &fingerprint : nullptr);
    }
    all_passed = all_passed && e->result == verdict_passed;
    all_checked = all_checked && (e->result == verdict_passed || e->result == verdict_failed);
    written = output_written();
  }
  std::free(e);
  wipe_verification_point(point);
  if (!written) return output_failure();
  if (!all_checked) return status_not_checked;
  return all_passed ? status_all_passed : status_not_all_passed;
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
