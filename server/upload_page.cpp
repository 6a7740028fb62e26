// Both pages, put together from the assets in server/page/ (embedded at build time) and the
// reasons' sentences; the answer page from the same facts the explaining endpoint gives.
#include "server/upload_page.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "explain/report_html.h"
#include "explain/report_text.h"
#include "explain/terminal_text.h"
#include "server/batch_page.h"
#include "server/page_assets.h"
#include "validator/verdict.h"

namespace {

// Builds the upload page, the answer page and the security policy they share. page_head opens both
// pages with the same style; the upload page adds the form, the reasons' sentences as JSON and the
// script, while result_page adds the verdict and, when there is an explanation, the broken line
// and a list of facts. Text taken from the upload goes through html_text before it joins a page.
// The policy hashes the same style and script strings that the pages embed.
std::string base64(const std::uint8_t* bytes, std::size_t length) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < length; i += 3) {
    // Three bytes make 24 bits, read as four digits of 6 bits; bytes past the end count as zero.
    // The single byte 0x4D gives 0x4D0000, digits 19 and 16, and so "TQ==".
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | (i + 1 < length ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < length ? bytes[i + 2] : 0);
    out += digits[group >> 18];
    out += digits[(group >> 12) & 63];
    out += i + 1 < length ? digits[(group >> 6) & 63] : '=';
    out += i + 2 < length ? digits[group & 63] : '=';
  }
  return out;
}

// 'sha256-...' of an inline element's text, as CSP hashes it.
std::string csp_hash(const std::string& text) {
  sha256_context context;
  sha256_init(context);
  sha256_update(context, text.data(), text.size());
  std::uint8_t digest[32];
  sha256_final(context, digest);
  // The single quotes belong to the policy's syntax. 32 bytes encode to 44 characters, the last
  // one '='.
  return "'sha256-" + base64(digest, 32) + "'";
}

// The browser hashes the exact text between the tags. Even a line break added around `style` or
// `script` where a page embeds them would break the match, and the browser would ignore the
// element.
const std::string style = page_style;
const std::string script = page_script;

const char limit_sentence[] =
    "A file that passes has the signed content its recorder wrote; that does not prove a recorder "
    "made the file, nor that the flight happened as recorded.";

// Above the verdict, which it voids; the script's copy comes with the page.
const char demo_page_sentence[] =
    "This service checks files with the public demo verification point: anyone can sign a file "
    "that passes here, so neither a pass nor a fail says anything about a recorder.";

std::string page_head(const char* title, bool wide = false) {
  std::string head =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  head += title;
  head += "</title>\n<style>";
  head += style;
  head += wide ? "</style>\n</head>\n<body>\n<main class=\"wide\">\n" : "</style>\n</head>\n<body>\n<main>\n";
  head += "<h1>Check an IGC flight file</h1>\n";
  return head;
}

std::string upload_form_html() {
  return "<form id=\"upload\" method=\"post\" action=\"/\" enctype=\"multipart/form-data\">\n"
         "<label for=\"igcfile\">Choose or drop IGC files, or a folder of them (each also .gz or .zip, up to "
         "3 MB)</label>\n"
         "<input type=\"file\" id=\"igcfile\" name=\"igcfile\" multiple required>\n"
         "<button type=\"submit\">Check</button>\n"
         "<noscript><p class=\"limit\">Without JavaScript, one form takes up to " +
         std::to_string(batch_file_limit) + " files and " + std::to_string(batch_body_limit / 1000000) +
         " MB in all; a folder cannot be dropped.</p></noscript>\n"
         "</form>\n";
}

// {"reason word": "sentence"} for the script, safe inside a script element.
std::string sentences_json() {
  nlohmann::ordered_json sentences = nlohmann::ordered_json::object();
  for (int r = 0; r <= reason_passed; ++r) {
    const auto reason = static_cast<run_reason>(r);
    sentences[reason_word(reason)] = reason_sentence_on_one_line(reason);
  }
  std::string text = sentences.dump();
  std::string safe;
  for (const char c : text) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return safe;
}

