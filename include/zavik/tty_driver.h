// Terminal drivers: the record a driver fills for a family of lines, its
// operation table, and the calls that allocate and register it.
#pragma once

#include <zavik/err.h>
#include <zavik/kref.h>
#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct attribute_group;
struct cdev;
struct device;
struct file;
struct file_operations;
struct module;
struct seq_file;
struct tty_port;
struct tty_struct;

// The settings record, in the layout of the user's termios2 (48 bytes; the
// first 40 bytes are the user's termios).
inline constexpr int NCCS = 23;
struct ktermios {
  u32 c_iflag;
  u32 c_oflag;
  u32 c_cflag;
  u32 c_lflag;
  u8 c_line;
  u8 c_cc[NCCS];
  u32 c_ispeed;
  u32 c_ospeed;
};
static_assert(sizeof(ktermios) == 48, "the record is copied to user space as termios2");

struct winsize {
  u16 ws_row;
  u16 ws_col;
  u16 ws_xpixel;
  u16 ws_ypixel;
};

// Serial line counters (TIOCGICOUNT), 80 bytes.
struct serial_icounter_struct {
  int cts, dsr, rng, dcd;
  int rx, tx;
  int frame, overrun, parity, brk;
  int buf_overrun;
  int reserved[9];
};
static_assert(sizeof(serial_icounter_struct) == 80, "TIOCGICOUNT copies 80 bytes");

struct tty_driver;

// A driver's operations; an empty slot means the operation is not supported.
struct tty_operations {
  tty_struct *(*lookup)(tty_driver *driver, file *file, int idx);
  int (*install)(tty_driver *driver, tty_struct *tty);
  void (*remove)(tty_driver *driver, tty_struct *tty);
  int (*open)(tty_struct *tty, file *filp);
  void (*close)(tty_struct *tty, file *filp);
  void (*shutdown)(tty_struct *tty);
  void (*cleanup)(tty_struct *tty);
  int (*write)(tty_struct *tty, const unsigned char *buf, int count);
  int (*put_char)(tty_struct *tty, unsigned char ch);
  void (*flush_chars)(tty_struct *tty);
  int (*write_room)(tty_struct *tty);
  int (*chars_in_buffer)(tty_struct *tty);
  int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
  void (*set_termios)(tty_struct *tty, ktermios *old);
  void (*throttle)(tty_struct *tty);
  void (*unthrottle)(tty_struct *tty);
  void (*stop)(tty_struct *tty);
  void (*start)(tty_struct *tty);
  void (*hangup)(tty_struct *tty);
  int (*break_ctl)(tty_struct *tty, int state);
  void (*flush_buffer)(tty_struct *tty);
  void (*set_ldisc)(tty_struct *tty);
  void (*wait_until_sent)(tty_struct *tty, int timeout);
  void (*send_xchar)(tty_struct *tty, char ch);
  int (*tiocmget)(tty_struct *tty);
  int (*tiocmset)(tty_struct *tty, unsigned int set, unsigned int clear);
  int (*resize)(tty_struct *tty, winsize *ws);
  int (*set_termiox)(tty_struct *tty, void *tnew);
  int (*get_icount)(tty_struct *tty, serial_icounter_struct *icount);
  void (*show_fdinfo)(tty_struct *tty, seq_file *m);
  const file_operations *proc_fops;
};

inline constexpr int TTY_DRIVER_MAGIC = 0x5402;

// Driver flags.
inline constexpr unsigned long TTY_DRIVER_INSTALLED = 0x01;        // registration completed
inline constexpr unsigned long TTY_DRIVER_RESET_TERMIOS = 0x02;    // fresh settings at each first open
inline constexpr unsigned long TTY_DRIVER_REAL_RAW = 0x04;         // flag bytes may be skipped in raw mode
inline constexpr unsigned long TTY_DRIVER_DYNAMIC_DEV = 0x08;      // lines registered one by one
inline constexpr unsigned long TTY_DRIVER_DEVPTS_MEM = 0x10;       // lines live in a devpts instance
inline constexpr unsigned long TTY_DRIVER_HARDWARE_BREAK = 0x20;   // break_ctl gets a duration
inline constexpr unsigned long TTY_DRIVER_DYNAMIC_ALLOC = 0x40;    // one character device for the range
inline constexpr unsigned long TTY_DRIVER_UNNUMBERED_NODE = 0x80;  // one line named without index

// Driver types and subtypes.
inline constexpr short TTY_DRIVER_TYPE_SERIAL = 3;
inline constexpr short TTY_DRIVER_TYPE_PTY = 4;
inline constexpr short SERIAL_TYPE_NORMAL = 1;
inline constexpr short PTY_TYPE_MASTER = 1;
inline constexpr short PTY_TYPE_SLAVE = 2;

struct tty_driver {
  int magic;
  struct kref kref;
  cdev **cdevs;  // the character devices (one, or one per line)
  module *owner;
  const char *driver_name;
  const char *name;
  int name_base;
  int major;
  int minor_start;
  unsigned int num;
  short type;
  short subtype;
  ktermios init_termios;
  unsigned long flags;
  void *proc_entry;  // always null: there is no /proc/tty
  tty_driver *other;
  tty_struct **ttys;
  tty_port **ports;
  ktermios **termios;
  void *driver_state;
  const tty_operations *ops;
  list_head tty_drivers;
};

// The settings every driver starts from.
extern ktermios tty_std_termios;

// A zeroed driver of lines lines, or an error pointer (-EINVAL, -ENOMEM).
tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags);
inline tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags) {
  return __tty_alloc_driver(lines, nullptr, flags);
}
// The older form: null on failure.
inline tty_driver *alloc_tty_driver(unsigned int lines) {
  tty_driver *d = tty_alloc_driver(lines, 0);
  return IS_ERR(d) ? nullptr : d;
}
void tty_set_operations(tty_driver *driver, const tty_operations *op);
[[nodiscard]] int tty_register_driver(tty_driver *driver);
int tty_unregister_driver(tty_driver *driver);
void tty_driver_kref_put(tty_driver *driver);
inline void put_tty_driver(tty_driver *d) { tty_driver_kref_put(d); }
inline tty_driver *tty_driver_kref_get(tty_driver *d) {
  kref_get(&d->kref);
  return d;
}

device *tty_register_device(tty_driver *driver, unsigned index, device *parent);
device *tty_register_device_attr(tty_driver *driver, unsigned index, device *parent, void *drvdata,
                                 const attribute_group **attr_grp);
void tty_unregister_device(tty_driver *driver, unsigned index);

// Parses a node name such as "ttyS0" into its device number; 0 or -EINVAL / -ENODEV.
int tty_dev_name_to_number(const char *name, u32 *number);

}  // namespace zavik
