// The standard line discipline: input processing (canonical and raw modes,
// special characters, signals, erase and echo), reads with VMIN and VTIME,
// packet-mode status for pty masters, output post-processing, echo output,
// poll, and the flow-control decisions that keep the flip work going.
#include <zavik/bitmap.h>
#include <zavik/bitops.h>
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/poll.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/string.h>
#include <zavik/termios.h>
#include <zavik/tty.h>
#include <zavik/tty_flip.h>
#include <zavik/uaccess.h>
#include <zavik/vmalloc.h>

#include "tty_internal.h"

namespace zavik {

namespace {

constexpr unsigned N_TTY_BUF_SIZE = 4096;
// Throttle when fewer than this many bytes of the ring are free.
constexpr int TTY_THRESHOLD_THROTTLE = 128;
// Unthrottle when no more than this many unread bytes remain.
constexpr int TTY_THRESHOLD_UNTHROTTLE = 128;
// Echo output is batched in blocks; unprocessed echo never gets closer to
// the ring's end than the discard threshold.
constexpr unsigned ECHO_COMMIT_WATERMARK = 256;
constexpr unsigned ECHO_BLOCK = 256;
constexpr unsigned ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
static_assert(ECHO_DISCARD_WATERMARK == 3808);

// Echo operations.
constexpr unsigned char ECHO_OP_START = 0xff;
constexpr unsigned char ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr unsigned char ECHO_OP_SET_CANON_COL = 0x81;
constexpr unsigned char ECHO_OP_ERASE_TAB = 0x82;

struct n_tty_data {
  // Producer-published.
  size_t read_head;
  size_t commit_head;
  size_t canon_head;
  size_t echo_head;
  size_t echo_commit;
  size_t echo_mark;
  unsigned long char_map[256 / BITS_PER_LONG];

  // Private to the receiver.
  unsigned long overrun_time;
  int num_overrun;

  // Non-atomic.
  bool no_room;

  // Must hold exclusive termios_rwsem to reset these.
  bool lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
  bool push : 1;

  // Shared by the receiver and the readers.
  char read_buf[N_TTY_BUF_SIZE];
  unsigned long read_flags[N_TTY_BUF_SIZE / BITS_PER_LONG];
  unsigned char echo_buf[N_TTY_BUF_SIZE];

  // Consumer-published.
  size_t read_tail;
  size_t line_start;

  // Protected by output lock.
  unsigned int column;
  unsigned int canon_column;
  size_t echo_tail;

