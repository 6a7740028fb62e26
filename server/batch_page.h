// The page POST / answers for a form of several files (sent by a browser that runs no
// script): the counts, one row a file with the columns of rizuzov-explain's CSV, and that
// CSV to download. The page's script builds the same table from the explaining endpoint.
#pragma once

#include <string>

#include "server/api_answer.h"
#include "server/upload_form.h"

// Checks every file of `form` (more than one, or more than batch_file_limit sent) in the
// order sent and answers the table. The answer's status, for the log and the counters: the
// first file's that was not IGC_PASSED, or IGC_PASSED; ERR_REQUEST for too many files.
api_answer answer_batch(const upload_form& form, const point_source& point);

// The page for such a form refused before its files were read (`status`: ERR_SIZE when a
// file or the whole form is over its limit; any other the first file's name says nothing
// of): says why, and the limits.
std::string batch_refusal_page(api_status status, const upload_form& form);

// [["file", "File"], ...]: the columns' names and headings, for the page's script.
std::string batch_columns_json();
