// Self-tests of pinned objects: a pin on a super block is killed before a
// read-only remount, and a second kill of a pin being killed waits until the
// first has finished.
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/fs_pin.h>
#include <zavik/err.h>
#include <zavik/kthread.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/syscalls.h>

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_umount(char __user *name, int flags);

namespace {

constexpr unsigned long MS_RDONLY = 0x1, MS_REMOUNT = 0x20;

int kills;
bool kill_finished;

void quick_kill(fs_pin *p) {
  kills++;
  pin_remove(p);
}

// Takes a while, as a kill that writes data back would.
void slow_kill(fs_pin *p) {
  kills++;
  msleep(20);
  kill_finished = true;
  pin_remove(p);
}

int first_killer(void *pin) {
  pin_kill(static_cast<fs_pin *>(pin));
  return 0;
}

}  // namespace

ZAVIK_SELFTEST(fs_pins, selftest_stage::late) {
  SELFTEST_CHECK_EQ(sys_mkdir("/pins", 0755), 0);
  SELFTEST_CHECK_EQ(sys_mount(const_cast<char *>("none"), const_cast<char *>("/pins"), const_cast<char *>("ramfs"), 0,
                              nullptr),
                    0);
  path p;
  SELFTEST_CHECK_EQ(kern_path("/pins", 0, &p), 0);
  fs_pin on_sb;
  init_fs_pin(&on_sb, quick_kill);
  kills = 0;
  pin_insert(&on_sb, p.mnt);
  SELFTEST_CHECK(!hlist_empty(&p.mnt->mnt_sb->s_pins));
  SELFTEST_CHECK_EQ(sys_mount(nullptr, const_cast<char *>("/pins"), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  SELFTEST_CHECK_EQ(kills, 1);
  SELFTEST_CHECK_EQ(on_sb.done, 1);
  SELFTEST_CHECK(hlist_empty(&p.mnt->mnt_sb->s_pins) && hlist_empty(&real_mount(p.mnt)->mnt_pins));
  pin_kill(&on_sb);  // dead: nothing more
  SELFTEST_CHECK_EQ(kills, 1);
  path_put(&p);
  flush_delayed_fput();
  SELFTEST_CHECK_EQ(sys_umount(const_cast<char *>("/pins"), 0), 0);
  SELFTEST_CHECK_EQ(sys_rmdir("/pins"), 0);

  // A second killer waits for the first.
  fs_pin slow;
  init_fs_pin(&slow, slow_kill);
  kills = 0;
  kill_finished = false;
  task_struct *t = kthread_create(first_killer, &slow, "pin-killer");
  SELFTEST_CHECK(!IS_ERR(t));
  wake_up_process(t);
  while (slow.done == 0)
    msleep(1);
  SELFTEST_CHECK_EQ(slow.done, -1);
  pin_kill(&slow);
  SELFTEST_CHECK(kill_finished);
  SELFTEST_CHECK_EQ(kills, 1);
  return 0;
}

}  // namespace zavik