  mutex atomic_read_lock;
  mutex output_lock;
};

inline n_tty_data *ldata_of(tty_struct *tty) { return static_cast<n_tty_data *>(tty->disc_data); }

inline void publish() { barrier(); }

inline size_t read_cnt(n_tty_data *ldata) { return ldata->read_head - ldata->read_tail; }
inline unsigned char read_buf(n_tty_data *ldata, size_t i) {
  return static_cast<unsigned char>(ldata->read_buf[i & (N_TTY_BUF_SIZE - 1)]);
}
inline unsigned char *read_buf_addr(n_tty_data *ldata, size_t i) {
  return reinterpret_cast<unsigned char *>(&ldata->read_buf[i & (N_TTY_BUF_SIZE - 1)]);
}
inline unsigned char echo_buf(n_tty_data *ldata, size_t i) { return ldata->echo_buf[i & (N_TTY_BUF_SIZE - 1)]; }
inline unsigned char *echo_buf_addr(n_tty_data *ldata, size_t i) {
  return &ldata->echo_buf[i & (N_TTY_BUF_SIZE - 1)];
}

// An ECHOCTL character that is shown as ^X (tab is not).
inline bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }
inline bool is_continuation(unsigned char c, tty_struct *tty) { return I_FLAG(tty, IUTF8) && is_utf8_continuation(c); }

// Copies to user memory, zeroing the source when a password is being read.
int tty_copy_to_user(tty_struct *tty, void __user *to, size_t tail, size_t n) {
  n_tty_data *ldata = ldata_of(tty);
  size_t size = N_TTY_BUF_SIZE - tail;
  void *from = read_buf_addr(ldata, tail);
  bool icanon_noecho = L_FLAG(tty, ICANON) && !L_FLAG(tty, ECHO);
  if (n > size) {
    if (copy_to_user(to, from, size))
      return -EFAULT;
    if (icanon_noecho)
      memset(from, 0, size);
    to = static_cast<char __user *>(to) + size;
    n -= size;
    from = ldata->read_buf;
  }
  if (copy_to_user(to, from, n))
    return -EFAULT;
  if (icanon_noecho)
    memset(from, 0, n);
  return 0;
}

// ---- Flow-control decisions -------------------------------------------------

void n_tty_kick_worker(tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  // Did the input worker stop? Restart it.
  if (unlikely(ldata->no_room)) {
    ldata->no_room = false;
    static DEFINE_RATELIMIT_STATE(rs1, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    static DEFINE_RATELIMIT_STATE(rs2, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (!tty->port->itty && ___ratelimit(&rs1, "n_tty_kick_worker")) {
      pr_warn("scheduling with invalid itty\n");
      dump_stack();
    }
    if (test_bit(TTY_LDISC_HALTED, &tty->flags) && ___ratelimit(&rs2, "n_tty_kick_worker")) {
      pr_warn("scheduling buffer work for halted ldisc\n");
      dump_stack();
    }
    tty_buffer_restart_work(tty->port);
  }
}

ssize_t chars_in_buffer(tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  if (ldata->icanon)
    return static_cast<ssize_t>(ldata->canon_head - ldata->read_tail);
  return static_cast<ssize_t>(ldata->commit_head - ldata->read_tail);
}

void n_tty_write_wakeup(tty_struct *tty) {
  clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  kill_fasync(&tty->fasync, TTY_SIGIO, POLL_OUT);
}

void n_tty_check_throttle(tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  // Check the remaining room for the input canonicalization mode. We don't
  // want to throttle the driver if we're in canonical mode and don't have a
  // newline yet!
  if (ldata->icanon && ldata->canon_head == ldata->read_tail)
    return;
  while (1) {
    int throttled;
    tty->flow_change = TTY_THROTTLE_SAFE;
    if (N_TTY_BUF_SIZE - read_cnt(ldata) >= TTY_THRESHOLD_THROTTLE)
      break;
    throttled = tty_throttle_safe(tty);
    if (!throttled)
      break;
  }
  tty->flow_change = 0;
}

void n_tty_check_unthrottle(tty_struct *tty) {
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
    if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
      return;
    n_tty_kick_worker(tty);
    tty_wakeup(tty->link);
    return;
  }
  // If there is enough space in the read buffer now, let the low-level
  // driver know.
  while (1) {
    int unthrottled;
    tty->flow_change = TTY_UNTHROTTLE_SAFE;
    if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
      break;
    n_tty_kick_worker(tty);
    unthrottled = tty_unthrottle_safe(tty);
    if (!unthrottled)
      break;
  }
  tty->flow_change = 0;
}

inline void put_tty_queue(unsigned char c, n_tty_data *ldata) {
  *read_buf_addr(ldata, ldata->read_head) = c;
  ldata->read_head++;
}

void reset_buffer_flags(n_tty_data *ldata) {
  ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
  ldata->commit_head = 0;
  ldata->line_start = 0;
  ldata->erasing = false;
  bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
  ldata->push = false;
}

void n_tty_packet_mode_flush(tty_struct *tty) {
  if (tty->link && tty->link->packet) {
    {
      irq_save_guard g;
      tty->ctrl_status |= TIOCPKT_FLUSHREAD;
    }
    wake_up_interruptible(&tty->link->read_wait);
  }
}

void n_tty_flush_buffer(tty_struct *tty) {
  down_write(&tty->termios_rwsem);
  reset_buffer_flags(ldata_of(tty));
  n_tty_kick_worker(tty);
  if (tty->link)
    n_tty_packet_mode_flush(tty);
  up_write(&tty->termios_rwsem);
}

// ---- Output -------------------------------------------------------------------

// Outputs one character with the OPOST processing; the room it used, or -1.
int do_output_char(unsigned char c, tty_struct *tty, int space) {
  n_tty_data *ldata = ldata_of(tty);
  int spaces;

  if (!space)
    return -1;

  switch (c) {
    case '\n':
      if (O_FLAG(tty, ONLRET))
        ldata->column = 0;
      if (O_FLAG(tty, ONLCR)) {
        if (space < 2)
          return -1;
        ldata->canon_column = ldata->column = 0;
        tty->ops->write(tty, reinterpret_cast<const unsigned char *>("\r\n"), 2);
        return 2;
      }
      ldata->canon_column = ldata->column;
      break;
    case '\r':
      if (O_FLAG(tty, ONOCR) && ldata->column == 0)
        return 0;
      if (O_FLAG(tty, OCRNL)) {
        c = '\n';
        if (O_FLAG(tty, ONLRET))
          ldata->canon_column = ldata->column = 0;
        break;
      }
      ldata->canon_column = ldata->column = 0;
      break;
    case '\t':
      spaces = 8 - (ldata->column & 7);
      if ((tty->termios.c_oflag & TABDLY) == XTABS) {
        if (space < spaces)
          return -1;
        ldata->column += spaces;
        tty->ops->write(tty, reinterpret_cast<const unsigned char *>("        "), spaces);
        return spaces;
      }
      ldata->column += spaces;
      break;
    case '\b':
      if (ldata->column > 0)
        ldata->column--;
      break;
    default:
      if (!iscntrl(c)) {
        if (O_FLAG(tty, OLCUC))
          c = static_cast<unsigned char>(toupper(c));
        if (!is_continuation(c, tty))
          ldata->column++;
      }
      break;
  }

  tty_put_char(tty, c);
  return 1;
}

int process_output(unsigned char c, tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  mutex_lock(&ldata->output_lock);
  int space = tty_write_room(tty);
  int retval = do_output_char(c, tty, space);
  mutex_unlock(&ldata->output_lock);
  if (retval < 0)
    return -1;
  return 0;
}

// Passes a run of bytes that need no translation to the driver at once.
ssize_t process_output_block(tty_struct *tty, const unsigned char *buf, unsigned int nr) {
  n_tty_data *ldata = ldata_of(tty);
  int space;
  ssize_t i;
  const unsigned char *cp;

  mutex_lock(&ldata->output_lock);

  space = tty_write_room(tty);
  if (space <= 0) {
    mutex_unlock(&ldata->output_lock);
    return space;
  }
  if (nr > static_cast<unsigned>(space))
    nr = static_cast<unsigned>(space);

  for (i = 0, cp = buf; i < static_cast<ssize_t>(nr); i++, cp++) {
    unsigned char c = *cp;
    switch (c) {
      case '\n':
        if (O_FLAG(tty, ONLRET))
          ldata->column = 0;
        if (O_FLAG(tty, ONLCR))
          goto break_out;
        ldata->canon_column = ldata->column;
        break;
      case '\r':
        if (O_FLAG(tty, ONOCR) && ldata->column == 0)
          goto break_out;
        if (O_FLAG(tty, OCRNL))
          goto break_out;
        ldata->canon_column = ldata->column = 0;
        break;
      case '\t':
        goto break_out;
      case '\b':
        if (ldata->column > 0)
          ldata->column--;
        break;
      default:
        if (!iscntrl(c)) {
          if (O_FLAG(tty, OLCUC))
            goto break_out;
          if (!is_continuation(c, tty))
            ldata->column++;
        }
        break;
    }
  }
break_out:
  i = tty->ops->write(tty, buf, static_cast<int>(i));
  mutex_unlock(&ldata->output_lock);
  return i;
}

// Outputs committed echo; the room used (output lock held).
size_t __process_echoes(tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  int space, old_space;
  size_t tail;
  unsigned char c;

  old_space = space = tty_write_room(tty);

  tail = ldata->echo_tail;
  while (ldata->echo_commit != tail) {
    c = echo_buf(ldata, tail);
    if (c == ECHO_OP_START) {
      unsigned char op;
      bool no_space_left = false;

      // The operation may not be complete yet: wait for the rest.
      if (ldata->echo_commit == tail + 1)
        goto not_yet_stored;
      op = echo_buf(ldata, tail + 1);

      switch (op) {
        case ECHO_OP_ERASE_TAB: {
          unsigned int num_chars, num_bs;
          if (ldata->echo_commit == tail + 2)
            goto not_yet_stored;
          num_chars = echo_buf(ldata, tail + 2);
          // Determine how many columns to go back in order to erase the tab.
          if (!(num_chars & 0x80))
            num_chars += ldata->canon_column;
          num_bs = 8 - (num_chars & 7);
          if (num_bs > static_cast<unsigned>(space)) {
            no_space_left = true;
            break;
          }
          space -= static_cast<int>(num_bs);
          while (num_bs--) {
            tty_put_char(tty, '\b');
            if (ldata->column > 0)
              ldata->column--;
          }
          tail += 3;
          break;
        }
        case ECHO_OP_SET_CANON_COL:
          ldata->canon_column = ldata->column;
          tail += 2;
          break;
        case ECHO_OP_MOVE_BACK_COL:
          if (ldata->column > 0)
            ldata->column--;
          tail += 2;
          break;
        case ECHO_OP_START:
          // This is an escaped echo op start code.
          if (!space) {
            no_space_left = true;
            break;
          }
          tty_put_char(tty, ECHO_OP_START);
          ldata->column++;
          space--;
          tail += 2;
          break;
        default:
          // A control character echoed as ^X.
          if (space < 2) {
            no_space_left = true;
            break;
          }
          tty_put_char(tty, '^');
          tty_put_char(tty, op ^ 0100);
          ldata->column += 2;
          space -= 2;
          tail += 2;
      }
      if (no_space_left)
        break;
    } else {
      if (O_FLAG(tty, OPOST)) {
        int retval = do_output_char(c, tty, space);
        if (retval < 0)
          break;
        space -= retval;
      } else {
        if (!space)
          break;
        tty_put_char(tty, c);
        space -= 1;
      }
      tail += 1;
    }
  }

  // If the echo buffer is nearly full (so that the possibility exists of
  // echo overrun before the next commit), then discard enough data at the
  // tail to prevent a subsequent overrun.
  while (ldata->echo_commit > tail && ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
    if (echo_buf(ldata, tail) == ECHO_OP_START) {
      if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
        tail += 3;
      else
        tail += 2;
    } else {
      tail++;
    }
  }

not_yet_stored:
  ldata->echo_tail = tail;
  return static_cast<size_t>(old_space - space);
}

void commit_echoes(tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  size_t nr, old, echoed;
  size_t head;

  mutex_lock(&ldata->output_lock);
  head = ldata->echo_head;
  ldata->echo_mark = head;
  old = ldata->echo_commit - ldata->echo_tail;

  // Process committed echoes if the accumulated # of bytes is over the
  // threshold (and try again each time another block is accumulated).
  nr = head - ldata->echo_tail;
  if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) {
    mutex_unlock(&ldata->output_lock);
    return;
  }

  ldata->echo_commit = head;
  echoed = __process_echoes(tty);
  mutex_unlock(&ldata->output_lock);

  if (echoed && tty->ops->flush_chars)
    tty->ops->flush_chars(tty);
}

void process_echoes(tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  size_t echoed;

  if (ldata->echo_mark == ldata->echo_tail)
    return;

  mutex_lock(&ldata->output_lock);
  ldata->echo_commit = ldata->echo_mark;
  echoed = __process_echoes(tty);
  mutex_unlock(&ldata->output_lock);

  if (echoed && tty->ops->flush_chars)
    tty->ops->flush_chars(tty);
}

// Outputs every pending echo (output lock held).
void flush_echoes(tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  if (!(L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) || ldata->echo_commit == ldata->echo_head)
    return;
  mutex_lock(&ldata->output_lock);
  ldata->echo_commit = ldata->echo_head;
  __process_echoes(tty);
  mutex_unlock(&ldata->output_lock);
}

inline void add_echo_byte(unsigned char c, n_tty_data *ldata) {
  *echo_buf_addr(ldata, ldata->echo_head) = c;
  publish();
  ldata->echo_head++;
}

void echo_move_back_col(n_tty_data *ldata) {
  add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

void echo_set_canon_col(n_tty_data *ldata) {
  add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

void echo_erase_tab(unsigned int num_chars, bool after_tab, n_tty_data *ldata) {
  add_echo_byte(ECHO_OP_START, ldata);
  add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
  // We only need to know this modulo 8 (tab spacing).
  num_chars &= 7;
  // Set the high bit as a flag if num_chars is after a previous tab.
  if (after_tab)
    num_chars |= 0x80;
  add_echo_byte(static_cast<unsigned char>(num_chars), ldata);
}

void echo_char_raw(unsigned char c, n_tty_data *ldata) {
  if (c == ECHO_OP_START) {
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_START, ldata);
  } else {
    add_echo_byte(c, ldata);
  }
}

void echo_char(unsigned char c, tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  if (c == ECHO_OP_START) {
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_START, ldata);
  } else {
    if (L_FLAG(tty, ECHOCTL) && iscntrl(c) && c != '\t')
      add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(c, ldata);
  }
}

inline void finish_erasing(n_tty_data *ldata) {
  if (ldata->erasing) {
    echo_char_raw('/', ldata);
    ldata->erasing = false;
  }
}

// ---- Input --------------------------------------------------------------------

void eraser(unsigned char c, tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  enum { ERASE, WERASE, KILL } kill_type;
  size_t head;
  size_t cnt;
  int seen_alnums;

  // Nothing typed on this line: nothing to erase, and no bell either.
  if (ldata->read_head == ldata->canon_head)
    return;
  if (c == ERASE_CHAR(tty)) {
    kill_type = ERASE;
  } else if (c == WERASE_CHAR(tty)) {
    kill_type = WERASE;
  } else {
    if (!L_FLAG(tty, ECHO)) {
      ldata->read_head = ldata->canon_head;
      return;
    }
    if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKE) || !L_FLAG(tty, ECHOE)) {
      ldata->read_head = ldata->canon_head;
      finish_erasing(ldata);
      echo_char(KILL_CHAR(tty), tty);
      // Add a newline if ECHOK is on and ECHOKE is off.
      if (L_FLAG(tty, ECHOK))
        echo_char_raw('\n', ldata);
      return;
    }
    kill_type = KILL;
  }

  seen_alnums = 0;
  while (ldata->read_head != ldata->canon_head) {
    head = ldata->read_head;

    // Erase a single possibly multibyte character.
    do {
      head--;
      c = read_buf(ldata, head);
    } while (is_continuation(c, tty) && head != ldata->canon_head);

    // Do not partially erase.
    if (is_continuation(c, tty))
      break;

    if (kill_type == WERASE) {
      // Equivalent to BSD's ALTWERASE.
      if (isalnum(c) || c == '_')
        seen_alnums++;
      else if (seen_alnums)
        break;
    }
    cnt = ldata->read_head - head;
    ldata->read_head = head;
    if (L_FLAG(tty, ECHO)) {
      if (L_FLAG(tty, ECHOPRT)) {
        if (!ldata->erasing) {
          echo_char_raw('\\', ldata);
          ldata->erasing = true;
        }
        // If the character was multibyte, echo all of its bytes.
        echo_char(c, tty);
        while (--cnt > 0) {
          head++;
          echo_char_raw(read_buf(ldata, head), ldata);
          echo_move_back_col(ldata);
        }
      } else if (kill_type == ERASE && !L_FLAG(tty, ECHOE)) {
        echo_char(ERASE_CHAR(tty), tty);
      } else if (c == '\t') {
        unsigned int num_chars = 0;
        bool after_tab = false;
        size_t tail = ldata->read_head;

        // Count the columns used for characters since the start of input or
        // after a previous tab. This is needed for erasing a tab.
        while (tail != ldata->canon_head) {
          tail--;
          c = read_buf(ldata, tail);
          if (c == '\t') {
            after_tab = true;
            break;
          } else if (iscntrl(c)) {
            if (L_FLAG(tty, ECHOCTL))
              num_chars += 2;
          } else if (!is_continuation(c, tty)) {
            num_chars++;
          }
        }
        echo_erase_tab(num_chars, after_tab, ldata);
      } else {
        if (iscntrl(c) && L_FLAG(tty, ECHOCTL)) {
          echo_char_raw('\b', ldata);
          echo_char_raw(' ', ldata);
          echo_char_raw('\b', ldata);
        }
        if (!iscntrl(c) || L_FLAG(tty, ECHOCTL)) {
          echo_char_raw('\b', ldata);
          echo_char_raw(' ', ldata);
          echo_char_raw('\b', ldata);
        }
      }
    }
    if (kill_type == ERASE)
      break;
  }
  if (ldata->read_head == ldata->canon_head && L_FLAG(tty, ECHO))
    finish_erasing(ldata);
}

