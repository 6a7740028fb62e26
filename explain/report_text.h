// The explanation of one file as plain text for a person: a terminal or a support e-mail.
#pragma once

#include <cstdio>
#include <string>

#include "explain/explanation.h"
#include "explain/point_fingerprint.h"

// Writes the report on the file named `file` (UTF-8) to `out`. `point` is the fingerprint of
// the run's verification point, nullptr when no usable one was found: a verdict given with
// the public demo point says so on its second line.
void write_text_report(std::FILE* out, const char* file, const explanation& e, const point_fingerprint* point);

// The sentence saying why the file got its verdict, without a line end.
const char* reason_sentence(run_reason reason);

// The same on one line, for a page or a JSON answer: the terminal report breaks it with "\n  ".
std::string reason_sentence_on_one_line(run_reason reason);

