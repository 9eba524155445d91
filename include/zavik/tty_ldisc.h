// Line disciplines: the layer between a terminal driver and the file
// operations, and the semaphore that keeps an attached discipline alive
// under its users.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct file;
struct module;
struct poll_table_struct;
struct task_struct;
struct tty_struct;
struct ktermios;

// The line-discipline semaphore. count's low 16 bits count active holders;
// each waiting or active writer adds -0x10000.
struct ld_semaphore {
  long count;
  unsigned int wait_readers;
  list_head read_wait;
  list_head write_wait;
};

inline constexpr long LDSEM_UNLOCKED = 0;
inline constexpr long LDSEM_ACTIVE_MASK = 0xffff;
inline constexpr long LDSEM_ACTIVE_BIAS = 1;
inline constexpr long LDSEM_WAIT_BIAS = -0x10000;
inline constexpr long LDSEM_READ_BIAS = LDSEM_ACTIVE_BIAS;
inline constexpr long LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS;
// A time-out that never runs out.
inline constexpr long LDSEM_NO_TIMEOUT = 0x7fffffff;

void __init_ldsem(ld_semaphore *sem, const char *name);
// 1 when acquired, 0 when the time-out (ticks) ran out.
int ldsem_down_read(ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(ld_semaphore *sem);
int ldsem_down_write(ld_semaphore *sem, long timeout);
int ldsem_down_write_trylock(ld_semaphore *sem);
void ldsem_up_read(ld_semaphore *sem);
void ldsem_up_write(ld_semaphore *sem);

inline constexpr int TTY_LDISC_MAGIC = 0x5403;

struct tty_ldisc_ops {
  int magic;
  const char *name;
  int num;
  int flags;
  int (*open)(tty_struct *tty);
  void (*close)(tty_struct *tty);
  void (*flush_buffer)(tty_struct *tty);
  ssize_t (*read)(tty_struct *tty, file *file, unsigned char __user *buf, size_t nr);
  ssize_t (*write)(tty_struct *tty, file *file, const unsigned char *buf, size_t nr);
  int (*ioctl)(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
  void (*set_termios)(tty_struct *tty, ktermios *old);
  unsigned int (*poll)(tty_struct *tty, file *file, poll_table_struct *wait);
  int (*hangup)(tty_struct *tty);
  void (*receive_buf)(tty_struct *tty, const unsigned char *cp, char *fp, int count);
  void (*write_wakeup)(tty_struct *tty);
  void (*dcd_change)(tty_struct *tty, unsigned int status);
  int (*receive_buf2)(tty_struct *tty, const unsigned char *cp, char *fp, int count);
  module *owner;
  int refcount;
};

struct tty_ldisc {
  tty_ldisc_ops *ops;
  tty_struct *tty;
};

// Discipline numbers.
inline constexpr int N_TTY = 0;
inline constexpr int N_NULL = 27;
inline constexpr int NR_LDISCS = 30;

// 0, or -EINVAL for a number outside 0..29.
int tty_register_ldisc(int disc, tty_ldisc_ops *new_ldisc);
// 0, -EINVAL, or -EBUSY while instances use the operations.
int tty_unregister_ldisc(int disc);

// A counted reference to the attached discipline, or null (none attached; or,
// for tty_ldisc_ref, the semaphore is busy). Release with tty_ldisc_deref.
tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty);
tty_ldisc *tty_ldisc_ref(tty_struct *tty);
void tty_ldisc_deref(tty_ldisc *ld);
void tty_ldisc_flush(tty_struct *tty);

// The standard discipline's table, for disciplines built on it.
void n_tty_inherit_ops(tty_ldisc_ops *ops);

}  // namespace zavik
