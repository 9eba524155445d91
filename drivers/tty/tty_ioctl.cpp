// Terminal settings: the baud-rate encoding, installing settings with the
// locked bits, the settings ioctls in their four user formats, waiting until
// output is sent, flushing, and output and input flow control.
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/termios.h>
#include <zavik/tty.h>
#include <zavik/uaccess.h>

#include "tty_internal.h"

namespace zavik {

namespace {

// Speeds by code: 0..15, then the extended codes 0x1001..0x100f at 16..30.
constexpr u32 baud_table[] = {0,      50,     75,      110,     134,     150,     200,     300,
                              600,    1200,   1800,    2400,    4800,    9600,    19200,   38400,
                              57600,  115200, 230400,  460800,  500000,  576000,  921600,  1000000,
                              1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
// Parallel to baud_table: the code at an index stands for the speed at the same index, so 0x1002
// at 17 means 115200. The encoding loop walks both tables with one counter, so a speed added to
// one needs its code at the same place in the other.
constexpr u32 baud_bits[] = {0,      1,      2,      3,      4,      5,      6,      7,      8,      9,      10,
                             11,     12,     13,     14,     15,     0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006,
                             0x1007, 0x1008, 0x1009, 0x100a, 0x100b, 0x100c, 0x100d, 0x100e, 0x100f};
constexpr int n_baud_table = ARRAY_SIZE(baud_table);
static_assert(n_baud_table == 31);

}  // namespace

// Turns the output code in c_cflag into a speed by table index. An unusable extended code has
// CBAUDEX cleared in the caller's structure, so this lookup can modify its argument.
u32 tty_termios_baud_rate(ktermios *termios) {
  u32 cbaud = termios->c_cflag & CBAUD;
  // Magic token for arbitrary speed via c_ispeed/c_ospeed.
  if (cbaud == BOTHER)
    return termios->c_ospeed;
  if (cbaud & CBAUDEX) {
    // Extended codes restart at 1 but sit after the 16 plain ones, hence the shift by 15. Code
    // 0x1002 becomes 2, then index 17, which is 115200.
    cbaud &= ~CBAUDEX;
    if (cbaud < 1 || cbaud + 15 > static_cast<u32>(n_baud_table))
      termios->c_cflag &= ~CBAUDEX;
    else
      cbaud += 15;
  }
  // An index past the end of the table yields 0 instead of an out-of-bounds read.
  return cbaud >= static_cast<u32>(n_baud_table) ? 0 : baud_table[cbaud];
}

u32 tty_termios_input_baud_rate(ktermios *termios) {
  u32 cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
  // An input code of B0 means that input runs at the output speed, so the output lookup decides,
  // including its handling of BOTHER.
  if (cbaud == B0)
    return tty_termios_baud_rate(termios);
  // Magic token for arbitrary speed via c_ispeed.
  if (cbaud == BOTHER)
    return termios->c_ispeed;
  if (cbaud & CBAUDEX) {
    cbaud &= ~CBAUDEX;
    if (cbaud < 1 || cbaud + 15 > static_cast<u32>(n_baud_table))
      termios->c_cflag &= ~(CBAUDEX << IBSHIFT);
    else
      cbaud += 15;
  }
  return cbaud >= static_cast<u32>(n_baud_table) ? 0 : baud_table[cbaud];
}

// Stores the exact speeds, then picks the codes that describe them. A table speed matches if it
// lies within one fiftieth, or 2 percent, of the request: 9500 gives a window of 9310 to 9690, so
// the code becomes the one for 9600 while c_ospeed stays 9500.
void tty_termios_encode_baud_rate(ktermios *termios, u32 ibaud, u32 obaud) {
  int i = 0;
  int ifound = -1, ofound = -1;
  u32 iclose = ibaud / 50, oclose = obaud / 50;
  int ibinput = 0;

  if (obaud == 0)  // CD dropped
    ibaud = 0;     // Clear ibaud to be sure
  termios->c_ispeed = ibaud;
  termios->c_ospeed = obaud;

  // The old codes must be examined here and in the two tests below, before both code fields are
  // cleared, because they tell whether the caller named an input speed or asked for an exact one.
  if (((termios->c_cflag >> IBSHIFT) & CBAUD) != B0)
    ibinput = 1;  // An input speed was specified

  // An explicit speed asks for exactly that speed.
  if ((termios->c_cflag & CBAUD) == BOTHER) {
    // With no tolerance only an exact table speed gets a standard code. A request for 9500 through
    // BOTHER therefore stays BOTHER and isn't rounded to 9600.
    oclose = 0;
    if (!ibinput)
      iclose = 0;
  }
  if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
    iclose = 0;

  termios->c_cflag &= ~CBAUD;
  termios->c_cflag &= ~CIBAUD;

  // Our goal is to find a close match to the standard baud rate returned
  // and to keep the fields consistent.
  do {
    // The closest neighbours in the table, 460800 and 500000, are more than 8 percent apart, so at
    // most one entry can match and OR-ing its code in cannot mix two codes.
    if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
      termios->c_cflag |= baud_bits[i];
      ofound = i;
    }
    if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
      // Input matches the same entry as output and no input code was given, so the input bits stay
      // B0. tty_termios_input_baud_rate reads that as "same as output".
      if (ofound == i && !ibinput) {
        ifound = i;
      } else {
        ifound = i;
        termios->c_cflag |= (baud_bits[i] << IBSHIFT);
      }
    }
  } while (++i < n_baud_table);

