// The table of refusals.
#include "server/refusals.h"

namespace {

constexpr refusal_row rows[refusal_count] = {
    /* none */ {status_passed, false, 200, 200, 200, reject_bad_request, ""},
    /* size */ {status_err_size, true, 200, 413, 413, reject_too_large, "upload too large"},
    /* request */ {status_err_request, true, 200, 400, 400, reject_bad_request, "bad request"},
    /* framing */ {status_err_request, false, 400, 400, 400, reject_bad_request, "bad request"},
    /* headers */ {status_err_request, false, 431, 431, 431, reject_bad_request, "header fields too large"},
    /* busy */ {status_err_service, false, 503, 503, 503, reject_busy, "busy: try again later"},
    // Out of memory: a kind of busy.
    /* service */ {status_err_service, true, 200, 500, 500, reject_busy, "out of memory"},
    /* method */ {status_err_request, false, 405, 405, 405, reject_method_not_allowed, "method not allowed"},
    /* not found */ {status_err_request, false, 404, 404, 404, reject_not_found, "not found"},
};

}  // namespace

const refusal_row& refusal_of(refusal why) { return rows[why < refusal_count ? why : refusal_none]; }

