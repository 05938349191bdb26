// Library start and release: status reset, sibling engines and the neural contexts.
#include "morvic.h"

#include "core/options.h"
#include "core/status.h"
#include "neural/neural.h"
#include "pipeline/operations.h"

namespace {

constexpr const char* neural_backend = "cpu";
constexpr int32_t neural_threads = 4;

void start_library(const char* options_text) {
  status_set_error("");
  status_reset();
  engines_load(nullptr);
  // Only the two model paths are taken from the text; each operation reads its own options.
  pipeline_options options;
  options_load(options_text, &options);
  if (options.esrgan_path[0] != '\0') {
    neural_init(options.esrgan_path, options.sd_model_path[0] != '\0' ? options.sd_model_path : nullptr,
                neural_backend, neural_threads);
  }
}

void release_library() {
  engines_unload();
  neural_free();
  status_set_error("");
  status_reset();
}

}  // namespace

extern "C" {

MORVIC_API int morvic_init(const char* options_json) {
  try {
    start_library(options_json);
  } catch (...) {
  }
  return 0;
}

MORVIC_API void morvic_cleanup(void) {
  try {
    release_library();
  } catch (...) {
  }
}

}