void __isig(int sig, tty_struct *tty) {
  pid *tty_pgrp = tty_get_pgrp(tty);
  if (tty_pgrp) {
    (void)kill_pgrp(tty_pgrp, sig, 1);
    put_pid(tty_pgrp);
  }
}

void isig(int sig, tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);

  if (L_FLAG(tty, NOFLSH)) {
    // Signal only.
    __isig(sig, tty);
  } else {  // Signal and flush.
    up_read(&tty->termios_rwsem);
    down_write(&tty->termios_rwsem);

    __isig(sig, tty);

    // Clear the echo buffer.
    mutex_lock(&ldata->output_lock);
    ldata->echo_head = ldata->echo_tail = 0;
    ldata->echo_mark = ldata->echo_commit = 0;
    mutex_unlock(&ldata->output_lock);

    // Clear the output buffer.
    tty_driver_flush_buffer(tty);

    // Clear the input buffer.
    reset_buffer_flags(ldata_of(tty));

    // Notify the pty master of the flush.
    if (tty->link)
      n_tty_packet_mode_flush(tty);

    up_write(&tty->termios_rwsem);
    down_read(&tty->termios_rwsem);
  }
}

void n_tty_receive_break(tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  if (I_FLAG(tty, IGNBRK))
    return;
  if (I_FLAG(tty, BRKINT)) {
    isig(TTY_SIGINT, tty);
    return;
  }
  if (I_FLAG(tty, PARMRK)) {
    put_tty_queue('\377', ldata);
    put_tty_queue('\0', ldata);
  }
  put_tty_queue('\0', ldata);
}

