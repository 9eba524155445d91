// debugfs files: the proxies that run a creator's file operations inside the
// removal domain, the default operations, and the ready-made value, bool,
// blob, u32-array, register-set and per-device files.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/debugfs.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/io.h>
#include <zavik/kernel.h>
#include <zavik/module.h>
#include <zavik/mutex.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

namespace {

constexpr unsigned int POLLHUP = 0x10;

// The dentry comes from the path the file was opened through. The helpers below use it both to
// find the creator's table and to enter the removal domain.
dentry *F_DENTRY(const file *filp) { return filp->f_path.dentry; }

// The creator's operations, kept in the entry's dentry.
const file_operations *debugfs_real_fops(const file *filp) {
  return static_cast<const file_operations *>(F_DENTRY(filp)->d_fsdata);
}

// Pins the module that owns the table, so its code stays loaded while a file uses it. The result
// is null both for a null table and when the owner can no longer be pinned, so callers need only
// one check.
const file_operations *fops_get(const file_operations *fops) {
  if (fops && !try_module_get(fops->owner))
    return nullptr;
  return fops;
}

// Drops the reference taken by fops_get. It accepts null, which lets the error path of
// full_proxy_open call it without knowing how far the open got.
void fops_put(const file_operations *fops) {
  if (fops)
    module_put(fops->owner);
}

// Drops the old table's module reference but takes none for the new one. The caller must pass a
// table it already holds through fops_get, as open_proxy_open does.
void replace_fops(file *filp, const file_operations *fops) {
  fops_put(filp->f_op);
  filp->f_op = fops;
}

// ---- The full proxy ----

int full_proxy_release(inode *node, file *filp) {
  const file_operations *real_fops = debugfs_real_fops(filp);
  // Saved before the owner's release runs, because this allocated table must still be freed after
  // f_op has been pointed elsewhere.
  const file_operations *proxy_fops = filp->f_op;
  int r = 0;
  // Not inside the removal domain: the release always runs and must not rely
  // on the inode's private data.
  if (real_fops->release)
    r = real_fops->release(node, filp);
  // The file goes back to the inode's static table before the proxy is freed, so f_op never points
  // at freed memory.
  filp->f_op = filp->f_inode->i_fop;
  kfree(const_cast<file_operations *>(proxy_fops));
  // The module reference goes last, since the owner's release above is code in that module.
  fops_put(real_fops);
  return r;
}

// Pattern shared by the full_proxy_* calls: enter the removal domain, call the owner's method only
// if entry succeeded, then leave. The leave call is needed even after a failed entry, as idx is
// handed back on both paths. The method pointer needs no null check because full_proxy_open
// installs a forwarder only where the owner has that method.
loff_t full_proxy_llseek(file *filp, loff_t offset, int whence) {
  int idx;
  loff_t r = debugfs_use_file_start(F_DENTRY(filp), &idx);
  if (likely(!r))
    r = debugfs_real_fops(filp)->llseek(filp, offset, whence);
  debugfs_use_file_finish(idx);
  return r;
}

ssize_t full_proxy_read(file *filp, char __user *buf, size_t size, loff_t *ppos) {
  int idx;
  ssize_t r = debugfs_use_file_start(F_DENTRY(filp), &idx);
  if (likely(!r))
    r = debugfs_real_fops(filp)->read(filp, buf, size, ppos);
  debugfs_use_file_finish(idx);
  return r;
}

ssize_t full_proxy_write(file *filp, const char __user *buf, size_t size, loff_t *ppos) {
  int idx;
  ssize_t r = debugfs_use_file_start(F_DENTRY(filp), &idx);
  if (likely(!r))
    r = debugfs_real_fops(filp)->write(filp, buf, size, ppos);
  debugfs_use_file_finish(idx);
  return r;
}

// A poll result is an event mask, not an error code, so a removed file is reported as POLLHUP
// instead of passing on the negative value from debugfs_use_file_start.
unsigned int full_proxy_poll(file *filp, poll_table_struct *wait) {
  int idx;
  unsigned int r = 0;
  if (debugfs_use_file_start(F_DENTRY(filp), &idx))
    r = POLLHUP;
  else
    r = debugfs_real_fops(filp)->poll(filp, wait);
  debugfs_use_file_finish(idx);
  return r;
}

long full_proxy_unlocked_ioctl(file *filp, unsigned int cmd, unsigned long arg) {
  int idx;
  long r = debugfs_use_file_start(F_DENTRY(filp), &idx);
  if (likely(!r))
    r = debugfs_real_fops(filp)->unlocked_ioctl(filp, cmd, arg);
  debugfs_use_file_finish(idx);
  return r;
}

// Builds a table for this one open file that forwards to the owner's operations. On success the
// table and the module reference both stay with the file until full_proxy_release gives them up;
// on failure both are undone here.
int full_proxy_open(inode *node, file *filp) {
  dentry *d = F_DENTRY(filp);
  const file_operations *real_fops = nullptr;
  file_operations *proxy_fops = nullptr;
  int idx;
  int r = debugfs_use_file_start(d, &idx);
  if (r) {
    // Whatever the entry check returned, an opener sees a removed file as one that does not exist.
    r = -ENOENT;
    goto out;
  }
  // Taken while inside the removal domain, so the entry cannot finish being removed between the
  // check above and pinning its owner.
  real_fops = fops_get(debugfs_real_fops(filp));
  if (!real_fops) {
    WARN(1, "debugfs file owner did not clean up at exit: %s", reinterpret_cast<const char *>(d->d_name.name));
    r = -ENXIO;
    goto out;
  }
  // Zeroed memory matters: operations the owner lacks stay null, so the caller sees them as
  // unsupported, and the proxy has no owner of its own. The owner's module is held only through
  // real_fops.
  proxy_fops = static_cast<file_operations *>(kzalloc(sizeof(file_operations), GFP_KERNEL));
  if (!proxy_fops) {
    r = -ENOMEM;
    goto free_proxy;
  }
  // Installed even if the owner has no release, because this is where the proxy table and the
  // module reference are given up.
  proxy_fops->release = full_proxy_release;
  if (real_fops->llseek)
    proxy_fops->llseek = full_proxy_llseek;
  if (real_fops->read)
    proxy_fops->read = full_proxy_read;
  if (real_fops->write)
    proxy_fops->write = full_proxy_write;
  if (real_fops->poll)
    proxy_fops->poll = full_proxy_poll;
  if (real_fops->unlocked_ioctl)
    proxy_fops->unlocked_ioctl = full_proxy_unlocked_ioctl;
  // Set before the owner's open runs, so that the comparison afterwards can tell whether that open
  // swapped the table.
  filp->f_op = proxy_fops;
  if (real_fops->open) {
    r = real_fops->open(node, filp);
    if (r) {
      // The proxy is about to be freed, so the file must stop pointing at it first.
      filp->f_op = node->i_fop;
      goto free_proxy;
    }
    if (filp->f_op != proxy_fops) {
      // The file keeps the owner's own table and runs unprotected.
      WARN(1, "debugfs file owner replaced proxy fops: %s", reinterpret_cast<const char *>(d->d_name.name));
      // r is still 0 here, so the open succeeds even though it leaves through the cleanup label.
      // full_proxy_release is no longer in the file's table, so the proxy and the reference have
      // to be dropped now.
      goto free_proxy;
    }
  }
  // Success skips the cleanup: the file now owns the proxy table and the module reference.
  goto out;
free_proxy:
  kfree(proxy_fops);
  fops_put(real_fops);
out:
  debugfs_use_file_finish(idx);
  return r;
}

// ---- The open proxy ----

int open_proxy_open(inode *node, file *filp) {
  dentry *d = F_DENTRY(filp);
  int idx;
  int r = debugfs_use_file_start(d, &idx);
  if (r) {
    r = -ENOENT;
  } else {
    const file_operations *real_fops = fops_get(debugfs_real_fops(filp));
    if (!real_fops) {
      WARN(1, "debugfs file owner did not clean up at exit: %s", reinterpret_cast<const char *>(d->d_name.name));
      r = -ENXIO;
    } else {
      // The reference from fops_get moves to the file here, so it is not dropped in this function.
      // The swap comes before the owner's open, which therefore sees its own table in f_op.
      replace_fops(filp, real_fops);
      if (real_fops->open)
        r = real_fops->open(node, filp);
    }
  }
  debugfs_use_file_finish(idx);
  return r;
}

}  // namespace

