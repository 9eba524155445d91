// The debugfs switches of each UBI device ("ubi/ubi%d/..."): self-checks,
// emulated faults and power cuts, and the per-PEB erase-counter listing.
#include "ubi.h"

#include <zavik/debugfs.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

// Parent directory of every per-device directory. It stays null until ubi_debugfs_init succeeds
// and is set back to null when that call fails.
dentry *dfs_rootdir;

// The values index both dfs_names and dbg.dfs_files, so a new entry needs its name at the same
// position and must stand before DFS_COUNT.
enum dfs_file {
  DFS_CHK_GEN,
  DFS_CHK_IO,
  DFS_CHK_FASTMAP,
  DFS_DISABLE_BGT,
  DFS_EMULATE_BITFLIPS,
  DFS_EMULATE_IO_FAILURES,
  DFS_EMULATE_POWER_CUT,
  DFS_POWER_CUT_MIN,
  DFS_POWER_CUT_MAX,
  DFS_EB_INFO,
  DFS_COUNT,
};

constexpr const char *dfs_names[DFS_COUNT] = {
    "chk_gen",          "chk_io",         "chk_fastmap", "tst_disable_bgt", "tst_emulate_bitflips",
    "tst_emulate_io_failures", "tst_emulate_power_cut", "tst_emulate_power_cut_min", "tst_emulate_power_cut_max",
    "detailed_erase_block_info"};

// Finds the switch by comparing the opened dentry with those stored by ubi_debugfs_init_dev. A
// result of -1 reaches the default branch in both handlers, which answers -EINVAL.
int which_file(const ubi_device *ubi, const file *f) {
  for (int i = 0; i < DFS_COUNT; i++)
    if (ubi->dbg.dfs_files[i] == f->f_path.dentry)
      return i;
  return -1;
}

// The device behind a file, by the number the entry carries.
ubi_device *file_device(const file *f) {
  const inode *ino = file_inode(f);
  // i_private carries the device number rather than a pointer, so the device is looked up afresh
  // on each call. Callers must give the reference back with ubi_put_device on every path after a
  // successful lookup.
  return ubi_get_device(static_cast<int>(reinterpret_cast<uintptr_t>(ino->i_private)));
}

ssize_t dfs_file_read(file *f, char __user *user_buf, size_t count, loff_t *ppos) {
  ubi_device *ubi = file_device(f);
  if (!ubi)
    return -ENODEV;
  ubi_debug_info *d = &ubi->dbg;
  // The longest text is "4294967295\n": 11 characters and the terminator, 12 of the 16 bytes.
  char buf[16];
  int val = 0;
  ssize_t ret;
  switch (which_file(ubi, f)) {
  case DFS_CHK_GEN: val = d->chk_gen; break;
  case DFS_CHK_IO: val = d->chk_io; break;
  case DFS_CHK_FASTMAP: val = d->chk_fastmap; break;
  case DFS_DISABLE_BGT: val = d->disable_bgt; break;
  case DFS_EMULATE_BITFLIPS: val = d->emulate_bitflips; break;
  case DFS_EMULATE_IO_FAILURES: val = d->emulate_io_failures; break;
  case DFS_EMULATE_POWER_CUT:
    snprintf(buf, sizeof(buf), "%u\n", static_cast<unsigned>(d->emulate_power_cut));
    goto out;
  case DFS_POWER_CUT_MIN:
    snprintf(buf, sizeof(buf), "%u\n", d->power_cut_min);
    goto out;
  case DFS_POWER_CUT_MAX:
    snprintf(buf, sizeof(buf), "%u\n", d->power_cut_max);
    goto out;
  default:
    // This exit bypasses the out label, so it drops the device reference itself.
    ubi_put_device(ubi);
    return -EINVAL;
  }
  // Any non-zero flag reads back as 1.
  snprintf(buf, sizeof(buf), "%d\n", val ? 1 : 0);
out:
  // The position in ppos lets a short read resume where it stopped and makes the read after the
  // last byte return 0.
  ret = simple_read_from_buffer(user_buf, count, ppos, buf, strlen(buf));
  ubi_put_device(ubi);
  return ret;
}

