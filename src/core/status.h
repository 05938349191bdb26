// The process-wide status block: last error, progress, phase and cancel flag.
#pragma once

#include <cstdint>

void status_set_error(const char* text);
void status_set_progress(int32_t percent, const char* phase);
int32_t status_get_progress();
// Each thread gets its own copy; valid until that thread's next call.
const char* status_get_phase();
const char* status_get_error();
int32_t status_request_cancel();
int32_t status_cancel_requested();
void status_clear_cancel();
void status_reset();

// Copies the last error into `out` (cut to size - 1, terminated) under the status lock;
// the job worker's copy for a failed job's result.
void status_copy_error(char* out, uint64_t size);
