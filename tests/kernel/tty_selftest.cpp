// Self-tests of the terminal layer on the processor: pseudo-terminal pairs
// on a devpts instance (data both ways, locking, hangup and close), the
// standard discipline's canonical and raw reads, signal characters reaching
// the foreground group, discipline changes, flip buffers and baud rates.
// They run in the init thread; its kernel address limit stands in for user
// memory.
#include <zavik/capability.h>
#include <zavik/completion.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/device.h>
#include <zavik/devpts_fs.h>
#include <zavik/err.h>
#include <zavik/fdtable.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/seq_file.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/signal.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/termios.h>
#include <zavik/tty.h>
#include <zavik/tty_flip.h>

namespace zavik {

namespace {

vfsmount *pts_mnt;

// A devpts instance whose ptmx anybody may open.
vfsmount *devpts_instance() {
  if (!pts_mnt) {
    file_system_type *type = get_fs_type("devpts");
    if (!type)
      return nullptr;
    char opts[] = "ptmxmode=666";
    vfsmount *m = kern_mount_data(type, opts);
    if (IS_ERR(m))
      return nullptr;
    pts_mnt = m;
  }
  return pts_mnt;
}

file *open_pts(const char *name, int flags) {
  vfsmount *m = devpts_instance();
  if (!m)
    return static_cast<file *>(ERR_PTR(-ENODEV));
  return file_open_root(m->mnt_root, m, name, flags, 0);
}

long tioctl(file *f, unsigned cmd, unsigned long arg) {
  long r = f->f_op->unlocked_ioctl(f, cmd, arg);
  return r == -ENOIOCTLCMD ? -ENOTTY : r;
}
long tioctl_p(file *f, unsigned cmd, const void *p) { return tioctl(f, cmd, reinterpret_cast<unsigned long>(p)); }

ssize_t rd(file *f, void *buf, size_t n) { return f->f_op->read(f, static_cast<char __user *>(buf), n, &f->f_pos); }
ssize_t wr(file *f, const char *s) { return f->f_op->write(f, s, strlen(s), &f->f_pos); }
void put(file *f) { __fput_sync(f); }

// An opened pair: the master, and the slave unlocked and opened with flags.
struct pair {
  file *master = nullptr;
  file *slave = nullptr;
  int index = -1;
};

int open_pair(pair *p, int slave_flags) {
  p->master = open_pts("ptmx", O_RDWR | O_NOCTTY);
  if (IS_ERR(p->master))
    return PTR_ERR<int>(p->master);
  unsigned idx = ~0u;
  if (tioctl_p(p->master, TIOCGPTN, &idx))
    return -EINVAL;
  p->index = static_cast<int>(idx);
  int zero = 0;
  if (tioctl_p(p->master, TIOCSPTLCK, &zero))
    return -EINVAL;
  char name[12];
  snprintf(name, sizeof(name), "%u", idx);
  p->slave = open_pts(name, slave_flags);
  if (IS_ERR(p->slave))
    return PTR_ERR<int>(p->slave);
  return 0;
}

void close_pair(pair *p) {
  if (p->slave && !IS_ERR(p->slave))
    put(p->slave);
  if (p->master && !IS_ERR(p->master))
    put(p->master);
}

// Sets the slave's local flags and VMIN/VTIME.
int set_lflags(file *f, u32 lflag, u8 vmin, u8 vtime) {
  ktermios t;
  if (tioctl_p(f, TCGETS, &t))
    return -EINVAL;
  t.c_lflag = lflag;
  t.c_cc[VMIN] = vmin;
  t.c_cc[VTIME] = vtime;
  return static_cast<int>(tioctl_p(f, TCSETS, &t));
}

}  // namespace

// A pair passes data both ways: the slave is locked until unlocked, reads
// whole lines in canonical mode, and writes reach the master with output
// processing (newline to CR-LF).
ZAVIK_SELFTEST(tty_pty_pair, selftest_stage::late) {
  file *m = open_pts("ptmx", O_RDWR | O_NOCTTY);
  SELFTEST_CHECK(!IS_ERR(m));
  unsigned idx = ~0u;
  SELFTEST_CHECK_EQ(tioctl_p(m, TIOCGPTN, &idx), 0);
  char name[12];
  snprintf(name, sizeof(name), "%u", idx);
  // Locked until the master says otherwise.
  file *s = open_pts(name, O_RDWR | O_NOCTTY);
  SELFTEST_CHECK_EQ(PTR_ERR(s), -EIO);
  int lock = 1;
  SELFTEST_CHECK_EQ(tioctl_p(m, TIOCGPTLCK, &lock), 0);
  SELFTEST_CHECK_EQ(lock, 1);
  lock = 0;
  SELFTEST_CHECK_EQ(tioctl_p(m, TIOCSPTLCK, &lock), 0);
  s = open_pts(name, O_RDWR | O_NOCTTY);
  SELFTEST_CHECK(!IS_ERR(s));
  SELFTEST_CHECK_EQ(file_inode(s)->i_ino, idx + 3);
  SELFTEST_CHECK_EQ(file_inode(s)->i_rdev, MKDEV(136, idx));
  SELFTEST_CHECK_EQ(set_lflags(s, ISIG | ICANON | IEXTEN, 1, 0), 0);

  char buf[64] = {};
  SELFTEST_CHECK_EQ(wr(m, "hello\n"), 6);
  SELFTEST_CHECK_EQ(rd(s, buf, 3), 3);
  SELFTEST_CHECK(memcmp(buf, "hel", 3) == 0);
  SELFTEST_CHECK_EQ(rd(s, buf, sizeof(buf)), 3);
  SELFTEST_CHECK(memcmp(buf, "lo\n", 3) == 0);
  // Erase edits the line before the reader sees it.
  SELFTEST_CHECK_EQ(wr(m, "abc\x7f" "d\n"), 6);
  SELFTEST_CHECK_EQ(rd(s, buf, sizeof(buf)), 4);
  SELFTEST_CHECK(memcmp(buf, "abd\n", 4) == 0);
  // VEOF after typed bytes ends the read without a newline; on an empty line it reads 0.
  SELFTEST_CHECK_EQ(wr(m, "ab\x04"), 3);
  SELFTEST_CHECK_EQ(rd(s, buf, sizeof(buf)), 2);
  SELFTEST_CHECK_EQ(wr(m, "\x04"), 1);
  SELFTEST_CHECK_EQ(rd(s, buf, sizeof(buf)), 0);

  // The other way, with the slave's output processing.
  SELFTEST_CHECK_EQ(wr(s, "x\n"), 2);
  SELFTEST_CHECK_EQ(rd(m, buf, sizeof(buf)), 3);
  SELFTEST_CHECK(memcmp(buf, "x\r\n", 3) == 0);

  // Packet mode: a stop on the slave shows as a status byte, data after a 0.
  int on = 1;
  SELFTEST_CHECK_EQ(tioctl_p(m, TIOCPKT, &on), 0);
  SELFTEST_CHECK_EQ(tioctl(s, TCXONC, TCOOFF), 0);
  SELFTEST_CHECK_EQ(rd(m, buf, sizeof(buf)), 1);
  SELFTEST_CHECK_EQ(buf[0], TIOCPKT_STOP);
  SELFTEST_CHECK_EQ(tioctl(s, TCXONC, TCOON), 0);
  SELFTEST_CHECK_EQ(rd(m, buf, sizeof(buf)), 1);
  SELFTEST_CHECK_EQ(buf[0], TIOCPKT_START);
  SELFTEST_CHECK_EQ(wr(s, "y"), 1);
  SELFTEST_CHECK_EQ(rd(m, buf, sizeof(buf)), 2);
  SELFTEST_CHECK(buf[0] == TIOCPKT_DATA && buf[1] == 'y');
  SELFTEST_CHECK_EQ(tioctl(m, TIOCSIG, 9), -EINVAL);

  // The slave's hangup: its file reads end of file and fails writes; once
  // it is closed the master's reads fail with EIO.
  SELFTEST_CHECK_EQ(tioctl(s, TIOCVHANGUP, 0), 0);
  SELFTEST_CHECK_EQ(rd(s, buf, sizeof(buf)), 0);
  SELFTEST_CHECK_EQ(wr(s, "z"), -EIO);
  SELFTEST_CHECK_EQ(tioctl(s, TIOCGETD, 0), -EIO);
  SELFTEST_CHECK_EQ(tioctl(s, TIOCSPGRP, 0), -ENOTTY);
  put(s);
  SELFTEST_CHECK_EQ(rd(m, buf, sizeof(buf)), -EIO);
  put(m);

  // The index is free again for the next pair.
  pair p;
  SELFTEST_CHECK_EQ(open_pair(&p, O_RDWR | O_NOCTTY), 0);
  SELFTEST_CHECK_EQ(p.index, static_cast<int>(idx));
  // Closing the master hangs the slave up.
  put(p.master);
  p.master = nullptr;
  SELFTEST_CHECK_EQ(wr(p.slave, "q"), -EIO);
  close_pair(&p);
  return 0;
}

namespace {

vfsmount *mount_devpts(const char *options) {
  file_system_type *type = get_fs_type("devpts");
  if (!type)
    return static_cast<vfsmount *>(ERR_PTR(-ENODEV));
  char opts[64];
  strlcpy(opts, options, sizeof(opts));
  return kern_mount_data(type, opts);
}

// The show-options text of an instance.
void devpts_options_text(vfsmount *m, char *buf, size_t size) {
  seq_file sf = {};
  sf.buf = buf;
  sf.size = size;
  (void)devpts_show_options(&sf, m->mnt_root);
  buf[sf.count < size ? sf.count : size - 1] = 0;
}

umode_t ptmx_mode(vfsmount *m) {
  dentry *d = lookup_one_len_unlocked("ptmx", m->mnt_root, 4);
  if (IS_ERR(d))
    return 0xffff;
  umode_t mode = d->d_inode ? d->d_inode->i_mode : 0xffff;
  dput(d);
  return mode;
}

}  // namespace

// devpts instances: the per-instance maximum and index reuse, the owner
// option of new slaves, the options text, a remount resetting the ptmx
// mode, bogus options, and the system-wide limit.
ZAVIK_SELFTEST(tty_devpts_instances, selftest_stage::late) {
  SELFTEST_CHECK_EQ(PTR_ERR(mount_devpts("bogus")), -EINVAL);
  SELFTEST_CHECK_EQ(PTR_ERR(mount_devpts("max=1048577")), -EINVAL);

  vfsmount *m = mount_devpts("max=2,ptmxmode=666,uid=5");
  SELFTEST_CHECK(!IS_ERR(m));
  char text[96];
  devpts_options_text(m, text, sizeof(text));
  SELFTEST_CHECK(strcmp(text, ",uid=5,mode=600,ptmxmode=666,max=2") == 0);

  file *a = file_open_root(m->mnt_root, m, "ptmx", O_RDWR | O_NOCTTY, 0);
  file *b = file_open_root(m->mnt_root, m, "ptmx", O_RDWR | O_NOCTTY, 0);
  file *c = file_open_root(m->mnt_root, m, "ptmx", O_RDWR | O_NOCTTY, 0);
  SELFTEST_CHECK(!IS_ERR(a) && !IS_ERR(b));
  SELFTEST_CHECK_EQ(PTR_ERR(c), -ENOSPC);
  unsigned ia = 9, ib = 9;
  SELFTEST_CHECK_EQ(tioctl_p(a, TIOCGPTN, &ia), 0);
  SELFTEST_CHECK_EQ(tioctl_p(b, TIOCGPTN, &ib), 0);
  SELFTEST_CHECK(ia == 0 && ib == 1);
  // New slaves belong to the uid option's owner.
  dentry *slave = lookup_one_len_unlocked("1", m->mnt_root, 1);
  SELFTEST_CHECK(!IS_ERR(slave) && slave->d_inode);
  SELFTEST_CHECK_EQ(slave->d_inode->i_uid, 5);
  dput(slave);
  put(a);
  c = file_open_root(m->mnt_root, m, "ptmx", O_RDWR | O_NOCTTY, 0);
  SELFTEST_CHECK(!IS_ERR(c));
  SELFTEST_CHECK_EQ(tioctl_p(c, TIOCGPTN, &ia), 0);
  SELFTEST_CHECK_EQ(ia, 0);
  put(b);
  put(c);

  // A remount resets what it does not name: the ptmx node becomes 0000.
  SELFTEST_CHECK_EQ(ptmx_mode(m), S_IFCHR | 0666);
  int flags = 0;
  char remount[] = "mode=620";
  SELFTEST_CHECK_EQ(m->mnt_sb->s_op->remount_fs(m->mnt_sb, &flags, remount), 0);
  SELFTEST_CHECK_EQ(ptmx_mode(m), S_IFCHR);
  devpts_options_text(m, text, sizeof(text));
  SELFTEST_CHECK(strcmp(text, ",mode=620,ptmxmode=000") == 0);
  char bad[] = "nosuch";
  SELFTEST_CHECK_EQ(m->mnt_sb->s_op->remount_fs(m->mnt_sb, &flags, bad), -EINVAL);
  kern_unmount(m);

  // The system-wide limit counts pairs of every instance.
  pair p;
  int saved = pty_limit;
  pty_limit = pty_count + 1;
  SELFTEST_CHECK_EQ(open_pair(&p, O_RDWR | O_NOCTTY), 0);
  file *over = open_pts("ptmx", O_RDWR | O_NOCTTY);
  pty_limit = saved;
  SELFTEST_CHECK_EQ(PTR_ERR(over), -ENOSPC);
  close_pair(&p);
  return 0;
}

ZAVIK_ASM_LINKAGE long sys_umount(char __user *name, int flags);

// A ptmx node outside devpts opens on the instance mounted at the "pts"
// beside it: none there, a plain directory, a devpts, and a bind mount of
// the node, whose parent lies outside its mount (though a "pts" stands
// beside its mount point).
ZAVIK_SELFTEST(tty_ptmx_beside_pts, selftest_stage::late) {
  auto mnt = [](const char *src, const char *dir, const char *type, unsigned long flags, const char *data) {
    return sys_mount(const_cast<char *>(src), const_cast<char *>(dir), const_cast<char *>(type), flags,
                     const_cast<char *>(data));
  };
  SELFTEST_CHECK_EQ(sys_mkdir("/ptsb", 0755), 0);
  SELFTEST_CHECK_EQ(sys_mknod("/ptsb/ptmx", S_IFCHR | 0666, new_encode_dev(MKDEV(5, 2))), 0);
  SELFTEST_CHECK_EQ(PTR_ERR(filp_open("/ptsb/ptmx", O_RDWR | O_NOCTTY, 0)), -ENOENT);
  SELFTEST_CHECK_EQ(sys_mkdir("/ptsb/pts", 0755), 0);
  SELFTEST_CHECK_EQ(PTR_ERR(filp_open("/ptsb/ptmx", O_RDWR | O_NOCTTY, 0)), -ENODEV);
  SELFTEST_CHECK_EQ(mnt("devpts", "/ptsb/pts", "devpts", 0, "ptmxmode=666"), 0);
  file *m = filp_open("/ptsb/ptmx", O_RDWR | O_NOCTTY, 0);
  SELFTEST_CHECK(!IS_ERR(m));
  unsigned idx = 9;
  SELFTEST_CHECK_EQ(tioctl_p(m, TIOCGPTN, &idx), 0);
  SELFTEST_CHECK_EQ(idx, 0);  // the instance's first pair
  put(m);
  SELFTEST_CHECK_EQ(sys_mknod("/ptsb/bound", S_IFCHR | 0666, new_encode_dev(MKDEV(5, 2))), 0);
  SELFTEST_CHECK_EQ(mnt("/ptsb/ptmx", "/ptsb/bound", nullptr, 0x1000 /* MS_BIND */, nullptr), 0);
  SELFTEST_CHECK_EQ(PTR_ERR(filp_open("/ptsb/bound", O_RDWR | O_NOCTTY, 0)), -ENOENT);
  SELFTEST_CHECK_EQ(sys_umount(const_cast<char *>("/ptsb/bound"), 0), 0);
  SELFTEST_CHECK_EQ(sys_umount(const_cast<char *>("/ptsb/pts"), 0), 0);
  SELFTEST_CHECK_EQ(sys_unlink("/ptsb/bound"), 0);
  SELFTEST_CHECK_EQ(sys_unlink("/ptsb/ptmx"), 0);
  SELFTEST_CHECK_EQ(sys_rmdir("/ptsb/pts"), 0);
  SELFTEST_CHECK_EQ(sys_rmdir("/ptsb"), 0);
  return 0;
}

// Raw reads: VMIN 0 and VTIME 0 return at once with what is there; bytes
// the master writes reach the reader without line editing.
ZAVIK_SELFTEST(tty_raw_read, selftest_stage::late) {
  pair p;
  SELFTEST_CHECK_EQ(open_pair(&p, O_RDWR | O_NOCTTY), 0);
  SELFTEST_CHECK_EQ(set_lflags(p.slave, 0, 0, 0), 0);
  char buf[16];
  SELFTEST_CHECK_EQ(rd(p.slave, buf, sizeof(buf)), 0);
  SELFTEST_CHECK_EQ(wr(p.master, "a\x7f\x03z"), 4);
  tty_port *port = file_tty(p.slave)->port;
  tty_buffer_flush_work(port);
  int avail = -1;
  SELFTEST_CHECK_EQ(tioctl_p(p.slave, FIONREAD, &avail), 0);
  SELFTEST_CHECK_EQ(avail, 4);
  SELFTEST_CHECK_EQ(rd(p.slave, buf, sizeof(buf)), 4);
  SELFTEST_CHECK(memcmp(buf, "a\x7f\x03z", 4) == 0);
  // Switching to canonical mode turns typed bytes into one line.
  SELFTEST_CHECK_EQ(wr(p.master, "xy"), 2);
  tty_buffer_flush_work(port);
  SELFTEST_CHECK_EQ(set_lflags(p.slave, ICANON, 1, 0), 0);
  SELFTEST_CHECK_EQ(rd(p.slave, buf, sizeof(buf)), 2);
  // A non-blocking canonical read with no complete line fails at once.
  p.slave->f_flags |= O_NONBLOCK;
  SELFTEST_CHECK_EQ(wr(p.master, "w"), 1);
  SELFTEST_CHECK_EQ(rd(p.slave, buf, sizeof(buf)), -EAGAIN);
  close_pair(&p);
  return 0;
}

namespace {

// What setsid does, for a forked child: a new session and group of its own.
void become_session_leader() {
  irq_save_guard g;
  pid *self = task_pid(current);
  current->signal->leader = 1;
  change_pid(current, PIDTYPE_SID, self);
  change_pid(current, PIDTYPE_PGID, self);
  current->signal->tty = nullptr;
}

// A failed check in a child prints its line and ends the child with exit code 1.
#define CHILD_CHECK(cond)                                             \
  do {                                                                \
    if (!(cond)) {                                                    \
      pr_err("tty child: %s:%d: %s\n", __FILE__, __LINE__, #cond);    \
      return 1;                                                       \
    }                                                                 \
  } while (0)

int sigint_child_body() {
  become_session_leader();
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGQUIT);
  sigaddset(&blocked, SIGHUP);  // a leader giving up its terminal hangs up its foreground group
  set_current_blocked(&blocked);

  pair p;
  // Opened read-write without O_NOCTTY, the slave becomes the controlling terminal.
  CHILD_CHECK(open_pair(&p, O_RDWR) == 0);
  CHILD_CHECK(current->signal->tty == file_tty(p.slave));
  int pgrp = -1;
  CHILD_CHECK(tioctl_p(p.slave, TIOCGPGRP, &pgrp) == 0);
  CHILD_CHECK(pgrp == task_pid_nr(current));
  int sid = -1;
  CHILD_CHECK(tioctl_p(p.slave, TIOCGSID, &sid) == 0 && sid == task_pid_nr(current));
  // The master speaks for the slave but is nobody's terminal.
  CHILD_CHECK(tioctl_p(p.master, TIOCGPGRP, &pgrp) == 0 && pgrp == task_pid_nr(current));
  int bad = -1;
  CHILD_CHECK(tioctl_p(p.slave, TIOCSPGRP, &bad) == -EINVAL);
  int none = 0x7ffffff0;
  CHILD_CHECK(tioctl_p(p.slave, TIOCSPGRP, &none) == -ESRCH);
  CHILD_CHECK(set_lflags(p.slave, ISIG | ICANON | IEXTEN, 1, 0) == 0);

  // ^C signals the foreground group and discards what was typed ahead.
  CHILD_CHECK(wr(p.master, "ab\x03") == 3);
  char buf[16];
  CHILD_CHECK(wr(p.master, "cd\n") == 3);
  CHILD_CHECK(rd(p.slave, buf, sizeof(buf)) == 3);
  CHILD_CHECK(memcmp(buf, "cd\n", 3) == 0);
  CHILD_CHECK(sigismember(&current->signal->shared_pending.signal, SIGINT));

  // With NOFLSH the signal goes out and the typed bytes stay.
  CHILD_CHECK(set_lflags(p.slave, ISIG | ICANON | IEXTEN | NOFLSH, 1, 0) == 0);
  CHILD_CHECK(wr(p.master, "ef\x1c" "g\n") == 5);
  CHILD_CHECK(rd(p.slave, buf, sizeof(buf)) == 4);
  CHILD_CHECK(memcmp(buf, "efg\n", 4) == 0);

  // Giving the terminal up leaves the session without one.
  CHILD_CHECK(tioctl(p.slave, TIOCNOTTY, 0) == 0);
  CHILD_CHECK(current->signal->tty == nullptr);
  CHILD_CHECK(sigismember(&current->signal->shared_pending.signal, SIGHUP));
  CHILD_CHECK(tioctl(p.slave, TIOCNOTTY, 0) == -ENOTTY);
  close_pair(&p);
  return 0;
}

int sigint_child(void *) { sys_exit(sigint_child_body()); }

}  // namespace

// A session leader's terminal: acquired at open, its foreground group gets
// the signal characters, and TIOCNOTTY gives it up.
ZAVIK_SELFTEST(tty_signal_chars, selftest_stage::late) {
  s32 pid = kernel_thread(sigint_child, nullptr, SIGCHLD);
  SELFTEST_CHECK(pid > 0);
  int status = -1;
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, 0, nullptr), pid);
  SELFTEST_CHECK_EQ(status, 0);
  return 0;
}