void n_tty_receive_overrun(tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  ldata->num_overrun++;
  if (time_after(jiffies, ldata->overrun_time + HZ) || time_after(ldata->overrun_time, jiffies)) {
    tty_warn(tty, "%d input overrun(s)\n", ldata->num_overrun);
    ldata->overrun_time = jiffies;
    ldata->num_overrun = 0;
  }
}

void n_tty_receive_parity_error(tty_struct *tty, unsigned char c) {
  n_tty_data *ldata = ldata_of(tty);
  if (I_FLAG(tty, INPCK)) {
    if (I_FLAG(tty, IGNPAR))
      return;
    if (I_FLAG(tty, PARMRK)) {
      put_tty_queue('\377', ldata);
      put_tty_queue('\0', ldata);
      put_tty_queue(c, ldata);
    } else {
      put_tty_queue('\0', ldata);
    }
  } else {
    put_tty_queue(c, ldata);
  }
}

void n_tty_receive_signal_char(tty_struct *tty, int signal, unsigned char c) {
  isig(signal, tty);
  if (I_FLAG(tty, IXON))
    start_tty(tty);
  if (L_FLAG(tty, ECHO)) {
    echo_char(c, tty);
    commit_echoes(tty);
  } else {
    process_echoes(tty);
  }
}

// Returns 1 when the next byte is to be taken literally.
int n_tty_receive_char_special(tty_struct *tty, unsigned char c) {
  n_tty_data *ldata = ldata_of(tty);

  if (I_FLAG(tty, IXON)) {
    if (c == START_CHAR(tty)) {
      start_tty(tty);
      process_echoes(tty);
      return 0;
    }
    if (c == STOP_CHAR(tty)) {
      stop_tty(tty);
      return 0;
    }
  }

  if (L_FLAG(tty, ISIG)) {
    if (c == INTR_CHAR(tty)) {
      n_tty_receive_signal_char(tty, TTY_SIGINT, c);
      return 0;
    } else if (c == QUIT_CHAR(tty)) {
      n_tty_receive_signal_char(tty, TTY_SIGQUIT, c);
      return 0;
    } else if (c == SUSP_CHAR(tty)) {
      n_tty_receive_signal_char(tty, TTY_SIGTSTP, c);
      return 0;
    }
  }

  if (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
    start_tty(tty);
    process_echoes(tty);
  }

  if (c == '\r') {
    if (I_FLAG(tty, IGNCR))
      return 0;
    if (I_FLAG(tty, ICRNL))
      c = '\n';
  } else if (c == '\n' && I_FLAG(tty, INLCR)) {
    c = '\r';
  }

  if (ldata->icanon) {
    if (c == ERASE_CHAR(tty) || c == KILL_CHAR(tty) || (c == WERASE_CHAR(tty) && L_FLAG(tty, IEXTEN))) {
      eraser(c, tty);
      commit_echoes(tty);
      return 0;
    }
    if (c == LNEXT_CHAR(tty) && L_FLAG(tty, IEXTEN)) {
      ldata->lnext = true;
      if (L_FLAG(tty, ECHO)) {
        finish_erasing(ldata);
        if (L_FLAG(tty, ECHOCTL)) {
          echo_char_raw('^', ldata);
          echo_char_raw('\b', ldata);
          commit_echoes(tty);
        }
      }
      return 1;
    }
    if (c == REPRINT_CHAR(tty) && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
      size_t tail = ldata->canon_head;
      finish_erasing(ldata);
      echo_char(c, tty);
      echo_char_raw('\n', ldata);
      while (tail != ldata->read_head) {
        echo_char(read_buf(ldata, tail), tty);
        tail++;
      }
      commit_echoes(tty);
      return 0;
    }
    if (c == '\n') {
      if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
        echo_char_raw('\n', ldata);
        commit_echoes(tty);
      }
      goto handle_newline;
    }
    if (c == EOF_CHAR(tty)) {
      c = 0;  // the end-of-file marker, which readers drop
      goto handle_newline;
    }
    if ((c == EOL_CHAR(tty)) || (c == EOL2_CHAR(tty) && L_FLAG(tty, IEXTEN))) {
      // EOL and EOL2 end the line as a newline does, and are echoed as
      // typed when ECHO is on.
      if (L_FLAG(tty, ECHO)) {
        // Record the column of first canon char.
        if (ldata->canon_head == ldata->read_head)
          echo_set_canon_col(ldata);
        echo_char(c, tty);
        commit_echoes(tty);
      }
      // An EOL of \377 is doubled under PARMRK as any data \377 is, so a
      // reader does not take it for the start of a mark.
      if (c == static_cast<unsigned char>('\377') && I_FLAG(tty, PARMRK))
        put_tty_queue(c, ldata);

    handle_newline:
      set_bit(ldata->read_head & (N_TTY_BUF_SIZE - 1), ldata->read_flags);
      put_tty_queue(c, ldata);
      publish();
      ldata->canon_head = ldata->read_head;
      kill_fasync(&tty->fasync, TTY_SIGIO, POLL_IN);
      wake_up_interruptible_poll(&tty->read_wait, POLLIN);
      return 0;
    }
  }

  if (L_FLAG(tty, ECHO)) {
    finish_erasing(ldata);
    if (c == '\n') {
      echo_char_raw('\n', ldata);
    } else {
      // Record the column of first canon char.
      if (ldata->canon_head == ldata->read_head)
        echo_set_canon_col(ldata);
      echo_char(c, tty);
    }
    commit_echoes(tty);
  }

  // PARMRK doubling check.
  if (c == static_cast<unsigned char>('\377') && I_FLAG(tty, PARMRK))
    put_tty_queue(c, ldata);

  put_tty_queue(c, ldata);
  return 0;
}

