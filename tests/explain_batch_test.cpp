// rizuzov-explain over many files: a competition day's folder of several makers' logs, with
// a file handed in twice, a re-saved copy and a doctored file, given as a folder and as a
// list, in the three table forms; other makers' files and the exit status; the progress line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture_signer.h"
#include "real_log_files.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

run_result run_explain(const std::vector<std::string>& arguments) {
  return run_program(RIZUZOV_EXPLAIN_EXECUTABLE, arguments);
}

std::string signed_with_demo(const std::string& file) {
  std::uint8_t point[32];
  demo_point(point);
  return sign_flight(file, point);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) std::abort();
  return text.replace(at, from.size(), to);
}

std::string real(const char* name) { return read_file(std::string(RIZUZOV_TEST_DATA "/igc-real/") + name); }

// LF for every CR LF: what an editor on another system saves, the signed content unchanged.
std::string with_lf_ends(std::string text) {
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  return text;
}

// One file of the day and the row the tables must give for it, worked out here from what the
// file was made of (OpenSSL for the digest), not from the program.
struct day_file {
  std::string name;  // below the day's folder
  std::string bytes;
  std::map<std::string, std::string> row;  // the columns that are not empty
};

const char* const columns[] = {
    "file", "result", "status", "reason", "explanation", "line", "maker", "serial", "date", "pilot",
    "glider_type", "glider_id", "competition_id", "competition_class", "first_fix", "last_fix",
    "fixes", "sha256", "duplicate_of", "same_flight_as"};

const char passed_sentence[] = "Passed: the security record holds the code computed from the signed content.";
const char mismatch_sentence[] =
    "Failed: the security code does not match. A signed character was changed, or the file was "
    "signed for another verification point: the two cannot be told apart.";

