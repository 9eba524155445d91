// Host halves for the pseudo file-system tests: completions over the one
// host task, where a wait hands control to the test's schedule hook (the
// other tasks), which must complete what is waited for; and the process
// side of /proc, which does not exist here.
#include <host/services.h>
#include <zavik/completion.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/device.h>
#include <zavik/kobject.h>
#include <zavik/mutex.h>
#include <zavik/slab.h>

#include <stdio.h>
#include <stdlib.h>

namespace zavik {

void complete(completion *x) { x->done++; }

void wait_for_completion(completion *x) {
  if (!x->done) {
    host::schedule_calls++;
    if (host::schedule_hook)
      host::schedule_hook();
    if (!x->done) {
      fprintf(stderr, "wait_for_completion: nothing completed it; the only task would sleep forever\n");
      abort();
    }
  }
  x->done--;
}

// No process directories: the /proc root shows only the registry.
__weak dentry *proc_pid_lookup(inode *, dentry *, unsigned int) { return ERR_PTR<dentry>(-ENOENT); }
__weak int proc_pid_readdir(file *, dir_context *) { return 0; }
__weak int proc_setup_self(super_block *) { return 0; }
__weak int proc_setup_thread_self(super_block *) { return 0; }
__weak int proc_net_init() { return 0; }
__weak void set_proc_pid_nlink() {}
__weak void proc_self_init() {}
__weak void proc_release_self(super_block *) {}
__weak unsigned int nr_processes() { return 1; }
// The superuser, in group 0; no base sysctl table (it is the kernel's).
__weak u32 current_euid() { return 0; }
__weak bool in_egroup_p(u32 gid) { return gid == 0; }
__weak int sysctl_init() { return 0; }
// /sys/kernel, which the debugfs test makes itself.
__weak kobject *kernel_kobj;
// No signal reaches the one host task, so an interruptible wait is a plain one.
__weak int mutex_lock_interruptible(mutex *lock) {
  mutex_lock(lock);
  return 0;
}
// Managed memory that lives as long as the program (no device is unbound here).
__weak void *devm_kzalloc(device *, size_t size, gfp_t gfp) { return kzalloc(size, gfp); }
// What the sysctl value handlers (which the table check names) pull in.
__weak int suid_dumpable;
__weak char core_pattern[128] = "core";
__weak bool capable(int) { return true; }
__weak unsigned long get_taint() { return 0; }
__weak unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 10); }
__weak unsigned long __msecs_to_jiffies(unsigned int m) { return (m + 9) / 10; }

}  // namespace zavik
