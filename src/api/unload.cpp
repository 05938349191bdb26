// The library's unload while work runs: the children it started are ended and its run
// directories removed, so an ending host leaves no ffmpeg running and no stage file behind.
#include "api/unload.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/status.h"
#include "platform/platform.h"

namespace {

// How long the unload waits for running work to notice that its children have gone. A
// neural frame in progress can take longer; the run directories are removed all the same.
constexpr auto work_end_wait = std::chrono::seconds(5);
constexpr auto work_poll = std::chrono::milliseconds(5);

std::atomic<int> running_work{0};
constinit std::once_flag unload_step_installed;
std::atomic<int> installing_process{0};

void at_unload() {
  // A forked copy of the host that ends has none of the work, children or directories: they
  // belong to the process it came from.
  if (platform::process_id() != installing_process.load()) return;
  // Where the work's threads have already been ended with the process, nothing is left to
  // cancel or wait for (and a lock one of them held stays taken).
  const bool work_may_run = platform::other_threads_run_at_unload();
  // Pipelines stop before their next stage and the neural path before its next frame.
  if (work_may_run) status_request_cancel();
  platform::process_end_all();
  // Work whose child was ended fails at once (no new child starts) and removes its own
  // stage files; waiting for it also keeps it from running into what the ending process
  // tears down next.
  const auto deadline = std::chrono::steady_clock::now() + work_end_wait;
  while (work_may_run && running_work.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(work_poll);
  }
  platform::private_dirs_remove_all();
}

// Installed at the first work rather than at load, so that it runs before the destructors of
// everything the library made before that work: an atexit step of a shared library runs at
// exit and at its unload alike, last installed first. From the first work on the library also
// stays loaded: a thread of its own (a job's worker, the upscaler's pool) may be running its
// code at any moment, and no wait inside the unload can see such a thread out of that code
// (on Windows the unload holds the loader lock, which a thread needs to get anywhere). The step
// then runs when the process ends.
void install_unload_step() {
  std::call_once(unload_step_installed, [] {
    platform::library_pin();
    installing_process.store(platform::process_id());
    std::atexit(at_unload);
  });
}

}  // namespace

void work_begin() {
  install_unload_step();
  running_work.fetch_add(1);
}

void work_end() { running_work.fetch_sub(1); }

work_in_progress::work_in_progress() { work_begin(); }
work_in_progress::~work_in_progress() { work_end(); }
