// File locks and leases as the rest of the file layer meets them: removal at
// close and final put, lease breaks before conflicting operations, and the
// fdinfo "lock:" lines.
#pragma once

#include <zavik/fs.h>

namespace zavik {

struct seq_file;
struct files_struct;

inline constexpr unsigned FL_POSIX = 0x1, FL_FLOCK = 0x2, FL_DELEG = 0x4, FL_ACCESS = 0x8, FL_EXISTS = 0x10,
                          FL_LEASE = 0x20, FL_CLOSE = 0x40, FL_SLEEP = 0x80, FL_DOWNGRADE_PENDING = 0x100,
                          FL_UNLOCK_PENDING = 0x200, FL_OFDLCK = 0x400, FL_LAYOUT = 0x800;

// close(): the owner's POSIX locks on the file go.
void locks_remove_posix(file *filp, void *owner);
// Final put: OFD and flock locks held through the file, and its leases.
void locks_remove_file(file *filp);
// Inode teardown; warns about locks still listed.
void locks_free_lock_context(inode *inode);
// mode: open flags (access mode, O_NONBLOCK); type FL_LEASE or FL_DELEG.
int __break_lease(inode *inode, unsigned int mode, unsigned int type);
inline int break_lease(inode *inode, unsigned int mode) {
  return inode->i_flctx ? __break_lease(inode, mode, FL_LEASE) : 0;
}
// The file's "lock:" lines for /proc/<pid>/fdinfo.
void show_fd_locks(seq_file *f, file *filp, files_struct *files);

extern int leases_enable, lease_break_time;

}  // namespace zavik