// The day, in the path order the folder is walked in (names compared byte by byte: upper
// case before lower case, "sub/" as "sub" and a slash).
std::vector<day_file> competition_day() {
  const std::string xct = real("aerofiles-xctrack-2020-09-04.igc");
  const std::string xsb = real("aerofiles-skydrop-2019-04-15.igc");
  const std::string lxv = real("aerofiles-bad-line.igc");
  const std::string ours = signed_with_demo(rehead(xct).file);
  // The skydrop log as ours, its pilot renamed to what a spreadsheet or a page would run.
  const std::string hyperlink = signed_with_demo(
      replaced(rehead(xsb).file, "HFPLTPILOTINCHARGE:Tilmann Bubeck", "HFPLTPILOTINCHARGE:=HYPERLINK(\"x\")"));
  const std::string script = signed_with_demo(replaced(
      replaced(rehead(xsb).file, "HFPLTPILOTINCHARGE:Tilmann Bubeck", "HFPLTPILOTINCHARGE:<script>alert(1)</script>"),
      "HFDTE150419", "HFDTE160419"));
  // A pilot written in Latin-1 by a PC tool: shown as UTF-8.
  const std::string latin1 = signed_with_demo(replaced(
      replaced(rehead(xsb).file, "HFPLTPILOTINCHARGE:Tilmann Bubeck", "HFPLTPILOTINCHARGE:Herv\xE9 B\xFC" "beck"),
      "HFDTE150419", "HFDTE170419"));
  std::string doctored = ours;
  doctored = replaced(doctored, "B1632334846334N", "B1632334876334N");

  const std::map<std::string, std::string> xct_flight = {
      {"maker", "KZM"}, {"serial", "2ed"}, {"date", "2020-09-04"}, {"glider_type", "Pegasus 2"},
      {"first_fix", "16:27:53"}, {"last_fix", "16:37:35"}, {"fixes", "583"}};
  const std::map<std::string, std::string> xsb_flight = {
      {"maker", "KZM"}, {"serial", "DRP"}, {"glider_type", "Ozone Mojo PWR"}, {"glider_id", "D-MMEA"},
      {"first_fix", "08:31:44"}, {"last_fix", "08:40:42"}, {"fixes", "533"}};
  auto with = [](std::map<std::string, std::string> base, const std::map<std::string, std::string>& more) {
    for (const auto& [key, value] : more) base[key] = value;
    return base;
  };
  const std::map<std::string, std::string> passed = {
      {"result", "RIZUZOV:PASSED,1"}, {"status", "1"}, {"reason", "passed"}, {"explanation", passed_sentence}};
  std::vector<day_file> day = {
      {"A-pilot.IGC", hyperlink, with(with(passed, xsb_flight), {{"pilot", "=HYPERLINK(\"x\")"}, {"date", "2019-04-15"}})},
      {"B-pilot.igc", script, with(with(passed, xsb_flight), {{"pilot", "<script>alert(1)</script>"}, {"date", "2019-04-16"}})},
      {"a.igc", ours, with(passed, xct_flight)},
      {"copy of a.igc", ours, with(with(passed, xct_flight), {{"duplicate_of", "a.igc"}})},
      {"doctored.igc", doctored,
       with(with(xct_flight, {{"result", "RIZUZOV::FAILED,2"}, {"status", "2"}, {"reason", "code_mismatch"},
                              {"explanation", mismatch_sentence}}),
            {{"same_flight_as", "a.igc"}})},
      {"latin1.igc", latin1,
       with(with(passed, xsb_flight), {{"pilot", "Herv\xC3\xA9 B\xC3\xBC" "beck"}, {"date", "2019-04-17"}})},
      {"sub/lxnav.igc", lxv,
       {{"result", "RIZUZOV:ERROR,101"}, {"status", "101"}, {"reason", "wrong_manufacturer"},
        {"explanation", "another maker's file: LXV, not checked here"}, {"line", "1"}, {"maker", "LXV"},
        {"serial", "79M"}, {"date", "2022-08-05"}, {"glider_type", "ASG 29E 18m"}, {"glider_id", "D-KGSA"},
        {"competition_id", "29"}, {"competition_class", "18-meter"}, {"first_fix", "10:35:32"},
        {"last_fix", "13:50:21"}, {"fixes", "9"}}},
      {"sub/resaved.igc", with_lf_ends(ours), with(with(passed, xct_flight), {{"same_flight_as", "a.igc"}})},
      {"sub/xctrack.igc", xct,
       {{"result", "RIZUZOV:ERROR,101"}, {"status", "101"}, {"reason", "wrong_manufacturer"},
        {"explanation", "another maker's file: XCT, not checked here"}, {"line", "1"}, {"maker", "XCT"},
        {"serial", "2ed"}, {"date", "2020-09-04"}, {"glider_type", "Pegasus 2"}, {"first_fix", "16:27:53"},
        {"last_fix", "16:37:35"}, {"fixes", "583"}}},
  };
  for (day_file& f : day) f.row["sha256"] = to_hex(openssl_sha256(f.bytes));
  return day;
}

struct day_folder {
  std::string path;
  std::vector<day_file> files;
};

// The day written out, with what a folder also holds: a file of another kind, a link to a
// flight outside the folder (not followed), a link to a directory (not followed).
day_folder write_day() {
  day_folder day{make_temp_folder() + "/day", competition_day()};
  fs::create_directories(day.path + "/sub");
  for (day_file& f : day.files) {
    write_file(day.path + "/" + f.name, f.bytes);
    f.row["file"] = day.path + "/" + f.name;
    for (const char* key : {"duplicate_of", "same_flight_as"}) {
      if (f.row.count(key) > 0) f.row[key] = day.path + "/" + f.row[key];
    }
  }
  write_file(day.path + "/notes.txt", "not a flight\n");
  const std::string outside = fs::path(day.path).parent_path().string() + "/outside.igc";
  write_file(outside, day.files[2].bytes);
  fs::create_symlink(outside, day.path + "/link-out.igc");
  fs::create_directory_symlink(day.path + "/sub", day.path + "/sub-link.igc");
  return day;
}

