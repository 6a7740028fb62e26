// Writing the HTML page. Every text in it that the program did not write itself is escaped.
#include "explain/report_html.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace {

const char style[] =
    "body{font:14px/1.4 system-ui,sans-serif;margin:1em;color:#111}"
    "h1{font-size:1.3em;margin:0 0 .5em}"
    ".counts{display:flex;flex-wrap:wrap;gap:.5em;margin:0 0 1em;padding:0;list-style:none}"
    ".counts li{border:1px solid #bbb;border-radius:4px;padding:.3em .7em}"
    ".counts b{font-size:1.2em}"
    ".wrap{overflow-x:auto}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{border-bottom:1px solid #ddd;padding:.3em .4em;text-align:left;vertical-align:top}"
    "th{background:#f2f2f2}"
    "td.file{overflow-wrap:anywhere;font-size:.9em;min-width:10em}"
    ".nowrap{white-space:nowrap}"
    ".v{font-weight:bold;white-space:nowrap;padding:.1em .4em;border-radius:3px}"
    ".passed{background:#d8f0d8;color:#0a5a0a}"
    ".failed{background:#f8d4d4;color:#8a0000}"
    ".not-checked{background:#fbe9c4;color:#6a4500}"
    ".other{background:#e4e4ec;color:#333}"
    ".dup{color:#8a0000;font-weight:bold}"
    "@media (max-width:700px){th.opt,td.opt{display:none}}"
    "@media print{@page{size:A4 landscape;margin:12mm}body{margin:0;font-size:9pt}"
    ".wrap{overflow:visible}tr{break-inside:avoid}"
    ".v{border:1px solid currentColor}}";

struct group_look {
  const char* css;
  const char* word;
};

const group_look looks[] = {
    {"failed", "FAILED"},
    {"not-checked", "NOT CHECKED"},
    {"other", "OTHER MAKER"},
    {"passed", "PASSED"},
};

// Pilots compared without regard to ASCII case, as a list of names is read.
bool pilot_before(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
  });
}

void cell(std::string& page, const std::string& text, const char* css = nullptr) {
  page += css != nullptr ? std::string("<td class=\"") + css + "\">" : std::string("<td>");
  page += html_escaped(text);
  page += "</td>";
}

}  // namespace

std::string html_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string html_report(const std::vector<report_row>& rows) {
  std::size_t counts[4] = {};
  std::size_t duplicates = 0;
  for (const report_row& row : rows) {
    ++counts[group_of(row)];
    if (!row.duplicate_of.empty()) ++duplicates;
  }
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&rows](std::size_t a, std::size_t b) {
    const row_group ga = group_of(rows[a]);
    const row_group gb = group_of(rows[b]);
    if (ga != gb) return ga < gb;
    return pilot_before(rows[a].facts.pilot, rows[b].facts.pilot);
  });

  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Flight validation: " + std::to_string(rows.size()) + " files</title>\n<style>";
  page += style;
  page += "</style>\n</head>\n<body>\n<h1>Flight validation: " + std::to_string(rows.size()) +
          (rows.size() == 1 ? " file" : " files") + "</h1>\n<ul class=\"counts\">";
  const char* count_names[] = {"failed", "not checked", "other makers", "passed"};
  const std::size_t shown[] = {3, 0, 1, 2};  // passed, failed, not checked, other makers
  for (std::size_t i : shown) {
    page += "<li class=\"" + std::string(looks[i].css) + "\"><b>" + std::to_string(counts[i]) +
            "</b> " + count_names[i] + "</li>";
  }
  page += "<li><b>" + std::to_string(duplicates) + "</b> duplicates</li></ul>\n";
  page +=
      "<div class=\"wrap\"><table>\n<thead><tr><th>Verdict</th><th>Pilot</th><th>Comp. ID</th>"
      "<th class=\"opt\">Class</th><th class=\"opt\">Glider</th><th class=\"opt\">Maker, serial</th>"
      "<th>Date</th><th class=\"opt\">Fixes</th><th>Why</th><th>Copies</th><th>File</th></tr></thead>\n<tbody>\n";
  for (std::size_t at : order) {
    const report_row& row = rows[at];
    const flight_facts& f = row.facts;
    const group_look& look = looks[group_of(row)];
    page += "<tr><td><span class=\"v " + std::string(look.css) + "\">" + look.word + "</span></td>";
    cell(page, f.pilot);
    cell(page, f.competition_id);
    cell(page, f.competition_class, "opt");
    std::string glider = f.glider_type;
    if (!f.glider_id.empty()) glider += (glider.empty() ? "" : ", ") + f.glider_id;
    cell(page, glider, "opt");
    cell(page, f.maker + (f.serial.empty() ? "" : " " + f.serial), "opt");
    cell(page, f.date, "nowrap");
    cell(page, f.fixes > 0 ? f.first_fix + "\xE2\x80\x93" + f.last_fix + " (" + std::to_string(f.fixes) + ")" : "",
         "opt nowrap");
    std::string why = row.status == 1 ? std::string() : row.explanation;
    if (row.line > 0 && row.status != 1 && !row.other_maker) why += " Line " + std::to_string(row.line) + ".";
    cell(page, why);
    page += "<td>";
    if (!row.duplicate_of.empty()) {
      page += "<span class=\"dup\">duplicate</span> of " + html_escaped(row.duplicate_of);
    }
    if (!row.same_flight_as.empty()) {
      if (!row.duplicate_of.empty()) page += "<br>";
      page += "<span class=\"dup\">same flight</span> as " + html_escaped(row.same_flight_as);
    }
    page += "</td>";
    cell(page, row.file, "file");
    page += "</tr>\n";
  }
  page += "</tbody>\n</table></div>\n</body>\n</html>\n";
  return page;
}
