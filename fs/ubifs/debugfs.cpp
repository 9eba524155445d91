// Debugging switches, their debugfs files and the power-cut emulator.
#include <zavik/debugfs.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/random.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include "debug.h"
#include "ubifs.h"

namespace zavik {

// Exposes debugging switches as small text files, one set for the whole file system and one per
// mount, and emulates power cuts on operations that change the medium. A file is recognised by
// comparing its dentry with the pointer stored at creation, so one pair of handlers serves a whole
// directory. ubifs_debugging_init and dbg_debugfs_init have to run before dbg_debugfs_init_fs,
// which stores its pointers in c->dbg and creates its directory under dfs_rootdir. The LEB
// wrappers consult power_cut_emulated; once it has set cut_happened, they return -EROFS without
// calling UBI.
ubifs_global_debug_info ubifs_dbg;

namespace {

// Parent of the global files and of each mount's directory; null before a successful
// dbg_debugfs_init and after dbg_debugfs_exit.
dentry *dfs_rootdir;
dentry *dfs_chk_gen, *dfs_chk_index, *dfs_chk_orph, *dfs_chk_lprops, *dfs_chk_fs, *dfs_tst_rcvry;

// 1 for a first byte "1", 0 for "0"; anything else, an empty write
// included, is EINVAL.
int interpret_user_input(const char __user *u, size_t count) {
  char buf[8];
  // Longer input is cut: a write of 100 bytes copies 7. The first byte alone decides, so "1\n" and
  // "1xyz" both give 1.
  size_t len = count < sizeof buf - 1 ? count : sizeof buf - 1;
  if (copy_from_user(buf, u, len))
    return -EFAULT;
  // Tested before buf[0] is read, because a zero-length copy leaves the buffer uninitialised.
  if (len == 0)
    return -EINVAL;
  if (buf[0] == '1')
    return 1;
  if (buf[0] == '0')
    return 0;
  return -EINVAL;
}

// The length passed on is 2, so the terminator is not sent. simple_read_from_buffer advances
// *ppos, so a second read starts at offset 2 and returns 0, which is the end of the file for a
// reader.
ssize_t provide_user_output(int val, char __user *u, size_t count, loff_t *ppos) {
  char buf[3] = {val ? '1' : '0', '\n', '\0'};
  return simple_read_from_buffer(u, count, ppos, buf, 2);
}

const dentry *file_dentry_of(const file *f) { return f->f_path.dentry; }

ssize_t dfs_global_file_read(file *f, char __user *u, size_t count, loff_t *ppos) {
  const dentry *d = file_dentry_of(f);
  int val;
  if (d == dfs_chk_gen)
    val = ubifs_dbg.chk_gen;
  else if (d == dfs_chk_index)
    val = ubifs_dbg.chk_index;
  else if (d == dfs_chk_orph)
    val = ubifs_dbg.chk_orph;
  else if (d == dfs_chk_lprops)
    val = ubifs_dbg.chk_lprops;
  else if (d == dfs_chk_fs)
    val = ubifs_dbg.chk_fs;
  else if (d == dfs_tst_rcvry)
    val = ubifs_dbg.tst_rcvry;
  else
    return -EINVAL;
  return provide_user_output(val, u, count, ppos);
}

// Input is parsed before the file is looked up, so a bad value changes no switch. Success reports
// the full count although at most 7 bytes were examined; a smaller number would make the caller
// send the rest as another write.
ssize_t dfs_global_file_write(file *f, const char __user *u, size_t count, loff_t *) {
  const dentry *d = file_dentry_of(f);
  int val = interpret_user_input(u, count);
  if (val < 0)
    return val;
  if (d == dfs_chk_gen)
    ubifs_dbg.chk_gen = val;
  else if (d == dfs_chk_index)
    ubifs_dbg.chk_index = val;
  else if (d == dfs_chk_orph)
    ubifs_dbg.chk_orph = val;
  else if (d == dfs_chk_lprops)
    ubifs_dbg.chk_lprops = val;
  else if (d == dfs_chk_fs)
    ubifs_dbg.chk_fs = val;
  else if (d == dfs_tst_rcvry)
    ubifs_dbg.tst_rcvry = val;
  else
    return -EINVAL;
  return static_cast<ssize_t>(count);
}

// No open handler is needed: these files carry no data pointer, and the handlers work from the
// dentry and ubifs_dbg.
const file_operations dfs_global_fops = {
    .llseek = no_llseek,
    .read = dfs_global_file_read,
    .write = dfs_global_file_write,
};

// Passes the mount from the inode, where debugfs_create_file put its data argument, to the open
// file, where the read and write handlers pick it up.
int dfs_file_open(inode *in, file *f) {
  f->private_data = in->i_private;
  return nonseekable_open(in, f);
}

// Shows the mount's own bit, not the combined state: a file can read 0 while the global switch
// keeps the check in effect. The dump files have no value and end in -EINVAL.
ssize_t dfs_file_read(file *f, char __user *u, size_t count, loff_t *ppos) {
  auto *c = static_cast<ubifs_info *>(f->private_data);
  const ubifs_dbg_info *d = c->dbg;
  const dentry *de = file_dentry_of(f);
  int val;
  if (de == d->dfs_chk_gen)
    val = d->chk_gen;
  else if (de == d->dfs_chk_index)
    val = d->chk_index;
  else if (de == d->dfs_chk_orph)
    val = d->chk_orph;
  else if (de == d->dfs_chk_lprops)
    val = d->chk_lprops;
  else if (de == d->dfs_chk_fs)
    val = d->chk_fs;
  else if (de == d->dfs_tst_rcvry)
    val = d->tst_rcvry;
  else if (de == d->dfs_ro_error)
    val = c->ro_error;
  else
    return -EINVAL;
  return provide_user_output(val, u, count, ppos);
}

ssize_t dfs_file_write(file *f, const char __user *u, size_t count, loff_t *) {
  auto *c = static_cast<ubifs_info *>(f->private_data);
  ubifs_dbg_info *d = c->dbg;
  const dentry *de = file_dentry_of(f);
  // The three dump files are triggers: whatever is written, the dump runs. They are tested before
  // the input is parsed, so an arbitrary string is accepted here.
  if (de == d->dfs_dump_lprops) {
    ubifs_dump_lprops(c);
    return static_cast<ssize_t>(count);
  }
  if (de == d->dfs_dump_budg) {
    ubifs_dump_budg(c);
    return static_cast<ssize_t>(count);
  }
  if (de == d->dfs_dump_tnc) {
    // Held for the whole dump, so that code taking the same mutex cannot change the tree
    // meanwhile.
    mutex_guard tnc(&c->tnc_mutex);
    ubifs_dump_tnc(c);
    return static_cast<ssize_t>(count);
  }
  int val = interpret_user_input(u, count);
  if (val < 0)
    return val;
  // Clearing a bit does not stop a check whose global bit is set. ro_error is different: it goes
  // into the mount itself and changes its error state.
  if (de == d->dfs_chk_gen)
    d->chk_gen = val;
  else if (de == d->dfs_chk_index)
    d->chk_index = val;
  else if (de == d->dfs_chk_orph)
    d->chk_orph = val;
  else if (de == d->dfs_chk_lprops)
    d->chk_lprops = val;
  else if (de == d->dfs_chk_fs)
    d->chk_fs = val;
  else if (de == d->dfs_tst_rcvry)
    d->tst_rcvry = val;
  else if (de == d->dfs_ro_error)
    c->ro_error = val;
  else
    return -EINVAL;
  return static_cast<ssize_t>(count);
}

const file_operations dfs_fops = {
    .llseek = no_llseek,
    .read = dfs_file_read,
    .write = dfs_file_write,
    .open = dfs_file_open,
};

// The creation's error: null means the debug file system cannot serve.
int creation_error(dentry *d) {
  // Null is not an error pointer, so IS_ERR alone would take it for success.
  if (!d)
    return -ENODEV;
  return IS_ERR(d) ? PTR_ERR<int>(d) : 0;
}

// Whether a power cut is emulated at this medium change (`write` for
// writes and changes): after an optional delay decided at the first call,
// each kind of LEB fails with its own odds.
int power_cut_emulated(ubifs_info *c, int lnum, int write) {
  ubifs_dbg_info *d = c->dbg;
  ubifs_assert(c, dbg_is_tst_rcvry(c));
  // A zero count marks the first call. Half of the time there is no delay and cut_mode stays 0; a
  // quarter each goes to a time below 60 seconds and to a number of calls below 10000. Setting
  // cut_calls to 1 keeps the choice from being made again.
  if (!d->cut_calls) {
    if (!(prandom_u32() & 1)) {
      if (!(prandom_u32() & 1)) {
        unsigned long delay = prandom_u32() % 60000;
        d->cut_mode = 1;
        d->cut_deadline = jiffies + msecs_to_jiffies(static_cast<unsigned>(delay));
        ubifs_warn(c, "failing after %lums", delay);
      } else {
        d->cut_mode = 2;
        d->cut_calls_max = prandom_u32() % 10000;
        ubifs_warn(c, "failing after %lu calls", d->cut_calls_max);
      }
    }
    d->cut_calls = 1;
  }
  if (d->cut_mode == 1) {
    if (time_before(jiffies, d->cut_deadline))
      return 0;
  } else if (d->cut_mode == 2) {
    // Counting starts at 1, so a limit of 3 lets two calls pass (1 < 3, 2 < 3) and the third goes
    // on to the odds below; limits of 0 and 1 give no delay.
    if (d->cut_calls++ < d->cut_calls_max)
      return 0;
  }

  // The first matching area decides. Where a write has to pass two draws its odds are lower: here
  // 1/2 times 1/20, one in 40, against one in 20 for an unmap or map.
  if (lnum == UBIFS_SB_LNUM) {
    if (write && !(prandom_u32() & 1))
      return 0;
    if (prandom_u32() % 20 != 19)
      return 0;
    ubifs_warn(c, "failing in super block LEB %d", lnum);
  } else if (lnum == UBIFS_MST_LNUM || lnum == UBIFS_MST_LNUM + 1) {
    if (prandom_u32() % 20 != 19)
      return 0;
    ubifs_warn(c, "failing in master LEB %d", lnum);
  } else if (lnum >= UBIFS_LOG_LNUM && lnum <= c->log_last) {
    // One in 40000 for a write (1/100 times 1/400), otherwise one in 400.
    if (write && prandom_u32() % 100 != 99)
      return 0;
    if (prandom_u32() % 400 != 399)
      return 0;
    ubifs_warn(c, "failing in log LEB %d", lnum);
  } else if (lnum >= c->lpt_first && lnum <= c->lpt_last) {
    if (write && prandom_u32() % 8 != 7)
      return 0;
    if (prandom_u32() % 20 != 19)
      return 0;
    ubifs_warn(c, "failing in LPT LEB %d", lnum);
  } else if (lnum >= c->orph_first && lnum <= c->orph_last) {
    if (write && !(prandom_u32() & 1))
      return 0;
    if (prandom_u32() % 10 != 9)
      return 0;
    ubifs_warn(c, "failing in orphan LEB %d", lnum);
  } else if (lnum == c->ihead_lnum) {
    if (prandom_u32() % 100 != 99)
      return 0;
    ubifs_warn(c, "failing in index head LEB %d", lnum);
  } else if (c->jheads && lnum == c->jheads[GCHD].wbuf.lnum) {
    if (prandom_u32() % 10 != 9)
      return 0;
    ubifs_warn(c, "failing in GC head LEB %d", lnum);
  } else if (write && !RB_EMPTY_ROOT(&c->buds) && !ubifs_search_bud(c, lnum)) {
    // Reached by a write to a LEB that the bud tree does not list. With an empty tree this case is
    // skipped, and the LEB gets the bud odds below.
    if (prandom_u32() % 20 != 19)
      return 0;
    ubifs_warn(c, "failing in non-bud LEB %d", lnum);
  } else if (c->cmt_state == COMMIT_RUNNING_BACKGROUND || c->cmt_state == COMMIT_RUNNING_REQUIRED) {
    if (prandom_u32() % 1000 != 999)
      return 0;
    ubifs_warn(c, "failing in bud LEB %d commit running", lnum);
  } else {
    if (prandom_u32() % 10000 != 9999)
      return 0;
    ubifs_warn(c, "failing in bud LEB %d commit not running", lnum);
  }

  // The flag makes the wrappers refuse later changes; the current one is handled by the caller,
  // which acts on the 1 returned.
  d->cut_happened = 1;
  ubifs_warn(c, "========== Power cut emulated ==========");
  dump_stack();
  return 1;
}

}  // namespace

int ubifs_debugging_init(ubifs_info *c) {
  // Zero-filling matters: the switches start off, cut_calls at 0 makes the first medium change
  // choose a delay, and a null dfs_dir tells dbg_debugfs_exit_fs that there is nothing to remove.
  c->dbg = static_cast<ubifs_dbg_info *>(kzalloc(sizeof(ubifs_dbg_info), GFP_KERNEL));
  return c->dbg ? 0 : -ENOMEM;
}

// dbg_debugfs_exit_fs has to come first, because the handlers of the mount's files dereference
// c->dbg. With the pointer null, the switch tests fall back to the global bits.
void ubifs_debugging_exit(ubifs_info *c) {
  kfree(c->dbg);
  c->dbg = nullptr;
}

int dbg_debugfs_init() {
  const char *fname = "ubifs";
  dentry *d = debugfs_create_dir(fname, nullptr);
  int err = creation_error(d);
  if (err)
    goto out;
  dfs_rootdir = d;
  {
    // Pairs each name with the variable that receives its dentry. A new switch needs a row here
    // and a branch in both global handlers.
    struct {
      const char *name;
      dentry **slot;
    } files[] = {{"chk_general", &dfs_chk_gen}, {"chk_index", &dfs_chk_index},   {"chk_orphans", &dfs_chk_orph},
                 {"chk_lprops", &dfs_chk_lprops}, {"chk_fs", &dfs_chk_fs}, {"tst_recovery", &dfs_tst_rcvry}};
    for (const auto &f : files) {
      // fname follows the item being created, so the message at out names the one that failed.
      fname = f.name;
      d = debugfs_create_file(fname, 0600, dfs_rootdir, nullptr, &dfs_global_fops);
      err = creation_error(d);
      if (err) {
        debugfs_remove_recursive(dfs_rootdir);
        dfs_rootdir = nullptr;
        goto out;
      }
      *f.slot = d;
    }
  }
  return 0;
out:
  printk(KERN_ERR "UBIFS error (pid %d): cannot create \"%s\" debugfs file or directory, error %d\n",
         task_pid_nr(current), fname, err);
  return err;
}

void dbg_debugfs_exit() {
  debugfs_remove_recursive(dfs_rootdir);
  dfs_rootdir = nullptr;
}

int dbg_debugfs_init_fs(ubifs_info *c) {
  ubifs_dbg_info *d = c->dbg;
  const char *fname = d->dfs_dir_name;
  dentry *dent;
  int err;
  // Every name that fits the 10 bytes is used ("ubi31_127" is the longest).
  int n = snprintf(d->dfs_dir_name, sizeof d->dfs_dir_name, "ubi%d_%d", c->vi.ubi_num, c->vi.vol_id);
  // snprintf returns the length it needed, so 10 or more means a cut name: "ubi100_127" has 10
  // characters and leaves no room for the terminator. The message then shows the pattern instead.
  if (n < 0 || n >= static_cast<int>(sizeof d->dfs_dir_name)) {
    fname = "ubi%d_%d";
    err = -EINVAL;
    goto out;
  }
  dent = debugfs_create_dir(fname, dfs_rootdir);
  err = creation_error(dent);
  if (err)
    goto out;
  d->dfs_dir = dent;
  {
    struct {
      const char *name;
      umode_t mode;
      dentry **slot;
    } files[] = {{"dump_lprops", 0200, &d->dfs_dump_lprops}, {"dump_budg", 0200, &d->dfs_dump_budg},
                 {"dump_tnc", 0200, &d->dfs_dump_tnc},       {"chk_general", 0600, &d->dfs_chk_gen},
                 {"chk_index", 0600, &d->dfs_chk_index},     {"chk_orphans", 0600, &d->dfs_chk_orph},
                 {"chk_lprops", 0600, &d->dfs_chk_lprops},   {"chk_fs", 0600, &d->dfs_chk_fs},
                 {"tst_recovery", 0600, &d->dfs_tst_rcvry},  {"ro_error", 0600, &d->dfs_ro_error}};
    for (const auto &f : files) {
      fname = f.name;
      // The mount goes in as the file's data, which dfs_file_open reads back.
      dent = debugfs_create_file(fname, f.mode, d->dfs_dir, c, &dfs_fops);
      err = creation_error(dent);
      if (err) {
        debugfs_remove_recursive(d->dfs_dir);
        // A null dfs_dir turns a later dbg_debugfs_exit_fs into a no-op.
        d->dfs_dir = nullptr;
        goto out;
      }
      *f.slot = dent;
    }
  }
  return 0;
out:
  ubifs_err(c, "cannot create \"%s\" debugfs file or directory, error %d", fname, err);
  return err;
}

void dbg_debugfs_exit_fs(ubifs_info *c) {
  if (c->dbg && c->dbg->dfs_dir) {
    debugfs_remove_recursive(c->dbg->dfs_dir);
    c->dbg->dfs_dir = nullptr;
  }
}

// len must be above zero, since it is the divisor when a cut tears the write. The damage is done
// in a copy, so the caller's buffer stays intact.
int dbg_leb_write(ubifs_info *c, int lnum, const void *buf, int offs, int len) {
  ubifs_dbg_info *d = c->dbg;
  if (d->cut_happened)
    return -EROFS;
  if (!power_cut_emulated(c, lnum, 1))
    return ubi_leb_write(c->ubi, lnum, buf, offs, len);
  // The cut tears this write: its start reaches the flash intact, the rest
  // of the write unit it stops in is damaged, and nothing after that unit.
  unsigned from = prandom_u32() % static_cast<unsigned>(len);
  // With a write unit of 2048 and len 4096, from = 3000 gives to = 4096: bytes 3000-4095 are
  // damaged. from = 100 gives 2048, and the second unit is not written. Without the + 1, from =
  // 2048 would give to = 2048 and no damaged byte.
  unsigned to = static_cast<unsigned>(ubifs_align(static_cast<int>(from) + 1, c->max_write_size));
  // With len 5000, from = 4500 is rounded up to 6144; the limit keeps the memcpy inside the
  // caller's buffer.
  if (to > static_cast<unsigned>(len))
    to = static_cast<unsigned>(len);
  u8 *torn = static_cast<u8 *>(kmalloc(to, GFP_NOFS));
  // The cut is already recorded, so the caller still gets -EROFS, but nothing of this write
  // reaches the flash.
  if (!torn)
    return -EROFS;
  memcpy(torn, buf, to);
  bool ffs = !(prandom_u32() & 1);
  if (ffs)
    memset(torn + from, 0xFF, to - from);
  else
    for (unsigned i = from; i < to; i++)
      torn[i] = static_cast<u8>(prandom_u32());
  ubifs_warn(c, "filled bytes %u-%u with %s", from, to - 1, ffs ? "0xFFs" : "random data");
  ubifs_warn(c, "actually write %d bytes to LEB %d:%d (the buffer was corrupted)", static_cast<int>(to), lnum, offs);
  int err = ubi_leb_write(c->ubi, lnum, torn, offs, static_cast<int>(to));
  kfree(torn);
  return err ? err : -EROFS;
}

namespace {

// A change, unmap or map: a cut may come before it or after it took effect.
template <typename Op>
int cut_around(ubifs_info *c, int lnum, int write, Op op) {
  if (c->dbg->cut_happened || power_cut_emulated(c, lnum, write))
    return -EROFS;
  int err = op();
  if (err)
    return err;
  // This second draw comes after the operation succeeded, so -EROFS does not tell the caller
  // whether the medium changed. A successful operation thus uses two counts of a delay by calls.
  return power_cut_emulated(c, lnum, write) ? -EROFS : 0;
}

}  // namespace

// Uses the odds for writes; unmap and map pass 0 and get the others.
int dbg_leb_change(ubifs_info *c, int lnum, const void *buf, int len) {
  return cut_around(c, lnum, 1, [&] { return ubi_leb_change(c->ubi, lnum, buf, len); });
}

int dbg_leb_unmap(ubifs_info *c, int lnum) {
  return cut_around(c, lnum, 0, [&] { return ubi_leb_unmap(c->ubi, lnum); });
}

int dbg_leb_map(ubifs_info *c, int lnum) {
  return cut_around(c, lnum, 0, [&] { return ubi_leb_map(c->ubi, lnum); });
}

}  // namespace zavik