std::vector<std::map<std::string, std::string>> expected_rows(const day_folder& day) {
  std::vector<std::map<std::string, std::string>> rows;
  for (const day_file& f : day.files) {
    std::map<std::string, std::string> row;
    for (const char* column : columns) row[column] = "";
    for (const auto& [key, value] : f.row) row[key] = value;
    rows.push_back(row);
  }
  return rows;
}

// The CSV as Python's csv module reads it, with the cells a spreadsheet would take for a
// formula given back as the text they stand for (their leading ' taken off).
std::vector<std::map<std::string, std::string>> csv_rows(const std::string& csv, std::string& header) {
  const std::string path = make_temp_folder() + "/table.csv";
  write_file(path, csv);
  const run_result read = run_host_program(
      "/usr/bin/python3",
      {"-c",
       "import csv, json, sys\n"
       "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
       "    rows = list(csv.reader(f, strict=True))\n"
       "print(json.dumps(rows))\n",
       path});
  EXPECT_EQ(read.status, 0) << read.err;
  const json table = json::parse(read.out, nullptr, false);
  std::vector<std::map<std::string, std::string>> rows;
  if (!table.is_array() || table.empty()) return rows;
  std::vector<std::string> names;
  for (const auto& name : table[0]) names.push_back(name.get<std::string>());
  header.clear();
  for (const std::string& name : names) header += (header.empty() ? "" : ",") + name;
  for (std::size_t i = 1; i < table.size(); ++i) {
    std::map<std::string, std::string> row;
    for (std::size_t k = 0; k < names.size() && k < table[i].size(); ++k) {
      std::string cell = table[i][k].get<std::string>();
      if (cell.size() > 1 && cell[0] == '\'' && std::string("=+-@\t\r").find(cell[1]) != std::string::npos) {
        cell.erase(0, 1);
      }
      row[names[k]] = cell;
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::map<std::string, std::string>> json_rows(const std::string& out) {
  std::vector<std::map<std::string, std::string>> rows;
  std::size_t start = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
    const json o = json::parse(out.substr(start, end - start), nullptr, false);
    std::map<std::string, std::string> row;
    for (const char* column : columns) {
      const json& value = o[column];
      row[column] = value.is_null() ? "" : value.is_string() ? value.get<std::string>() : value.dump();
    }
    rows.push_back(row);
  }
  return rows;
}

std::string list_file(const day_folder& day, char separator) {
  std::string list;
  for (const day_file& f : day.files) list += day.path + "/" + f.name + separator;
  const std::string path = make_temp_folder() + "/list";
  write_file(path, list);
  return path;
}

#if RIZUZOV_ARCHIVES
// The day as a zip made by Python's zipfile, its files in the day's order, with what zips
// from a Mac or a folder also hold: a directory entry and a resource file under __MACOSX/
// (both left out).
std::string zip_of_day(const day_folder& day) {
  const std::string path = make_temp_folder() + "/day.zip";
  const run_result made = run_host_program(
      "/usr/bin/python3",
      {"-c",
       "import sys, zipfile\n"
       "folder, out = sys.argv[1], sys.argv[2]\n"
       "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    z.writestr(zipfile.ZipInfo('sub/'), b'')\n"
       "    for name in sys.argv[3:]:\n"
       "        z.write(folder + '/' + name, name)\n"
       "    z.writestr('__MACOSX/._a.igc', b'\\0\\5\\26\\7 resource fork')\n",
       day.path, path, day.files[0].name, day.files[1].name, day.files[2].name, day.files[3].name,
       day.files[4].name, day.files[5].name, day.files[6].name, day.files[7].name, day.files[8].name});
  EXPECT_EQ(made.status, 0) << made.err;
  return path;
}

// The rows of the day as they come out of its zip: each file named ARCHIVE:ENTRY.
std::vector<std::map<std::string, std::string>> rows_in_zip(const day_folder& day, const std::string& zip) {
  auto rows = expected_rows(day);
  for (auto& row : rows) {
    for (const char* key : {"file", "duplicate_of", "same_flight_as"}) {
      if (!row[key].empty()) row[key] = zip + ":" + row[key].substr(day.path.size() + 1);
    }
  }
  return rows;
}
#endif

TEST(ExplainBatch, OneDayThreeTablesTwoWaysOfGivingIt) {
  const day_folder day = write_day();
  const auto files_expected = expected_rows(day);
  const std::vector<std::vector<std::string>> inputs = {
      {day.path},
      {"--files-from", list_file(day, '\n')},
      {"--null", "--files-from", list_file(day, '\0')},
      {"--jobs", "4", day.path},
  };
#if RIZUZOV_ARCHIVES
  const std::string zip = zip_of_day(day);
  const auto in_zip = rows_in_zip(day, zip);
#endif
  std::vector<std::vector<std::string>> all_inputs = inputs;
#if RIZUZOV_ARCHIVES
  all_inputs.push_back({zip});
  all_inputs.push_back({"--jobs", "3", zip});
#endif
  for (const auto& input : all_inputs) {
    SCOPED_TRACE(input[input.size() - 1]);
    const bool zipped = input.back().size() > 4 && input.back().substr(input.back().size() - 4) == ".zip";
#if RIZUZOV_ARCHIVES
    const auto& expected = zipped ? in_zip : files_expected;
#else
    (void)zipped;
    const auto& expected = files_expected;
#endif
    std::vector<std::string> arguments = {"--csv"};
    arguments.insert(arguments.end(), input.begin(), input.end());
    const run_result csv = run_explain(arguments);
    EXPECT_EQ(csv.status, 3) << csv.err;  // other makers' files are not checked
    EXPECT_EQ(csv.err, "");
    std::string header;
    EXPECT_EQ(csv_rows(csv.out, header), expected);
    EXPECT_EQ(header, "file,result,status,reason,explanation,line,maker,serial,date,pilot,glider_type,"
                      "glider_id,competition_id,competition_class,first_fix,last_fix,fixes,sha256,"
                      "duplicate_of,same_flight_as");
    // RFC 4180: every line ends in CR LF, none in a bare LF.
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), static_cast<long>(expected.size() + 1));
    EXPECT_EQ(csv.out.find("\n"), csv.out.find("\r\n") + 1);

    arguments[0] = "--json";
    const run_result lines = run_explain(arguments);
    EXPECT_EQ(lines.status, 3);
    EXPECT_EQ(json_rows(lines.out), expected);

    arguments[0] = "--html";
    const run_result page = run_explain(arguments);
    EXPECT_EQ(page.status, 3);
    for (const auto& row : expected) {
      EXPECT_NE(page.out.find("<td class=\"file\">" + row.at("file") + "</td>"), std::string::npos) << row.at("file");
    }
    EXPECT_NE(page.out.find("<b>6</b> passed"), std::string::npos);
    EXPECT_NE(page.out.find("<b>1</b> failed"), std::string::npos);
    EXPECT_NE(page.out.find("<b>2</b> other makers"), std::string::npos);
    EXPECT_NE(page.out.find("<b>1</b> duplicates"), std::string::npos);
  }
}