inline void n_tty_receive_char_inline(tty_struct *tty, unsigned char c) {
  n_tty_data *ldata = ldata_of(tty);

  if (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
    start_tty(tty);
    process_echoes(tty);
  }
  if (L_FLAG(tty, ECHO)) {
    finish_erasing(ldata);
    // Record the column of first canon char.
    if (ldata->canon_head == ldata->read_head)
      echo_set_canon_col(ldata);
    echo_char(c, tty);
    commit_echoes(tty);
  }
  // PARMRK doubling check.
  if (c == static_cast<unsigned char>('\377') && I_FLAG(tty, PARMRK))
    put_tty_queue(c, ldata);
  put_tty_queue(c, ldata);
}

void n_tty_receive_char(tty_struct *tty, unsigned char c) { n_tty_receive_char_inline(tty, c); }

inline void n_tty_receive_char_fast(tty_struct *tty, unsigned char c) {
  n_tty_data *ldata = ldata_of(tty);

  if (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
    start_tty(tty);
    process_echoes(tty);
  }
  if (L_FLAG(tty, ECHO)) {
    finish_erasing(ldata);
    // Record the column of first canon char.
    if (ldata->canon_head == ldata->read_head)
      echo_set_canon_col(ldata);
    echo_char(c, tty);
    commit_echoes(tty);
  }
  put_tty_queue(c, ldata);
}

void n_tty_receive_char_closing(tty_struct *tty, unsigned char c) {
  if (I_FLAG(tty, ISTRIP))
    c &= 0x7f;
  if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
    c = static_cast<unsigned char>(tolower(c));

  if (I_FLAG(tty, IXON)) {
    if (c == STOP_CHAR(tty)) {
      stop_tty(tty);
    } else if (c == START_CHAR(tty) ||
               (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXANY) && c != INTR_CHAR(tty) &&
                c != QUIT_CHAR(tty) && c != SUSP_CHAR(tty))) {
      start_tty(tty);
      process_echoes(tty);
    }
  }
}

void n_tty_receive_char_flagged(tty_struct *tty, unsigned char c, char flag) {
  switch (flag) {
    case TTY_BREAK:
      n_tty_receive_break(tty);
      break;
    case TTY_PARITY:
    case TTY_FRAME:
      n_tty_receive_parity_error(tty, c);
      break;
    case TTY_OVERRUN:
      n_tty_receive_overrun(tty);
      break;
    default:
      tty_err(tty, "unknown flag %d\n", flag);
      break;
  }
}

void n_tty_receive_char_lnext(tty_struct *tty, unsigned char c, char flag) {
  n_tty_data *ldata = ldata_of(tty);
  ldata->lnext = false;
  if (likely(flag == TTY_NORMAL)) {
    if (I_FLAG(tty, ISTRIP))
      c &= 0x7f;
    if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
      c = static_cast<unsigned char>(tolower(c));
    n_tty_receive_char(tty, c);
  } else {
    n_tty_receive_char_flagged(tty, c, flag);
  }
}

void n_tty_receive_buf_real_raw(tty_struct *tty, const unsigned char *cp, char *, int count) {
  n_tty_data *ldata = ldata_of(tty);
  size_t n, head;

  head = ldata->read_head & (N_TTY_BUF_SIZE - 1);
  n = min<size_t>(count, N_TTY_BUF_SIZE - head);
  memcpy(read_buf_addr(ldata, head), cp, n);
  ldata->read_head += n;
  cp += n;
  count -= static_cast<int>(n);

  head = ldata->read_head & (N_TTY_BUF_SIZE - 1);
  n = min<size_t>(count, N_TTY_BUF_SIZE - head);
  memcpy(read_buf_addr(ldata, head), cp, n);
  ldata->read_head += n;
}

void n_tty_receive_buf_raw(tty_struct *tty, const unsigned char *cp, char *fp, int count) {
  n_tty_data *ldata = ldata_of(tty);
  char flag = TTY_NORMAL;
  while (count--) {
    if (fp)
      flag = *fp++;
    if (likely(flag == TTY_NORMAL))
      put_tty_queue(*cp++, ldata);
    else
      n_tty_receive_char_flagged(tty, *cp++, flag);
  }
}

void n_tty_receive_buf_closing(tty_struct *tty, const unsigned char *cp, char *fp, int count) {
  char flag = TTY_NORMAL;
  while (count--) {
    if (fp)
      flag = *fp++;
    if (likely(flag == TTY_NORMAL))
      n_tty_receive_char_closing(tty, *cp++);
    else
      cp++;
  }
}

void n_tty_receive_buf_standard(tty_struct *tty, const unsigned char *cp, char *fp, int count) {
  n_tty_data *ldata = ldata_of(tty);
  char flag = TTY_NORMAL;

  while (count--) {
    if (fp)
      flag = *fp++;
    if (likely(flag == TTY_NORMAL)) {
      unsigned char c = *cp++;

      if (I_FLAG(tty, ISTRIP))
        c &= 0x7f;
      if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
        c = static_cast<unsigned char>(tolower(c));
      if (L_FLAG(tty, EXTPROC)) {
        put_tty_queue(c, ldata);
        continue;
      }
      if (!test_bit(c, ldata->char_map)) {
        n_tty_receive_char_inline(tty, c);
      } else if (n_tty_receive_char_special(tty, c) && count) {
        if (fp)
          flag = *fp++;
        n_tty_receive_char_lnext(tty, *cp++, flag);
        count--;
      }
    } else {
      n_tty_receive_char_flagged(tty, *cp++, flag);
    }
  }
}

void n_tty_receive_buf_fast(tty_struct *tty, const unsigned char *cp, char *fp, int count) {
  n_tty_data *ldata = ldata_of(tty);
  char flag = TTY_NORMAL;

  while (count--) {
    if (fp)
      flag = *fp++;
    if (likely(flag == TTY_NORMAL)) {
      unsigned char c = *cp++;
      if (!test_bit(c, ldata->char_map)) {
        n_tty_receive_char_fast(tty, c);
      } else if (n_tty_receive_char_special(tty, c) && count) {
        if (fp)
          flag = *fp++;
        n_tty_receive_char_lnext(tty, *cp++, flag);
        count--;
      }
    } else {
      n_tty_receive_char_flagged(tty, *cp++, flag);
    }
  }
}

