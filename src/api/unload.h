// What the library does when it is unloaded (the host returns from main, calls exit, or
// unloads it) while its work still runs.
#pragma once

// Marks one operation, inspection or job as running from its construction to its
// destruction, and makes sure the unload step is in place before the work starts anything.
class work_in_progress {
 public:
  work_in_progress();
  ~work_in_progress();
  work_in_progress(const work_in_progress&) = delete;
  work_in_progress& operator=(const work_in_progress&) = delete;
};

// The same count for a job, whose work begins on the starting thread and ends on its worker.
void work_begin();
void work_end();