// The hostile pilots: the CSV cell starts with ' (the spreadsheet shows it as text), the page
// holds no tag of theirs, and nothing on the page runs or fetches.
TEST(ExplainBatch, HostileFieldsComeOutInert) {
  const day_folder day = write_day();
  const run_result csv = run_explain({"--csv", day.path});
  EXPECT_NE(csv.out.find(",\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos) << csv.out;
  const run_result page = run_explain({"--html", day.path});
  EXPECT_EQ(page.out.find("<script"), std::string::npos);
  EXPECT_NE(page.out.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.out.find("=HYPERLINK(&quot;x&quot;)"), std::string::npos);
  for (const char* fetching : {"src=", "href=", "url(", "@import", "<link", "<img", "<iframe", "<object", " on"}) {
    EXPECT_EQ(page.out.find(fetching), std::string::npos) << fetching;
  }
  // Sorted by verdict, then pilot: the failure first, the other makers, then the passed files
  // with the pilots in order.
  const std::size_t failed = page.out.find(">FAILED<");
  const std::size_t other = page.out.find(">OTHER MAKER<");
  const std::size_t passed = page.out.find(">PASSED<");
  EXPECT_LT(failed, other);
  EXPECT_LT(other, passed);
  EXPECT_LT(page.out.find("&lt;script&gt;"), page.out.find("=HYPERLINK"));
  EXPECT_LT(page.out.find("=HYPERLINK"), page.out.find("Herv\xC3\xA9"));
}

TEST(ExplainBatch, OtherMakersAndTheExitStatus) {
  const day_folder day = write_day();
  const std::string& ours = day.files[2].row.at("file");
  const std::string& doctored = day.files[4].row.at("file");
  const std::string& lxnav = day.files[6].row.at("file");
  const std::string missing = day.path + "/missing.igc";
  struct run_case {
    std::vector<std::string> files;
    int counted;  // without --other-makers=ignore
    int ignored;  // with it
  };
  const run_case cases[] = {
      {{ours}, 0, 0},
      {{ours, lxnav}, 3, 0},
      {{lxnav}, 3, 0},  // no file of ours: none failed
      {{ours, doctored, lxnav}, 3, 1},
      {{ours, missing, lxnav}, 3, 3},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.files.size());
    std::vector<std::string> arguments = {"--csv"};
    arguments.insert(arguments.end(), c.files.begin(), c.files.end());
    EXPECT_EQ(run_explain(arguments).status, c.counted);
    arguments.insert(arguments.begin(), "--other-makers=ignore");
    EXPECT_EQ(run_explain(arguments).status, c.ignored);
  }
  EXPECT_EQ(run_explain({"--other-makers=count", lxnav}).status, 3);
  EXPECT_EQ(run_explain({"--other-makers=some", lxnav}).status, 2);
  // The text report says so too.
  const run_result text = run_explain({lxnav});
  EXPECT_NE(text.out.find("  another maker's file: LXV, not checked here.\n"), std::string::npos) << text.out;
}

// The links a walked folder holds: one to a file inside it is walked (here a copy of another
// row), one to a file outside, one to a folder and one that leads nowhere are not; a folder
// inside is walked, a file of another kind is not.
TEST(ExplainBatch, WalkTakesLinksToFilesInsideOnly) {
  const std::string root = make_temp_folder();
  const std::string folder = root + "/day";
  fs::create_directories(folder + "/inner");
  const std::string flight = signed_with_demo(rehead(real("aerofiles-xctrack-2020-09-04.igc")).file);
  write_file(folder + "/a.igc", flight);
  write_file(folder + "/inner/c.IGC", flight);
  write_file(folder + "/notes.txt", flight);
  write_file(root + "/outside.igc", flight);
  fs::create_symlink(folder + "/a.igc", folder + "/b.igc");
  fs::create_symlink(root + "/outside.igc", folder + "/d.igc");
  fs::create_directory_symlink(folder + "/inner", folder + "/e.igc");
  fs::create_symlink(folder + "/nowhere.igc", folder + "/f.igc");
  const run_result result = run_explain({"--csv", folder});
  EXPECT_EQ(result.status, 0) << result.err;
  std::string header;
  const auto rows = csv_rows(result.out, header);
  ASSERT_EQ(rows.size(), 3u) << result.out;
  EXPECT_EQ(rows[0].at("file"), folder + "/a.igc");
  EXPECT_EQ(rows[1].at("file"), folder + "/b.igc");
  EXPECT_EQ(rows[1].at("duplicate_of"), folder + "/a.igc");
  EXPECT_EQ(rows[2].at("file"), folder + "/inner/c.IGC");
}

// More files than --jobs 3 keeps in flight (48): the rows stay in path order, and the
// repeats of the first file are found from the far side of the window.
TEST(ExplainBatch, RepeatsFoundAcrossTheWindow) {
  const std::string folder = make_temp_folder() + "/day";
  fs::create_directories(folder);
  const std::string flight = rehead(real("aerofiles-xctrack-2020-09-04.igc")).file;
  const std::size_t first_line_end = flight.find("\r\n") + 2;
  auto name = [&folder](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "/f%02d.igc", i);
    return folder + text;
  };
  const std::string first = signed_with_demo(flight);
  write_file(name(0), first);
  // Other bytes, the same flight: an L record (never signed) of their own.
  for (int i = 1; i < 69; ++i) {
    std::string other = flight;
    other.insert(first_line_end, "LXXX copy " + std::to_string(i) + "\r\n");
    write_file(name(i), signed_with_demo(other));
  }
  write_file(name(69), first);
  const run_result result = run_explain({"--csv", "--jobs", "3", folder});
  EXPECT_EQ(result.status, 0) << result.err;
  std::string header;
  const auto rows = csv_rows(result.out, header);
  ASSERT_EQ(rows.size(), 70u) << result.out;
  for (int i = 0; i < 70; ++i) {
    SCOPED_TRACE(name(i));
    EXPECT_EQ(rows[i].at("file"), name(i));
    EXPECT_EQ(rows[i].at("result"), "RIZUZOV:PASSED,1");
    EXPECT_EQ(rows[i].at("duplicate_of"), i == 69 ? name(0) : "");
    // The last is f00's bytes: of the same flight in other bytes, f01 comes first.
    EXPECT_EQ(rows[i].at("same_flight_as"), i == 0 ? "" : i == 69 ? name(1) : name(0));
  }
}

