// The mount listings of a process directory: "mounts", "mountinfo" and
// "mountstats", sequential files over the namespace's mount list as seen from
// the reader's root at open time, with names octal-escaped; "mounts" and
// "mountinfo" report each change of the mount tree once per reader in poll.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/kdev_t.h>
#include <zavik/mount.h>
#include <zavik/nsproxy.h>
#include <zavik/poll.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/sched/task.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>

#include "internal.h"
#include "proc/internal.h"

namespace zavik {

namespace {

constexpr char ESCAPE[] = " \t\n\\";

// One exists per open file: seq_open_private allocates it and mounts_release gives it up. ns and
// root hold references taken at open, so a listing still works after the process it describes has
// exited.
struct proc_mounts {
  mnt_namespace *ns;
  path root;
  int (*show)(seq_file *m, vfsmount *mnt);
  // The last entry handed out and, below, the event count and index that go with it. The entry is
  // not pinned, so the pointer may be followed only while cached_event still equals ns->event.
  list_head *cached_mount;
  u64 cached_event;
  loff_t cached_index;
};

proc_mounts *mounts_of(seq_file *m) { return static_cast<proc_mounts *>(m->private_data); }

// Iteration over the namespace's list, with the last position cached.
void *m_start(seq_file *m, loff_t *pos) {
  proc_mounts *p = mounts_of(m);
  // Taken before the event count and the list are looked at, and held until m_stop, so the list
  // stays put for a whole start, show, next, stop round.
  down_read(&namespace_sem);
  if (p->cached_event == p->ns->event) {
    list_head *v = p->cached_mount;
    // A new read usually resumes where the last one stopped. With cached_index 7, position 7
    // returns the cached entry and position 8 takes one step, instead of a walk from the list
    // head.
    if (*pos == p->cached_index)
      return v;
    if (*pos == p->cached_index + 1) {
      v = seq_list_next(v, &p->ns->list, &p->cached_index);
      p->cached_mount = v;
      return v;
    }
  }
  // The tree changed or the reader jumped, so the position is counted again from the head. After a
  // change the same index can name another mount, and a listing read across it may repeat or miss
  // entries.
  p->cached_event = p->ns->event;
  p->cached_mount = seq_list_start(&p->ns->list, *pos);
  p->cached_index = *pos;
  return p->cached_mount;
}

void *m_next(seq_file *m, void *v, loff_t *pos) {
  proc_mounts *p = mounts_of(m);
  // seq_list_next advances *pos itself, so the index stored next belongs to the new entry. At the
  // end of the list the entry is null, and that is cached too.
  p->cached_mount = seq_list_next(v, &p->ns->list, pos);
  p->cached_index = *pos;
  return p->cached_mount;
}

void m_stop(seq_file *, void *) { up_read(&namespace_sem); }

int m_show(seq_file *m, void *v) {
  mount *r = list_entry(static_cast<list_head *>(v), mount, mnt_list);
  return mounts_of(m)->show(m, &r->mnt);
}

const seq_operations mounts_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = m_show};

void show_sb_opts(seq_file *m, super_block *sb) {
  static const struct {
    unsigned long flag;
    const char *str;
  } fs_opts[] = {{SBF_SYNCHRONOUS, ",sync"}, {SBF_DIRSYNC, ",dirsync"}, {SBF_MANDLOCK, ",mand"},
                 {SBF_LAZYTIME, ",lazytime"}};
  // Each text brings its own comma because it follows " ro" or " rw" directly: with the
  // synchronous and lazytime flags set the field reads "rw,sync,lazytime".
  for (const auto &o : fs_opts)
    if (sb->s_flags & o.flag)
      seq_puts(m, o.str);
}

void show_mnt_opts(seq_file *m, vfsmount *mnt) {
  static const struct {
    int flag;
    const char *str;
  } mnt_opts[] = {{MNTF_NOSUID, ",nosuid"},         {MNTF_NODEV, ",nodev"},       {MNTF_NOEXEC, ",noexec"},
                  {MNTF_NOATIME, ",noatime"},       {MNTF_NODIRATIME, ",nodiratime"}, {MNTF_RELATIME, ",relatime"}};
  for (const auto &o : mnt_opts)
    if (mnt->mnt_flags & o.flag)
      seq_puts(m, o.str);
}

void show_type(seq_file *m, super_block *sb) {
  seq_escape(m, sb->s_type->name, ESCAPE);
  // Type "fuse" with subtype "x" prints as "fuse.x"; a null or empty subtype adds no dot.
  if (sb->s_subtype && sb->s_subtype[0]) {
    seq_putc(m, '.');
    seq_escape(m, sb->s_subtype, ESCAPE);
  }
}

// The device field: the file system's own, the mount's name, or "none".
int show_devname(seq_file *m, mount *r, super_block *sb, const char *none) {
  if (sb->s_op && sb->s_op->show_devname)
    return sb->s_op->show_devname(m, r->mnt.mnt_root);
  if (r->mnt_devname)
    seq_escape(m, r->mnt_devname, ESCAPE);
  else
    seq_puts(m, none);
  return 0;
}

int show_vfsmnt(seq_file *m, vfsmount *mnt) {
  proc_mounts *p = mounts_of(m);
  mount *r = real_mount(mnt);
  super_block *sb = mnt->mnt_sb;
  path mnt_path = {mnt, mnt->mnt_root};
  int err = show_devname(m, r, sb, "none");
  if (err)
    return err;
  seq_putc(m, ' ');
  // Mounts the reader's root cannot reach are left out.
  err = seq_path_root(m, &mnt_path, &p->root, ESCAPE);
  // A positive result makes seq_file drop what this entry has written so far, here the device
  // name, and go on; a negative one is an error.
  if (err)
    return err;
  seq_putc(m, ' ');
  show_type(m, sb);
  // Read-only here means that the mount or its super block is. show_mountinfo prints the two
  // separately, so a read-only mount of a writable file system shows " ro" first and " rw" after
  // the hyphen.
  seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
  show_sb_opts(m, sb);
  show_mnt_opts(m, mnt);
  if (sb->s_op && sb->s_op->show_options) {
    err = sb->s_op->show_options(m, mnt->mnt_root);
    if (err)
      return err;
  }
  seq_puts(m, " 0 0\n");
  return 0;
}

int show_mountinfo(seq_file *m, vfsmount *mnt) {
  proc_mounts *p = mounts_of(m);
  mount *r = real_mount(mnt);
  super_block *sb = mnt->mnt_sb;
  path mnt_path = {mnt, mnt->mnt_root};
  // The topmost mount is its own parent and prints its own id twice.
  int parent_id = r->mnt_parent != r ? r->mnt_parent->mnt_id : r->mnt_id;
  seq_printf(m, "%i %i %u:%u ", r->mnt_id, parent_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
  int err;
  // This field is the part of the file system that is mounted: "/" for a whole one, "/a" for a
  // bind mount of its directory a.
  if (sb->s_op && sb->s_op->show_path) {
    err = sb->s_op->show_path(m, mnt->mnt_root);
    if (err)
      return err;
  } else {
    seq_dentry(m, mnt->mnt_root, ESCAPE);
  }
  seq_putc(m, ' ');
  err = seq_path_root(m, &mnt_path, &p->root, ESCAPE);
  if (err)
    return err;
  seq_puts(m, (mnt->mnt_flags & MNTF_READONLY) ? " ro" : " rw");
  show_mnt_opts(m, mnt);
  if (r->mnt.mnt_flags & MNTF_SHARED)
    seq_printf(m, " shared:%i", r->mnt_group_id);
  if (r->mnt_master) {
    int master = r->mnt_master->mnt_group_id;
    // The nearest group above the master that is visible under p->root, or 0. With master 3, a
    // result of 0 or 3 prints " master:3" alone, and 2 adds " propagate_from:2".
    int dom = get_dominating_id(r, &p->root);
    seq_printf(m, " master:%i", master);
    if (dom && dom != master)
      seq_printf(m, " propagate_from:%i", dom);
  }
  if (r->mnt.mnt_flags & MNTF_UNBINDABLE)
    seq_puts(m, " unbindable");
  // The number of tags before this point varies, so a parser needs the hyphen to find the type
  // field.
  seq_puts(m, " - ");
  show_type(m, sb);
  seq_putc(m, ' ');
  err = show_devname(m, r, sb, "none");
  if (err)
    return err;
  seq_puts(m, (sb->s_flags & SBF_RDONLY) ? " ro" : " rw");
  show_sb_opts(m, sb);
  if (sb->s_op && sb->s_op->show_options) {
    err = sb->s_op->show_options(m, mnt->mnt_root);
    if (err)
      return err;
  }
  seq_putc(m, '\n');
  return 0;
}

int show_vfsstat(seq_file *m, vfsmount *mnt) {
  proc_mounts *p = mounts_of(m);
  mount *r = real_mount(mnt);
  super_block *sb = mnt->mnt_sb;
  path mnt_path = {mnt, mnt->mnt_root};
  seq_puts(m, "device ");
  int err = 0;
  if (sb->s_op && sb->s_op->show_devname) {
    err = sb->s_op->show_devname(m, mnt->mnt_root);
    if (err)
      return err;
  } else if (r->mnt_devname) {
    seq_escape(m, r->mnt_devname, ESCAPE);
  } else {
    seq_puts(m, "no device");
  }
  seq_puts(m, " mounted on ");
  err = seq_path_root(m, &mnt_path, &p->root, ESCAPE);
  if (err)
    return err;
  seq_putc(m, ' ');
  seq_puts(m, "with fstype ");
  show_type(m, sb);
  if (sb->s_op && sb->s_op->show_stats) {
    seq_putc(m, ' ');
    err = sb->s_op->show_stats(m, mnt->mnt_root);
  }
  seq_putc(m, '\n');
  return err;
}

// Each failure gives back what was taken up to that point: the task, then the namespace, then the
// root.
int mounts_open_common(inode *inode, file *file, int (*show)(seq_file *, vfsmount *)) {
  task_struct *task = get_proc_task(inode);
  if (!task)
    return -EINVAL;
  nsproxy *nsp = task->nsproxy;
  if (!nsp || !nsp->mnt_ns) {
    put_task_struct(task);
    return -EINVAL;
  }
  mnt_namespace *ns = nsp->mnt_ns;
  get_mnt_ns(ns);
  if (!task->fs) {
    put_task_struct(task);
    put_mnt_ns(ns);
    return -ENOENT;
  }
  path root;
  // The root is that of the process the inode belongs to, whichever process opens the file.
  get_fs_root(task->fs, &root);
  put_task_struct(task);
  int ret = seq_open_private(file, &mounts_op, sizeof(proc_mounts));
  if (ret) {
    path_put(&root);
    put_mnt_ns(ns);
    return ret;
  }
  seq_file *m = static_cast<seq_file *>(file->private_data);
  // Starting from the current count keeps the first poll from reporting changes made before the
  // open. The cast matches the one in mounts_poll, where the two values are compared.
  m->poll_event = static_cast<int>(ns->event);
  proc_mounts *p = mounts_of(m);
  p->ns = ns;
  p->root = root;
  p->show = show;
  // Forces the first m_start to search. Left at zero, it could match a namespace whose event is 0;
  // position 0 would then match cached_index and return the null cached_mount, an empty listing.
  p->cached_event = ~0ull;
  return 0;
}

int mounts_open(inode *inode, file *file) { return mounts_open_common(inode, file, show_vfsmnt); }
int mountinfo_open(inode *inode, file *file) { return mounts_open_common(inode, file, show_mountinfo); }
int mountstats_open(inode *inode, file *file) { return mounts_open_common(inode, file, show_vfsstat); }

int mounts_release(inode *inode, file *file) {
  seq_file *m = static_cast<seq_file *>(file->private_data);
  proc_mounts *p = mounts_of(m);
  // Both references are dropped first, because seq_release_private frees p.
  path_put(&p->root);
  put_mnt_ns(p->ns);
  return seq_release_private(inode, file);
}

// Readable always; a change of the tree since this reader last looked also
// reports an error and priority data, once.
unsigned mounts_poll(file *file, poll_table_struct *wait) {
  seq_file *m = static_cast<seq_file *>(file->private_data);
  mnt_namespace *ns = mounts_of(m)->ns;
  unsigned res = POLLIN | POLLRDNORM;
  // Joining the wait queue comes before reading the event, so a change between the two still wakes
  // the caller.
  poll_wait(file, &ns->poll, wait);
  int event = static_cast<int>(ns->event);
  if (m->poll_event != event) {
    m->poll_event = event;
    res |= POLLERR | POLLPRI;
  }
  return res;
}

}  // namespace

const file_operations proc_mounts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
};

const file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
};

const file_operations proc_mountstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mountstats_open,
    .release = mounts_release,
};

}  // namespace zavik