void __receive_buf(tty_struct *tty, const unsigned char *cp, char *fp, int count) {
  n_tty_data *ldata = ldata_of(tty);
  bool preops = I_FLAG(tty, ISTRIP) || (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN));

  if (ldata->real_raw) {
    n_tty_receive_buf_real_raw(tty, cp, fp, count);
  } else if (ldata->raw || (L_FLAG(tty, EXTPROC) && !preops)) {
    n_tty_receive_buf_raw(tty, cp, fp, count);
  } else if (tty->closing && !L_FLAG(tty, EXTPROC)) {
    n_tty_receive_buf_closing(tty, cp, fp, count);
  } else {
    if (ldata->lnext) {
      char flag = TTY_NORMAL;
      if (fp)
        flag = *fp++;
      n_tty_receive_char_lnext(tty, *cp++, flag);
      count--;
    }
    if (!preops && !I_FLAG(tty, PARMRK))
      n_tty_receive_buf_fast(tty, cp, fp, count);
    else
      n_tty_receive_buf_standard(tty, cp, fp, count);

    flush_echoes(tty);
    if (tty->ops->flush_chars)
      tty->ops->flush_chars(tty);
  }

  if (ldata->icanon && !L_FLAG(tty, EXTPROC))
    return;

  // Publish read_head to the consumer.
  publish();
  ldata->commit_head = ldata->read_head;

  if (read_cnt(ldata)) {
    kill_fasync(&tty->fasync, TTY_SIGIO, POLL_IN);
    wake_up_interruptible_poll(&tty->read_wait, POLLIN);
  }
}

int n_tty_receive_buf_common(tty_struct *tty, const unsigned char *cp, char *fp, int count, bool flow) {
  n_tty_data *ldata = ldata_of(tty);
  int room, n, rcvd = 0;
  bool overflow;

  down_read(&tty->termios_rwsem);

  while (1) {
    // When PARMRK is set, each input char may take up to 3 chars in the
    // read buf; reduce the buffer space avail by 3x.
    size_t tail = ldata->read_tail;

    room = static_cast<int>(N_TTY_BUF_SIZE - (ldata->read_head - tail));
    if (I_FLAG(tty, PARMRK))
      room = (room + 2) / 3;
    room--;
    if (room <= 0) {
      overflow = ldata->icanon && ldata->canon_head == tail;
      if (overflow && room < 0)
        ldata->read_head--;
      room = overflow ? 1 : 0;
      ldata->no_room = flow && !room;
    } else {
      overflow = false;
    }

    n = min(count, room);
    if (!n)
      break;

    // Ignore parity errors until the buffer overflow is handled.
    if (!overflow || !fp || *fp != TTY_PARITY)
      __receive_buf(tty, cp, fp, n);

    cp += n;
    if (fp)
      fp += n;
    count -= n;
    rcvd += n;
    if (test_bit(TTY_LDISC_CHANGING, &tty->flags))
      break;
  }

  tty->receive_room = room > 0 ? static_cast<unsigned>(room) : 0;

  // Unthrottle if the buffer overflowed in canonical mode.
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
    if (overflow) {
      tty->flow_change = TTY_UNTHROTTLE_SAFE;
      tty_unthrottle_safe(tty);
      tty->flow_change = 0;
    }
  } else {
    n_tty_check_throttle(tty);
  }

  up_read(&tty->termios_rwsem);
  return rcvd;
}

void n_tty_receive_buf(tty_struct *tty, const unsigned char *cp, char *fp, int count) {
  (void)n_tty_receive_buf_common(tty, cp, fp, count, false);
}

int n_tty_receive_buf2(tty_struct *tty, const unsigned char *cp, char *fp, int count) {
  return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

// ---- Settings, open and close -------------------------------------------------

void n_tty_set_termios(tty_struct *tty, ktermios *old) {
  n_tty_data *ldata = ldata_of(tty);

  if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
    bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
    ldata->line_start = ldata->read_tail;
    if (!L_FLAG(tty, ICANON) || !read_cnt(ldata)) {
      ldata->canon_head = ldata->read_tail;
      ldata->push = false;
    } else {
      // What was typed becomes a line.
      set_bit((ldata->read_head - 1) & (N_TTY_BUF_SIZE - 1), ldata->read_flags);
      ldata->canon_head = ldata->read_head;
      ldata->push = true;
    }
    ldata->commit_head = ldata->read_head;
    ldata->erasing = false;
    ldata->lnext = false;
  }

  ldata->icanon = L_FLAG(tty, ICANON) != 0;

  if (I_FLAG(tty, ISTRIP) || I_FLAG(tty, IUCLC) || I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL) ||
      I_FLAG(tty, INLCR) || L_FLAG(tty, ICANON) || I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) || L_FLAG(tty, ECHO) ||
      I_FLAG(tty, PARMRK)) {
    bitmap_zero(ldata->char_map, 256);

    if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL))
      set_bit('\r', ldata->char_map);
    if (I_FLAG(tty, INLCR))
      set_bit('\n', ldata->char_map);

    if (L_FLAG(tty, ICANON)) {
      set_bit(ERASE_CHAR(tty), ldata->char_map);
      set_bit(KILL_CHAR(tty), ldata->char_map);
      set_bit(EOF_CHAR(tty), ldata->char_map);
      set_bit('\n', ldata->char_map);
      set_bit(EOL_CHAR(tty), ldata->char_map);
      if (L_FLAG(tty, IEXTEN)) {
        set_bit(WERASE_CHAR(tty), ldata->char_map);
        set_bit(LNEXT_CHAR(tty), ldata->char_map);
        set_bit(EOL2_CHAR(tty), ldata->char_map);
        if (L_FLAG(tty, ECHO))
          set_bit(REPRINT_CHAR(tty), ldata->char_map);
      }
    }
    if (I_FLAG(tty, IXON)) {
      set_bit(START_CHAR(tty), ldata->char_map);
      set_bit(STOP_CHAR(tty), ldata->char_map);
    }
    if (L_FLAG(tty, ISIG)) {
      set_bit(INTR_CHAR(tty), ldata->char_map);
      set_bit(QUIT_CHAR(tty), ldata->char_map);
      set_bit(SUSP_CHAR(tty), ldata->char_map);
    }
    // A disabled control character never matches.
    clear_bit(0, ldata->char_map);
    ldata->raw = false;
    ldata->real_raw = false;
  } else {
    ldata->raw = true;
    if ((I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK))) &&
        (I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK)) && (tty->driver->flags & TTY_DRIVER_REAL_RAW))
      ldata->real_raw = true;
    else
      ldata->real_raw = false;
  }
  // Fix tty hang when I_IXON(tty) is cleared, but the tty has been stopped
  // by STOP_CHAR(tty) before it.
  if (!I_FLAG(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow_stopped) {
    start_tty(tty);
    process_echoes(tty);
  }

  // Readers and writers look at the new settings.
  wake_up_interruptible(&tty->write_wait);
  wake_up_interruptible(&tty->read_wait);
}

