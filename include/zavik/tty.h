// Terminals: the open line (tty_struct), the line's port that outlives opens
// (tty_port) with its flip buffers, the settings flags, and the core calls
// that drivers, line disciplines and the rest of the system use.
#pragma once

#include <zavik/atomic.h>
#include <zavik/bitops.h>
#include <zavik/kref.h>
#include <zavik/list.h>
#include <zavik/llist.h>
#include <zavik/mutex.h>
#include <zavik/rwsem.h>
#include <zavik/tty_driver.h>
#include <zavik/tty_ldisc.h>
#include <zavik/types.h>
#include <zavik/wait.h>
#include <zavik/workqueue.h>

namespace zavik {

// Lays out how an open terminal is held in memory and gives the rest of the system one set of
// calls to work on it. A tty_file_private leads from a file to its tty_struct, that leads to its
// tty_port, and the port points back through tty and itty. Received characters queue in the port's
// tty_buffer blocks, while the settings live in the termios copy inside the tty_struct. State
// shared between contexts is kept as numbered bits in flags words, and lifetimes are counted by
// the kref in each of the two records. The inline helpers here take no lock, so a caller that
// needs several values to agree has to hold the right one itself.
struct attribute_group;
struct class_;
struct device;
struct fasync_struct;
struct file;
struct file_operations;
struct inode;
struct pid;
struct task_struct;

// ---- Settings flags (the processor's user interface) ------------------------
inline constexpr u32 IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20;
inline constexpr u32 INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IUCLC = 0x200, IXON = 0x400, IXANY = 0x800;
inline constexpr u32 IXOFF = 0x1000, IMAXBEL = 0x2000, IUTF8 = 0x4000;
// The numbering starts again at 1 because these bits belong to c_oflag, not c_iflag. OPOST, IGNBRK
// and ISIG all equal 0x1, so a flag has to go to the accessor of its own word: I_FLAG(t, OPOST)
// compiles but tests IGNBRK.
inline constexpr u32 OPOST = 0x1, OLCUC = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20;
// TABDLY is the mask of a two-bit field and XTABS the value with both bits set, so the test for
// XTABS is (c_oflag & TABDLY) == XTABS; a plain nonzero test would also accept the other delays.
inline constexpr u32 TABDLY = 0x1800, XTABS = 0x1800;
// CBAUD and CSIZE are masks of fields in c_cflag. CS5 is 0 and CS8 equals the whole mask, so a
// size is found by comparing c_cflag & CSIZE with a value: testing the CS8 bits alone would also
// match CS6 and CS7.
inline constexpr u32 CBAUD = 0x100f, CSIZE = 0x30, CS5 = 0x0, CS6 = 0x10, CS7 = 0x20, CS8 = 0x30;
inline constexpr u32 CSTOPB = 0x40, CREAD = 0x80, PARENB = 0x100, PARODD = 0x200, HUPCL = 0x400, CLOCAL = 0x800;
// The input rate uses the same code as the output rate, moved up by IBSHIFT: 0x100f << 16 =
// 0x100f0000, which is CIBAUD. BOTHER is the CBAUDEX bit with the low four rate bits zero, so it
// has to be compared under the full CBAUD mask; B115200 (0x1002) contains the same bit.
inline constexpr u32 CBAUDEX = 0x1000, BOTHER = 0x1000, CIBAUD = 0x100f0000, IBSHIFT = 16;
inline constexpr u32 CRTSCTS = 0x80000000;
inline constexpr u32 B0 = 0, B9600 = 0xd, B38400 = 0xf, B115200 = 0x1002;
inline constexpr u32 ISIG = 0x1, ICANON = 0x2, XCASE = 0x4, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20;
inline constexpr u32 ECHONL = 0x40, NOFLSH = 0x80, IEXTEN = 0x100, ECHOCTL = 0x200, ECHOPRT = 0x400, ECHOKE = 0x800;
inline constexpr u32 FLUSHO = 0x2000, PENDIN = 0x4000, TOSTOP = 0x8000, EXTPROC = 0x10000;

// Control-character indices.
inline constexpr int VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VMIN = 4, VTIME = 5, VEOL2 = 6, VSWTC = 7;
// Index 11 is left unused. The highest index, VEOL = 17, stays below NCCS = 23, so each of these
// fits in c_cc. VMIN and VEOF have separate slots, as have VTIME and VEOL, so changing one does
// not disturb the other.
inline constexpr int VSTART = 8, VSTOP = 9, VSUSP = 10, VREPRINT = 12, VDISCARD = 13, VWERASE = 14, VLNEXT = 15;
inline constexpr int VEOF = 16, VEOL = 17;

// Modem lines (TIOCM*).
inline constexpr unsigned TIOCM_LE = 0x001, TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_ST = 0x010,
                          TIOCM_SR = 0x020, TIOCM_CTS = 0x040, TIOCM_CAR = 0x100, TIOCM_RNG = 0x200,
                          TIOCM_DSR = 0x400, TIOCM_CD = TIOCM_CAR, TIOCM_RI = TIOCM_RNG, TIOCM_OUT1 = 0x2000,
                          TIOCM_OUT2 = 0x4000, TIOCM_LOOP = 0x8000;

// ---- Flip buffers -----------------------------------------------------------
// Flag byte of a received character.
inline constexpr char TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4;

// One buffer of a port's receive queue: the header, then size characters and
// size flag bytes (or 2 x size characters when normal-only).
struct tty_buffer {
  union {
    // The link shares its storage with the free-list node, so a block can be on the receive queue
    // or on the free list but not both. Read next before putting the block on the free list, since
    // that overwrites it.
    tty_buffer *next;
    llist_node free;
  };
  int used;
  // Characters per area, not the bytes behind the header. With size 256 there are 512 data bytes:
  // 256 characters and 256 flags, or 512 characters when TTYB_NORMAL is set.
  int size;
  int commit;
  int read;
  int flags;
  // Takes no room in sizeof, so an allocation has to add 2 x size bytes to the header: size 256
  // needs 24 + 512 = 536 bytes where pointers are 4 bytes. The unsigned long type keeps the data
  // word-aligned.
  unsigned long data[0];
};
inline constexpr int TTYB_NORMAL = 1;  // flags bit: no flag area
static_assert(sizeof(void *) != 4 || sizeof(tty_buffer) == 24, "a buffer block is the 24-byte header and its data");

// The offset counts bytes, hence the cast before the addition; added to data itself it would step
// in whole unsigned longs. Nothing checks ofs, so the caller keeps it inside the block.
inline unsigned char *char_buf_ptr(tty_buffer *b, int ofs) { return reinterpret_cast<unsigned char *>(b->data) + ofs; }
// The flag of character ofs lies exactly size bytes after it: with size 256, character 10 has its
// flag at data byte 266. In a TTYB_NORMAL buffer that byte is character 266, so check the flags
// field before using this pointer.
inline char *flag_buf_ptr(tty_buffer *b, int ofs) { return reinterpret_cast<char *>(char_buf_ptr(b, ofs)) + b->size; }

// The receive queue of one port, embedded in it: blocks are linked from head to tail through next,
// and spare blocks wait on free. The work item is embedded too, so it must not be pending or
// running when the port's memory goes away.
struct tty_bufhead {
  tty_buffer *head;
  work_struct work;
  mutex lock;
  atomic_t priority;
  // A bare header inside the structure with no data behind it. Its data address is where the
  // following members lie, so characters stored through it would overwrite them, and it must not
  // be freed as a block of its own.
  tty_buffer sentinel;
  llist_head free;
  atomic_t mem_used;
  int mem_limit;
  tty_buffer *tail;
};
// 640 x 1024 = 655360 bytes. The limit is held per port, in the mem_limit of its own tty_bufhead,
// and not shared between lines.
inline constexpr int TTYB_DEFAULT_MEM_LIMIT = 640 * 1024;

// ---- Ports ------------------------------------------------------------------
struct tty_port;

struct tty_port_operations {
  int (*carrier_raised)(tty_port *port);
  void (*dtr_rts)(tty_port *port, int raise);
  void (*shutdown)(tty_port *port);
  int (*activate)(tty_port *port, tty_struct *tty);
  void (*destruct)(tty_port *port);
};

// The receiving end of a port. cp and fp run in parallel, one flag byte for each of the count
// characters. The two slots have the signatures of tty_port_default_receive_buf and
// tty_port_default_wakeup.
struct tty_port_client_operations {
  int (*receive_buf)(tty_port *port, const unsigned char *cp, const unsigned char *fp, size_t count);
  void (*write_wakeup)(tty_port *port);
};
extern const tty_port_client_operations default_client_ops;

// Internal port flag bits (iflags).
inline constexpr int TTY_PORT_INITIALIZED = 0;
// These are bit numbers for test_bit and set_bit, not masks: TTY_PORT_ACTIVE = 2 stands for the
// value 4. ASYNC_HUP_NOTIFY below is a mask, and it belongs to flags rather than iflags.
inline constexpr int TTY_PORT_SUSPENDED = 1;
inline constexpr int TTY_PORT_ACTIVE = 2;
inline constexpr int TTY_PORT_CTS_FLOW = 3;
inline constexpr int TTY_PORT_CHECK_CD = 4;
inline constexpr int TTY_PORT_KOPENED = 5;
// User-visible port flag bit 0: an opener interrupted by a hangup gets -EAGAIN.
inline constexpr unsigned long ASYNC_HUP_NOTIFY = 0x1;

struct tty_port {
  tty_bufhead buf;
  tty_struct *tty;   // counted; the tty that has the line open
  tty_struct *itty;  // not counted; the tty attached to the line
  const tty_port_operations *ops;
  const tty_port_client_operations *client_ops;
  int blocked_open;
  // Separate from kref: this is a plain int without atomicity of its own, so changes need a lock,
  // while kref decides how long the port's memory lives.
  int count;
  wait_queue_head open_wait;
  wait_queue_head delta_msr_wait;
  unsigned long flags;
  // Changed through the tty_port_set_* helpers with bit operations on an unsigned long. Keep plain
  // assignments away from it, since they could wipe out a bit that another context sets at the
  // same moment.
  unsigned long iflags;
  // The two bit-fields share one memory location, so writing one rewrites the other. Contexts that
  // change them at the same time need a common lock.
  unsigned char console : 1;
  unsigned char low_latency : 1;
  // The trailing underscore keeps the type name usable: a member called mutex would hide the type,
  // and the declaration of buf_mutex after it would no longer compile.
  mutex mutex_;
  mutex buf_mutex;
  unsigned char *xmit_buf;
  unsigned int close_delay;
  unsigned int closing_wait;
  int drain_delay;
  // The struct keyword is needed because the member has the same name as its type.
  struct kref kref;
  void *client_data;
};
inline constexpr unsigned int ASYNC_CLOSING_WAIT_NONE = 65535;

// ---- The open line ----------------------------------------------------------
inline constexpr int TTY_MAGIC = 0x5401;

// Bits of tty_struct::flags.
inline constexpr int TTY_THROTTLED = 0;
// Bit numbers again, with gaps. TTY_HUPPED = 18 means 1 << 18; writing flags & TTY_HUPPED would
// instead test bits 1 and 4, as 18 is 0x12. The highest number, 22, fits a 32-bit flags word.
inline constexpr int TTY_IO_ERROR = 1;
inline constexpr int TTY_OTHER_CLOSED = 2;
inline constexpr int TTY_EXCLUSIVE = 3;
inline constexpr int TTY_DO_WRITE_WAKEUP = 5;
inline constexpr int TTY_LDISC_OPEN = 11;
inline constexpr int TTY_PTY_LOCK = 16;
inline constexpr int TTY_NO_WRITE_SPLIT = 17;
inline constexpr int TTY_HUPPED = 18;
inline constexpr int TTY_HUPPING = 19;
inline constexpr int TTY_LDISC_CHANGING = 20;
inline constexpr int TTY_LDISC_HALTED = 22;

// Packet-mode status bits.
inline constexpr u8 TIOCPKT_DATA = 0, TIOCPKT_FLUSHREAD = 0x01, TIOCPKT_FLUSHWRITE = 0x02, TIOCPKT_STOP = 0x04,
                    TIOCPKT_START = 0x08, TIOCPKT_NOSTOP = 0x10, TIOCPKT_DOSTOP = 0x20, TIOCPKT_IOCTL = 0x40;

struct tty_struct {
  int magic;
  struct kref kref;
  device *dev;
  tty_driver *driver;
  const tty_operations *ops;
  int index;
  // Guards the choice of discipline in ldisc. tty_ldisc_lock and tty_ldisc_unlock bracket a
  // change, and because the lock takes a timeout its result has to be checked before ldisc is
  // touched.
  ld_semaphore ldisc_sem;
  tty_ldisc *ldisc;
  mutex atomic_write_lock;
  mutex legacy_mutex;
  mutex throttle_mutex;
  rw_semaphore termios_rwsem;
  mutex winsize_mutex;
  ktermios termios;
  ktermios termios_locked;
  void *termiox;  // never set
  char name[64];
  pid *pgrp;
  pid *session;
  unsigned long flags;
  int count;
  struct winsize winsize;
  // These two bits share a memory location, and ctrl_status and packet share another; the int
  // hw_stopped between them splits the groups. Writers within one group must exclude each other,
  // or an update can be lost.
  unsigned long stopped : 1;
  unsigned long flow_stopped : 1;
  int hw_stopped;
  // Eight bits are enough for the TIOCPKT_* set, whose highest bit is 0x40. The values are masks
  // that can be combined, except TIOCPKT_DATA, which is 0 and so means that no bit is set.
  unsigned long ctrl_status : 8;
  unsigned long packet : 1;
  unsigned int receive_room;
  // Holds one of TTY_FLOW_NO_CHANGE, TTY_THROTTLE_SAFE or TTY_UNTHROTTLE_SAFE, defined below.
  int flow_change;
  tty_struct *link;
  fasync_struct *fasync;
  wait_queue_head write_wait;
  wait_queue_head read_wait;
  // Like SAK_work further down, this is embedded, so the tty has to stay allocated until queued
  // work has run.
  work_struct hangup_work;
  void *disc_data;
  void *driver_data;
  // Head of the list that links the tty_file_private records of this tty through their list
  // member.
  list_head tty_files;
  int closing;
  unsigned char *write_buf;
  int write_cnt;
  work_struct SAK_work;
  tty_port *port;
};

// The file's private data: one per open file of a terminal.
struct tty_file_private {
  tty_struct *tty;
  struct file *file;
  list_head list;
};

// Pending flow-control request of the standard discipline.
inline constexpr int TTY_FLOW_NO_CHANGE = 0, TTY_THROTTLE_SAFE = 1, TTY_UNTHROTTLE_SAFE = 2;

// Settings accessors.
inline unsigned char cc(const tty_struct *t, int i) { return t->termios.c_cc[i]; }
// The masked value is turned into a bool, so the result is true when at least one bit of f is set.
// That suits single flags; for a field it only says nonzero: C_FLAG(t, CSIZE) is true for CS6, CS7
// and CS8 and false for CS5.
inline bool L_FLAG(const tty_struct *t, u32 f) { return t->termios.c_lflag & f; }
inline bool I_FLAG(const tty_struct *t, u32 f) { return t->termios.c_iflag & f; }
inline bool O_FLAG(const tty_struct *t, u32 f) { return t->termios.c_oflag & f; }
inline bool C_FLAG(const tty_struct *t, u32 f) { return t->termios.c_cflag & f; }
// Returns the rate code, not bits per second. A c_cflag of 0x18b2 (CLOCAL, CREAD, CS8, B115200)
// gives 0x1002. Use tty_get_baud_rate for a rate.
inline u32 C_BAUD(const tty_struct *t) { return t->termios.c_cflag & CBAUD; }
inline unsigned char INTR_CHAR(const tty_struct *t) { return cc(t, VINTR); }
inline unsigned char QUIT_CHAR(const tty_struct *t) { return cc(t, VQUIT); }
inline unsigned char ERASE_CHAR(const tty_struct *t) { return cc(t, VERASE); }
inline unsigned char KILL_CHAR(const tty_struct *t) { return cc(t, VKILL); }
inline unsigned char EOF_CHAR(const tty_struct *t) { return cc(t, VEOF); }
inline unsigned char START_CHAR(const tty_struct *t) { return cc(t, VSTART); }
inline unsigned char STOP_CHAR(const tty_struct *t) { return cc(t, VSTOP); }
inline unsigned char SUSP_CHAR(const tty_struct *t) { return cc(t, VSUSP); }
inline unsigned char EOL_CHAR(const tty_struct *t) { return cc(t, VEOL); }
inline unsigned char REPRINT_CHAR(const tty_struct *t) { return cc(t, VREPRINT); }
inline unsigned char WERASE_CHAR(const tty_struct *t) { return cc(t, VWERASE); }
inline unsigned char LNEXT_CHAR(const tty_struct *t) { return cc(t, VLNEXT); }
inline unsigned char EOL2_CHAR(const tty_struct *t) { return cc(t, VEOL2); }
// The VMIN and VTIME slots hold numbers from 0 to 255, not characters: a least count of bytes for
// a non-canonical read, and a time in tenths of a second.
inline unsigned char MIN_CHAR(const tty_struct *t) { return cc(t, VMIN); }
inline unsigned char TIME_CHAR(const tty_struct *t) { return cc(t, VTIME); }

// ---- Core -------------------------------------------------------------------
tty_struct *tty_kref_get(tty_struct *tty);
// Gives up one reference. The tty may be freed by this call, so the caller must not use the
// pointer afterwards unless it holds another reference.
void tty_kref_put(tty_struct *tty);
void tty_lock(tty_struct *tty);
// The result must be checked: when the wait is interrupted the lock is not held, and calling
// tty_unlock would then release a lock the caller does not own.
[[nodiscard]] int tty_lock_interruptible(tty_struct *tty);
void tty_unlock(tty_struct *tty);
void tty_lock_slave(tty_struct *tty);
void tty_unlock_slave(tty_struct *tty);
const char *tty_name(const tty_struct *tty);
const char *tty_driver_name(const tty_struct *tty);
u32 tty_devnum(tty_struct *tty);
bool tty_hung_up_p(file *filp);
int tty_put_char(tty_struct *tty, unsigned char c);
void tty_wakeup(tty_struct *tty);
int tty_standard_install(tty_driver *driver, tty_struct *tty);
void tty_default_fops(file_operations *fops);
int tty_paranoia_check(tty_struct *tty, inode *inode, const char *routine);
int tty_do_resize(tty_struct *tty, struct winsize *ws);
void tty_write_message(tty_struct *tty, char *msg);
[[nodiscard]] int tty_write_lock(tty_struct *tty, int ndelay);
void tty_write_unlock(tty_struct *tty);
tty_struct *file_tty(file *file);

// Open and release.
tty_struct *tty_init_dev(tty_driver *driver, int idx);
void tty_init_termios(tty_struct *tty);
tty_struct *alloc_tty_struct(tty_driver *driver, int idx);
void tty_release_struct(tty_struct *tty, int idx);
int tty_release(inode *inode, file *filp);
tty_struct *tty_kopen(u32 device);
void tty_kclose(tty_struct *tty);
void tty_add_file(tty_struct *tty, file *file);
// Allocation can fail and reports it, while tty_add_file returns nothing. Allocating first lets an
// open back out with tty_free_file before the file is tied to a tty.
int tty_alloc_file(file *file);
void tty_free_file(file *file);

// Hangup and secure attention.
void tty_hangup(tty_struct *tty);
void tty_vhangup(tty_struct *tty);
void tty_vhangup_self();
void tty_vhangup_session(tty_struct *tty);
void do_SAK(tty_struct *tty);
void __do_SAK(tty_struct *tty);

// Job control and controlling terminal.
pid *tty_get_pgrp(tty_struct *tty);
tty_struct *get_current_tty();
int tty_check_change(tty_struct *tty);
int __tty_check_change(tty_struct *tty, int sig);
void tty_open_proc_set_tty(file *filp, tty_struct *tty);
void proc_clear_tty(task_struct *p);
void session_clear_tty(pid *session);
void disassociate_ctty(int on_exit);
void no_tty();
int tty_signal_session_leader(tty_struct *tty, int exit_session);
long tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, file *file, unsigned int cmd, unsigned long arg);

