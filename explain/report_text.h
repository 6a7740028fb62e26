// The explanation of one file as plain text for a person: a terminal or a support e-mail.
#pragma once

#include <cstdio>

#include "explain/explanation.h"

// Writes the report on the file named `file` (UTF-8) to `out`.
void write_text_report(std::FILE* out, const char* file, const explanation& e);

// The sentence saying why the file got its verdict, without a line end.
const char* reason_sentence(run_reason reason);

