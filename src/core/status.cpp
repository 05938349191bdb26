// The process-wide status block and its operations; every access holds status_lock.
#include "core/status.h"

#include <cstring>
#include <mutex>

#include "core/message.h"
#include "platform/platform.h"

namespace {

// Constant-initialised, so it exists before the first call from any thread.
constinit platform::static_lock status_lock;

// Guarded by status_lock.
char last_error[1024] = "";
// Capped at 100 when set; a value below 0 is stored as given.
int32_t progress_percent = 0;
// A null or empty phase given to status_set_progress leaves the last phase here unchanged.
char phase_name[64] = "idle";
int32_t cancel_requested = 0;

// Each thread's copies of the texts it was handed.
thread_local char last_error_copy[1024];
// A pointer these copies give out stays valid for its own thread until that thread's next call,
// whatever other threads write to the shared fields meanwhile.
thread_local char phase_copy[64];

}  // namespace

void status_set_error(const char* text) {
  std::lock_guard lock(status_lock);
  text_copy(last_error, sizeof last_error, text);
}

void status_set_progress(int32_t percent, const char* phase) {
  std::lock_guard lock(status_lock);
  progress_percent = percent > 100 ? 100 : percent;
  if (phase != nullptr && phase[0] != '\0') text_copy(phase_name, sizeof phase_name, phase);
}

int32_t status_get_progress() {
  std::lock_guard lock(status_lock);
  return progress_percent;
}

const char* status_get_phase() {
  std::lock_guard lock(status_lock);
  text_copy(phase_copy, sizeof phase_copy, phase_name);
  return phase_copy;
}

const char* status_get_error() {
  std::lock_guard lock(status_lock);
  text_copy(last_error_copy, sizeof last_error_copy, last_error);
  return last_error_copy;
}

void status_copy_error(char* out, uint64_t size) {
  std::lock_guard lock(status_lock);
  message_write(out, size, last_error);
}

// The flag stays set until status_clear_cancel or status_reset runs, and the call always returns
// 0.
int32_t status_request_cancel() {
  std::lock_guard lock(status_lock);
  cancel_requested = 1;
  return 0;
}

int32_t status_cancel_requested() {
  std::lock_guard lock(status_lock);
  return cancel_requested;
}

void status_clear_cancel() {
  std::lock_guard lock(status_lock);
  cancel_requested = 0;
}

// Clears progress, phase and the cancel flag but keeps the last error; the phase is zeroed before
// "idle" is written into it.
void status_reset() {
  std::lock_guard lock(status_lock);
  progress_percent = 0;
  std::memset(phase_name, 0, sizeof phase_name);
  text_copy(phase_name, sizeof phase_name, "idle");
  cancel_requested = 0;
}