// The progress line: on standard error when it is a terminal (script gives the program one),
// never on standard output, never with --quiet, never into a pipe.
TEST(ExplainBatch, ProgressOnATerminalOnly) {
  if (!std::string(RIZUZOV_TEST_EMULATOR).empty()) GTEST_SKIP() << "script starts the program directly";
  const day_folder day = write_day();
  const std::string out = make_temp_folder() + "/out.csv";
  auto on_terminal = [&](const std::string& options) {
    const std::string command = std::string("exec '") + RIZUZOV_EXPLAIN_EXECUTABLE + "' --csv " + options + " '" +
                                day.path + "' > '" + out + "'";
    return run_program("/usr/bin/script", {"-qec", command, "/dev/null"});
  };
  const run_result shown = on_terminal("");
  EXPECT_NE(shown.out.find("of 9 files, "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" files/s"), std::string::npos);
  EXPECT_EQ(read_file(out).find("files/s"), std::string::npos);
  EXPECT_EQ(read_file(out).substr(0, 5), "file,");
  const run_result quiet = on_terminal("--quiet");
  EXPECT_EQ(quiet.out.find("files/s"), std::string::npos) << quiet.out;
  const run_result piped = run_explain({"--csv", day.path});
  EXPECT_EQ(piped.err, "");
  // A list that can be read once (a pipe by its name) is not counted ahead: every file in it
  // is still explained, the total is not shown.
  const std::string list = list_file(day, '\n');
  const std::string command = "cat '" + list + "' | exec '" + RIZUZOV_EXPLAIN_EXECUTABLE +
                              "' --csv --files-from /dev/stdin > '" + out + "'";
  const run_result once = run_program("/usr/bin/script", {"-qec", command, "/dev/null"});
  EXPECT_NE(once.out.find(" files, "), std::string::npos) << once.out;
  EXPECT_EQ(once.out.find(" of 9 files"), std::string::npos) << once.out;
  const std::string rows = read_file(out);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 10);
}