// Settings, flow control and baud rates.
u32 tty_termios_baud_rate(ktermios *termios);
u32 tty_termios_input_baud_rate(ktermios *termios);
void tty_termios_encode_baud_rate(ktermios *termios, u32 ibaud, u32 obaud);
void tty_encode_baud_rate(tty_struct *tty, u32 ibaud, u32 obaud);
inline u32 tty_get_baud_rate(tty_struct *tty) { return tty_termios_baud_rate(&tty->termios); }
void tty_termios_copy_hw(ktermios *new_termios, ktermios *old);
int tty_termios_hw_change(const ktermios *a, const ktermios *b);
int tty_set_termios(tty_struct *tty, ktermios *kt);
void copy_termios(tty_struct *tty, ktermios *kterm);
int tty_chars_in_buffer(tty_struct *tty);
int tty_write_room(tty_struct *tty);
void tty_driver_flush_buffer(tty_struct *tty);
void tty_wait_until_sent(tty_struct *tty, long timeout);
void tty_throttle(tty_struct *tty);
void tty_unthrottle(tty_struct *tty);
int tty_throttle_safe(tty_struct *tty);
int tty_unthrottle_safe(tty_struct *tty);
void stop_tty(tty_struct *tty);
void start_tty(tty_struct *tty);
void __stop_tty(tty_struct *tty);
void __start_tty(tty_struct *tty);
int tty_send_xchar(tty_struct *tty, char ch);
int tty_perform_flush(tty_struct *tty, unsigned long arg);
int n_tty_ioctl_helper(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
int tty_mode_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);

