// Debugging switches, global and per mount, the per-mount debug record and
// the power-cut emulator's entry points.
#pragma once

#include <zavik/types.h>

#include "ubifs.h"

namespace zavik {

struct dentry;

// The per-mount debug record: allocated zero-filled at mount, freed at unmount.
struct ubifs_dbg_info {
  // Power-cut emulation: once `cut_happened` is set every medium change fails.
  unsigned cut_happened : 1;
  int cut_mode;  // 0 not delayed, 1 delayed by time, 2 delayed by calls
  unsigned long cut_deadline;
  unsigned long cut_calls;
  unsigned long cut_calls_max;

  // The mount's own switches; one is in effect when it or the global one is set.
  unsigned chk_gen : 1;
  unsigned chk_index : 1;
  unsigned chk_orph : 1;
  unsigned chk_lprops : 1;
  unsigned chk_fs : 1;
  unsigned tst_rcvry : 1;

  char dfs_dir_name[10];
  dentry *dfs_dir;
  dentry *dfs_dump_lprops;
  dentry *dfs_dump_budg;
  dentry *dfs_dump_tnc;
  dentry *dfs_chk_gen;
  dentry *dfs_chk_index;
  dentry *dfs_chk_orph;
  dentry *dfs_chk_lprops;
  dentry *dfs_chk_fs;
  dentry *dfs_tst_rcvry;
  dentry *dfs_ro_error;

  // Free space saved around a remount, compared afterwards; the totals,
  // budgeting figures and idx_gc_cnt are kept for the report.
  ubifs_lp_stats saved_lst;
  ubifs_budg_snapshot saved_bi;
  int saved_idx_gc_cnt;
  s64 saved_free;
};

// The switches in effect for every mount.
struct ubifs_global_debug_info {
  unsigned chk_gen : 1;
  unsigned chk_index : 1;
  unsigned chk_orph : 1;
  unsigned chk_lprops : 1;
  unsigned chk_fs : 1;
  unsigned tst_rcvry : 1;
};

extern ubifs_global_debug_info ubifs_dbg;

// A switch is in effect when the global bit or the mount's bit is set.
#define UBIFS_DBG_SWITCH(name, field)                      \
  inline bool name(const ubifs_info *c) {                 \
    return ubifs_dbg.field || (c->dbg && c->dbg->field);  \
  }
UBIFS_DBG_SWITCH(dbg_is_chk_gen, chk_gen)
UBIFS_DBG_SWITCH(dbg_is_chk_index, chk_index)
UBIFS_DBG_SWITCH(dbg_is_chk_orph, chk_orph)
UBIFS_DBG_SWITCH(dbg_is_chk_lprops, chk_lprops)
UBIFS_DBG_SWITCH(dbg_is_chk_fs, chk_fs)
UBIFS_DBG_SWITCH(dbg_is_tst_rcvry, tst_rcvry)
#undef UBIFS_DBG_SWITCH

// Whether an emulated power cut has happened on this mount.
inline bool dbg_is_power_cut(const ubifs_info *c) {
  const ubifs_dbg_info *d = c->dbg;
  return d && d->cut_happened;
}

int ubifs_debugging_init(ubifs_info *c);
void ubifs_debugging_exit(ubifs_info *c);

int dbg_debugfs_init();
void dbg_debugfs_exit();
int dbg_debugfs_init_fs(ubifs_info *c);
void dbg_debugfs_exit_fs(ubifs_info *c);

// Power-cut wrappers around the medium-changing LEB operations.
int dbg_leb_write(ubifs_info *c, int lnum, const void *buf, int offs, int len);
int dbg_leb_change(ubifs_info *c, int lnum, const void *buf, int len);
int dbg_leb_unmap(ubifs_info *c, int lnum);
int dbg_leb_map(ubifs_info *c, int lnum);

}  // namespace zavik