#if RIZUZOV_ARCHIVES
// A zip any reader could read otherwise is refused whole, with its reason, as the service
// refuses it; an archive inside one is a file like any other; a gzip file is the file it packs.
TEST(ExplainBatch, ArchivesRefusedWholeOrReadEntryByEntry) {
  const day_folder day = write_day();
  const std::string zip = zip_of_day(day);
  const std::string folder = make_temp_folder();
  const std::string after = folder + "/bytes-after.zip";
  write_file(after, read_file(zip) + "x");
  const std::string gz = folder + "/a.igc.gz";
  const std::string nested = folder + "/nested.zip";
  const run_result made = run_host_program(
      "/usr/bin/python3",
      {"-c",
       "import gzip, sys, zipfile\n"
       "with open(sys.argv[1], 'rb') as f: flight = f.read()\n"
       "with gzip.open(sys.argv[2], 'wb') as g: g.write(flight)\n"
       "with zipfile.ZipFile(sys.argv[3], 'w') as z:\n"
       "    z.write(sys.argv[4], 'inner.zip')\n"
       "    z.writestr('a.igc', flight)\n",
       day.path + "/a.igc", gz, nested, zip});
  ASSERT_EQ(made.status, 0) << made.err;
  const run_result csv = run_explain({"--csv", after, nested, gz});
  EXPECT_EQ(csv.status, 3);
  std::string header;
  const auto rows = csv_rows(csv.out, header);
  ASSERT_EQ(rows.size(), 4u) << csv.out;
  EXPECT_EQ(rows[0].at("file"), after);
  EXPECT_EQ(rows[0].at("result"), "RIZUZOV:ERROR,100");
  EXPECT_EQ(rows[0].at("explanation"),
            "Error: the zip archive is refused: bytes follow its end of central directory record.");
  EXPECT_EQ(rows[1].at("file"), nested + ":inner.zip");
  EXPECT_EQ(rows[1].at("result"), "RIZUZOV::FAILED,2");  // read as the bytes it is: no flight
  EXPECT_EQ(rows[1].at("sha256"), to_hex(openssl_sha256(read_file(zip))));
  EXPECT_EQ(rows[2].at("file"), nested + ":a.igc");
  EXPECT_EQ(rows[2].at("result"), "RIZUZOV:PASSED,1");
  EXPECT_EQ(rows[3].at("file"), gz);
  EXPECT_EQ(rows[3].at("result"), "RIZUZOV:PASSED,1");
  EXPECT_EQ(rows[3].at("sha256"), day.files[2].row.at("sha256"));
  EXPECT_EQ(rows[3].at("duplicate_of"), nested + ":a.igc");
}
#endif