void n_tty_close(tty_struct *tty) {
  n_tty_data *ldata = ldata_of(tty);
  if (tty->link)
    n_tty_packet_mode_flush(tty);
  vfree(ldata);
  tty->disc_data = nullptr;
}

int n_tty_open(tty_struct *tty) {
  n_tty_data *ldata = static_cast<n_tty_data *>(vzalloc(sizeof(*ldata)));
  if (!ldata)
    return -ENOMEM;

  ldata->overrun_time = jiffies;
  mutex_init(&ldata->atomic_read_lock);
  mutex_init(&ldata->output_lock);

  tty->disc_data = ldata;
  tty->closing = 0;
  // The receive work may run again.
  clear_bit(TTY_LDISC_HALTED, &tty->flags);
  n_tty_set_termios(tty, nullptr);
  tty_unthrottle(tty);
  return 0;
}

// ---- Read ---------------------------------------------------------------------

inline int input_available_p(tty_struct *tty, int poll) {
  n_tty_data *ldata = ldata_of(tty);
  int amt = poll && !TIME_CHAR(tty) && MIN_CHAR(tty) ? MIN_CHAR(tty) : 1;

  if (ldata->icanon && !L_FLAG(tty, EXTPROC))
    return ldata->canon_head != ldata->read_tail;
  else
    return ldata->commit_head - ldata->read_tail >= static_cast<size_t>(amt);
}

// Copies non-canonical input; returns 0 or -EFAULT.
int copy_from_read_buf(tty_struct *tty, unsigned char __user **b, size_t *nr) {
  n_tty_data *ldata = ldata_of(tty);
  int retval;
  size_t n;
  bool is_eof;
  size_t head = ldata->commit_head;
  size_t tail = ldata->read_tail & (N_TTY_BUF_SIZE - 1);

  retval = 0;
  n = min(head - ldata->read_tail, N_TTY_BUF_SIZE - tail);
  n = min(*nr, n);
  if (n) {
    unsigned char *from = read_buf_addr(ldata, tail);
    retval = copy_to_user(*b, from, n) ? -EFAULT : 0;
    is_eof = n == 1 && *from == EOF_CHAR(tty);
    if (L_FLAG(tty, ICANON) && !L_FLAG(tty, ECHO))
      memset(from, 0, n);
    publish();
    ldata->read_tail += n;
    // Turn single EOF into zero-length read.
    if (L_FLAG(tty, EXTPROC) && ldata->icanon && is_eof && (head == ldata->read_tail))
      n = 0;
    *b += n;
    *nr -= n;
  }
  return retval;
}

// Copies one canonical line, or what of it fits; 0 or -EFAULT.
int canon_copy_from_read_buf(tty_struct *tty, unsigned char __user **b, size_t *nr) {
  n_tty_data *ldata = ldata_of(tty);
  size_t n, size, more, c;
  size_t eol;
  size_t tail;
  int ret;
  bool found;

  // N.B. avoid overrun if nr == 0.
  if (!*nr)
    return 0;

  n = min(*nr + 1, ldata->canon_head - ldata->read_tail);

  tail = ldata->read_tail & (N_TTY_BUF_SIZE - 1);
  size = min<size_t>(tail + n, N_TTY_BUF_SIZE);

  eol = find_next_bit(ldata->read_flags, size, tail);
  more = n - (size - tail);
  if (eol == N_TTY_BUF_SIZE && more) {
    // Scan the wrapped part of the ring.
    eol = find_next_bit(ldata->read_flags, more, 0);
    found = eol != more;
  } else {
    found = eol != size;
  }

  n = eol - tail;
  if (n > N_TTY_BUF_SIZE)
    n += N_TTY_BUF_SIZE;
  c = n + (found ? 1 : 0);

  if (!found || read_buf(ldata, eol) != 0) {
    c = min(*nr, c);
    n = c;
  }

  ret = tty_copy_to_user(tty, *b, tail, n);
  if (ret)
    return -EFAULT;
  *b += n;
  *nr -= n;

  if (found)
    clear_bit(eol, ldata->read_flags);
  publish();
  ldata->read_tail += c;

  if (found) {
    if (!ldata->push)
      ldata->line_start = ldata->read_tail;
    else
      ldata->push = false;
  }
  return 0;
}

// The wait entry's wake-up function that keeps the entry queued.
int n_tty_wake(wait_queue_entry *wq_entry, unsigned mode, int flags, void *key) {
  return woken_wake_function(wq_entry, mode, flags, key);
}

ssize_t n_tty_read(tty_struct *tty, file *file, unsigned char __user *buf, size_t nr) {
  n_tty_data *ldata = ldata_of(tty);
  unsigned char __user *b = buf;
  DEFINE_WAIT_FUNC(wait, n_tty_wake);
  int c;
  int minimum, time;
  ssize_t retval = 0;
  long timeout;
  int packet;
  size_t tail;

  // Job control check -- must be done at start and after every sleep
  // (POSIX.1 7.1.1.4).
  if (file->f_op->write != redirected_tty_write) {
    c = __tty_check_change(tty, TTY_SIGTTIN);
    if (c < 0)
      return c;
  }

  // Internal serialization of reads.
  if (file->f_flags & O_NONBLOCK) {
    if (!mutex_trylock(&ldata->atomic_read_lock))
      return -EAGAIN;
  } else {
    if (mutex_lock_interruptible(&ldata->atomic_read_lock))
      return -ERESTARTSYS;
  }

  down_read(&tty->termios_rwsem);

  minimum = time = 0;
  timeout = MAX_SCHEDULE_TIMEOUT;
  if (!ldata->icanon) {
    minimum = MIN_CHAR(tty);
    if (minimum) {
      time = (HZ / 10) * TIME_CHAR(tty);
    } else {
      timeout = (HZ / 10) * TIME_CHAR(tty);
      minimum = 1;
    }
  }

  packet = tty->packet;
  tail = ldata->read_tail;

  add_wait_queue(&tty->read_wait, &wait);
  while (nr) {
    // First test for status change.
    if (packet && tty->link->ctrl_status) {
      unsigned char cs;
      if (b != buf)
        break;
      {
        irq_save_guard g;
        cs = static_cast<unsigned char>(tty->link->ctrl_status);
        tty->link->ctrl_status = 0;
      }
      if (copy_to_user(b, &cs, 1)) {
        retval = -EFAULT;
        break;
      }
      b++;
      nr--;
      break;
    }

    if (!input_available_p(tty, 0)) {
      up_read(&tty->termios_rwsem);
      tty_buffer_flush_work(tty->port);
      down_read(&tty->termios_rwsem);
      if (!input_available_p(tty, 0)) {
        if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
          retval = -EIO;
          break;
        }
        if (tty_hung_up_p(file))
          break;
        // Abort readers for ttys which never actually get hung up.
        // See __tty_hangup().
        if (test_bit(TTY_HUPPING, &tty->flags))
          break;
        if (!timeout)
          break;
        if ((file->f_flags & O_NONBLOCK) || test_bit(TTY_LDISC_CHANGING, &tty->flags)) {
          retval = -EAGAIN;
          break;
        }
        if (signal_pending(current)) {
          retval = -ERESTARTSYS;
          break;
        }
        up_read(&tty->termios_rwsem);

        timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);

        down_read(&tty->termios_rwsem);
        continue;
      }
    }

    if (ldata->icanon && !L_FLAG(tty, EXTPROC)) {
      retval = canon_copy_from_read_buf(tty, &b, &nr);
      if (retval)
        break;
    } else {
      int uncopied;

      // Deal with packet mode.
      if (packet && b == buf) {
        unsigned char data = TIOCPKT_DATA;
        if (copy_to_user(b, &data, 1)) {
          retval = -EFAULT;
          break;
        }
        b++;
        nr--;
      }

      uncopied = copy_from_read_buf(tty, &b, &nr);
      uncopied += copy_from_read_buf(tty, &b, &nr);
      if (uncopied) {
        retval = -EFAULT;
        break;
      }
    }

    n_tty_check_unthrottle(tty);

    if (b - buf >= minimum)
      break;
    if (time)
      timeout = time;
  }
  if (tail != ldata->read_tail)
    n_tty_kick_worker(tty);
  up_read(&tty->termios_rwsem);

  remove_wait_queue(&tty->read_wait, &wait);
  mutex_unlock(&ldata->atomic_read_lock);

  if (b - buf)
    retval = b - buf;
  return retval;
}