// Line-discipline changes (the references are in <zavik/tty_ldisc.h>).
int tty_set_ldisc(tty_struct *tty, int disc);
int tty_ldisc_reinit(tty_struct *tty, int disc);
int tty_ldisc_lock(tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(tty_struct *tty);
void tty_ldisc_hangup(tty_struct *tty, bool reinit);
int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty);
void tty_ldisc_release(tty_struct *tty);
int tty_ldisc_init(tty_struct *tty);
void tty_ldisc_deinit(tty_struct *tty);
void tty_sysctl_init();
extern int tty_ldisc_autoload;

// Flip-buffer control side (the driver side is <zavik/tty_flip.h>).
void tty_buffer_init(tty_port *port);
void tty_buffer_free_all(tty_port *port);
void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld);
void tty_buffer_lock_exclusive(tty_port *port);
void tty_buffer_unlock_exclusive(tty_port *port);
void tty_buffer_restart_work(tty_port *port);
bool tty_buffer_cancel_work(tty_port *port);
void tty_buffer_flush_work(tty_port *port);
int tty_buffer_space_avail(tty_port *port);
int tty_buffer_set_limit(tty_port *port, int limit);
int tty_ldisc_receive_buf(tty_ldisc *ld, const unsigned char *p, char *f, int count);

