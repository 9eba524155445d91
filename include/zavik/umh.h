// User-mode helpers: programs the kernel runs on its own behalf (the module
// loader, reboot and bridge helpers). A request names the program, its
// argument and environment vectors and how long the caller waits; a worker
// of the unbound system workqueue starts the thread that executes it.
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct completion;
struct cred;

// Wait modes, and the flag that lets a fatal signal end the caller's wait.
inline constexpr int UMH_NO_WAIT = 0;    // return once the request is queued
inline constexpr int UMH_WAIT_EXEC = 1;  // until the program has been executed
inline constexpr int UMH_WAIT_PROC = 2;  // until the program has exited
inline constexpr int UMH_KILLABLE = 4;

// Disable depths of the helper switch.
inline constexpr int UMH_ENABLED = 0;
inline constexpr int UMH_FREEZING = 1;
inline constexpr int UMH_DISABLED = 2;

struct subprocess_info {
  work_struct work;
  completion *complete;  // the waiting caller's, or none; whoever takes it owns the request
  const char *path;
  char **argv;
  char **envp;
  int wait;
  int retval;  // an error, or the exit status of a waited-for program
  // Runs in the new thread before the program; non-zero aborts the exec.
  int (*init)(subprocess_info *info, cred *new_cred);
  void (*cleanup)(subprocess_info *info);  // just before the request is freed
  void *data;
};

// A request, or NULL when out of memory.
[[nodiscard]] subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                         int (*init)(subprocess_info *info, cred *new_cred),
                                                         void (*cleanup)(subprocess_info *info), void *data);
// Runs the request (always consumed): 0, -EINVAL (no path), -EBUSY (helpers
// disabled), the wait's -ERESTARTSYS, or the request's result.
int call_usermodehelper_exec(subprocess_info *info, int wait);
// Setup and exec in one; -ENOMEM when the request cannot be made.
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

// The helper switch. The read lock keeps helpers enabled while held.
int usermodehelper_read_trylock();  // 0 held; -EAGAIN disabled
long usermodehelper_read_lock_wait(long timeout);  // ticks left (held) or 0; -EINVAL
void usermodehelper_read_unlock();
void __usermodehelper_set_disable_depth(int depth);
// 0; -EINVAL for depth 0; -EAGAIN when running helpers did not end within 5 s.
int __usermodehelper_disable(int depth);
inline void usermodehelper_enable() { __usermodehelper_set_disable_depth(UMH_ENABLED); }
void usermodehelper_disable();

// The capability sets helpers are started with (two words each, least
// significant first) and their "bset"/"inheritable" handler.
extern u32 usermodehelper_bset[2];
extern u32 usermodehelper_inheritable[2];

// The module loader program ("modprobe" setting) and the number of module
// requests that may run at once.
inline constexpr int KMOD_PATH_LEN = 256;
inline constexpr int MAX_KMOD_CONCURRENT = 50;
extern char modprobe_path[KMOD_PATH_LEN];

}  // namespace zavik
