// Opening and closing files by path, and the system calls that change a
// file's size, mode and owner or the task's working and root directory.
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/printk.h>

#include "internal.h"

namespace zavik {

int filp_close(file *filp, files_struct *id) {
  if (!atomic_read(&filp->f_count)) {
    printk(KERN_ERR "VFS: Close: file count is 0\n");
    return 0;
  }
  int retval = 0;
  if (filp->f_op->flush)
    retval = filp->f_op->flush(filp, id);
  // FIXME: the owner's POSIX locks are removed here once file locks exist.
  fput(filp);
  return retval;
}

}  // namespace zavik
