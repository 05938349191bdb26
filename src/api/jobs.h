// The table of background jobs: each runs the full pipeline on a worker thread of its own.
#pragma once

#include <cstdint>

// What job_result answers when there is no result text.
inline constexpr const char* job_no_result = "{}";

// A new job's id (1 or more), or -1 for a null path, a path too long for a slot, a full
// table, a worker that could not be started, or ids used up.
int32_t job_start(const char* input_path, const char* output_path, const char* options_text);
// 0 running, 1 done, 2 cancelled, -1 failed or no such job.
int32_t job_status(int32_t job_id);
// The job's result JSON, valid until job_free; "{}" while it runs, without a result, or
// for no such job.
const char* job_result(int32_t job_id);
// Forgets the job at once. A job still running keeps its slot until its worker ends.
void job_free(int32_t job_id);

// Fault seam for the tests: while set, starting a worker thread fails as if the system
// had refused it.
void job_set_thread_start_fault(bool fail);