  // If we found no match then use BOTHER.
  if (ofound == -1)
    termios->c_cflag |= BOTHER;
  // Set exact input bits only if the input and output differ or the user
  // already did.
  if (ifound == -1 && (ibaud != obaud || ibinput))
    termios->c_cflag |= (BOTHER << IBSHIFT);
}

void tty_encode_baud_rate(tty_struct *tty, u32 ibaud, u32 obaud) {
  tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

// Used by tty_set_termios when the driver has no set_termios callback. Speeds and the remaining
// c_cflag bits return to their old values, while the input, output and local flags of the request
// stay.
void tty_termios_copy_hw(ktermios *new_termios, ktermios *old) {
  // The bits a driver without hardware settings keeps from the request.
  new_termios->c_cflag &= HUPCL | CREAD | CLOCAL;
  new_termios->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
  new_termios->c_ispeed = old->c_ispeed;
  new_termios->c_ospeed = old->c_ospeed;
}

// Ignores the same three c_cflag bits that tty_termios_copy_hw takes from the request, so settings
// that went through that function compare as unchanged against the old ones.
int tty_termios_hw_change(const ktermios *a, const ktermios *b) {
  if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
    return 1;
  if ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL))
    return 1;
  return 0;
}

// The read lock keeps a writer from changing the settings halfway through the copy. Callers can
// then use the snapshot without the lock, for example while copying to user memory.
void copy_termios(tty_struct *tty, ktermios *kterm) {
  down_read(&tty->termios_rwsem);
  *kterm = tty->termios;
  up_read(&tty->termios_rwsem);
}

// A driver without the callback counts as having nothing queued, so tty_wait_until_sent ends its
// loop on the first check.
int tty_chars_in_buffer(tty_struct *tty) {
  if (tty->ops->chars_in_buffer)
    return tty->ops->chars_in_buffer(tty);
  return 0;
}

int tty_write_room(tty_struct *tty) {
  if (tty->ops->write_room)
    return tty->ops->write_room(tty);
  return 2048;
}

void tty_driver_flush_buffer(tty_struct *tty) {
  if (tty->ops->flush_buffer)
    tty->ops->flush_buffer(tty);
}

void tty_reset_termios(tty_struct *tty) {
  down_write(&tty->termios_rwsem);
  // The driver's defaults are copied first because both speeds are then derived from the copied
  // codes. Where a code is BOTHER, the speed that came with the defaults is kept.
  tty->termios = tty->driver->init_termios;
  tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
  tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
  up_write(&tty->termios_rwsem);
}