namespace {

// A process of the child's session that leads a group of its own until told to go.
struct member {
  completion ready, go;
};

int member_fn(void *arg) {
  auto *m = static_cast<member *>(arg);
  {
    irq_save_guard g;
    change_pid(current, PIDTYPE_PGID, task_pid(current));
  }
  complete(&m->ready);
  wait_for_completion(&m->go);
  sys_exit(0);
}

// Runs fn without the administration capability.
template <typename Fn>
long unprivileged(Fn &&fn) {
  cred *c = prepare_creds();
  if (!c)
    return -ENOMEM;
  cap_lower(c->cap_effective, CAP_SYS_ADMIN);
  const cred *old = override_creds(c);
  long ret = fn();
  revert_creds(old);
  put_cred(c);
  return ret;
}

int jobctl_child_body() {
  become_session_leader();
  pair p;
  CHILD_CHECK(open_pair(&p, O_RDWR) == 0);

  // /dev/tty is the controlling terminal (opened without waiting for carrier;
  // the file keeps the flags it was opened with).
  CHILD_CHECK(sys_mknod("/tty_selftest_tty", S_IFCHR | 0666, new_encode_dev(MKDEV(5, 0))) == 0);
  file *ctty = filp_open("/tty_selftest_tty", O_RDWR, 0);
  CHILD_CHECK(!IS_ERR(ctty));
  CHILD_CHECK(file_tty(ctty) == file_tty(p.slave));
  CHILD_CHECK(!(ctty->f_flags & O_NONBLOCK));
  put(ctty);

  // An exclusive line refuses further opens unless the opener is privileged.
  CHILD_CHECK(tioctl(p.slave, TIOCEXCL, 0) == 0);
  char name[12];
  snprintf(name, sizeof(name), "%d", p.index);
  long busy = unprivileged([&] {
    file *f = open_pts(name, O_RDWR | O_NOCTTY);
    if (!IS_ERR(f))
      put(f);
    return PTR_ERR(f);
  });
  CHILD_CHECK(busy == -EBUSY);
  file *again = open_pts(name, O_RDWR | O_NOCTTY);
  CHILD_CHECK(!IS_ERR(again));
  put(again);
  CHILD_CHECK(tioctl(p.slave, TIOCNXCL, 0) == 0);

  // Another group of the session in the foreground puts the child in the
  // background: its group is orphaned (its parent is outside the session),
  // so a settings change fails with EIO; with SIGTTOU blocked it goes through.
  static member m;
  init_completion(&m.ready);
  init_completion(&m.go);
  s32 other = kernel_thread(member_fn, &m, SIGCHLD);
  CHILD_CHECK(other > 0);
  wait_for_completion(&m.ready);
  CHILD_CHECK(tioctl_p(p.slave, TIOCSPGRP, &other) == 0);
  ktermios t;
  CHILD_CHECK(tioctl_p(p.slave, TCGETS, &t) == 0);
  CHILD_CHECK(tioctl_p(p.slave, TCSETS, &t) == -EIO);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTTOU);
  sigaddset(&blocked, SIGHUP);
  set_current_blocked(&blocked);
  CHILD_CHECK(tioctl_p(p.slave, TCSETS, &t) == 0);
  complete(&m.go);
  int status = -1;
  CHILD_CHECK(kernel_wait4(other, &status, 0, nullptr) == other);

