// The probe memo of a run: what ffprobe said of each file that the run's thread probed, kept
// for as long as the file stays as it was probed.
#include <map>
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

struct run_memo {
  int32_t depth = 0;  // runs open on the thread; the memo is kept while any is
  std::map<std::string, memo_entry, std::less<>> entries;
};

// Each thread's own: a job's run never sees another run's files, and no lock is needed.
thread_local run_memo memo;

}  // namespace

video_io_probe_run::video_io_probe_run() { ++memo.depth; }

video_io_probe_run::~video_io_probe_run() {
  if (--memo.depth == 0) memo.entries.clear();
}

void video_io_probe_forget(const char* path) {
  if (memo.depth == 0 || path == nullptr) return;
  const auto found = memo.entries.find(std::string_view(path));
  if (found != memo.entries.end()) memo.entries.erase(found);
}

namespace media {

probe_memo_use::probe_memo_use(const char* path) : path_(path), active_(memo.depth > 0) {
  if (active_) stamp_ = platform::file_stamp_of(path);
}

bool probe_memo_use::recall(probe_info* info) const {
  if (!active_ || !stamp_.regular) return false;
  const auto found = memo.entries.find(std::string_view(path_));
  if (found == memo.entries.end()) return false;
  if (!(found->second.stamp == stamp_)) {
    memo.entries.erase(found);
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
    memo.entries.insert_or_assign(std::string(path_), memo_entry{stamp_, info});
  } catch (...) {
    // Without memory for the entry the next probe of this file runs ffprobe again.
  }
}

}  // namespace media