// ---- Write --------------------------------------------------------------------

ssize_t n_tty_write(tty_struct *tty, file *file, const unsigned char *buf, size_t nr) {
  const unsigned char *b = buf;
  DEFINE_WAIT_FUNC(wait, n_tty_wake);
  int c;
  ssize_t retval = 0;

  // Job control check -- must be done at start (POSIX.1 7.1.1.4).
  if (L_FLAG(tty, TOSTOP) && file->f_op->write != redirected_tty_write) {
    retval = tty_check_change(tty);
    if (retval)
      return retval;
  }

  down_read(&tty->termios_rwsem);

  // Write out any echoed characters that are still pending.
  process_echoes(tty);

  add_wait_queue(&tty->write_wait, &wait);
  while (1) {
    if (signal_pending(current)) {
      retval = -ERESTARTSYS;
      break;
    }
    if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
      retval = -EIO;
      break;
    }
    if (O_FLAG(tty, OPOST)) {
      while (nr > 0) {
        ssize_t num = process_output_block(tty, b, static_cast<unsigned>(nr));
        if (num < 0) {
          if (num == -EAGAIN)
            break;
          retval = num;
          goto break_out;
        }
        b += num;
        nr -= static_cast<size_t>(num);
        if (nr == 0)
          break;
        c = *b;
        if (process_output(static_cast<unsigned char>(c), tty) < 0)
          break;
        b++;
        nr--;
      }
      if (tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
    } else {
      n_tty_data *ldata = ldata_of(tty);
      while (nr > 0) {
        mutex_lock(&ldata->output_lock);
        c = tty->ops->write(tty, b, static_cast<int>(nr));
        mutex_unlock(&ldata->output_lock);
        if (c < 0) {
          retval = c;
          goto break_out;
        }
        if (!c)
          break;
        b += c;
        nr -= static_cast<size_t>(c);
      }
    }
    if (!nr)
      break;
    if ((file->f_flags & O_NONBLOCK) || test_bit(TTY_LDISC_CHANGING, &tty->flags)) {
      retval = -EAGAIN;
      break;
    }
    up_read(&tty->termios_rwsem);

    (void)wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);

    down_read(&tty->termios_rwsem);
  }
break_out:
  remove_wait_queue(&tty->write_wait, &wait);
  if (nr && tty->fasync)
    set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  up_read(&tty->termios_rwsem);
  return (b - buf) ? b - buf : retval;
}

// ---- Poll and ioctl -----------------------------------------------------------

unsigned int n_tty_poll(tty_struct *tty, file *file, poll_table *wait) {
  unsigned int mask = 0;

  poll_wait(file, &tty->read_wait, wait);
  poll_wait(file, &tty->write_wait, wait);
  if (input_available_p(tty, 1)) {
    mask |= POLLIN | POLLRDNORM;
  } else {
    tty_buffer_flush_work(tty->port);
    if (input_available_p(tty, 1))
      mask |= POLLIN | POLLRDNORM;
  }
  if (tty->packet && tty->link->ctrl_status)
    mask |= POLLPRI | POLLIN | POLLRDNORM;
  if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
    mask |= POLLHUP;
  if (tty_hung_up_p(file))
    mask |= POLLHUP;
  if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < 256 &&
      tty_write_room(tty) > 0)
    mask |= POLLOUT | POLLWRNORM;
  return mask;
}

unsigned long inq_canon(n_tty_data *ldata) {
  size_t nr, head, tail;

  if (ldata->canon_head == ldata->read_tail)
    return 0;
  head = ldata->canon_head;
  tail = ldata->read_tail;
  nr = head - tail;
  // Skip EOF-chars..
  while (head != tail) {
    if (test_bit(tail & (N_TTY_BUF_SIZE - 1), ldata->read_flags) && read_buf(ldata, tail) == 0)
      nr--;
    tail++;
  }
  return nr;
}

int n_tty_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg) {
  n_tty_data *ldata = ldata_of(tty);
  int retval;

  switch (cmd) {
    case TIOCOUTQ: {
      int v = tty_chars_in_buffer(tty);
      return copy_to_user(reinterpret_cast<void __user *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
    }
    case TIOCINQ: {
      down_write(&tty->termios_rwsem);
      if (L_FLAG(tty, ICANON) && !L_FLAG(tty, EXTPROC))
        retval = static_cast<int>(inq_canon(ldata));
      else
        retval = static_cast<int>(read_cnt(ldata));
      up_write(&tty->termios_rwsem);
      return copy_to_user(reinterpret_cast<void __user *>(arg), &retval, sizeof(retval)) ? -EFAULT : 0;
    }
    default:
      return n_tty_ioctl_helper(tty, file, cmd, arg);
  }
}

tty_ldisc_ops n_tty_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = 0,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .receive_buf2 = n_tty_receive_buf2,
    .owner = nullptr,
    .refcount = 0,
};

}  // namespace

void n_tty_inherit_ops(tty_ldisc_ops *ops) {
  *ops = n_tty_ops;
  ops->owner = nullptr;
  ops->refcount = ops->flags = 0;
}

void n_tty_init() { (void)tty_register_ldisc(N_TTY, &n_tty_ops); }

}  // namespace zavik