ssize_t dfs_file_write(file *f, const char __user *user_buf, size_t count, loff_t *) {
  ubi_device *ubi = file_device(f);
  if (!ubi)
    return -ENODEV;
  ubi_debug_info *d = &ubi->dbg;
  char buf[8] = {};
  // At most seven bytes are copied, so the zeroed eighth byte always terminates the string that
  // kstrtouint parses.
  size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
  // Success reports the whole count, so the caller does not send a remainder that would be parsed
  // as a new value.
  ssize_t ret = static_cast<ssize_t>(count);
  int which = which_file(ubi, f);
  if (copy_from_user(buf, user_buf, n)) {
    ret = -EFAULT;
    goto out;
  }
  // These three hold numbers; the remaining switches take only a leading 0 or 1.
  if (which == DFS_EMULATE_POWER_CUT || which == DFS_POWER_CUT_MIN || which == DFS_POWER_CUT_MAX) {
    unsigned int v;
    // Base 0 picks the radix from the prefix, so "16" and "0x10" give the same value.
    if (kstrtouint(buf, 0, &v)) {
      ret = -EINVAL;
      goto out;
    }
    // The mask keeps the two low bits of the power-cut mode: writing 6 stores 2.
    if (which == DFS_EMULATE_POWER_CUT)
      d->emulate_power_cut = v & 3;
    else if (which == DFS_POWER_CUT_MIN)
      d->power_cut_min = v;
    else
      d->power_cut_max = v;
    goto out;
  }
  {
    unsigned val;
    // Only the first character counts, so "1" and "1\n" act alike. An empty write leaves buf[0]
    // zero and is refused.
    if (buf[0] == '1')
      val = 1;
    else if (buf[0] == '0')
      val = 0;
    else {
      ret = -EINVAL;
      goto out;
    }
    switch (which) {
    case DFS_CHK_GEN: d->chk_gen = val; break;
    case DFS_CHK_IO: d->chk_io = val; break;
    case DFS_CHK_FASTMAP: d->chk_fastmap = val; break;
    case DFS_DISABLE_BGT: d->disable_bgt = val; break;
    case DFS_EMULATE_BITFLIPS: d->emulate_bitflips = val; break;
    case DFS_EMULATE_IO_FAILURES: d->emulate_io_failures = val; break;
    default: ret = -EINVAL; break;
    }
  }
out:
  ubi_put_device(ubi);
  return ret;
}

const file_operations dfs_fops = {
    .llseek = default_llseek,
    .read = dfs_file_read,
    .write = dfs_file_write,
    .open = simple_open,
};

// The erase-counter listing holds the device from open to close.
int eb_info_open(inode *ino, file *f) {
  ubi_device *ubi = ubi_get_device(static_cast<int>(reinterpret_cast<uintptr_t>(ino->i_private)));
  if (!ubi)
    return -ENODEV;
  f->private_data = ubi;
  return 0;
}

int eb_info_release(inode *, file *f) {
  // Gives back the reference taken in eb_info_open, which is what keeps private_data valid for the
  // reads in between.
  ubi_put_device(static_cast<ubi_device *>(f->private_data));
  return 0;
}

