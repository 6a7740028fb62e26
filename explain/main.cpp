// rizuzov-explain: says why IGC files pass or fail, through the validator's own run.
//
// Usage: rizuzov-explain [--json | --lines] [--] FILE...
//        rizuzov-explain --config | --help | --version
// Exit status: 0 when every file passed, 1 when every file was checked and some did not pass,
// 2 for a usage error, 3 when some file could not be checked (an ERROR line), 4 when the
// output could not be written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    "usage: rizuzov-explain [--json | --lines] [--] FILE...\n"
    "       rizuzov-explain --config | --help | --version\n";

const char help[] =
    "Says why each FILE passes or fails validation, with the verdict rizuzov gives it.\n"
    "  --json     one JSON object per file, one per line\n"
    "  --lines    the file itself, each line marked with how it was read\n"
    "  --config   where the verification point was looked for, and its fingerprint\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "  --         every later argument is a FILE\n"
    "Exit status: 0 when every file passed, 1 when every file was checked and some did not\n"
    "pass, 2 for a usage error, 3 when some file could not be checked (an ERROR line), 4 when\n"
    "the output could not be written. NO_COLOR (any value) turns colour off in --lines.\n";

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

struct arguments {
  output_mode mode;
  std::vector<const char*> files;  // nullptr: an argument that names no file
  std::string error;               // empty when the command line is valid
};

arguments parse(const std::vector<const char*>& args) {
  arguments parsed{mode_text, {}, {}};
  bool options_done = false;
  bool mode_given = false;
  for (const char* arg : args) {
    if (!options_done && arg != nullptr && arg[0] == '-' && arg[1] != '\0') {
      output_mode mode = mode_text;
      if (std::strcmp(arg, "--") == 0) {
        options_done = true;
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

int explain_files(const arguments& args) {
  verification_point point;
  point_lookup_report lookup{};
  const bool point_usable = load_verification_point(point, &lookup);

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
    // Colour only for a person at a terminal; NO_COLOR (any value) asks for none.
    marks.colour = std::getenv("NO_COLOR") == nullptr && enable_colour(stdout);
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
    explain_path(file, point_usable ? &point : nullptr, lookup, *e,
                 args.mode == mode_lines ? &listing : nullptr);
    if (args.mode == mode_json) {
      std::printf("%s\n", json_report(name, *e).c_str());
    } else {
      if (args.mode == mode_lines) std::printf("\n");
      write_text_report(stdout, name, *e);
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
    case mode_version: std::printf("rizuzov-explain %s\n", RIZUZOV_VERSION); break;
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
  const std::vector<const char*> args(argv + 1, argv + argc);
  return run(args);
}
#endif