// ---- Flow control -------------------------------------------------------------

void tty_throttle(tty_struct *tty) {
  down_write(&tty->termios_rwsem);
  // Check TTY_THROTTLED first so it indicates our state.
  if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle)
    tty->ops->throttle(tty);
  // Drops any mark left in flow_change, which tty_throttle_safe and tty_unthrottle_safe compare
  // before they act.
  tty->flow_change = 0;
  up_write(&tty->termios_rwsem);
}

void tty_unthrottle(tty_struct *tty) {
  down_write(&tty->termios_rwsem);
  if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
    tty->ops->unthrottle(tty);
  tty->flow_change = 0;
  up_write(&tty->termios_rwsem);
}

// Throttles only if flow_change still holds TTY_THROTTLE_SAFE once the mutex is held. A return of
// 1 means the mark had changed and nothing was done; 0 means the terminal is throttled, whether by
// this call or already before it.
int tty_throttle_safe(tty_struct *tty) {
  int ret = 0;
  mutex_lock(&tty->throttle_mutex);
  if (!tty_throttled(tty)) {
    if (tty->flow_change != TTY_THROTTLE_SAFE) {
      ret = 1;
    } else {
      set_bit(TTY_THROTTLED, &tty->flags);
      if (tty->ops->throttle)
        tty->ops->throttle(tty);
    }
  }
  mutex_unlock(&tty->throttle_mutex);
  return ret;
}