TEST(ExplainBatch, UsageOfTheNewOptions) {
  const day_folder day = write_day();
  struct usage_case {
    std::vector<std::string> arguments;
    const char* message;
  };
  const usage_case cases[] = {
      {{"--null", day.path}, "--null needs --files-from"},
      {{"--jobs", "0", day.path}, "--jobs takes a number from 1 to 1024, not '0'"},
      {{"--jobs", "x", day.path}, "--jobs takes a number from 1 to 1024, not 'x'"},
      {{"--jobs=1025", day.path}, "--jobs takes a number from 1 to 1024, not '1025'"},
      {{"--csv", "--html", day.path}, "--csv and --html cannot be used together"},
      {{"--files-from", "-", "-"}, "standard input cannot be both a FILE and the list of --files-from"},
      {{"--files-from"}, "--files-from takes a FILE"},
  };
  for (const usage_case& c : cases) {
    const run_result r = run_explain(c.arguments);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), std::string("rizuzov-explain: ") + c.message);
  }
  const run_result unreadable = run_explain({"--files-from", day.path + "/no-such-list"});
  EXPECT_EQ(unreadable.status, 2);
  // An empty folder: the header alone, and nothing failed.
  fs::create_directory(day.path + "/empty");
  const run_result empty = run_explain({"--csv", day.path + "/empty"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, std::string("file,result,status,reason,explanation,line,maker,serial,date,pilot,glider_type,"
                                   "glider_id,competition_id,competition_class,first_fix,last_fix,fixes,sha256,"
                                   "duplicate_of,same_flight_as\r\n"));
}

}  // namespace