// Builds the complete listing on every call and then copies out the part at ppos, so a listing
// fetched in several reads is pieced together from several passes over the PEBs.
ssize_t eb_info_read(file *f, char __user *user_buf, size_t count, loff_t *ppos) {
  auto *ubi = static_cast<ubi_device *>(f->private_data);
  // The heading takes 34 bytes and a row 35, as both numbers fit their padded columns. With 10
  // PEBs the text needs at most 384 of 400 bytes, terminator not counted.
  size_t cap = 40 + static_cast<size_t>(ubi->peb_count) * 36;
  char *text = static_cast<char *>(vmalloc(cap));
  if (!text)
    return -ENOMEM;
  size_t len = snprintf(text, cap, "physical_block_number\terase_count\n");
  ssize_t ret;
  for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
    // A negative result ends the read with that error, while a positive one marks a bad PEB, which
    // gets no row.
    int err = ubi_io_is_bad(ubi, pnum);
    if (err < 0) {
      vfree(text);
      return err;
    }
    if (err)
      continue;
    // Without a lookup table the listing consists of the heading alone; a PEB with no entry or a
    // negative counter is left out.
    ubi_wl_entry *wl = ubi->lookuptbl ? ubi->lookuptbl[pnum] : nullptr;
    if (!wl || wl->ec < 0)
      continue;
    len += snprintf(text + len, cap - len, "%-22d\t%-11d\n", pnum, wl->ec);
  }
  ret = simple_read_from_buffer(user_buf, count, ppos, text, len);
  vfree(text);
  return ret;
}

const file_operations eb_info_fops = {
    .llseek = default_llseek,
    .read = eb_info_read,
    .open = eb_info_open,
    .release = eb_info_release,
};

}  // namespace

int ubi_debugfs_init() {
  dfs_rootdir = debugfs_create_dir("ubi", nullptr);
  if (IS_ERR_OR_NULL(dfs_rootdir)) {
    // A null dentry carries no error code, so -ENODEV stands in for it.
    int err = dfs_rootdir ? PTR_ERR<int>(dfs_rootdir) : -ENODEV;
    pr_err("UBI error: cannot create \"ubi\" debugfs directory, error %d\n", err);
    dfs_rootdir = nullptr;
    return err;
  }
  return 0;
}

void ubi_debugfs_exit() { debugfs_remove(dfs_rootdir); }

// Creates the device's directory and then one file per dfs_file value. It needs dfs_rootdir to be
// set up first, and a failure midway removes what was already created.
int ubi_debugfs_init_dev(ubi_device *ubi) {
  ubi_debug_info *d = &ubi->dbg;
  // snprintf returns the length the full name needs, so a result equal to the buffer size already
  // means that the name was cut.
  int n = snprintf(d->dfs_dir_name, sizeof(d->dfs_dir_name), "ubi%d", ubi->ubi_num);
  if (n >= static_cast<int>(sizeof(d->dfs_dir_name)))
    return -EINVAL;
  const char *fname = d->dfs_dir_name;
  dentry *dent = debugfs_create_dir(fname, dfs_rootdir);
  if (IS_ERR_OR_NULL(dent))
    goto out;
  d->dfs_dir = dent;
  for (int i = 0; i < DFS_COUNT; i++) {
    fname = dfs_names[i];
    void *num = reinterpret_cast<void *>(static_cast<uintptr_t>(ubi->ubi_num));
    // The listing is read-only for its owner and has its own operations, because it holds the
    // device while open; the switches look it up on each access.
    dent = i == DFS_EB_INFO ? debugfs_create_file(fname, 0400, d->dfs_dir, num, &eb_info_fops)
                            : debugfs_create_file(fname, 0200, d->dfs_dir, num, &dfs_fops);
    if (IS_ERR_OR_NULL(dent))
      goto out_remove;
    d->dfs_files[i] = dent;
  }
  return 0;

out_remove:
  // dent is left alone here because the error code and message below are still taken from it.
  debugfs_remove_recursive(d->dfs_dir);
  d->dfs_dir = nullptr;
out:
  {
    int err = dent ? PTR_ERR<int>(dent) : -ENODEV;
    ubi_err(ubi, "cannot create \"%s\" debugfs file or directory, error %d", fname, err);
    return err;
  }
}

// Clearing dfs_dir makes a second call, or one after a failed ubi_debugfs_init_dev, do nothing.
void ubi_debugfs_exit_dev(ubi_device *ubi) {
  if (ubi->dbg.dfs_dir)
    debugfs_remove_recursive(ubi->dbg.dfs_dir);
  ubi->dbg.dfs_dir = nullptr;
}

}  // namespace zavik
