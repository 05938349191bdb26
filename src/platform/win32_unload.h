// What the Windows platform files share for the library's unload. Only they use this.
#pragma once

#include "platform/platform.h"

namespace platform {

// Guards a table of the unload's. While the process ends, the lock may have been held by a
// thread that the system has ended since, and would never come free; every other thread is
// gone then, so the table is used without it.
class unload_guard {
 public:
  explicit unload_guard(static_lock& lock);
  ~unload_guard();
  unload_guard(const unload_guard&) = delete;
  unload_guard& operator=(const unload_guard&) = delete;

 private:
  static_lock& lock_;
  bool held_;
};

}  // namespace platform
