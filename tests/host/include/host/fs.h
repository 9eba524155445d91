// Test controls of the file code's host support: the running task's
// credentials and descriptor limit, and its deferred task work.
#pragma once

#include <zavik/types.h>

namespace zavik::host {

struct fs_identity {
  u32 fsuid;
  u32 fsgid;
  u64 caps;              // bit n: capability n
  unsigned long nofile;  // RLIMIT_NOFILE
};
extern fs_identity fs_cred;
// The identities tests switch between: root with every capability, and an
// ordinary user (the same number as uid and gid) with none.
constexpr fs_identity root() { return {0, 0, ~0ull, 1024}; }
constexpr fs_identity user(u32 id) { return {id, id, 0, 1024}; }

// Runs the task work queued so far (what a return to user space does).
void run_task_work();
// Creates the caches the task code owns and sets up the running task.
void fs_setup();

}  // namespace zavik::host
