// The probe memo of a run: what ffprobe said of each file that the run's thread probed, kept
// for as long as the file stays as it was probed.
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "media/media_internal.h"
#include "media/video_io.h"
#include "platform/platform.h"

namespace {

struct memo_entry {
  platform::file_stamp stamp;  // the file when it was probed
  probe_info info;
};

using memo_entries = std::map<std::string, memo_entry, std::less<>>;

// Each thread's own: a job's run never sees another run's files, and no lock is needed. Both
// are plain values with nothing to destroy when the thread ends: under Windows a thread-local
// object's destructor runs in the thread's exit, where it can wait on the OpenMP runtime's
// own exit work there for ever; the entries live on the heap from a run's start to its end.
thread_local int32_t run_depth = 0;  // runs open on the thread; the entries are kept while any is
thread_local memo_entries* entries = nullptr;

}  // namespace

video_io_probe_run::video_io_probe_run() {
  // Without memory for the table the run probes every time, as outside a run.
  if (run_depth++ == 0) entries = new (std::nothrow) memo_entries;
}

video_io_probe_run::~video_io_probe_run() {
  if (--run_depth == 0) {
    delete entries;
    entries = nullptr;
  }
}

void video_io_probe_forget(const char* path) {
  if (entries == nullptr || path == nullptr) return;
  const auto found = entries->find(std::string_view(path));
  if (found != entries->end()) entries->erase(found);
}

namespace media {

probe_memo_use::probe_memo_use(const char* path) : path_(path), active_(entries != nullptr) {
  if (active_) stamp_ = platform::file_stamp_of(path);
}

bool probe_memo_use::recall(probe_info* info) const {
  if (!active_ || !stamp_.regular) return false;
  const auto found = entries->find(std::string_view(path_));
  if (found == entries->end()) return false;
  if (!(found->second.stamp == stamp_)) {
    entries->erase(found);
    return false;
  }
  *info = found->second.info;
  return true;
}

void probe_memo_use::remember(const probe_info& info) const {
  // Only a plain file can be known unchanged by its stamp (a pipe or device gives other bytes
  // each time), and only a file that did not change while ffprobe read it.
  if (!active_ || !stamp_.regular || !(platform::file_stamp_of(path_) == stamp_)) return;
  try {
    entries->insert_or_assign(std::string(path_), memo_entry{stamp_, info});
  } catch (...) {
    // Without memory for the entry the next probe of this file runs ffprobe again.
  }
}

}  // namespace media
