// What the files of the terminal core share among themselves.
#pragma once

#include <zavik/printk.h>
#include <zavik/tty.h>

namespace zavik {

struct file_operations;

// Messages about a line carry the driver and line names.
#define tty_printk(level, tty, fmt, ...) \
  ::zavik::printk(level "%s %s: " fmt, ::zavik::tty_driver_name(tty), ::zavik::tty_name(tty), ##__VA_ARGS__)
#define tty_err(tty, fmt, ...) tty_printk(KERN_ERR, tty, fmt, ##__VA_ARGS__)
#define tty_warn(tty, fmt, ...) tty_printk(KERN_WARNING, tty, fmt, ##__VA_ARGS__)
#define tty_notice(tty, fmt, ...) tty_printk(KERN_NOTICE, tty, fmt, ##__VA_ARGS__)
#define tty_info(tty, fmt, ...) tty_printk(KERN_INFO, tty, fmt, ##__VA_ARGS__)
#define tty_info_ratelimited(tty, fmt, ...)                                                  \
  pr_info_ratelimited("%s %s: " fmt, ::zavik::tty_driver_name(tty), ::zavik::tty_name(tty), \
                      ##__VA_ARGS__)

// Job-control check signals and the one send helper they share.
inline constexpr int TTY_SIGHUP = 1, TTY_SIGINT = 2, TTY_SIGQUIT = 3, TTY_SIGKILL = 9, TTY_SIGIO = 22,
                     TTY_SIGTSTP = 24, TTY_SIGCONT = 25, TTY_SIGTTIN = 26, TTY_SIGTTOU = 27, TTY_SIGWINCH = 20;

inline constexpr u32 TTYAUX_MAJOR = 5;

// The driver and line of a device number, with a driver reference (tty
// mutex held); null when no driver serves it.
tty_driver *get_tty_driver(u32 device, int *index);
int tty_open(inode *inode, file *filp);

// The open-count consistency check (open, hangup, release).
int check_tty_count(tty_struct *tty, const char *routine);
// Removes a line from its driver (tty mutex held).
void release_tty(tty_struct *tty, int idx);
// Clears the line's file list and drops its session and group (release path).
void __tty_fasync_remove(file *filp);
long __tty_fasync(int fd, file *filp, int on);
// The file operations that the hangup compares files against.
extern const file_operations tty_fops;
extern const file_operations console_fops;
extern const file_operations hung_up_tty_fops;
ssize_t tty_write(file *file, const char __user *buf, size_t count, loff_t *ppos);
ssize_t redirected_tty_write(file *file, const char __user *buf, size_t count, loff_t *ppos);
ssize_t tty_read(file *file, char __user *buf, size_t count, loff_t *ppos);

// The console redirect and its lock.
extern file *redirect;

// Resets a reset_termios driver's line to its initial settings.
void tty_reset_termios(tty_struct *tty);
// Runs the hangup; the exit-session flag chooses who gets SIGHUP.
void __tty_hangup(tty_struct *tty, int exit_session);
// Acquires tty as the caller's controlling terminal (interrupts masked).
void __proc_set_tty(tty_struct *tty);
// The saved-old-pgrp part of the job-control fields, for the hangup.
void tty_jobctrl_reset(tty_struct *tty);

// Is it a pty master?
inline bool tty_is_pty_master(const tty_struct *tty) {
  return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}
inline tty_struct *tty_pair_get_tty(tty_struct *tty) {
  return tty_is_pty_master(tty) ? tty->link : tty;
}

// Sends a signal to a whole process group or a task's thread group.
int tty_kill_pgrp(pid *pgrp, int sig, int priv);

// The pty driver's TIOCGPTPEER.
int ptm_open_peer(file *master, tty_struct *tty, int flags);

}  // namespace zavik
