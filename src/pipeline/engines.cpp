// The sibling engine libraries: loaded at library start, released at cleanup, never called.
#include <span>

#include "pipeline/operations.h"
#include "platform/platform.h"

namespace {

// Set by engines_load and cleared by engines_unload, which only morvic_init and
// morvic_cleanup call; the host does not run those two at the same time, so no lock.
void* stabilizer_engine_module = nullptr;
void* audio_engine_module = nullptr;

// The bare name goes to the loader's own search.
constexpr const char* stabilizer_candidates[] = {
    "libquorvane-corvinet.so",
    "/codebases/quorvane-corvinet/libquorvane-corvinet.so",
    "/codebases/Platform/resources.shared/quorvane-corvinet/libquorvane-corvinet.so",
    "/usr/local/lib/libquorvane-corvinet.so",
};
constexpr const char* audio_candidates[] = {
    "/codebases/quorvane-pellaton/libquorvane-pellaton.so",
    "/codebases/Platform/resources.shared/quorvane-pellaton/libquorvane-pellaton.so",
    "/usr/local/lib/libquorvane-pellaton.so",
};
constexpr const char* stabilizer_entry_points[] = {"corvinet_analyze", "corvinet_stabilize"};
constexpr const char* audio_entry_points[] = {"pellaton_enhance"};

// The first candidate that loads; its entry points are looked up and nothing keeps them,
// since no operation calls into the engines yet.
void* load_engine(const char* first_candidate, std::span<const char* const> candidates,
                  std::span<const char* const> entry_points) {
  void* module = first_candidate != nullptr ? platform::library_open(first_candidate) : nullptr;
  for (size_t i = 0; module == nullptr && i < candidates.size(); ++i) {
    module = platform::library_open(candidates[i]);
  }
  if (module != nullptr) {
    for (const char* name : entry_points) (void)platform::library_symbol(module, name);
  }
  return module;
}

}  // namespace

int32_t engines_load(const char* first_candidate) {
  if (stabilizer_engine_module == nullptr) {
    stabilizer_engine_module = load_engine(first_candidate, stabilizer_candidates, stabilizer_entry_points);
  }
  if (audio_engine_module == nullptr) {
    audio_engine_module = load_engine(first_candidate, audio_candidates, audio_entry_points);
  }
  return 0;
}

void engines_unload() {
  if (stabilizer_engine_module != nullptr) {
    platform::library_close(stabilizer_engine_module);
    stabilizer_engine_module = nullptr;
  }
  if (audio_engine_module != nullptr) {
    platform::library_close(audio_engine_module);
    audio_engine_module = nullptr;
  }
}