// Mirror of tty_throttle_safe under the same mutex, so the two cannot interleave. It returns 1 if
// the terminal is throttled but flow_change no longer holds TTY_UNTHROTTLE_SAFE.
int tty_unthrottle_safe(tty_struct *tty) {
  int ret = 0;
  mutex_lock(&tty->throttle_mutex);
  if (tty_throttled(tty)) {
    if (tty->flow_change != TTY_UNTHROTTLE_SAFE) {
      ret = 1;
    } else {
      clear_bit(TTY_THROTTLED, &tty->flags);
      if (tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    }
  }
  mutex_unlock(&tty->throttle_mutex);
  return ret;
}

// The stopped flag makes repeated calls harmless: the driver's stop callback runs only on the
// change from running to stopped. Callers here hold an irq_save_guard around the test and the
// update.
void __stop_tty(tty_struct *tty) {
  if (tty->stopped)
    return;
  tty->stopped = 1;
  if (tty->ops->stop)
    tty->ops->stop(tty);
}

void stop_tty(tty_struct *tty) {
  irq_save_guard g;
  __stop_tty(tty);
}

void __start_tty(tty_struct *tty) {
  // A stop requested through TCOOFF sets flow_stopped and outlasts an ordinary start_tty. TCOON
  // has to clear that flag before calling here.
  if (!tty->stopped || tty->flow_stopped)
    return;
  tty->stopped = 0;
  if (tty->ops->start)
    tty->ops->start(tty);
  // Writers may have gone to sleep while output was stopped, so they are woken once the driver has
  // been restarted.
  tty_wakeup(tty);
}

void start_tty(tty_struct *tty) {
  irq_save_guard g;
  __start_tty(tty);
}

// Sends one flow control character. A driver with its own send_xchar callback gets it directly,
// without the write lock; otherwise it goes through the normal write path, with a stopped terminal
// started just for that byte and stopped again afterwards.
int tty_send_xchar(tty_struct *tty, char ch) {
  int was_stopped = tty->stopped;

  if (tty->ops->send_xchar) {
    down_read(&tty->termios_rwsem);
    tty->ops->send_xchar(tty, ch);
    up_read(&tty->termios_rwsem);
    return 0;
  }

  // The write lock keeps the character and the brief restart from mixing with another writer. It
  // is taken before termios_rwsem and released after it.
  if (tty_write_lock(tty, 0) < 0)
    return -ERESTARTSYS;

  down_read(&tty->termios_rwsem);
  if (was_stopped)
    start_tty(tty);
  tty->ops->write(tty, reinterpret_cast<const unsigned char *>(&ch), 1);
  if (was_stopped)
    stop_tty(tty);
  up_read(&tty->termios_rwsem);
  tty_write_unlock(tty);
  return 0;
}

// Waits in two stages: first until the driver's buffer is empty, then in the driver's own
// wait_until_sent callback. A timeout of 0 means no limit.
void tty_wait_until_sent(tty_struct *tty, long timeout) {
  if (!timeout)
    timeout = MAX_SCHEDULE_TIMEOUT;

  long t = timeout;
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  for (;;) {
    // Joining the queue before checking the buffer matters: a wakeup that arrives between the
    // check and schedule_timeout then still ends the sleep.
    long intr = prepare_to_wait_event(&tty->write_wait, &wait, TASK_INTERRUPTIBLE);
    if (!tty_chars_in_buffer(tty))
      break;
    if (intr || !t)
      break;
    t = schedule_timeout(t);
  }
  finish_wait(&tty->write_wait, &wait);
  if (t <= 0 && timeout != MAX_SCHEDULE_TIMEOUT)
    return;
  // An unlimited wait is handed to the driver as 0, the same way callers of this function express
  // it. A limited wait passes on only the time that is left.
  if (timeout == MAX_SCHEDULE_TIMEOUT)
    t = 0;
  if (tty->ops->wait_until_sent)
    tty->ops->wait_until_sent(tty, static_cast<int>(t));
}

// ---- Installing settings ----------------------------------------------------

namespace {

// Puts the old value back wherever termios_locked has a bit set. With old 0101, request 0011 and
// lock 0100, the result is 0111: the locked bit stays on and the others follow the request.
void unset_locked_termios(tty_struct *tty, const ktermios *old) {
  ktermios *termios = &tty->termios;
  const ktermios *locked = &tty->termios_locked;

#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
  NOSET_MASK(termios->c_iflag, old->c_iflag, locked->c_iflag);
  NOSET_MASK(termios->c_oflag, old->c_oflag, locked->c_oflag);
  NOSET_MASK(termios->c_cflag, old->c_cflag, locked->c_cflag);
  NOSET_MASK(termios->c_lflag, old->c_lflag, locked->c_lflag);
#undef NOSET_MASK
  // The line number and the control characters are locked as whole values, so any nonzero entry in
  // the lock structure keeps the old one.
  termios->c_line = locked->c_line ? old->c_line : termios->c_line;
  for (int i = 0; i < NCCS; i++)
    termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
  // The input and output speeds are taken as given.
}

}  // namespace

// Installs settings in a fixed order: save the old ones, store the request, undo locked changes,
// then tell the driver and after it the line discipline, which thus sees what the driver left in
// place. The callbacks run with termios_rwsem held for writing, so they must not call helpers that
// take it, such as tty_throttle.
int tty_set_termios(tty_struct *tty, ktermios *new_termios) {
  ktermios old_termios;
  tty_ldisc *ld;

  WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);

  down_write(&tty->termios_rwsem);
  old_termios = tty->termios;
  tty->termios = *new_termios;
  unset_locked_termios(tty, &old_termios);

  if (tty->ops->set_termios)
    tty->ops->set_termios(tty, &old_termios);
  else
    tty_termios_copy_hw(&tty->termios, &old_termios);

  // Without a line discipline the reference is null and this step is skipped. Otherwise the
  // reference keeps it in place during the callback and must be dropped again.
  ld = tty_ldisc_ref(tty);
  if (ld != nullptr) {
    if (ld->ops->set_termios)
      ld->ops->set_termios(tty, &old_termios);
    tty_ldisc_deref(ld);
  }
  up_write(&tty->termios_rwsem);
  return 0;
}

