// The job table: 64 slots, the id counter, the worker that runs a job's pipeline and the
// result JSON it leaves in the slot.
#include "api/jobs.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/unload.h"
#include "core/json.h"
#include "core/message.h"
#include "core/options.h"
#include "core/status.h"
#include "pipeline/operations.h"
#include "platform/platform.h"

namespace {

enum job_state : int32_t { job_running = 0, job_done = 1, job_failed = -1, job_cancelled = 2 };

constexpr int32_t slot_count = 64;
constexpr size_t path_capacity = 512;
constexpr const char* cancelled_result = "{\"ok\":false,\"cancelled\":true}";

struct job_slot {
  int32_t job_id;
  int32_t status;
  char input_path[path_capacity];
  char output_path[path_capacity];
  pipeline_options options;
  char* result_json;  // C heap, owned by the slot
  char error_text[512];
  uint8_t in_use;     // taken from the start until it is freed and its worker has ended
  uint8_t forgotten;  // freed while its worker still ran: the id is unknown, the slot still taken
};

constinit platform::static_lock job_table_lock;
// Guarded by job_table_lock. While a slot's job runs, its worker reads the paths and
// options without the lock; nothing writes them until the worker has released the slot.
job_slot job_table[slot_count];
int64_t next_job_id = 1;

std::atomic<bool> thread_start_fault{false};

// Each slot's worker thread, guarded by job_table_lock: kept while its job runs and after it
// ended, until the job is freed. Freeing an ended job waits for its thread to be gone, so a
// host that frees its jobs and ends leaves no thread in the middle of its exit (some systems'
// process exit cannot bear one). A job freed while it runs has its thread let go instead.
// Never destroyed (destroying a thread still kept ends the process), since a host may end
// with jobs it never freed.
union kept_workers {
  std::thread threads[slot_count];
  kept_workers() : threads{} {}
  ~kept_workers() {}
} job_workers;

std::thread& worker_of(const job_slot* slot) { return job_workers.threads[slot - job_table]; }

// The taken, not forgotten slot that carries `job_id`; the caller holds job_table_lock.
job_slot* find_job(int32_t job_id) {
  for (job_slot& slot : job_table) {
    if (slot.in_use && !slot.forgotten && slot.job_id == job_id) return &slot;
  }
  return nullptr;
}

void release_slot(job_slot* slot) {
  std::free(slot->result_json);
  *slot = job_slot{};
}

// The result text for a pipeline result; null when none can be made (no memory). Paths and
// messages come in the system's encoding and go out as UTF-8. The caller holds job_table_lock.
char* build_result(job_slot* slot, int32_t result) {
  if (result == 2) return strdup(cancelled_result);
  json::object_writer writer;
  if (result == 0) {
    long long size = platform::file_size(slot->output_path);
    writer.add_bool("ok", true);
    writer.add_int("job_id", slot->job_id);
    writer.add_string("output_path", platform::native_text_to_utf8(slot->output_path));
    writer.add_int("output_bytes", size < 0 ? 0 : size);
    // This thread ran the job's pipeline alone, so its mode is this job's own.
    writer.add_string("upscale_mode", upscale_mode_name());
  } else {
    writer.add_bool("ok", false);
    writer.add_string("error", platform::native_text_to_utf8(slot->error_text));
  }
  return writer.write_malloc();
}

void job_worker(job_slot* slot) {
  // The job's work counts from its start (work_begin in job_start) to the end of this body.
  struct work_ends {
    ~work_ends() { work_end(); }
  } ends;
  int32_t result = -1;
  try {
    result = pipeline_run_full(slot->input_path, slot->output_path, &slot->options);
  } catch (...) {
    result = -1;
  }

  std::lock_guard lock(job_table_lock);
  if (slot->forgotten) {
    release_slot(slot);
    return;
  }
  if (result == 2) {
    slot->status = job_cancelled;
  } else if (result == 0) {
    slot->status = job_done;
  } else {
    slot->status = job_failed;
    // The one place that takes status_lock inside job_table_lock.
    status_copy_error(slot->error_text, sizeof slot->error_text);
  }
  try {
    slot->result_json = build_result(slot, result);
  } catch (...) {
    slot->result_json = nullptr;
  }
}

bool start_worker(job_slot* slot) {
  if (thread_start_fault.load()) return false;
  try {
    worker_of(slot) = std::thread(job_worker, slot);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool fits_slot(const char* path) { return std::strlen(path) < path_capacity; }

}  // namespace

int32_t job_start(const char* input_path, const char* output_path, const char* options_text) {
  if (input_path == nullptr || output_path == nullptr) return -1;
  // A cut path would make the job read or write some other file.
  if (!fits_slot(input_path) || !fits_slot(output_path)) return -1;

  std::lock_guard lock(job_table_lock);
  if (next_job_id > INT32_MAX) return -1;
  job_slot* slot = nullptr;
  for (job_slot& candidate : job_table) {
    if (!candidate.in_use) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) return -1;

  *slot = job_slot{};
  slot->in_use = 1;
  slot->status = job_running;
  text_copy(slot->input_path, sizeof slot->input_path, input_path);
  text_copy(slot->output_path, sizeof slot->output_path, output_path);
  try {
    options_set_defaults(&slot->options);
    if (options_text != nullptr && options_text[0] != '\0') options_parse_json(options_text, &slot->options);
  } catch (...) {
    release_slot(slot);
    return -1;
  }

  // The worker reads the id only under the lock, which is held until the id is set.
  work_begin();
  if (!start_worker(slot)) {
    work_end();
    release_slot(slot);
    return -1;
  }
  slot->job_id = static_cast<int32_t>(next_job_id++);
  return slot->job_id;
}

int32_t job_status(int32_t job_id) {
  std::lock_guard lock(job_table_lock);
  job_slot* slot = find_job(job_id);
  return slot ? slot->status : -1;
}

const char* job_result(int32_t job_id) {
  std::lock_guard lock(job_table_lock);
  job_slot* slot = find_job(job_id);
  return (slot && slot->result_json) ? slot->result_json : job_no_result;
}

void job_free(int32_t job_id) {
  std::thread ended;
  {
    std::lock_guard lock(job_table_lock);
    job_slot* slot = find_job(job_id);
    if (slot == nullptr) return;
    if (slot->status == job_running) {
      slot->forgotten = 1;
      // The worker releases the slot itself when it ends.
      worker_of(slot).detach();
    } else {
      ended = std::move(worker_of(slot));
      release_slot(slot);
    }
  }
  // Its job has ended: only the thread's own exit is left to wait for.
  if (ended.joinable()) ended.join();
}

void job_set_thread_start_fault(bool fail) { thread_start_fault.store(fail); }
