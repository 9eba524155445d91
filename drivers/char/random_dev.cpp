// The random driver's user interface: /dev/random (blocking reads of the
// blocking pool), /dev/urandom (the generator), writes that mix into the
// input pool, poll, SIGIO, the random ioctls and the getrandom call.
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/uaccess.h>
#include <zavik/wait.h>
#include <zavik/chacha20.h>
#include <zavik/irqflags.h>

#include "random_internal.h"

namespace zavik {

namespace {

// Carries bytes between user space and the pools through small stack buffers. Both read loops fill
// a buffer, copy it out, stop early on a signal or a fault, and wipe the buffer at the end. Writes
// go through write_pool, while credit is added by two ioctls that ask for CAP_SYS_ADMIN first. The
// two device tables share their write, ioctl and fasync handlers. sys_getrandom picks one of the
// same two read paths by flag, but waits for the generator where /dev/urandom only warns.
constexpr size_t RANDOM_READ_MAX = 512;       // one blocking read
// At 64 eighth-bits per byte, 0x1ffffff bytes make 0x7fffffc0, which still fits an int. A longer
// request is cut to this and returns short.
constexpr size_t URANDOM_READ_MAX = 0x1ffffff;  // INT_MAX >> (ENTROPY_SHIFT + 3)
constexpr size_t LARGE_REQUEST = 256;          // reads above this yield now and then
constexpr int CREDIT_MAX_BITS = 4096;          // the input pool's size in bits

// The random ioctls as this processor encodes them.
constexpr unsigned RNDGETENTCNT = 0x40045200;
constexpr unsigned RNDADDTOENTCNT = 0x80045201;
constexpr unsigned RNDADDENTROPY = 0x80085203;
constexpr unsigned RNDZAPENTCNT = 0x20005204;
constexpr unsigned RNDCLEARPOOL = 0x20005206;
constexpr unsigned RNDRESEEDCRNG = 0x20005207;

constexpr unsigned GRND_NONBLOCK = 1, GRND_RANDOM = 2;

int maxwarn = 10;  // uninitialized-urandom warnings left

// Before each piece of a large read: a pending signal ends the copy, else
// the task yields. True when the copy must end.
bool large_read_yield(bool large) {
  // The signal test sits behind need_resched, so a signal ends a large read only once a reschedule
  // is due, and a read of up to 256 bytes is not cut short here.
  if (!large || !need_resched())
    return false;
  if (signal_pending(current))
    return true;
  schedule();
  return false;
}

// The grant of the blocking pool for nbytes, copied in 10-byte pieces.
ssize_t extract_entropy_user(entropy_store *r, char __user *buf, size_t nbytes) {
  bool large = nbytes > LARGE_REQUEST;
  // The top-up comes before account, whose result replaces nbytes: from there on the loop serves
  // the grant, not the request. A grant of 0 skips the loop and returns 0, on which blocking_read
  // waits.
  xfer_secondary_pool(r, nbytes);
  nbytes = account(r, nbytes, 0);
  u8 tmp[10];
  ssize_t ret = 0;
  while (nbytes) {
    if (large_read_yield(large)) {
      // Bytes already copied are reported as a short read; the restart code is for a read that
      // delivered nothing.
      if (!ret)
        ret = -ERESTARTSYS;
      break;
    }
    extract_buf(r, tmp);
    // A grant of 25 bytes goes out as 10, 10 and 5.
    size_t i = min(nbytes, sizeof(tmp));
    if (copy_to_user(buf, tmp, i)) {
      ret = -EFAULT;
      break;
    }
    nbytes -= i;
    buf += i;
    ret += static_cast<ssize_t>(i);
  }
  memzero_explicit(tmp, sizeof(tmp));
  return ret;
}

ssize_t blocking_read(bool nonblock, char __user *buf, size_t nbytes) {
  // Must come before the loop: there a result of 0 means "no entropy yet", so an empty request
  // would wait or fail with -EAGAIN.
  if (!nbytes)
    return 0;
  nbytes = min(nbytes, RANDOM_READ_MAX);
  for (;;) {
    ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
    if (n)
      return n;
    if (nonblock)
      return -EAGAIN;
    (void)wait_event_interruptible(random_read_wait, entropy_bits(&input_pool) >= random_read_wakeup_bits);
    // The result of the wait is dropped, so this test is what lets a signal end the loop. After a
    // plain wake-up the extraction is tried again, since another reader may have taken the entropy
    // first.
    if (signal_pending(current))
      return -ERESTARTSYS;
  }
}

ssize_t extract_crng_user(char __user *buf, size_t nbytes) {
  bool large = nbytes > LARGE_REQUEST;
  alignas(4) u8 tmp[CHACHA20_BLOCK_SIZE];
  // Starts at a full block, so that if no block is drawn the rekeying below is told that nothing
  // in tmp is left over.
  size_t i = CHACHA20_BLOCK_SIZE;
  ssize_t ret = 0;
  while (nbytes) {
    if (large_read_yield(large)) {
      if (!ret)
        ret = -ERESTARTSYS;
      break;
    }
    _extract_crng(&primary_crng, tmp);
    i = min(nbytes, CHACHA20_BLOCK_SIZE);
    if (copy_to_user(buf, tmp, i)) {
      ret = -EFAULT;
      break;
    }
    nbytes -= i;
    buf += i;
    ret += static_cast<ssize_t>(i);
  }
  // Needs tmp intact, so it runs before the wipe. A 100-byte read takes 64 and then 36 bytes,
  // which leaves 28 unused bytes of the last block for the new key. After a fault, the piece that
  // failed to copy counts as used.
  _crng_backtrack_protect(&primary_crng, tmp, i);
  memzero_explicit(tmp, sizeof(tmp));
  return ret;
}

ssize_t urandom_read_user(char __user *buf, size_t nbytes) {
  // maxwarn drops even when the rate limit swallows the message. Once it reaches 0, early reads
  // skip both the warning and the counter reset.
  if (!crng_ready() && maxwarn > 0) {
    maxwarn--;
    if (__ratelimit(&urandom_warning))
      printk(KERN_NOTICE "random: %s: uninitialized urandom read (%zd bytes read)\n", current->comm,
             static_cast<ssize_t>(nbytes));
    // The guard ends with this block, so the copy to user space, which may sleep, runs outside it.
    irq_save_guard guard;
    crng_init_cnt = 0;
  }
  return extract_crng_user(buf, min(nbytes, URANDOM_READ_MAX));
}

// Mixes user bytes into the pool, 64 at a time; no entropy is credited.
int write_pool(entropy_store *r, const char __user *buf, size_t count) {
  u32 tmp[16];
  while (count > 0) {
    size_t bytes = min(count, sizeof(tmp));
    // On a fault the pieces before it stay mixed in, although the caller gets only -EFAULT.
    if (copy_from_user(tmp, buf, bytes))
      return -EFAULT;
    count -= bytes;
    buf += bytes;
    mix_pool_bytes(r, tmp, static_cast<int>(bytes));
    cond_resched();
  }
  return 0;
}

int credit_entropy_bits_safe(entropy_store *r, int nbits) {
  if (nbits < 0)
    return -EINVAL;
  // A claim of 5000 bits is credited as 4096, the most the pool can hold.
  credit_entropy_bits(r, min(nbits, CREDIT_MAX_BITS));
  return 0;
}

int get_user_int(int *out, const void __user *p) { return copy_from_user(out, p, sizeof(*out)) ? -EFAULT : 0; }

// ---- File operations ---------------------------------------------------------

ssize_t random_read(file *f, char __user *buf, size_t nbytes, loff_t *) {
  return blocking_read(f->f_flags & O_NONBLOCK, buf, nbytes);
}

ssize_t urandom_read(file *, char __user *buf, size_t nbytes, loff_t *) { return urandom_read_user(buf, nbytes); }

ssize_t random_write(file *, const char __user *buf, size_t count, loff_t *) {
  int ret = write_pool(&input_pool, buf, count);
  return ret ? ret : static_cast<ssize_t>(count);
}

unsigned random_poll(file *f, poll_table_struct *wait) {
  // Both queues are registered before the counts are read, so a wake-up in between is not lost.
  // With thresholds of, say, 64 and 896 bits, a count of 100 reports both readable and writable.
  poll_wait(f, &random_read_wait, wait);
  poll_wait(f, &random_write_wait, wait);
  unsigned mask = 0;
  if (entropy_bits(&input_pool) >= random_read_wakeup_bits)
    mask |= POLLIN | POLLRDNORM;
  if (entropy_bits(&input_pool) < random_write_wakeup_bits)
    mask |= POLLOUT | POLLWRNORM;
  return mask;
}

int random_fasync(int fd, file *f, int on) { return fasync_helper(fd, f, on, &random_fasync_list); }

long random_ioctl(file *, unsigned cmd, unsigned long arg) {
  auto *p = reinterpret_cast<const int __user *>(arg);
  int ent_count, size, ret;
  switch (cmd) {
    case RNDGETENTCNT:
      ent_count = entropy_bits(&input_pool);
      return copy_to_user(reinterpret_cast<int __user *>(arg), &ent_count, sizeof(ent_count)) ? -EFAULT : 0;
    case RNDADDTOENTCNT:
      if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
      if ((ret = get_user_int(&ent_count, p)))
        return ret;
      return credit_entropy_bits_safe(&input_pool, ent_count);
    case RNDADDENTROPY:
      if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
      if ((ret = get_user_int(&ent_count, p)))
        return ret;
      // Checked before anything is mixed, so a negative count leaves the pool as it was.
      if (ent_count < 0)
        return -EINVAL;
      if ((ret = get_user_int(&size, p + 1)))
        return ret;
      // The argument is two ints, the entropy count and the byte size, followed by the bytes.
      // Mixing comes before crediting, so a fault in the data adds no credit.
      if ((ret = write_pool(&input_pool, reinterpret_cast<const char __user *>(p + 2), static_cast<size_t>(size))))
        return ret;
      return credit_entropy_bits_safe(&input_pool, ent_count);
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
      if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
      // Only the counts drop to zero; the pool words keep their contents.
      input_pool.entropy_count = 0;
      blocking_pool.entropy_count = 0;
      return 0;
    case RNDRESEEDCRNG:
      if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
      if (crng_init < 2)
        return -ENODATA;
      crng_reseed(&primary_crng, nullptr);
      // One tick back, so a seeding made in the current tick is not older than the mark, while
      // earlier ones are due again.
      crng_global_init_time = jiffies - 1;
      return 0;
    default:
      return -EINVAL;
  }
}

}  // namespace

const file_operations random_fops = {
    .llseek = noop_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

const file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

ZAVIK_ASM_LINKAGE long sys_getrandom(char __user *buf, size_t count, unsigned int flags) {
  if (flags & ~(GRND_NONBLOCK | GRND_RANDOM))
    return -EINVAL;
  count = min<size_t>(count, 0x7fffffff);
  if (flags & GRND_RANDOM)
    return blocking_read(flags & GRND_NONBLOCK, buf, count);
  // Reached only without GRND_RANDOM, so reads of the blocking pool do not depend on the
  // generator. Even a count of 0 waits here while it is not ready.
  if (!crng_ready()) {
    if (flags & GRND_NONBLOCK)
      return -EAGAIN;
    int ret = wait_for_random_bytes();
    if (unlikely(ret))
      return ret;
  }
  return urandom_read_user(buf, count);
}

}  // namespace zavik