  (void)sys_unlink("/tty_selftest_tty");
  close_pair(&p);
  return 0;
}

int jobctl_child(void *) { sys_exit(jobctl_child_body()); }

}  // namespace

// The controlling terminal through /dev/tty, exclusive lines, and the
// background check of settings changes.
ZAVIK_SELFTEST(tty_job_control, selftest_stage::late) {
  // Without a controlling terminal /dev/tty has nothing to open.
  SELFTEST_CHECK_EQ(sys_mknod("/tty_selftest_tty", S_IFCHR | 0666, new_encode_dev(MKDEV(5, 0))), 0);
  file *f = filp_open("/tty_selftest_tty", O_RDWR, 0);
  (void)sys_unlink("/tty_selftest_tty");
  SELFTEST_CHECK_EQ(PTR_ERR(f), -ENXIO);

  s32 pid = kernel_thread(jobctl_child, nullptr, SIGCHLD);
  SELFTEST_CHECK(pid > 0);
  int status = -1;
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, 0, nullptr), pid);
  SELFTEST_CHECK_EQ(status, 0);
  return 0;
}

namespace {

// A process outside the line's session that holds the slave as a descriptor.
struct holder {
  file *slave;
  int fd;
  completion ready, never;
};

int holder_fn(void *arg) {
  auto *h = static_cast<holder *>(arg);
  // Some lower descriptors first, so the slave's number is not 0.
  file *spare = open_pts("ptmx", O_RDWR | O_NOCTTY);
  if (IS_ERR(spare))
    sys_exit(2);
  int low = get_unused_fd_flags(0);
  fd_install(static_cast<unsigned>(low), spare);
  h->fd = get_unused_fd_flags(0);
  fd_install(static_cast<unsigned>(h->fd), get_file(h->slave));
  complete(&h->ready);
  // Only a kill ends the wait.
  (void)wait_for_completion_killable(&h->never);
  sys_exit(1);
}

}  // namespace