// Both tables have only an open, because that call replaces f_op before any other operation is
// needed.
const file_operations debugfs_full_proxy_file_operations = {.open = full_proxy_open};
const file_operations debugfs_open_proxy_file_operations = {.open = open_proxy_open};

// Reads report end of file at once, and writes claim the full count so that a writer does not
// retry the remainder.
ssize_t debugfs_default_read_file(file *, char __user *, size_t, loff_t *) { return 0; }
ssize_t debugfs_default_write_file(file *, const char __user *, size_t count, loff_t *) {
  return static_cast<ssize_t>(count);
}

// ---- Value files ----

namespace {

// The setters narrow the 64-bit input to the width of the variable without a range check: writing
// 300 to a u8 stores 44. The getters widen to u64, so one set of 64-bit formats serves all types.
int debugfs_u8_set(void *data, u64 val) {
  *static_cast<u8 *>(data) = static_cast<u8>(val);
  return 0;
}
int debugfs_u8_get(void *data, u64 *val) {
  *val = *static_cast<u8 *>(data);
  return 0;
}
int debugfs_u16_set(void *data, u64 val) {
  *static_cast<u16 *>(data) = static_cast<u16>(val);
  return 0;
}
int debugfs_u16_get(void *data, u64 *val) {
  *val = *static_cast<u16 *>(data);
  return 0;
}
int debugfs_u32_set(void *data, u64 val) {
  *static_cast<u32 *>(data) = static_cast<u32>(val);
  return 0;
}
int debugfs_u32_get(void *data, u64 *val) {
  *val = *static_cast<u32 *>(data);
  return 0;
}
int debugfs_u64_set(void *data, u64 val) {
  *static_cast<u64 *>(data) = val;
  return 0;
}
int debugfs_u64_get(void *data, u64 *val) {
  *val = *static_cast<u64 *>(data);
  return 0;
}
int debugfs_ulong_set(void *data, u64 val) {
  *static_cast<unsigned long *>(data) = static_cast<unsigned long>(val);
  return 0;
}
int debugfs_ulong_get(void *data, u64 *val) {
  *val = *static_cast<unsigned long *>(data);
  return 0;
}
int debugfs_size_t_set(void *data, u64 val) {
  *static_cast<size_t *>(data) = static_cast<size_t>(val);
  return 0;
}
int debugfs_size_t_get(void *data, u64 *val) {
  *val = *static_cast<size_t *>(data);
  return 0;
}
// Keeps the low 32 bits and reinterprets them as signed, so 4294967295 is stored as -1.
int debugfs_atomic_t_set(void *data, u64 val) {
  atomic_set(static_cast<atomic_t *>(data), static_cast<int>(static_cast<u32>(val)));
  return 0;
}
// Sign-extends before the cast to u64, so a counter of -1 becomes all ones and "%lld" prints it as
// -1 rather than 4294967295.
int debugfs_atomic_t_get(void *data, u64 *val) {
  *val = static_cast<u64>(static_cast<s64>(atomic_read(static_cast<atomic_t *>(data))));
  return 0;
}

// Read-write, read-only and write-only tables of one type.
#define DEBUGFS_VALUE_FOPS(name, get, set, fmt)                                                             \
  int name##_open(inode *node, file *filp) { return simple_attr_open(node, filp, get, set, fmt); }         \
  const file_operations name = {.llseek = no_llseek,                                                       \
                                .read = debugfs_attr_read,                                                 \
                                .write = debugfs_attr_write,                                               \
                                .open = name##_open,                                                       \
                                .release = simple_attr_release};
// For u8 this yields fops_u8, fops_u8_ro and fops_u8_wo, each with its own open function. The
// restricted variants differ only in passing a null setter or getter to simple_attr_open; their
// read and write entries stay filled in.
#define DEBUGFS_VALUE_TYPE(type, get, set, fmt)     \
  DEBUGFS_VALUE_FOPS(fops_##type, get, set, fmt)    \
  DEBUGFS_VALUE_FOPS(fops_##type##_ro, get, nullptr, fmt) \
  DEBUGFS_VALUE_FOPS(fops_##type##_wo, nullptr, set, fmt)

// The x types share the accessors of the u types and differ only in format. The hex padding
// matches the width of the variable: a u8 holding 10 reads as 10 through u8 and as 0x0a through
// x8.
DEBUGFS_VALUE_TYPE(u8, debugfs_u8_get, debugfs_u8_set, "%llu\n")
DEBUGFS_VALUE_TYPE(u16, debugfs_u16_get, debugfs_u16_set, "%llu\n")
DEBUGFS_VALUE_TYPE(u32, debugfs_u32_get, debugfs_u32_set, "%llu\n")
DEBUGFS_VALUE_TYPE(u64, debugfs_u64_get, debugfs_u64_set, "%llu\n")
DEBUGFS_VALUE_TYPE(ulong, debugfs_ulong_get, debugfs_ulong_set, "%llu\n")
DEBUGFS_VALUE_TYPE(size_t, debugfs_size_t_get, debugfs_size_t_set, "%llu\n")
DEBUGFS_VALUE_TYPE(x8, debugfs_u8_get, debugfs_u8_set, "0x%02llx\n")
DEBUGFS_VALUE_TYPE(x16, debugfs_u16_get, debugfs_u16_set, "0x%04llx\n")
DEBUGFS_VALUE_TYPE(x32, debugfs_u32_get, debugfs_u32_set, "0x%08llx\n")
DEBUGFS_VALUE_TYPE(x64, debugfs_u64_get, debugfs_u64_set, "0x%016llx\n")
DEBUGFS_VALUE_TYPE(atomic_t, debugfs_atomic_t_get, debugfs_atomic_t_set, "%lld\n")

#undef DEBUGFS_VALUE_TYPE
#undef DEBUGFS_VALUE_FOPS

// A mode without write bits gets the read-only table, else one without read
// bits the write-only table, else the read-write one.
dentry *debugfs_create_mode_unsafe(const char *name, umode_t mode, dentry *parent, void *value,
                                   const file_operations *fops, const file_operations *fops_ro,
                                   const file_operations *fops_wo) {
  // Write bits are tested first, so mode 0444 and also mode 0 pick the read-only table, 0200 the
  // write-only one and 0644 the read-write one.
  if (!(mode & 0222))
    return debugfs_create_file_unsafe(name, mode, parent, value, fops_ro);
  if (!(mode & 0444))
    return debugfs_create_file_unsafe(name, mode, parent, value, fops_wo);
  return debugfs_create_file_unsafe(name, mode, parent, value, fops);
}

}  // namespace

// The value tables enter the removal domain here themselves, which is why their files can be
// created with debugfs_create_file_unsafe.
ssize_t debugfs_attr_read(file *filp, char __user *buf, size_t len, loff_t *ppos) {
  int idx;
  ssize_t ret = debugfs_use_file_start(F_DENTRY(filp), &idx);
  if (likely(!ret))
    ret = simple_attr_read(filp, buf, len, ppos);
  debugfs_use_file_finish(idx);
  return ret;
}

ssize_t debugfs_attr_write(file *filp, const char __user *buf, size_t len, loff_t *ppos) {
  int idx;
  ssize_t ret = debugfs_use_file_start(F_DENTRY(filp), &idx);
  if (likely(!ret))
    ret = simple_attr_write(filp, buf, len, ppos);
  debugfs_use_file_finish(idx);
  return ret;
}

// The typed value parameter lets the compiler reject a pointer of the wrong width before it turns
// into void *. The pointer itself is stored, so the variable must outlive the file.
#define DEBUGFS_CREATE_VALUE(type, ctype)                                                             \
  dentry *debugfs_create_##type(const char *name, umode_t mode, dentry *parent, ctype *value) {        \
    return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_##type, &fops_##type##_ro,      \
                                      &fops_##type##_wo);                                              \
  }
DEBUGFS_CREATE_VALUE(u8, u8)
DEBUGFS_CREATE_VALUE(u16, u16)
DEBUGFS_CREATE_VALUE(u32, u32)
DEBUGFS_CREATE_VALUE(u64, u64)
DEBUGFS_CREATE_VALUE(ulong, unsigned long)
DEBUGFS_CREATE_VALUE(size_t, size_t)
DEBUGFS_CREATE_VALUE(x8, u8)
DEBUGFS_CREATE_VALUE(x16, u16)
DEBUGFS_CREATE_VALUE(x32, u32)
DEBUGFS_CREATE_VALUE(x64, u64)
DEBUGFS_CREATE_VALUE(atomic_t, atomic_t)
#undef DEBUGFS_CREATE_VALUE

// ---- Booleans ----

ssize_t debugfs_read_file_bool(file *filp, char __user *user_buf, size_t count, loff_t *ppos) {
  int idx;
  bool val = false;
  int r = debugfs_use_file_start(F_DENTRY(filp), &idx);
  // Any non-zero byte reads as true.
  if (likely(!r))
    val = *static_cast<const volatile unsigned char *>(filp->private_data) != 0;
  // The value is already in a local, so the copy to user space happens outside the removal domain.
  debugfs_use_file_finish(idx);
  if (r)
    return r;
  // Exactly two bytes with no terminator, matching the length passed below.
  char buf[2] = {val ? 'Y' : 'N', '\n'};
  return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

ssize_t debugfs_write_file_bool(file *filp, const char __user *user_buf, size_t count, loff_t *) {
  char buf[32];
  // Leaves room for the terminator. Of a 40-byte write, the first 31 bytes are parsed and 40 is
  // still returned.
  size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
  // Copying and parsing touch only the local buffer, so the domain is entered just for the store
  // into the creator's variable.
  if (copy_from_user(buf, user_buf, buf_size))
    return -EFAULT;
  buf[buf_size] = '\0';
  bool bv;
  // Text that is not a boolean changes nothing and still counts as written.
  if (kstrtobool(buf, &bv) == 0) {
    int idx;
    int r = debugfs_use_file_start(F_DENTRY(filp), &idx);
    if (likely(!r))
      *static_cast<bool *>(filp->private_data) = bv;
    debugfs_use_file_finish(idx);
    if (r)
      return r;
  }
  return static_cast<ssize_t>(count);
}

namespace {

const file_operations fops_bool = {.llseek = default_llseek,
                                   .read = debugfs_read_file_bool,
                                   .write = debugfs_write_file_bool,
                                   .open = simple_open};
const file_operations fops_bool_ro = {
    .llseek = default_llseek, .read = debugfs_read_file_bool, .open = simple_open};
const file_operations fops_bool_wo = {
    .llseek = default_llseek, .write = debugfs_write_file_bool, .open = simple_open};

ssize_t read_file_blob(file *filp, char __user *user_buf, size_t count, loff_t *ppos) {
  auto *blob = static_cast<debugfs_blob *>(filp->private_data);
  int idx;
  // The blob's pointer and size are read only after entry succeeds, at each read, so a creator's
  // later change to them shows up in files that are already open.
  ssize_t r = debugfs_use_file_start(F_DENTRY(filp), &idx);
  if (likely(!r))
    r = simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
  debugfs_use_file_finish(idx);
  return r;
}

const file_operations fops_blob = {.llseek = default_llseek, .read = read_file_blob, .open = simple_open};

// ---- u32 arrays ----

struct array_data {
  // Borrowed from the creator and read again at each open, so it must stay valid as long as the
  // file can be opened.
  u32 *array;
  u32 elements;
};

// Each element as "%u" followed by a space, the last by a newline: at most
// 11 bytes each.
int u32_array_open(inode *node, file *filp) {
  auto *data = static_cast<array_data *>(node->i_private);
  // The largest u32, 4294967295, has 10 digits, plus one separator. Widening before the
  // multiplication keeps it from wrapping at 32 bits where size_t is wider.
  size_t size = static_cast<size_t>(data->elements) * 11;
  auto *buf = static_cast<char *>(kmalloc(size + 1, GFP_KERNEL));
  if (!buf)
    return -ENOMEM;
  buf[size] = 0;
  char *p = buf;
  // Counts the extra terminator byte. For {7, 4294967295} the buffer is 23 bytes: "7 " uses 2 and
  // leaves 21, and the second element uses 11 and leaves 10. With no elements the loop is skipped
  // and the text is empty.
  size_t room = size + 1;
  for (u32 i = 0; i < data->elements; i++) {
    int len = snprintf(p, room, "%u%c", data->array[i], i + 1 < data->elements ? ' ' : '\n');
    p += len;
    room -= static_cast<size_t>(len);
  }
  *p = 0;
  filp->private_data = buf;
  // The file becomes a plain stream: no seeking and no positioned reads or writes, in line with
  // no_llseek in its table.
  filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
  return 0;
}

ssize_t u32_array_read(file *filp, char __user *buf, size_t len, loff_t *ppos) {
  auto *text = static_cast<const char *>(filp->private_data);
  // The length is measured because the text is usually shorter than the worst-case buffer.
  return simple_read_from_buffer(buf, len, ppos, text, strlen(text));
}

int u32_array_release(inode *, file *filp) {
  kfree(filp->private_data);
  return 0;
}

const file_operations u32_array_fops = {
    .llseek = no_llseek, .read = u32_array_read, .open = u32_array_open, .release = u32_array_release};

// ---- Register sets ----

int debugfs_show_regset32(seq_file *s, void *) {
  auto *regset = static_cast<debugfs_regset32 *>(s->private_data);
  debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, "");
  return 0;
}

// The register set travels from the inode through single_open into the seq_file, where
// debugfs_show_regset32 picks it up.
int debugfs_open_regset32(inode *node, file *filp) { return single_open(filp, debugfs_show_regset32, node->i_private); }

const file_operations fops_regset32 = {
    .llseek = seq_lseek, .read = seq_read, .open = debugfs_open_regset32, .release = single_release};

// ---- Per-device files ----

struct debugfs_devm_entry {
  // Called as the seq_file show function. It finds the device in the seq_file's private data, not
  // in its second argument.
  int (*read)(seq_file *seq, void *data);
  device *dev;
};

int debugfs_devm_entry_open(inode *node, file *filp) {
  auto *entry = static_cast<debugfs_devm_entry *>(node->i_private);
  return single_open(filp, entry->read, entry->dev);
}

const file_operations debugfs_devm_entry_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = debugfs_devm_entry_open, .release = single_release};

}  // namespace

dentry *debugfs_create_bool(const char *name, umode_t mode, dentry *parent, bool *value) {
  return debugfs_create_mode_unsafe(name, mode, parent, value, &fops_bool, &fops_bool_ro, &fops_bool_wo);
}

dentry *debugfs_create_blob(const char *name, umode_t mode, dentry *parent, debugfs_blob *blob) {
  return debugfs_create_file_unsafe(name, mode, parent, blob, &fops_blob);
}

dentry *debugfs_create_u32_array(const char *name, umode_t mode, dentry *parent, u32 *array, u32 elements) {
  // A small descriptor is needed because the inode carries a single pointer while u32_array_open
  // needs both the address and the count. It must live as long as the file; only a failed creation
  // frees it here.
  auto *data = static_cast<array_data *>(kmalloc(sizeof(array_data), GFP_KERNEL));
  if (!data)
    return nullptr;
  data->array = array;
  data->elements = elements;
  dentry *d = debugfs_create_file_unsafe(name, mode, parent, data, &u32_array_fops);
  if (!d)
    kfree(data);
  return d;
}

void debugfs_print_regs32(seq_file *s, const debugfs_reg32 *regs, int nregs, void __iomem *base, const char *prefix) {
  for (int i = 0; i < nregs; i++, regs++) {
    if (prefix)
      seq_printf(s, "%s", prefix);
    // Offsets are in bytes, hence the cast to a char pointer before adding. Each register is read
    // from the device at the moment it is printed.
    seq_printf(s, "%s = 0x%08x\n", regs->name, ioread32(static_cast<char __iomem *>(base) + regs->offset));
    // Once the buffer is full, further output would be lost, so the loop stops touching the
    // hardware. seq_file retries with a larger buffer, which means registers already printed can
    // be read again.
    if (seq_has_overflowed(s))
      break;
  }
}

dentry *debugfs_create_regset32(const char *name, umode_t mode, dentry *parent, debugfs_regset32 *regset) {
  // The table uses the plain seq_file calls, which do not enter the removal domain, so this goes
  // through debugfs_create_file and not the unsafe variant used for value files.
  return debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}

dentry *debugfs_create_devm_seqfile(device *dev, const char *name, dentry *parent,
                                    int (*read_fn)(seq_file *s, void *data)) {
  // Lets a caller pass on the result of a failed directory creation unchecked. A null parent is
  // not an error pointer and goes through.
  if (IS_ERR(parent))
    return ERR_PTR<dentry>(-ENOENT);
  // Device-managed memory: it is released along with the device's other resources, so no path here
  // frees it, and the file must not be opened after that point.
  auto *entry = static_cast<debugfs_devm_entry *>(devm_kzalloc(dev, sizeof(debugfs_devm_entry), GFP_KERNEL));
  if (!entry)
    return ERR_PTR<dentry>(-ENOMEM);
  entry->read = read_fn;
  entry->dev = dev;
  return debugfs_create_file(name, 0444, parent, entry, &debugfs_devm_entry_ops);
}

}  // namespace zavik
