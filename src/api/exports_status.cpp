// The status exports and the version.
#include "morvic.h"

#include "core/status.h"

extern "C" {

MORVIC_API int morvic_progress(void) { return status_get_progress(); }
MORVIC_API const char* morvic_progress_phase(void) { return status_get_phase(); }
MORVIC_API int morvic_cancel(void) { return status_request_cancel(); }
MORVIC_API const char* morvic_last_error(void) { return status_get_error(); }
// A string literal, so it needs no per-thread copy and stays valid while the library is loaded.
MORVIC_API const char* morvic_version(void) { return "1.1.1"; }

}
