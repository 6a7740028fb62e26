// Building a results row.
#include "explain/report_row.h"

#include <cstring>
#include <utility>

#include "crypto/sha256.h"
#include "explain/report_text.h"
#include "explain/utf8.h"

bool is_other_maker(const explanation& e) {
  return e.reason == reason_wrong_manufacturer && e.manufacturer_line == 1 && e.igc_records_seen;
}

report_row make_row(const char* file, const explanation& e, flight_facts facts) {
  report_row row{};
  row.file = utf8_replacing(file, std::strlen(file));
  row.result = verdict_line(e.result);
  row.status = static_cast<int>(e.result);
  row.reason = e.reason;
  row.other_maker = is_other_maker(e);
  if (row.other_maker) {
    row.explanation = "another maker's file: " + facts.maker + ", not checked here";
  } else {
    row.explanation = reason_sentence_on_one_line(e.reason);
  }
  row.line = named_line(e).number;
  row.facts = std::move(facts);
  const flight_facts& f = row.facts;
  row.flight_known = f.read && !f.maker.empty() && !f.first_fix.empty();
  if (row.flight_known) {
    // Fields joined by NUL, which none of them holds: "AB" + "C" differs from "A" + "BC".
    sha256_context context;
    sha256_init(context);
    for (const std::string* field : {&f.maker, &f.serial, &f.date, &f.first_fix}) {
      sha256_update(context, field->data(), field->size());
      sha256_update(context, "", 1);
    }
    sha256_final(context, row.flight_key);
  }
  return row;
}

row_group group_of(const report_row& row) {
  if (row.other_maker) return group_other_maker;
  if (row.status == verdict_passed) return group_passed;
  if (row.status == verdict_failed) return group_failed;
  return group_not_checked;
}
