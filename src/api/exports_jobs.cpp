// The job exports: each forwards to the job table.
#include "morvic.h"

#include "api/jobs.h"

extern "C" {

// Every export here catches any exception so that none crosses the C boundary; a throw during a
// start answers -1, the same as a refused start.
MORVIC_API int morvic_process_start(const char* input_path, const char* output_path, const char* options_json) {
  try {
    return job_start(input_path, output_path, options_json);
  } catch (...) {
    return -1;
  }
}

MORVIC_API int morvic_status(int job_id) {
  try {
    return job_status(job_id);
  } catch (...) {
    return -1;
  }
}

// A throw answers with job_no_result, the same text an unknown job gets, so the host never
// receives a null pointer.
MORVIC_API const char* morvic_result(int job_id) {
  try {
    return job_result(job_id);
  } catch (...) {
    return job_no_result;
  }
}

// A throw is swallowed: the export returns nothing, so a failed free looks like an ignored unknown
// id.
MORVIC_API void morvic_free(int job_id) {
  try {
    job_free(job_id);
  } catch (...) {
  }
}

}
