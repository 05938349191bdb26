// The checks every operation and the pipeline make on their paths before any work starts.
#include "core/status.h"
#include "pipeline/operations.h"
#include "platform/platform.h"

bool refuse_same_file(const char* input_path, const char* output_path) {
  if (!platform::same_file(input_path, output_path)) return false;
  status_set_error(same_file_message);
  return true;
}