// Ports.
void tty_port_init(tty_port *port);
void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index);
device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned index, device *parent);
device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned index, device *parent,
                                      void *drvdata, const attribute_group **attr_grp);
device *tty_port_register_device_serdev(tty_port *port, tty_driver *driver, unsigned index, device *parent);
device *tty_port_register_device_attr_serdev(tty_port *port, tty_driver *driver, unsigned index, device *parent,
                                             void *drvdata, const attribute_group **attr_grp);
void tty_port_unregister_device(tty_port *port, tty_driver *driver, unsigned index);
int tty_port_alloc_xmit_buf(tty_port *port);
void tty_port_free_xmit_buf(tty_port *port);
void tty_port_destroy(tty_port *port);
void tty_port_put(tty_port *port);
// Takes a reference only while the count is still above zero, so a port whose last reference is
// gone is not brought back to life. The null test comes first because kref lies inside the port.
// Callers must test the result, which is null in both cases, and match each success with
// tty_port_put.
inline tty_port *tty_port_get(tty_port *port) {
  if (port && kref_get_unless_zero(&port->kref))
    return port;
  return nullptr;
}
// The tty comes back with a reference of its own, to be dropped with tty_kref_put, so that a
// hangup cannot free it while the caller uses it.
tty_struct *tty_port_tty_get(tty_port *port);
void tty_port_tty_set(tty_port *port, tty_struct *tty);
int tty_port_carrier_raised(tty_port *port);
void tty_port_raise_dtr_rts(tty_port *port);
void tty_port_lower_dtr_rts(tty_port *port);
void tty_port_hangup(tty_port *port);
void tty_port_tty_hangup(tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(tty_port *port);
int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *filp);
int tty_port_close_start(tty_port *port, tty_struct *tty, file *filp);
void tty_port_close_end(tty_port *port, tty_struct *tty);
void tty_port_close(tty_port *port, tty_struct *tty, file *filp);
int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty);
int tty_port_open(tty_port *port, tty_struct *tty, file *filp);
int tty_port_default_receive_buf(tty_port *port, const unsigned char *p, const unsigned char *f, size_t count);
void tty_port_default_wakeup(tty_port *port);
inline bool tty_port_initialized(tty_port *port) { return test_bit(TTY_PORT_INITIALIZED, &port->iflags); }
// Touches a single bit and leaves its neighbours in iflags alone, even when they change at the
// same time. Testing and then setting are still two steps, so a caller that decides on the old
// value needs a lock around both.
inline void tty_port_set_initialized(tty_port *port, bool val) {
  if (val)
    set_bit(TTY_PORT_INITIALIZED, &port->iflags);
  else
    clear_bit(TTY_PORT_INITIALIZED, &port->iflags);
}
inline bool tty_port_active(tty_port *port) { return test_bit(TTY_PORT_ACTIVE, &port->iflags); }
inline void tty_port_set_active(tty_port *port, bool val) {
  if (val)
    set_bit(TTY_PORT_ACTIVE, &port->iflags);
  else
    clear_bit(TTY_PORT_ACTIVE, &port->iflags);
}
inline bool tty_port_cts_enabled(tty_port *port) { return test_bit(TTY_PORT_CTS_FLOW, &port->iflags); }
inline void tty_port_set_cts_flow(tty_port *port, bool val) {
  if (val)
    set_bit(TTY_PORT_CTS_FLOW, &port->iflags);
  else
    clear_bit(TTY_PORT_CTS_FLOW, &port->iflags);
}
inline bool tty_port_check_carrier(tty_port *port) { return test_bit(TTY_PORT_CHECK_CD, &port->iflags); }
inline void tty_port_set_check_carrier(tty_port *port, bool val) {
  if (val)
    set_bit(TTY_PORT_CHECK_CD, &port->iflags);
  else
    clear_bit(TTY_PORT_CHECK_CD, &port->iflags);
}
inline bool tty_port_suspended(tty_port *port) { return test_bit(TTY_PORT_SUSPENDED, &port->iflags); }
inline void tty_port_set_suspended(tty_port *port, bool val) {
  if (val)
    set_bit(TTY_PORT_SUSPENDED, &port->iflags);
  else
    clear_bit(TTY_PORT_SUSPENDED, &port->iflags);
}
inline bool tty_port_kopened(tty_port *port) { return test_bit(TTY_PORT_KOPENED, &port->iflags); }
inline void tty_port_set_kopened(tty_port *port, bool val) {
  if (val)
    set_bit(TTY_PORT_KOPENED, &port->iflags);
  else
    clear_bit(TTY_PORT_KOPENED, &port->iflags);
}
// Reads the flags of the tty, not the iflags of its port; the two words number their bits
// independently, and bit 1 means TTY_PORT_SUSPENDED in the other.
inline bool tty_io_error(tty_struct *tty) { return test_bit(TTY_IO_ERROR, &tty->flags); }
// TTY_THROTTLED is bit number 0, so test_bit is essential here: used as a mask it would be 0 and
// the test would always fail.
inline bool tty_throttled(tty_struct *tty) { return test_bit(TTY_THROTTLED, &tty->flags); }

// Start-up.
void n_tty_init();
int tty_class_init();
int tty_init();
void console_sysfs_notify();
// The "tty" device class.
extern class_ *tty_class;
// The global tty mutex.
extern mutex tty_mutex;

}  // namespace zavik
