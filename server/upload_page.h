// The upload page at GET /, for a pilot with a browser: one self-contained page whose
// script and style are allowed by their hashes alone, and the page POST / answers when the
// form is sent without JavaScript.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/upload_check.h"

// The page (built once; the same bytes every time).
const std::string& upload_page();

// The Content-Security-Policy of both pages: nothing from elsewhere, no inline script or
// style but the page's own, by hash; fetches and form posts to this origin only.
const std::string& page_security_policy();

// The answer page for one upload; every text from the upload is escaped.
std::string result_page(const upload_outcome& outcome, const std::string& file_name);

// The report rizuzov-explain prints for the upload, with `file_name` as the name (empty when
// the validator did not run): the page shows it, the explaining endpoint answers it.
std::string text_report(const upload_outcome& outcome, const std::string& file_name);

// The text of the line at `offset` in `content[0..size)` up to its CR or LF, at most 200
// bytes, escaped as the explanation's listing escapes a file's bytes (\xNN).
std::string line_text_at(const char* content, std::size_t size, std::uint64_t offset);

// The pages' parts for the other pages built on them: the start, up to the page's heading
// (`wide`: the width of a table), and the end with a link back to the form.
std::string page_start(const char* title, bool wide);
std::string page_end(const char* link_text);
// The sentence above a verdict given with the demo point.
const char* page_demo_sentence();