namespace {

// TERMIOS_TERMIO and TERMIOS_OLD select the user format, and with neither set the termios2 layout
// is read. The other two bits ask for an input flush and for a wait until output is sent.
constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8;

// The termio format has 16-bit flags, so the upper half of each kernel flag word is preserved:
// 0x00014500 combined with 0x0100 gives 0x00010100. Control characters beyond the first NCC also
// keep their values, so the caller must pass in filled settings.
int user_termio_to_kernel_termios(ktermios *termios, const termio __user *termio) {
  ::zavik::termio v;
  if (copy_from_user(&v, termio, sizeof(v)))
    return -EFAULT;
  termios->c_iflag = (termios->c_iflag & 0xffff0000u) | v.c_iflag;
  termios->c_oflag = (termios->c_oflag & 0xffff0000u) | v.c_oflag;
  termios->c_cflag = (termios->c_cflag & 0xffff0000u) | v.c_cflag;
  termios->c_lflag = (termios->c_lflag & 0xffff0000u) | v.c_lflag;
  termios->c_line = v.c_line;
  memcpy(termios->c_cc, v.c_cc, NCC);
  return 0;
}

int kernel_termios_to_user_termio(termio __user *termio, const ktermios *termios) {
  ::zavik::termio v;
  // Clearing the whole structure first keeps leftover stack bytes in any padding from reaching
  // user memory.
  memset(&v, 0, sizeof(v));
  v.c_iflag = static_cast<u16>(termios->c_iflag);
  v.c_oflag = static_cast<u16>(termios->c_oflag);
  v.c_cflag = static_cast<u16>(termios->c_cflag);
  v.c_lflag = static_cast<u16>(termios->c_lflag);
  v.c_line = termios->c_line;
  memcpy(v.c_cc, termios->c_cc, NCC);
  // Only the 8 control characters of the format are written.
  return copy_to_user(termio, &v, offsetof(::zavik::termio, c_cc) + NCC) ? -EFAULT : 0;
}

int set_termios(tty_struct *tty, void __user *arg, int opt) {
  ktermios tmp_termios;
  tty_ldisc *ld;
  int retval = tty_check_change(tty);

  if (retval)
    return retval;

  // Starts from the current settings because a user format may cover only part of the structure;
  // whatever it leaves out keeps its present value.
  down_read(&tty->termios_rwsem);
  tmp_termios = tty->termios;
  up_read(&tty->termios_rwsem);

  if (opt & TERMIOS_TERMIO) {
    if (user_termio_to_kernel_termios(&tmp_termios, static_cast<termio __user *>(arg)))
      return -EFAULT;
  } else if (opt & TERMIOS_OLD) {
    if (copy_from_user(&tmp_termios, arg, TERMIOS_USER_SIZE))
      return -EFAULT;
  } else {
    if (copy_from_user(&tmp_termios, arg, TERMIOS2_USER_SIZE))
      return -EFAULT;
  }

  // The speeds follow the codes; an explicit code keeps the given speed.
  tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
  tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

  // The line discipline is released before the wait below, so its reference isn't held during a
  // sleep that may last without limit.
  ld = tty_ldisc_ref(tty);
  if (ld != nullptr) {
    if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
      ld->ops->flush_buffer(tty);
    tty_ldisc_deref(ld);
  }

  if (opt & TERMIOS_WAIT) {
    // The wait has no time limit but a signal can end it. In that case the new settings are not
    // installed and the call returns -ERESTARTSYS.
    tty_wait_until_sent(tty, 0);
    if (signal_pending(current))
      return -ERESTARTSYS;
  }

  tty_set_termios(tty, &tmp_termios);
  return 0;
}

int get_termio(tty_struct *tty, termio __user *termio) {
  ktermios kterm;
  copy_termios(tty, &kterm);
  return kernel_termios_to_user_termio(termio, &kterm);
}

// Builds the flags from a cooked default, and later tests override earlier ones. Raw comes last,
// so 0x22, cbreak plus raw, ends up as raw, while echo survives both.
int set_sgflags(ktermios *termios, int flags) {
  termios->c_iflag = ICRNL | IXON;
  termios->c_oflag = 0;
  termios->c_lflag = ISIG | ICANON;
  if (flags & 0x02) {  // cbreak
    termios->c_iflag = 0;
    termios->c_lflag &= ~ICANON;
  }
  if (flags & 0x08) {  // echo
    termios->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
  }
  if (flags & 0x10) {  // crmod
    termios->c_oflag |= OPOST | ONLCR;
  }
  if (flags & 0x20) {  // raw
    termios->c_iflag = 0;
    termios->c_lflag &= ~(ISIG | ICANON);
  }
  // Without line editing, VMIN 1 and VTIME 0 make a read wait for at least one character with no
  // timer.
  if (!(termios->c_lflag & ICANON)) {
    termios->c_cc[VMIN] = 1;
    termios->c_cc[VTIME] = 0;
  }
  return 0;
}

// Reverses set_sgflags, with signals telling cbreak from raw once ICANON is off. Settings made
// from 0x22 read back as 0x20, since raw had cleared ISIG. The caller holds termios_rwsem.
int get_sgflags(tty_struct *tty) {
  int flags = 0;
  if (!L_FLAG(tty, ICANON)) {
    if (L_FLAG(tty, ISIG))
      flags |= 0x02;  // cbreak
    else
      flags |= 0x20;  // raw
  }
  if (L_FLAG(tty, ECHO))
    flags |= 0x08;  // echo
  if (O_FLAG(tty, OPOST))
    if (O_FLAG(tty, ONLCR))
      flags |= 0x10;  // crmod
  return flags;
}

int get_sgttyb(tty_struct *tty, sgttyb __user *sgttyb) {
  ::zavik::sgttyb tmp;
  down_read(&tty->termios_rwsem);
  tmp.sg_ispeed = static_cast<u8>(tty->termios.c_ispeed);
  tmp.sg_ospeed = static_cast<u8>(tty->termios.c_ospeed);
  tmp.sg_erase = tty->termios.c_cc[VERASE];
  tmp.sg_kill = tty->termios.c_cc[VKILL];
  tmp.sg_flags = get_sgflags(tty);
  up_read(&tty->termios_rwsem);
  return copy_to_user(sgttyb, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int set_sgttyb(tty_struct *tty, sgttyb __user *sgttyb) {
  ::zavik::sgttyb tmp;
  ktermios termios;
  int retval = tty_check_change(tty);
  if (retval)
    return retval;
  if (copy_from_user(&tmp, sgttyb, sizeof(tmp)))
    return -EFAULT;

  down_write(&tty->termios_rwsem);
  // Works on a local copy, so the terminal itself changes only in tty_set_termios, where the
  // locked bits are applied. The current speeds are encoded again; those in the request are not
  // used.
  termios = tty->termios;
  termios.c_cc[VERASE] = tmp.sg_erase;
  termios.c_cc[VKILL] = tmp.sg_kill;
  set_sgflags(&termios, tmp.sg_flags);
  // Try and encode into Bfoo format.
  tty_termios_encode_baud_rate(&termios, termios.c_ispeed, termios.c_ospeed);
  up_write(&tty->termios_rwsem);
  // Must come after the unlock, because tty_set_termios takes the same lock for writing.
  tty_set_termios(tty, &termios);
  return 0;
}

int get_ltchars(tty_struct *tty, ltchars __user *ltchars) {
  ::zavik::ltchars tmp;
  down_read(&tty->termios_rwsem);
  tmp.t_suspc = tty->termios.c_cc[VSUSP];
  // What is dsuspc anyway?
  tmp.t_dsuspc = tty->termios.c_cc[VSUSP];
  tmp.t_rprntc = tty->termios.c_cc[VREPRINT];
  // What is flushc anyway?
  tmp.t_flushc = tty->termios.c_cc[VEOL2];
  tmp.t_werasc = tty->termios.c_cc[VWERASE];
  tmp.t_lnextc = tty->termios.c_cc[VLNEXT];
  up_read(&tty->termios_rwsem);
  return copy_to_user(ltchars, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// t_dsuspc is not stored. get_ltchars reports VSUSP in both suspend fields, so writing back what
// was read changes nothing.
int set_ltchars(tty_struct *tty, ltchars __user *ltchars) {
  ::zavik::ltchars tmp;
  if (copy_from_user(&tmp, ltchars, sizeof(tmp)))
    return -EFAULT;
  down_write(&tty->termios_rwsem);
  tty->termios.c_cc[VSUSP] = tmp.t_suspc;
  // daft
  tty->termios.c_cc[VEOL2] = tmp.t_flushc;
  tty->termios.c_cc[VREPRINT] = tmp.t_rprntc;
  tty->termios.c_cc[VWERASE] = tmp.t_werasc;
  tty->termios.c_cc[VLNEXT] = tmp.t_lnextc;
  up_write(&tty->termios_rwsem);
  return 0;
}

// Any nonzero argument sets CLOCAL and zero clears it. The bit is read back after the driver's
// callback, since the driver may alter the settings; if it differs from the request the result is
// -EINVAL and the driver's choice stays.
int tty_change_softcar(tty_struct *tty, int arg) {
  int ret = 0;
  u32 bit = arg ? CLOCAL : 0;
  ktermios old;

  down_write(&tty->termios_rwsem);
  old = tty->termios;
  tty->termios.c_cflag &= ~CLOCAL;
  tty->termios.c_cflag |= bit;
  if (tty->ops->set_termios)
    tty->ops->set_termios(tty, &old);
  if ((tty->termios.c_cflag & CLOCAL) != bit)
    ret = -EINVAL;
  up_write(&tty->termios_rwsem);
  return ret;
}

}  // namespace

int tty_mode_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg) {
  tty_struct *real_tty;
  void __user *p = reinterpret_cast<void __user *>(arg);
  int ret = 0;
  ktermios kterm;

  BUG_ON(file == nullptr);

  // For the master side of a pty the settings live on the linked side, so every command below acts
  // on that one. This also avoids the warning in tty_set_termios.
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
    real_tty = tty->link;
  else
    real_tty = tty;

  switch (cmd) {
    case TIOCGETP:
      return get_sgttyb(real_tty, static_cast<sgttyb __user *>(p));
    case TIOCSETP:
    case TIOCSETN:
      return set_sgttyb(real_tty, static_cast<sgttyb __user *>(p));
    case TIOCGLTC:
      return get_ltchars(real_tty, static_cast<ltchars __user *>(p));
    case TIOCSLTC:
      return set_ltchars(real_tty, static_cast<ltchars __user *>(p));
    // The set commands come in threes for each format: the F form flushes input and waits for
    // output, the W form only waits, and the plain form applies at once.
    case TCSETSF:
      return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
      return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
      return set_termios(real_tty, p, TERMIOS_OLD);
    case TCGETS:
      copy_termios(real_tty, &kterm);
      if (copy_to_user(p, &kterm, TERMIOS_USER_SIZE))
        ret = -EFAULT;
      return ret;
    case TCGETS2:
      copy_termios(real_tty, &kterm);
      if (copy_to_user(p, &kterm, TERMIOS2_USER_SIZE))
        ret = -EFAULT;
      return ret;
    case TCSETSF2:
      return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
      return set_termios(real_tty, p, TERMIOS_WAIT);
    case TCSETS2:
      return set_termios(real_tty, p, 0);
    case TCGETA:
      return get_termio(real_tty, static_cast<termio __user *>(p));
    case TCSETAF:
      return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
      return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
      return set_termios(real_tty, p, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS:
      down_read(&real_tty->termios_rwsem);
      kterm = real_tty->termios_locked;
      up_read(&real_tty->termios_rwsem);
      if (copy_to_user(p, &kterm, TERMIOS_USER_SIZE))
        ret = -EFAULT;
      return ret;
    case TIOCSLCKTRMIOS:
      if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
      // The current locks are read first so that fields beyond TERMIOS_USER_SIZE survive. User
      // memory is then read without the lock held, and a failed copy leaves the locks unchanged.
      down_read(&real_tty->termios_rwsem);
      kterm = real_tty->termios_locked;
      up_read(&real_tty->termios_rwsem);
      if (copy_from_user(&kterm, p, TERMIOS_USER_SIZE))
        return -EFAULT;
      down_write(&real_tty->termios_rwsem);
      real_tty->termios_locked = kterm;
      up_write(&real_tty->termios_rwsem);
      return 0;
    case TIOCGSOFTCAR: {
      int v;
      copy_termios(real_tty, &kterm);
      v = (kterm.c_cflag & CLOCAL) ? 1 : 0;
      return copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0;
    }
    case TIOCSSOFTCAR: {
      int v;
      if (copy_from_user(&v, p, sizeof(v)))
        return -EFAULT;
      return tty_change_softcar(real_tty, v);
    }
    default:
      return -ENOIOCTLCMD;
  }
}

namespace {

// Takes no reference on the line discipline, so the caller must keep it in place, and must not
// hold termios_rwsem, because tty_unthrottle takes it for writing. An unknown argument flushes
// nothing and gives -EINVAL.
int __tty_perform_flush(tty_struct *tty, unsigned long arg) {
  tty_ldisc *ld = tty->ldisc;
  switch (arg) {
    case TCIFLUSH:
      if (ld && ld->ops->flush_buffer) {
        ld->ops->flush_buffer(tty);
        // Discarding the input makes room again, so a sender that was throttled can be let go.
        tty_unthrottle(tty);
      }
      break;
    case TCIOFLUSH:
      if (ld && ld->ops->flush_buffer) {
        ld->ops->flush_buffer(tty);
        tty_unthrottle(tty);
      }
      tty_driver_flush_buffer(tty);
      break;
    case TCOFLUSH:
      tty_driver_flush_buffer(tty);
      break;
    default:
      return -EINVAL;
  }
  return 0;
}

}  // namespace

int tty_perform_flush(tty_struct *tty, unsigned long arg) {
  int retval = tty_check_change(tty);
  if (retval)
    return retval;
  // The reference keeps the line discipline in place during the flush. It may be null, in which
  // case input flushing is skipped but the driver's output buffer is still flushed.
  tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  retval = __tty_perform_flush(tty, arg);
  if (ld)
    tty_ldisc_deref(ld);
  return retval;
}

int n_tty_ioctl_helper(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg) {
  int retval;

  switch (cmd) {
    case TCXONC:
      // Past this check retval is 0, which is then the result for every valid argument that
      // doesn't send a character.
      retval = tty_check_change(tty);
      if (retval)
        return retval;
      switch (arg) {
        case TCOOFF: {
          irq_save_guard g;
          // flow_stopped records that the stop came from this command, so start_tty alone cannot
          // undo it. The guard ends with the block.
          if (!tty->flow_stopped) {
            tty->flow_stopped = 1;
            __stop_tty(tty);
          }
          break;
        }
        case TCOON: {
          irq_save_guard g;
          if (tty->flow_stopped) {
            // Has to be cleared first, since __start_tty returns at once while it is set.
            tty->flow_stopped = 0;
            __start_tty(tty);
          }
          break;
        }
        // TCIOFF and TCION control the other end's sending by transmitting the stop or start
        // character. If that character is 0 it is disabled, so nothing is sent and the call still
        // succeeds.
        case TCIOFF:
          if (STOP_CHAR(tty) != 0)
            retval = tty_send_xchar(tty, static_cast<char>(STOP_CHAR(tty)));
          break;
        case TCION:
          if (START_CHAR(tty) != 0)
            retval = tty_send_xchar(tty, static_cast<char>(START_CHAR(tty)));
          break;
        default:
          return -EINVAL;
      }
      return retval;
    case TCFLSH:
      retval = tty_check_change(tty);
      if (retval)
        return retval;
      return __tty_perform_flush(tty, arg);
    default:
      // Try the mode commands.
      return tty_mode_ioctl(tty, file, cmd, arg);
  }
}

}  // namespace zavik