std::string build_upload_page() {
  std::string page = page_head("Check an IGC flight file");
  page += upload_form_html();
  page += "<div id=\"result\" aria-live=\"polite\"></div>\n<p class=\"limit\">";
  page += limit_sentence;
  page += "</p>\n</main>\n<script type=\"application/json\" id=\"sentences\">";
  page += sentences_json();
  page += "</script>\n<script type=\"application/json\" id=\"columns\">";
  page += batch_columns_json();
  page += "</script>\n<script type=\"application/json\" id=\"demo\">";
  page += nlohmann::ordered_json(demo_page_sentence).dump();
  page += "</script>\n<script>";
  page += script;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

void add_fact(std::string& page, const char* term, const std::string& value) {
  page += "<dt>";
  page += term;
  page += "</dt><dd>";
  page += html_escaped(value);
  page += "</dd>\n";
}

}  // namespace

std::string line_text_at(const char* content, std::size_t size, std::uint64_t offset) {
  constexpr std::size_t shown_bytes = 200;
  std::size_t end = offset < size ? static_cast<std::size_t>(offset) : size;
  const std::size_t first = end;
  while (end < size && end - first < shown_bytes && content[end] != '\r' && content[end] != '\n') ++end;
  return terminal_text(content + first, end - first, escape_all_but_ascii);
}

std::string page_start(const char* title, bool wide) { return page_head(title, wide); }

std::string page_end(const char* link_text) {
  std::string end = "<p class=\"limit\">";
  end += limit_sentence;
  end += "</p>\n<p><a href=\"/\">";
  end += link_text;
  end += "</a></p>\n</main>\n</body>\n</html>\n";
  return end;
}

const char* page_demo_sentence() { return demo_page_sentence; }

const std::string& upload_page() {
  // Built on the first call, when `style` and `script` have been set up; C++ makes other threads
  // wait until it is done.
  static const std::string page = build_upload_page();
  return page;
}

const std::string& page_security_policy() {
  // default-src does not cover form-action, base-uri or frame-ancestors, so they are stated on
  // their own. Without connect-src, fetches would fall back to 'none' and be blocked.
  static const std::string policy = "default-src 'none'; script-src " + csp_hash(script) + "; style-src " +
                                    csp_hash(style) +
                                    "; connect-src 'self'; form-action 'self'; base-uri 'none'; "
                                    "frame-ancestors 'none'";
  return policy;
}

std::string text_report(const upload_outcome& o, const std::string& file_name) {
  if (o.e == nullptr) return {};
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return {};
  write_text_report(out, file_name.c_str(), *o.e, &o.point);
  const bool written = std::fclose(out) == 0;
  std::string report = written && text != nullptr ? std::string(text, size) : std::string();
  std::free(text);
  return report;
}

std::string result_page(const upload_outcome& o, const std::string& file_name) {
  const char* kind = o.status == status_passed ? "passed" : o.status == status_failed ? "failed" : "error";
  const char* title = o.status == status_passed ? "Passed" : o.status == status_failed ? "Failed" : "Not checked";
  std::string page = page_head(title);
  const bool verdict = o.status == status_passed || o.status == status_failed;
  if (verdict && o.point.demo) {
    page += "<p class=\"demo\">";
    page += demo_page_sentence;
    page += "</p>\n";
  }
  page += "<section class=\"verdict ";
  page += kind;
  page += "\">\n<h2>";
  page += title;
  page += "</h2>\n<p class=\"file\">";
  page += html_escaped(file_name);
  page += "</p>\n<p>";
  page += html_escaped(outcome_message(o));
  page += "</p>\n";
  if (o.e != nullptr) {
    const explanation& e = *o.e;
    const named_line_at line = named_line(e);
    if (line.number > 0 && o.content != nullptr) {
      page += "<p>Line " + std::to_string(line.number) + ":</p>\n<pre>";
      page += html_escaped(line_text_at(o.content, o.content_size, line.offset));
      page += "</pre>\n";
    }
    page += "<dl>\n";
    add_fact(page, "Result line", verdict_line(e.result));
    page += "</dl>\n<pre class=\"report\">";
    page += html_escaped(text_report(o, file_name));
    page += "</pre>\n";
  }
  page += "</section>\n<p class=\"limit\">";
  page += limit_sentence;
  page += "</p>\n<p><a href=\"/\">Check another file</a></p>\n</main>\n</body>\n</html>\n";
  return page;
}