// The secure attention key kills a process that holds the line open, and
// TIOCSTI feeds input only for the line's own session or the administrator.
ZAVIK_SELFTEST(tty_sak_and_sti, selftest_stage::late) {
  pair p;
  SELFTEST_CHECK_EQ(open_pair(&p, O_RDWR | O_NOCTTY), 0);
  SELFTEST_CHECK_EQ(set_lflags(p.slave, 0, 1, 0), 0);

  char c = 'k';
  long sti = unprivileged([&] { return tioctl_p(p.slave, TIOCSTI, &c); });
  SELFTEST_CHECK_EQ(sti, -EPERM);
  SELFTEST_CHECK_EQ(tioctl_p(p.slave, TIOCSTI, &c), 0);
  char buf[4];
  SELFTEST_CHECK_EQ(rd(p.slave, buf, sizeof(buf)), 1);
  SELFTEST_CHECK_EQ(buf[0], 'k');

  static holder h;
  h.slave = p.slave;
  init_completion(&h.ready);
  init_completion(&h.never);
  s32 pid = kernel_thread(holder_fn, &h, SIGCHLD);
  SELFTEST_CHECK(pid > 0);
  wait_for_completion(&h.ready);
  SELFTEST_CHECK(h.fd > 0);
  __do_SAK(file_tty(p.slave));
  int status = -1;
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, 0, nullptr), pid);
  // Ended by SIGKILL.
  SELFTEST_CHECK_EQ(status, 9);
  close_pair(&p);
  return 0;
}

