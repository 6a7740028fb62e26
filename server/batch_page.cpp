// The table of a form of several files, checked one after another on the worker that took
// the request, each as POST /api/v1/explain checks one; the rows compared with the earlier
// ones as rizuzov-explain compares them.
#include "server/batch_page.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "explain/duplicate_index.h"
#include "explain/flight_facts.h"
#include "explain/report_csv.h"
#include "explain/report_fields.h"
#include "explain/report_html.h"
#include "explain/report_row.h"
#include "server/upload_page.h"

namespace {

const char* const column_headings[report_column_count] = {
    "File",      "Result", "Status",      "Reason",         "Explanation", "Line",         "Maker",
    "Serial",    "Date",   "Pilot",       "Glider type",    "Glider ID",   "Competition ID", "Class",
    "First fix", "Last fix", "Fixes",     "SHA-256",        "Duplicate of", "Same flight as",
};

// The classes of a row and of its count, by verdict group.
const char* const group_classes[] = {"failed", "error", "other", "passed"};

struct page_row {
  report_fields fields;
  row_group group;
  bool duplicate;
};

// A file the service refused before the validator ran: its status word as the result and the
// message as the explanation, as the page's script shows such an answer.
page_row refused_row(const std::string& name, const upload_outcome& o) {
  page_row row{};
  row.fields.values[column_file] = name;
  row.fields.values[column_result] = api_status_word(o.status);
  row.fields.values[column_explanation] = outcome_message(o);
  row.group = group_not_checked;
  return row;
}

std::string percent_encoded(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

void add_count(std::string& page, const char* css, std::size_t count, const char* words) {
  page += "<li class=\"";
  page += css;
  page += "\"><b>" + std::to_string(count) + "</b> ";
  page += words;
  page += "</li>";
}

std::string table_page(const std::vector<page_row>& rows, bool demo) {
  std::size_t counts[4] = {};
  std::size_t duplicates = 0;
  std::string csv = csv_header();
  for (const page_row& row : rows) {
    ++counts[row.group];
    if (row.duplicate) ++duplicates;
    for (std::size_t i = 0; i < report_column_count; ++i) {
      if (i > 0) csv += ',';
      csv += csv_cell(row.fields.values[i]);
    }
    csv += "\r\n";
  }
  const std::string title = std::to_string(rows.size()) + " files checked";
  std::string page = page_start(title.c_str(), true);
  if (demo) {
    page += "<p class=\"demo\">";
    page += page_demo_sentence();
    page += "</p>\n";
  }
  page += "<section class=\"batch\">\n<h2>" + title + "</h2>\n<ul class=\"counts\">";
  add_count(page, "passed", counts[group_passed], "passed");
  add_count(page, "failed", counts[group_failed], "failed");
  add_count(page, "error", counts[group_not_checked], "not checked");
  add_count(page, "other", counts[group_other_maker], "other makers");
  add_count(page, "duplicates", duplicates, "duplicates");
  page += "</ul>\n<p><a class=\"download\" download=\"rizuzov-report.csv\" href=\"data:text/csv;charset=utf-8,";
  page += percent_encoded(csv);
  page += "\">Download CSV</a></p>\n<div class=\"table\"><table>\n<thead><tr>";
  for (const char* heading : column_headings) {
    page += "<th scope=\"col\">";
    page += heading;
    page += "</th>";
  }
  page += "</tr></thead>\n<tbody>\n";
  for (const page_row& row : rows) {
    page += "<tr class=\"";
    page += group_classes[row.group];
    if (row.duplicate) page += " duplicate";
    page += "\">";
    for (const std::string& value : row.fields.values) {
      page += "<td>";
      page += html_escaped(value);
      page += "</td>";
    }
    page += "</tr>\n";
  }
  page += "</tbody>\n</table></div>\n</section>\n";
  page += page_end("Check other files");
  return page;
}

std::string limits_sentence() {
  return "Each file may have up to 3 MB; a form sent without JavaScript up to " + std::to_string(batch_file_limit) +
         " files and " + std::to_string(batch_body_limit / 1000000) + " MB in all.";
}

std::string refusal_page(const std::string& why) {
  std::string page = page_start("Not checked", true);
  page += "<section class=\"verdict error\">\n<h2>Not checked</h2>\n<p>";
  page += html_escaped(why);
  page += "</p>\n<p>";
  page += limits_sentence();
  page += "</p>\n</section>\n";
  page += page_end("Check other files");
  return page;
}

}  // namespace

api_answer answer_batch(const upload_form& form, const point_source& point) {
  api_answer answer{200, status_passed, {}, nullptr};
  if (form.files_sent > batch_file_limit) {
    answer.status = status_err_request;
    answer.body = refusal_page("The form sent " + std::to_string(form.files_sent) + " files: none was checked.");
    return answer;
  }
  std::vector<page_row> rows;
  rows.reserve(form.more_files.size() + 1);
  duplicate_index index;
  bool demo = false;
  // file_too_large tells of any file: the first's own flag is what the others' do not explain.
  bool later_too_large = false;
  for (const upload_file& file : form.more_files) later_too_large = later_too_large || file.too_large;
  for (std::size_t i = 0; i <= form.more_files.size(); ++i) {
    // Each file on its own, with the form's other fields, as the explaining endpoint takes it.
    upload_form one{};
    one.file_seen = true;
    one.field_too_large = form.field_too_large;
    one.repeated = form.repeated;
    one.malformed = form.malformed;
    one.ref = form.ref;
    one.md5 = form.md5;
    one.out = form.out;
    one.body_bytes = form.body_bytes;
    if (i == 0) {
      one.file_unnamed = form.file_unnamed;
      one.file_name = form.file_name;
      one.file_too_large = form.file_too_large && !later_too_large;
      one.file = form.file;
    } else {
      const upload_file& file = form.more_files[i - 1];
      one.file_unnamed = file.unnamed;
      one.file_name = file.name;
      one.file_too_large = file.too_large;
      one.file = file.bytes;
    }
    upload_outcome o;
    check_upload(one, point, o);
    const std::string name = base_file_name(one.file_name);
    if (o.e != nullptr && o.status != status_err_service) {
      flight_facts facts{};
      facts_of_bytes(o.content, o.content_size, facts);
      report_row row = make_row(name.c_str(), *o.e, std::move(facts));
      compare_with_earlier(index, row);
      rows.push_back({fields_of(row), group_of(row), !row.duplicate_of.empty()});
      demo = demo || ((o.status == status_passed || o.status == status_failed) && o.point.demo);
    } else {
      rows.push_back(refused_row(name, o));
      if (o.status == status_err_service && answer.service_cause == nullptr) answer.service_cause = o.service_cause;
    }
    if (answer.status == status_passed) answer.status = o.status;
    release_outcome(o);
  }
  answer.body = table_page(rows, demo);
  return answer;
}

std::string batch_refusal_page(api_status status, const upload_form& form) {
  if (status != status_err_size) {
    upload_outcome o{};
    o.status = status;
    return refusal_page(outcome_message(o) + ".");
  }
  if (form.file_too_large) {
    const std::string name = base_file_name(form.too_large_name);
    return refusal_page((name.empty() ? std::string("A file") : name) + " is over 3 MB: no file of the form was checked.");
  }
  return refusal_page("The form is over " + std::to_string(batch_body_limit / 1000000) +
                      " MB: no file of it was checked.");
}

std::string batch_columns_json() {
  nlohmann::json columns = nlohmann::json::array();
  for (std::size_t i = 0; i < report_column_count; ++i) columns.push_back({report_columns[i], column_headings[i]});
  return columns.dump();
}
