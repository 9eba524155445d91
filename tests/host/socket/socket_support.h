// Test controls of the socket tests' host halves: the caller's credentials
// and process, module requests, deferred frees and /proc walks.
#pragma once

#include <string>

namespace zavik {
struct dentry;
struct vfsmount;
}  // namespace zavik

namespace zavik::host {

// Gives the running task credentials (uid and gid 0) and a process id.
void socket_test_identity();
int test_tgid();
// The last name requested from the module loader (every request fails).
std::string last_module_request();
// Ends a grace period and runs the queued work until nothing is left.
void flush_deferred_frees();
// The effective uid the /proc/sys permission rules see.
void set_test_euid(unsigned int euid);
// The dentry of a "/"-separated path under the proc mount, or an error pointer.
dentry *proc_walk(vfsmount *proc_mnt, const std::string &path);
// What printk wrote since the last reset.
std::string printk_text();

}  // namespace zavik::host
