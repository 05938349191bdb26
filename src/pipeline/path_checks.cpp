// The checks every operation and the pipeline make on their paths before any work starts.
#include "core/status.h"
#include "pipeline/operations.h"
#include "platform/platform.h"

const char* output_path_refusal(const char* input_path, const char* output_path) {
  if (platform::same_file(input_path, output_path)) return same_file_message;
  if (platform::folder_exists(output_path)) return output_folder_path_message;
  // An empty or missing path is the operation's own invalid argument.
  if (output_path == nullptr || output_path[0] == '\0') return nullptr;
  if (!platform::folder_writable(output_path)) return output_folder_message;
  return nullptr;
}

bool refuse_output_path(const char* input_path, const char* output_path) {
  const char* refusal = output_path_refusal(input_path, output_path);
  if (refusal == nullptr) return false;
  status_set_error(refusal);
  return true;
}
