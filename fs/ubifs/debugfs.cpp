// Debugging switches, their debugfs files and the power-cut emulator.
#include <zavik/errno.h>
#include <zavik/slab.h>

#include "debug.h"
#include "ubifs.h"

namespace zavik {

ubifs_global_debug_info ubifs_dbg;

int ubifs_debugging_init(ubifs_info *c) {
  c->dbg = static_cast<ubifs_dbg_info *>(kzalloc(sizeof(ubifs_dbg_info), GFP_KERNEL));
  return c->dbg ? 0 : -ENOMEM;
}

void ubifs_debugging_exit(ubifs_info *c) {
  kfree(c->dbg);
  c->dbg = nullptr;
}

}  // namespace zavik
