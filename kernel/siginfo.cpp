// The user-visible siginfo: which layout a (signal, code) pair has, the
// copy that writes only that layout's fields, in the o32 byte order, and
// the whole 128-byte image of a record.
#include <zavik/errno.h>
#include <zavik/siginfo.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

struct layout_limit {
  int sig;
  int max_code;
  siginfo_layout_class layout;
};

constexpr layout_limit kernel_code_layouts[] = {
    {4, 8, SIL_FAULT},   // SIGILL
    {5, 4, SIL_FAULT},   // SIGTRAP
    {8, 8, SIL_FAULT},   // SIGFPE
    {10, 5, SIL_FAULT},  // SIGBUS
    {11, 4, SIL_FAULT},  // SIGSEGV
    {12, 1, SIL_SYS},    // SIGSYS
    {18, 6, SIL_CHLD},   // SIGCHLD
    {22, 6, SIL_POLL},   // SIGPOLL
};

// The o32 image of a record: big-endian words at the user offsets.
struct o32_image {
  u8 bytes[128];
  void put32(unsigned off, u32 v) {
    bytes[off] = static_cast<u8>(v >> 24);
    bytes[off + 1] = static_cast<u8>(v >> 16);
    bytes[off + 2] = static_cast<u8>(v >> 8);
    bytes[off + 3] = static_cast<u8>(v);
  }
  void put16(unsigned off, u16 v) {
    bytes[off] = static_cast<u8>(v >> 8);
    bytes[off + 1] = static_cast<u8>(v);
  }
};

}  // namespace

siginfo_layout_class siginfo_layout(int sig, int code) {
  if (code > SI_USER && code < SI_KERNEL) {
    if (sig < 23) {
      for (const layout_limit &l : kernel_code_layouts)
        if (l.sig == sig && code <= l.max_code)
          return l.layout;
    }
    return code <= 6 ? SIL_POLL : SIL_KILL;
  }
  if (code == SI_TIMER)
    return SIL_TIMER;
  if (code == SI_SIGIO)
    return SIL_POLL;
  if (code < 0)
    return SIL_RT;
  return SIL_KILL;
}

namespace {

// Fills img with from's user image, zero outside the layout's fields, and
// returns the end of the bytes the layout writes; *hole is set when bytes
// 16 to 19 inside them belong to no field (the bound and key codes).
unsigned fill_user_image(o32_image *img, const siginfo *from, bool *hole) {
  *hole = false;
  if (from->si_code < 0) {
    // Built by user space (or for it): all 128 bytes as they are.
    static_assert(sizeof(siginfo) >= sizeof(img->bytes));
    memcpy(img->bytes, from, sizeof(img->bytes));
    return sizeof(img->bytes);
  }
  memset(img, 0, sizeof(*img));
  img->put32(0, static_cast<u32>(from->si_signo));
  img->put32(4, static_cast<u32>(from->si_code));
  img->put32(8, static_cast<u32>(from->si_errno));
  switch (siginfo_layout(from->si_signo, from->si_code)) {
    case SIL_KILL:
      img->put32(12, static_cast<u32>(from->si_pid));
      img->put32(16, from->si_uid);
      return 20;
    case SIL_TIMER:
      return 12;
    case SIL_POLL:
      img->put32(12, static_cast<u32>(from->si_band));
      img->put32(16, static_cast<u32>(from->si_fd));
      return 20;
    case SIL_FAULT:
      img->put32(12, static_cast<u32>(reinterpret_cast<unsigned long>(from->si_addr)));
      if (from->si_signo == SIGBUS && (from->si_code == BUS_MCEERR_AR || from->si_code == BUS_MCEERR_AO)) {
        img->put16(16, static_cast<u16>(from->si_addr_lsb));
        return 18;
      }
      if (from->si_signo == SIGSEGV && from->si_code == SEGV_BNDERR) {
        img->put32(20, from->si_bnd.si_lower);
        img->put32(24, from->si_bnd.si_upper);
        *hole = true;
        return 28;
      }
      if (from->si_signo == SIGSEGV && from->si_code == SEGV_PKUERR) {
        img->put32(20, from->si_pkey);
        *hole = true;
        return 24;
      }
      return 16;
    case SIL_CHLD:
      img->put32(12, static_cast<u32>(from->si_pid));
      img->put32(16, from->si_uid);
      img->put32(20, static_cast<u32>(from->si_status));
      img->put32(24, static_cast<u32>(from->si_utime));
      img->put32(28, static_cast<u32>(from->si_stime));
      return 32;
    case SIL_RT:
      img->put32(12, static_cast<u32>(from->si_pid));
      img->put32(16, from->si_uid);
      img->put32(20, static_cast<u32>(from->si_value.sival_int));
      return 24;
    case SIL_SYS:
      img->put32(12, from->si_call_addr);
      img->put32(16, static_cast<u32>(from->si_syscall));
      img->put32(20, from->si_arch);
      return 24;
  }
  return 12;
}

}  // namespace

int copy_siginfo_to_user(siginfo __user *to, const siginfo *from) {
  if (!access_ok(to, sizeof(siginfo)))
    return -EFAULT;
  auto *dst = reinterpret_cast<u8 __user *>(to);
  if (from->si_code < 0)  // built by user space (or for it): all of it as it is
    return raw_copy_to_user(to, from, sizeof(siginfo)) ? -EFAULT : 0;
  o32_image img;
  bool hole;
  unsigned end = fill_user_image(&img, from, &hole);
  if (hole) {
    // Bytes 16..19 belong to no field of this layout and stay as they are.
    if (raw_copy_to_user(dst, img.bytes, 16) || raw_copy_to_user(dst + 20, img.bytes + 20, end - 20))
      return -EFAULT;
    return 0;
  }
  return raw_copy_to_user(dst, img.bytes, end) ? -EFAULT : 0;
}

void siginfo_user_image(u8 *out, const siginfo *from) {
  o32_image img;
  bool hole;
  fill_user_image(&img, from, &hole);
  memcpy(out, img.bytes, sizeof(img.bytes));
}

}  // namespace zavik