// Discipline changes: unknown numbers are refused, the same number changes
// nothing, N_NULL refuses reads and writes, and N_TTY comes back.
ZAVIK_SELFTEST(tty_ldisc_change, selftest_stage::late) {
  pair p;
  SELFTEST_CHECK_EQ(open_pair(&p, O_RDWR | O_NOCTTY), 0);
  int disc = 30;
  SELFTEST_CHECK_EQ(tioctl_p(p.slave, TIOCSETD, &disc), -EINVAL);
  disc = N_TTY;
  SELFTEST_CHECK_EQ(tioctl_p(p.slave, TIOCSETD, &disc), 0);
  disc = N_NULL;
  SELFTEST_CHECK_EQ(tioctl_p(p.slave, TIOCSETD, &disc), 0);
  int now = -1;
  SELFTEST_CHECK_EQ(tioctl_p(p.slave, TIOCGETD, &now), 0);
  SELFTEST_CHECK_EQ(now, N_NULL);
  char buf[8];
  SELFTEST_CHECK_EQ(rd(p.slave, buf, sizeof(buf)), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(wr(p.slave, "x"), -EOPNOTSUPP);
  // Input under N_NULL is thrown away.
  SELFTEST_CHECK_EQ(wr(p.master, "lost\n"), 5);
  tty_buffer_flush_work(file_tty(p.slave)->port);
  disc = N_TTY;
  SELFTEST_CHECK_EQ(tioctl_p(p.slave, TIOCSETD, &disc), 0);
  SELFTEST_CHECK_EQ(tioctl_p(p.slave, TIOCGETD, &now), 0);
  SELFTEST_CHECK_EQ(now, N_TTY);
  int avail = -1;
  SELFTEST_CHECK_EQ(tioctl_p(p.slave, FIONREAD, &avail), 0);
  SELFTEST_CHECK_EQ(avail, 0);
  // N_TTY cannot be unregistered while lines use it.
  SELFTEST_CHECK_EQ(tty_unregister_ldisc(N_TTY), -EBUSY);
  close_pair(&p);
  return 0;
}

// Echo with ECHOCTL: a control character shows as ^X and erasing it takes
// two backspace sequences; writes reach the discipline in chunks.
ZAVIK_SELFTEST(tty_echo_and_chunks, selftest_stage::late) {
  pair p;
  SELFTEST_CHECK_EQ(open_pair(&p, O_RDWR | O_NOCTTY), 0);
  // The slave's input pass makes the echo, the master's pass delivers it.
  auto settle = [&] {
    tty_buffer_flush_work(file_tty(p.slave)->port);
    tty_buffer_flush_work(file_tty(p.master)->port);
  };
  char buf[32];
  SELFTEST_CHECK_EQ(wr(p.master, "\x01"), 1);
  settle();
  SELFTEST_CHECK_EQ(rd(p.master, buf, sizeof(buf)), 2);
  SELFTEST_CHECK(memcmp(buf, "^A", 2) == 0);
  SELFTEST_CHECK_EQ(wr(p.master, "\x7f"), 1);
  settle();
  SELFTEST_CHECK_EQ(rd(p.master, buf, sizeof(buf)), 6);
  SELFTEST_CHECK(memcmp(buf, "\b \b\b \b", 6) == 0);

  // A 10-byte write makes a 1024-byte chunk buffer; a longer one 2048 bytes.
  tty_struct *mt = file_tty(p.master);
  SELFTEST_CHECK_EQ(mt->write_cnt, 1024);
  static char big[5000];
  memset(big, 'b', sizeof(big));
  SELFTEST_CHECK_EQ(p.master->f_op->write(p.master, big, sizeof(big), &p.master->f_pos), 5000);
  SELFTEST_CHECK_EQ(mt->write_cnt, 2048);
  close_pair(&p);

  // ECHONL without ECHO: the newline that ends a line is echoed, and nothing else.
  pair q;
  SELFTEST_CHECK_EQ(open_pair(&q, O_RDWR | O_NOCTTY), 0);
  SELFTEST_CHECK_EQ(set_lflags(q.slave, ICANON | ECHONL, 1, 0), 0);
  SELFTEST_CHECK_EQ(wr(q.master, "ab\n"), 3);
  tty_buffer_flush_work(file_tty(q.slave)->port);
  tty_buffer_flush_work(file_tty(q.master)->port);
  q.master->f_flags |= O_NONBLOCK;
  SELFTEST_CHECK_EQ(rd(q.master, buf, sizeof(buf)), 2);
  SELFTEST_CHECK(memcmp(buf, "\r\n", 2) == 0);
  close_pair(&q);
  return 0;
}

// The discipline semaphore: a writer waits for readers and gives up after
// its time-out, leaving the readers' hold as it was.
ZAVIK_SELFTEST(tty_ldsem_timeout, selftest_stage::late) {
  static ld_semaphore sem;
  __init_ldsem(&sem, "selftest");
  SELFTEST_CHECK_EQ(ldsem_down_read(&sem, LDSEM_NO_TIMEOUT), 1);
  SELFTEST_CHECK_EQ(ldsem_down_read_trylock(&sem), 1);
  SELFTEST_CHECK_EQ(ldsem_down_write_trylock(&sem), 0);
  SELFTEST_CHECK_EQ(ldsem_down_write(&sem, 2), 0);
  SELFTEST_CHECK_EQ(sem.count, 2);
  ldsem_up_read(&sem);
  ldsem_up_read(&sem);
  SELFTEST_CHECK_EQ(sem.count, 0);
  SELFTEST_CHECK_EQ(ldsem_down_write(&sem, 2), 1);
  SELFTEST_CHECK_EQ(ldsem_down_read_trylock(&sem), 0);
  ldsem_up_write(&sem);
  SELFTEST_CHECK_EQ(sem.count, 0);
  return 0;
}

namespace {

// A one-line driver that loops its output back as input, for the core's
// driver-facing calls: registration, node names, open through a node,
// in-kernel opens and the final release of a line without a pty peer.
tty_driver *loop_driver;
tty_port loop_port;
int loop_opens, loop_closes;

int loop_open(tty_struct *, file *) {
  loop_opens++;
  return 0;
}
void loop_close(tty_struct *, file *) { loop_closes++; }
int loop_write(tty_struct *, const unsigned char *buf, int count) {
  int n = tty_insert_flip_string(&loop_port, buf, static_cast<size_t>(count));
  tty_flip_buffer_push(&loop_port);
  return n;
}
int loop_write_room(tty_struct *) { return 512; }
const tty_port_operations loop_port_ops = {};
tty_operations loop_ops = {};

}  // namespace

ZAVIK_SELFTEST(tty_driver_loop, selftest_stage::late) {
  SELFTEST_CHECK_EQ(PTR_ERR(tty_alloc_driver(2, TTY_DRIVER_UNNUMBERED_NODE)), -EINVAL);
  SELFTEST_CHECK_EQ(PTR_ERR(tty_alloc_driver(0, 0)), -EINVAL);

  loop_ops.open = loop_open;
  loop_ops.close = loop_close;
  loop_ops.write = loop_write;
  loop_ops.write_room = loop_write_room;
  loop_driver = tty_alloc_driver(1, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_DYNAMIC_DEV);
  SELFTEST_CHECK(!IS_ERR(loop_driver));
  loop_driver->driver_name = "selftest_loop";
  loop_driver->name = "ttyZL";
  loop_driver->major = 0;  // a dynamic major
  loop_driver->type = TTY_DRIVER_TYPE_SERIAL;
  loop_driver->subtype = SERIAL_TYPE_NORMAL;
  loop_driver->init_termios = tty_std_termios;
  tty_set_operations(loop_driver, &loop_ops);
  tty_port_init(&loop_port);
  loop_port.ops = &loop_port_ops;
  SELFTEST_CHECK_EQ(tty_register_driver(loop_driver), 0);
  SELFTEST_CHECK(loop_driver->major != 0);
  SELFTEST_CHECK_EQ(PTR_ERR(tty_port_register_device(&loop_port, loop_driver, 1, nullptr)), -EINVAL);
  device *dev = tty_port_register_device(&loop_port, loop_driver, 0, nullptr);
  SELFTEST_CHECK(!IS_ERR(dev));
  SELFTEST_CHECK(strcmp(dev_name(dev), "ttyZL0") == 0);

  u32 devt = 0;
  SELFTEST_CHECK_EQ(tty_dev_name_to_number("ttyZL0", &devt), 0);
  SELFTEST_CHECK_EQ(devt, MKDEV(loop_driver->major, 0));
  SELFTEST_CHECK_EQ(tty_dev_name_to_number("ttyZL1", &devt), -ENODEV);
  SELFTEST_CHECK_EQ(tty_dev_name_to_number("ttyZL", &devt), -EINVAL);

  // Through a node: the driver's open and close run, output comes back as
  // input with the settings' processing (newline to CR-LF out, CR to NL in),
  // and canonical reads return one line each.
  SELFTEST_CHECK_EQ(sys_mknod("/tty_selftest_loop", S_IFCHR | 0600, new_encode_dev(devt)), 0);
  file *f = filp_open("/tty_selftest_loop", O_RDWR | O_NOCTTY, 0);
  SELFTEST_CHECK(!IS_ERR(f));
  SELFTEST_CHECK_EQ(loop_opens, 1);
  ktermios t;
  SELFTEST_CHECK_EQ(tioctl_p(f, TCGETS, &t), 0);
  t.c_lflag &= ~ECHO;
  SELFTEST_CHECK_EQ(tioctl_p(f, TCSETS, &t), 0);
  SELFTEST_CHECK_EQ(wr(f, "hi\n"), 3);
  char buf[8];
  SELFTEST_CHECK_EQ(rd(f, buf, sizeof(buf)), 3);
  SELFTEST_CHECK(memcmp(buf, "hi\n", 3) == 0);
  SELFTEST_CHECK_EQ(rd(f, buf, sizeof(buf)), 1);
  SELFTEST_CHECK_EQ(buf[0], '\n');
  // The driver has no modem lines.
  int bits = 0;
  SELFTEST_CHECK_EQ(tioctl_p(f, TIOCMGET, &bits), -EINVAL);
  // An in-kernel open is refused while the line is open.
  SELFTEST_CHECK_EQ(PTR_ERR(tty_kopen(devt)), -EBUSY);
  put(f);
  SELFTEST_CHECK_EQ(loop_closes, 1);
  (void)sys_unlink("/tty_selftest_loop");

  // An in-kernel open and close of the line, then of a number nobody serves.
  tty_struct *tty = tty_kopen(devt);
  SELFTEST_CHECK(!IS_ERR(tty));
  SELFTEST_CHECK(tty_port_kopened(&loop_port));
  tty_unlock(tty);
  tty_kclose(tty);
  SELFTEST_CHECK(!tty_port_kopened(&loop_port));
  SELFTEST_CHECK_EQ(PTR_ERR(tty_kopen(MKDEV(loop_driver->major, 1))), -ENODEV);

  tty_unregister_device(loop_driver, 0);
  SELFTEST_CHECK_EQ(tty_unregister_driver(loop_driver), 0);
  tty_driver_kref_put(loop_driver);
  tty_port_destroy(&loop_port);
  return 0;
}

namespace {

// A port whose receiver takes half of what is offered each time.
int half_taken;
int half_receive(tty_port *, const unsigned char *, const unsigned char *, size_t count) {
  int n = static_cast<int>((count + 1) / 2);
  half_taken += n;
  return n;
}
void no_wakeup(tty_port *) {}
const tty_port_client_operations half_ops = {.receive_buf = half_receive, .write_wakeup = no_wakeup};

}  // namespace

// Flip buffers: a flagged byte after normal ones starts a buffer with a flag
// area, a partial take leaves the rest queued, consumed bytes read back as
// zero, and the memory limit bounds insertion.
ZAVIK_SELFTEST(tty_flip_buffers, selftest_stage::late) {
  static tty_port port;
  tty_port_init(&port);
  port.client_ops = &half_ops;
  SELFTEST_CHECK_EQ(tty_buffer_set_limit(&port, 255), -EINVAL);
  SELFTEST_CHECK_EQ(tty_buffer_set_limit(&port, 256), 0);

  SELFTEST_CHECK_EQ(tty_insert_flip_char(&port, 'a', TTY_NORMAL), 1);
  tty_buffer *first = port.buf.tail;
  SELFTEST_CHECK(first->flags & TTYB_NORMAL);
  SELFTEST_CHECK_EQ(tty_insert_flip_char(&port, 'b', TTY_BREAK), 1);
  SELFTEST_CHECK(port.buf.tail != first);
  SELFTEST_CHECK(!(port.buf.tail->flags & TTYB_NORMAL));
  SELFTEST_CHECK_EQ(*flag_buf_ptr(port.buf.tail, 0), TTY_BREAK);

  unsigned char big[600];
  memset(big, 'x', sizeof(big));
  // The limit is 256 bytes: insertion stops once it is exceeded.
  int stored = tty_insert_flip_string(&port, big, sizeof(big));
  SELFTEST_CHECK(stored < static_cast<int>(sizeof(big)));
  SELFTEST_CHECK_EQ(tty_buffer_space_avail(&port), 0);

  half_taken = 0;
  tty_flip_buffer_push(&port);
  tty_buffer_flush_work(&port);
  // Every byte was offered until all were taken, half at a time.
  SELFTEST_CHECK_EQ(half_taken, 2 + stored);
  SELFTEST_CHECK_EQ(*char_buf_ptr(port.buf.head, 0), 0);

  tty_port_destroy(&port);
  return 0;
}

// Baud-rate codes: exact table speeds, split input speeds, explicit speeds
// and the hang-up speed.
ZAVIK_SELFTEST(tty_baud_rates, selftest_stage::late) {
  struct {
    u32 ispeed, ospeed, cflag_codes, want_ispeed;
  } cases[] = {
      {38400, 38400, B38400, 38400},
      {9600, 115200, B115200 | (B9600 << IBSHIFT), 9600},
      {100000, 100000, BOTHER, 100000},
      {9600, 0, B0, 0},
  };
  for (auto &c : cases) {
    ktermios t = {};
    t.c_cflag = CS8 | CREAD;
    tty_termios_encode_baud_rate(&t, c.ispeed, c.ospeed);
    SELFTEST_CHECK_EQ(t.c_cflag & (CBAUD | CIBAUD), c.cflag_codes);
    SELFTEST_CHECK_EQ(t.c_ispeed, c.want_ispeed);
    SELFTEST_CHECK_EQ(tty_termios_baud_rate(&t), c.ospeed);
  }
  // A code past the table reads as 0; an input code of 0 follows the output.
  ktermios t = {};
  t.c_cflag = 0x100f;
  SELFTEST_CHECK_EQ(tty_termios_baud_rate(&t), 4000000);
  SELFTEST_CHECK_EQ(tty_termios_input_baud_rate(&t), 4000000);
  return 0;
}

}  // namespace zavik
