// Self-tests of the pseudo file systems on the target: the root file system
// is a ramfs that takes directories, files and links through its inode
// operations; /proc is mountable and its "filesystems" file, opened through
// the registry's wrapping operations, lists the types in registration order;
// sysfs shows a kobject's directory while the kobject is added; /proc/sys
// shows the base sysctl table; debugfs has its mount point in sysfs; link
// walks give back what the link's text holds.
#include <zavik/completion.h>
#include <zavik/dcache.h>
#include <zavik/delayed_call.h>
#include <zavik/debugfs.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/syscalls.h>
#include <zavik/fcntl.h>
#include <zavik/kobject.h>
#include <zavik/kthread.h>
#include <zavik/mmzone.h>
#include <zavik/mount.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

#include "fs_lookup.h"
#include "pseudo_read.h"

namespace zavik {

namespace {

ZAVIK_SELFTEST(pseudofs_rootfs, selftest_stage::late) {
  super_block *sb = init_mnt_ns->root->mnt.mnt_sb;
  SELFTEST_CHECK_EQ(sb->s_magic, 0x858458f6u);
  dentry *root = init_mnt_ns->root->mnt.mnt_root;
  inode *dir = root->d_inode;
  unsigned links = dir->i_nlink;
  dentry *sub = lookup_child(root, "selftest-dir");
  SELFTEST_CHECK(sub);
  SELFTEST_CHECK_EQ(dir->i_op->mkdir(dir, sub, 0700), 0);
  SELFTEST_CHECK_EQ(dir->i_nlink, links + 1);
  dentry *f = lookup_child(sub, "file");
  SELFTEST_CHECK(f);
  SELFTEST_CHECK_EQ(sub->d_inode->i_op->create(sub->d_inode, f, 0600, false), 0);
  SELFTEST_CHECK_EQ(f->d_inode->i_mode, S_IFREG | 0600);
  SELFTEST_CHECK_EQ(dir->i_op->rmdir(dir, sub), -ENOTEMPTY);
  dentry *l = lookup_child(sub, "link");
  SELFTEST_CHECK(l);
  SELFTEST_CHECK_EQ(sub->d_inode->i_op->symlink(sub->d_inode, l, "file"), 0);
  delayed_call done = {nullptr, nullptr};
  const char *target = l->d_inode->i_op->get_link(l, l->d_inode, &done);
  SELFTEST_CHECK(!IS_ERR(target) && !strcmp(target, "file"));
  do_delayed_call(&done);  // the target's page goes back
  // Unlinked entries become negative, as the VFS's unlink leaves them.
  SELFTEST_CHECK_EQ(sub->d_inode->i_op->unlink(sub->d_inode, l), 0);
  d_delete(l);
  SELFTEST_CHECK_EQ(sub->d_inode->i_op->unlink(sub->d_inode, f), 0);
  d_delete(f);
  SELFTEST_CHECK_EQ(dir->i_op->rmdir(dir, sub), 0);
  SELFTEST_CHECK_EQ(dir->i_nlink, links);
  dput(l);
  dput(f);
  dput(sub);
  return 0;
}

ZAVIK_SELFTEST(pseudofs_proc_filesystems, selftest_stage::late) {
  file_system_type *type = get_fs_type("proc");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  SELFTEST_CHECK_EQ(mnt->mnt_sb->s_magic, 0x9fa0u);
  SELFTEST_CHECK_EQ(mnt->mnt_root->d_inode->i_ino, 1u);
  dentry *d = lookup_child(mnt->mnt_root, "filesystems");
  SELFTEST_CHECK(d && d->d_inode);
  inode *inode = d->d_inode;
  SELFTEST_CHECK_EQ(inode->i_mode, S_IFREG | 0444);
  SELFTEST_CHECK(inode->i_ino >= 0xF0000000u);

  file f{};
  f.f_inode = inode;
  f.f_path.dentry = d;
  f.f_mode = FMODE_READ;
  SELFTEST_CHECK_EQ(inode->i_fop->open(inode, &f), 0);
  // Produce the report in kernel memory the way the sequential read would.
  auto *m = static_cast<seq_file *>(f.private_data);
  m->size = 4096;
  m->buf = static_cast<char *>(kzalloc(m->size, GFP_KERNEL));
  SELFTEST_CHECK(m->buf);
  loff_t pos = 0;
  void *v = m->op->start(m, &pos);
  SELFTEST_CHECK_EQ(m->op->show(m, v), 0);
  m->op->stop(m, v);
  m->buf[m->count] = 0;
  const char *rootfs = strstr(m->buf, "nodev\trootfs\n");
  const char *ramfs = strstr(m->buf, "nodev\tramfs\n");
  const char *proc = strstr(m->buf, "nodev\tproc\n");
  bool ok = rootfs && ramfs && proc && rootfs < ramfs && ramfs < proc;
  if (!ok)
    selftest_fail("listing \"%s\"", m->buf);
  SELFTEST_CHECK_EQ(inode->i_fop->release(inode, &f), 0);
  dput(d);
  kern_unmount(mnt);
  return ok ? 0 : 1;
}

// A kobject added at run time appears in a sysfs mount and goes with it.
ZAVIK_SELFTEST(pseudofs_sysfs, selftest_stage::late) {
  file_system_type *type = get_fs_type("sysfs");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  SELFTEST_CHECK_EQ(mnt->mnt_sb->s_magic, 0x62656572u);
  kobject *kobj = kobject_create_and_add("selftest-kobj", nullptr);
  SELFTEST_CHECK(kobj);
  dentry *d = lookup_child(mnt->mnt_root, "selftest-kobj");
  SELFTEST_CHECK(d && d->d_inode);
  SELFTEST_CHECK_EQ(d->d_inode->i_mode, S_IFDIR | 0755);
  kobject_put(kobj);
  SELFTEST_CHECK_EQ(d->d_op->d_revalidate(d, 0), 0);
  dput(d);
  kern_unmount(mnt);
  return 0;
}

// A walk through a link releases the link's text when it ends: sysfs builds
// each text in a buffer of its own, and a /proc link's entry stays in use
// while its text is followed ("mounts" leads to "self/mounts", and "self"
// refuses a kernel thread: the walk fails and must still let go of the entry).
ZAVIK_SELFTEST(pseudofs_link_release, selftest_stage::late) {
  char buf[16];
  for (int i = 0; i < 3; i++)
    SELFTEST_CHECK_EQ(read_pseudo("proc", "mounts", buf, sizeof(buf)), -EOPNOTSUPP);
  file_system_type *type = get_fs_type("sysfs");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  unsigned long before = 0;
  int failed = 0;
  for (int i = 0; i < 65; i++) {
    if (i == 1) {
      drain_local_pages(nullptr);
      before = nr_free_pages();
    }
    file *f = file_open_root(mnt->mnt_root, mnt, "class/mem/null/dev", O_RDONLY, 0);
    if (IS_ERR(f)) {
      failed++;
      continue;
    }
    loff_t pos = 0;
    if (kernel_read(f, buf, sizeof(buf), &pos) != 4 || memcmp(buf, "1:3\n", 4))
      failed++;
    __fput_sync(f);
  }
  drain_local_pages(nullptr);
  const unsigned long after = nr_free_pages();
  kern_unmount(mnt);
  SELFTEST_CHECK_EQ(failed, 0);
  // A text kept per walk would hold a 4 KiB buffer each time.
  if (before >= after + 16)
    selftest_fail("64 walks through a sysfs link kept %lu pages", before - after);
  return before >= after + 16;
}

// The base sysctl table under /proc/sys: its top directories in byte order,
// kernel/printk's mode and value, and a read-only entry refused for writing
// even to root.
struct names_seen {
  dir_context ctx;
  char text[128];
  size_t len;
};

int note_name(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) {
  auto *n = reinterpret_cast<names_seen *>(ctx);
  if (n->len + static_cast<size_t>(len) + 2 > sizeof(n->text))
    return 1;
  memcpy(n->text + n->len, name, static_cast<size_t>(len));
  n->len += static_cast<size_t>(len);
  n->text[n->len++] = ' ';
  n->text[n->len] = 0;
  return 0;
}

ZAVIK_SELFTEST(pseudofs_proc_sys, selftest_stage::late) {
  file_system_type *type = get_fs_type("proc");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  dentry *sys = lookup_child(mnt->mnt_root, "sys");
  SELFTEST_CHECK(sys && sys->d_inode);
  file f{};
  f.f_inode = sys->d_inode;
  f.f_path.dentry = sys;
  names_seen seen{{note_name, 0}, {}, 0};
  SELFTEST_CHECK_EQ(sys->d_inode->i_fop->iterate_shared(&f, &seen.ctx), 0);
  if (strcmp(seen.text, ". .. debug dev fs kernel net user vm ")) {
    selftest_fail("listing \"%s\"", seen.text);
    return 1;
  }
  dentry *kernel = lookup_child(sys, "kernel");
  SELFTEST_CHECK(kernel && kernel->d_inode);
  SELFTEST_CHECK_EQ(kernel->d_inode->i_mode, S_IFDIR | 0555);
  dentry *printk = lookup_child(kernel, "printk");
  SELFTEST_CHECK(printk && printk->d_inode);
  SELFTEST_CHECK_EQ(printk->d_inode->i_mode, S_IFREG | 0644);
  // The log levels, read through the entry's handler into kernel memory.
  file pf{};
  pf.f_inode = printk->d_inode;
  pf.f_path.dentry = printk;
  pf.f_mode = FMODE_READ;
  SELFTEST_CHECK_EQ(pf.f_inode->i_fop->open(pf.f_inode, &pf), 0);
  char levels[32] = {};
  loff_t pos = 0;
  ssize_t n = pf.f_inode->i_fop->read(&pf, levels, sizeof(levels) - 1, &pos);
  if (n != 8 || strcmp(levels, "7\t4\t1\t7\n")) {
    selftest_fail("kernel/printk read %d bytes \"%s\"", static_cast<int>(n), levels);
    return 1;
  }
  dentry *ngroups = lookup_child(kernel, "ngroups_max");
  SELFTEST_CHECK(ngroups && ngroups->d_inode);
  inode *ro = ngroups->d_inode;
  SELFTEST_CHECK_EQ(ro->i_op->permission(ro, PERM_WRITE), -EACCES);
  SELFTEST_CHECK_EQ(ro->i_op->permission(ro, PERM_READ), 0);
  dput(ngroups);
  dput(printk);
  dput(kernel);
  dput(sys);
  kern_unmount(mnt);
  return 0;
}

// debugfs: its mount point /sys/kernel/debug, a mount of the type sharing the
// entries' super block, a value file created, seen there and removed, and
// the processor's and the clock tree's files made at start-up.
ZAVIK_SELFTEST(pseudofs_debugfs, selftest_stage::late) {
  SELFTEST_CHECK(debugfs_initialized());
  file_system_type *sysfs = get_fs_type("sysfs");
  SELFTEST_CHECK(sysfs);
  vfsmount *sys = kern_mount_data(sysfs, nullptr);
  put_filesystem(sysfs);
  SELFTEST_CHECK(!IS_ERR(sys));
  dentry *kernel = lookup_child(sys->mnt_root, "kernel");
  SELFTEST_CHECK(kernel && kernel->d_inode);
  dentry *debug = lookup_child(kernel, "debug");
  SELFTEST_CHECK(debug && debug->d_inode && S_ISDIR(debug->d_inode->i_mode));
  dput(debug);
  dput(kernel);
  kern_unmount(sys);

  static u32 value = 7;
  dentry *f = debugfs_create_u32("selftest-u32", 0644, nullptr, &value);
  SELFTEST_CHECK(f);
  file_system_type *type = get_fs_type("debugfs");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  SELFTEST_CHECK_EQ(mnt->mnt_sb->s_magic, 0x64626720u);
  SELFTEST_CHECK(mnt->mnt_sb == f->d_sb);
  dentry *seen = debugfs_lookup("selftest-u32", mnt->mnt_root);
  SELFTEST_CHECK(seen == f);
  SELFTEST_CHECK_EQ(seen->d_inode->i_mode, S_IFREG | 0644);
  dput(seen);
  kern_unmount(mnt);
  debugfs_remove(f);
  SELFTEST_CHECK(!debugfs_lookup("selftest-u32", nullptr));

  // The processor's directory with the unaligned-access files.
  dentry *mips = debugfs_lookup("mips", nullptr);
  SELFTEST_CHECK(mips);
  dentry *action = debugfs_lookup("unaligned_action", mips);
  dentry *count = debugfs_lookup("unaligned_instructions", mips);
  SELFTEST_CHECK(action && count);
  SELFTEST_CHECK_EQ(action->d_inode->i_mode, S_IFREG | 0644);
  SELFTEST_CHECK_EQ(count->d_inode->i_mode, S_IFREG | 0444);
  dput(count);
  dput(action);
  dput(mips);

  // The clock tree: the reports and a directory per clock with its values.
  dentry *clk = debugfs_lookup("clk", nullptr);
  SELFTEST_CHECK(clk);
  const char *reports[] = {"clk_summary", "clk_dump", "clk_orphan_summary", "clk_orphan_dump"};
  for (const char *name : reports) {
    dentry *r = debugfs_lookup(name, clk);
    if (!r) {
      selftest_fail("no clk/%s", name);
      return 1;
    }
    dput(r);
  }
  dentry *ref = debugfs_lookup("ref", clk);
  SELFTEST_CHECK(ref);
  dentry *rate = debugfs_lookup("clk_rate", ref);
  SELFTEST_CHECK(rate && rate->d_inode->i_mode == (S_IFREG | 0444));
  dentry *parents = debugfs_lookup("clk_possible_parents", ref);
  SELFTEST_CHECK(!parents);  // a root clock
  dput(rate);
  dput(ref);
  dput(clk);
  return 0;
}

// A test thread's last step: waits for kthread_stop.
int finish_thread() {
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop())
      break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

// A debugfs file removed while a reader is inside its read: the removal
// returns only after that read has ended, the next read of the still-open
// file fails with -EIO, and closing it runs the owner's release once.
struct blocked_read {
  completion in_read, gate, removed;
  volatile int releases;
  volatile ssize_t first, second;
  dentry *d;
  volatile bool remove_done;
};
blocked_read br;

ssize_t gated_read(file *, char __user *, size_t count, loff_t *) {
  complete(&br.in_read);
  wait_for_completion(&br.gate);
  return static_cast<ssize_t>(count);
}

int gated_release(inode *, file *) {
  br.releases = br.releases + 1;
  return 0;
}

const file_operations gated_fops = {.read = gated_read, .release = gated_release};

int reader_thread(void *) {
  file f{};
  f.f_path.dentry = br.d;
  f.f_inode = br.d->d_inode;
  f.f_op = f.f_inode->i_fop;
  f.f_mode = FMODE_READ;
  if (f.f_op->open(f.f_inode, &f)) {
    br.first = -1;
    complete(&br.in_read);
  } else {
    loff_t pos = 0;
    br.first = f.f_op->read(&f, nullptr, 3, &pos);
    wait_for_completion(&br.removed);
    br.second = f.f_op->read(&f, nullptr, 3, &pos);
    f.f_op->release(f.f_inode, &f);
  }
  return finish_thread();
}

int remover_thread(void *) {
  debugfs_remove(br.d);
  br.remove_done = true;
  return finish_thread();
}

task_struct *start_thread(int (*fn)(void *), const char *name) {
  task_struct *t = kthread_create(fn, nullptr, "%s", name);
  if (!IS_ERR(t))
    wake_up_process(t);
  return t;
}

ZAVIK_ASM_LINKAGE long sys_umount(char __user *name, int flags);

namespace {

int automount_calls;

// Mounts an empty ramfs on the point (or, with data, says it is no mount
// point).
vfsmount *make_ramfs(dentry *, void *data) {
  automount_calls++;
  if (data)
    return ERR_PTR<vfsmount>(-EISDIR);
  file_system_type *type = get_fs_type("ramfs");
  if (!type)
    return ERR_PTR<vfsmount>(-ENODEV);
  vfsmount *m = vfs_kern_mount(type, 0, "ramfs", nullptr);
  put_filesystem(type);
  if (!IS_ERR(m))
    mntget(m);  // the walk's reference beside the one the added mount keeps
  return m;
}

}  // namespace

// A debugfs automount point walked through: the routine's mount is added
// there once and the walk goes on inside it; a routine that says the point
// is not to be mounted leaves the walk on the empty directory.
ZAVIK_SELFTEST(pseudofs_debugfs_automount, selftest_stage::late) {
  static int refuse = 1;
  automount_calls = 0;
  dentry *a = debugfs_create_automount("selftest-auto", nullptr, make_ramfs, nullptr);
  dentry *b = debugfs_create_automount("selftest-noauto", nullptr, make_ramfs, &refuse);
  SELFTEST_CHECK(a && b);
  (void)sys_mkdir("/dbgauto", 0700);
  char dev[] = "none", dir[] = "/dbgauto", type[] = "debugfs";
  SELFTEST_CHECK_EQ(sys_mount(dev, dir, type, 0, nullptr), 0);
  long fd = sys_open("/dbgauto/selftest-auto/f", O_CREAT | O_RDWR, 0600);
  SELFTEST_CHECK(fd >= 0);
  sys_close(static_cast<unsigned int>(fd));
  SELFTEST_CHECK_EQ(automount_calls, 1);
  // The mount stays: the next walk crosses it without the routine.
  fd = sys_open("/dbgauto/selftest-auto/f", O_RDONLY, 0);
  SELFTEST_CHECK(fd >= 0);
  sys_close(static_cast<unsigned int>(fd));
  SELFTEST_CHECK_EQ(automount_calls, 1);
  // Not a mount point after all: the directory itself, empty and read-only.
  fd = sys_open("/dbgauto/selftest-noauto", O_RDONLY | O_DIRECTORY, 0);
  SELFTEST_CHECK(fd >= 0);
  sys_close(static_cast<unsigned int>(fd));
  SELFTEST_CHECK(sys_open("/dbgauto/selftest-noauto/f", O_CREAT | O_RDWR, 0600) < 0);
  SELFTEST_CHECK_EQ(automount_calls, 3);
  char inner[] = "/dbgauto/selftest-auto";
  SELFTEST_CHECK_EQ(sys_unlink("/dbgauto/selftest-auto/f"), 0);
  flush_delayed_fput();  // a kernel thread's last file references go through the delayed list
  SELFTEST_CHECK_EQ(sys_umount(inner, 0), 0);
  SELFTEST_CHECK_EQ(sys_umount(dir, 0), 0);
  debugfs_remove(a);
  debugfs_remove(b);
  return 0;
}

ZAVIK_SELFTEST(pseudofs_debugfs_remove_waits, selftest_stage::late) {
  init_completion(&br.in_read);
  init_completion(&br.gate);
  init_completion(&br.removed);
  br.releases = 0;
  br.first = 0;
  br.second = 0;
  br.remove_done = false;
  // The open file's path holds a mount, which keeps the super block.
  file_system_type *type = get_fs_type("debugfs");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  br.d = debugfs_create_file("selftest-gated", 0444, nullptr, nullptr, &gated_fops);
  SELFTEST_CHECK(br.d);
  dget(br.d);  // the reader's path reference
  task_struct *reader = start_thread(reader_thread, "dbg-reader");
  SELFTEST_CHECK(!IS_ERR(reader));
  wait_for_completion(&br.in_read);
  SELFTEST_CHECK_EQ(br.first, 0);  // still inside the read
  task_struct *remover = start_thread(remover_thread, "dbg-remover");
  SELFTEST_CHECK(!IS_ERR(remover));
  for (int i = 0; i < 20; i++)
    schedule_timeout_uninterruptible(1);
  SELFTEST_CHECK(!br.remove_done);  // waits for the read in progress
  complete(&br.gate);
  for (int i = 0; i < 500 && !br.remove_done; i++)
    schedule_timeout_uninterruptible(1);
  SELFTEST_CHECK(br.remove_done);
  SELFTEST_CHECK_EQ(br.first, 3);
  complete(&br.removed);
  for (int i = 0; i < 500 && !br.releases; i++)
    schedule_timeout_uninterruptible(1);
  SELFTEST_CHECK_EQ(br.second, -EIO);
  SELFTEST_CHECK_EQ(br.releases, 1);
  SELFTEST_CHECK_EQ(kthread_stop(reader), 0);
  SELFTEST_CHECK_EQ(kthread_stop(remover), 0);
  dput(br.d);
  kern_unmount(mnt);
  return 0;
}

// A sysctl entry whose read is in progress: its unregistration waits until
// the read returns, and a read that starts meanwhile gets -ENOENT.
struct blocked_sysctl {
  completion in_read, gate;
  volatile bool unregistered;
  volatile ssize_t first, during;
  ctl_table_header *header;
  inode *node;
};
blocked_sysctl bs;

int gated_handler(sysctl_table *, int, void __user *, size_t *lenp, loff_t *) {
  complete(&bs.in_read);
  wait_for_completion(&bs.gate);
  *lenp = 2;
  return 0;
}

int sysctl_reader_thread(void *) {
  file f{};
  f.f_inode = bs.node;
  loff_t pos = 0;
  bs.first = bs.node->i_fop->read(&f, nullptr, 8, &pos);
  return finish_thread();
}

int sysctl_unregister_thread(void *) {
  unregister_sysctl_table(bs.header);
  bs.unregistered = true;
  return finish_thread();
}

ZAVIK_SELFTEST(pseudofs_sysctl_unregister_waits, selftest_stage::late) {
  static int value;
  static sysctl_table table[2];
  table[0].procname = "gated";
  table[0].data = &value;
  table[0].maxlen = sizeof(value);
  table[0].mode = 0444;
  table[0].proc_handler = gated_handler;
  init_completion(&bs.in_read);
  init_completion(&bs.gate);
  bs.unregistered = false;
  bs.first = 0;
  bs.during = 0;
  bs.header = register_sysctl("selftest", table);
  SELFTEST_CHECK(bs.header);

  file_system_type *type = get_fs_type("proc");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  dentry *sys = lookup_child(mnt->mnt_root, "sys");
  SELFTEST_CHECK(sys && sys->d_inode);
  dentry *dir = lookup_child(sys, "selftest");
  SELFTEST_CHECK(dir && dir->d_inode);
  dentry *entry = lookup_child(dir, "gated");
  SELFTEST_CHECK(entry && entry->d_inode);
  bs.node = igrab(entry->d_inode);  // an open file's reference
  SELFTEST_CHECK(bs.node);

  task_struct *reader = start_thread(sysctl_reader_thread, "sysctl-reader");
  SELFTEST_CHECK(!IS_ERR(reader));
  wait_for_completion(&bs.in_read);
  task_struct *remover = start_thread(sysctl_unregister_thread, "sysctl-unreg");
  SELFTEST_CHECK(!IS_ERR(remover));
  for (int i = 0; i < 20; i++)
    schedule_timeout_uninterruptible(1);
  SELFTEST_CHECK(!bs.unregistered);  // waits for the read in progress
  file f{};
  f.f_inode = bs.node;
  loff_t pos = 0;
  SELFTEST_CHECK_EQ(bs.node->i_fop->read(&f, nullptr, 8, &pos), -ENOENT);
  complete(&bs.gate);
  for (int i = 0; i < 500 && !bs.unregistered; i++)
    schedule_timeout_uninterruptible(1);
  SELFTEST_CHECK(bs.unregistered);
  SELFTEST_CHECK_EQ(bs.first, 2);
  SELFTEST_CHECK_EQ(kthread_stop(reader), 0);
  SELFTEST_CHECK_EQ(kthread_stop(remover), 0);
  iput(bs.node);
  dput(entry);
  dput(dir);
  dput(sys);
  kern_unmount(mnt);
  return 0;
}

}  // namespace

}  // namespace zavik
