// The user-visible siginfo: the layout of each (signal, code) pair, the
// copy that writes only that layout's fields, big-endian, into a buffer
// whose untouched bytes keep a fill pattern, and the whole image of a
// record.
#include <string.h>

#include <gtest/gtest.h>
#include <host/uaccess.h>
#include <zavik/errno.h>
#include <zavik/siginfo.h>
#include <zavik/signal.h>

namespace zavik {
namespace {

TEST(SiginfoLayout, ByCodeAndSignal) {
  struct {
    int sig, code;
    siginfo_layout_class layout;
  } const cases[] = {
      {SIGILL, 8, SIL_FAULT},     {SIGILL, 9, SIL_KILL},       {SIGTRAP, 4, SIL_FAULT},
      {SIGTRAP, 5, SIL_POLL},     {SIGFPE, 8, SIL_FAULT},      {SIGBUS, 5, SIL_FAULT},
      {SIGBUS, 6, SIL_POLL},      {SIGSEGV, 4, SIL_FAULT},     {SIGSEGV, 5, SIL_POLL},
      {SIGSYS, 1, SIL_SYS},       {SIGSYS, 2, SIL_POLL},       {SIGCHLD, 6, SIL_CHLD},
      {SIGCHLD, 7, SIL_KILL},     {SIGPOLL, 6, SIL_POLL},      {SIGUSR1, 3, SIL_POLL},
      {SIGUSR1, 7, SIL_KILL},     {SIGSTOP, 1, SIL_POLL},      {SIGRTMIN, 127, SIL_KILL},
      {SIGSEGV, SI_KERNEL, SIL_KILL}, {SIGSEGV, 200, SIL_KILL}, {SIGUSR1, SI_USER, SIL_KILL},
      {SIGALRM, SI_TIMER, SIL_TIMER}, {SIGPOLL, SI_SIGIO, SIL_POLL}, {SIGUSR1, SI_QUEUE, SIL_RT},
      {SIGUSR1, SI_TKILL, SIL_RT},
  };
  for (const auto &c : cases)
    EXPECT_EQ(siginfo_layout(c.sig, c.code), c.layout) << "signal " << c.sig << " code " << c.code;
}

// A 32-bit big-endian word of the user buffer.
u32 word(const unsigned char *b, int off) {
  return static_cast<u32>(b[off]) << 24 | b[off + 1] << 16 | b[off + 2] << 8 | b[off + 3];
}

// Copies info into a buffer filled with 0xa5; the bytes written are the
// ones that differ from the fill (the test values contain no 0xa5 byte).
struct copied {
  unsigned char b[sizeof(siginfo)];
  int result;
  explicit copied(const siginfo &info) {
    memset(b, 0xa5, sizeof(b));
    result = copy_siginfo_to_user(reinterpret_cast<siginfo *>(b), &info);
  }
  // Offsets of bytes still holding the fill.
  bool untouched(int from, int to) const {
    for (int i = from; i < to; i++)
      if (b[i] != 0xa5)
        return false;
    return true;
  }
};

siginfo base(int sig, int code) {
  siginfo info;
  memset(&info, 0x11, sizeof(info));  // every field carries something
  info.si_signo = sig;
  info.si_code = code;
  info.si_errno = 0x0203;
  return info;
}

TEST(SiginfoCopy, WritesOnlyTheFieldsOfTheLayout) {
  struct {
    int sig, code;
    int written_to;  // fields from offset 12 up to here are written
    int gap_from, gap_to;  // a hole inside that stays as it was
  } const cases[] = {
      {SIGUSR1, SI_USER, 20, 0, 0},        // kill: pid, uid
      {SIGCHLD, CLD_EXITED, 32, 0, 0},     // child: pid, uid, status, utime, stime
      {SIGPOLL, 1, 20, 0, 0},              // poll: band, fd
      {SIGSYS, 1, 24, 0, 0},               // sys: call address, syscall, arch
      {SIGSEGV, SEGV_MAPERR, 16, 0, 0},    // fault: addr
      {SIGBUS, BUS_MCEERR_AR, 18, 0, 0},   // fault with si_addr_lsb
      {SIGSEGV, SEGV_BNDERR, 28, 16, 20},  // fault with lower and upper
      {SIGSEGV, SEGV_PKUERR, 24, 16, 20},  // fault with the key
      {SIGUSR1, SI_KERNEL, 20, 0, 0},      // codes from 128 up: kill
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.sig << " code " << c.code);
    copied out(base(c.sig, c.code));
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(word(out.b, 0), static_cast<u32>(c.sig));
    EXPECT_EQ(word(out.b, 4), static_cast<u32>(c.code));
    EXPECT_EQ(word(out.b, 8), 0x0203u);
    for (int off = 12; off < c.written_to; off++) {
      if (off < c.gap_from || off >= c.gap_to) {
        EXPECT_NE(out.b[off], 0xa5) << "byte " << off;
      }
    }
    EXPECT_TRUE(out.untouched(c.gap_from, c.gap_to));
    EXPECT_TRUE(out.untouched(c.written_to, sizeof(siginfo)));
  }
}

TEST(SiginfoCopy, FieldValuesAtTheirOffsets) {
  siginfo info = base(SIGCHLD, CLD_KILLED);
  info.si_pid = 300;
  info.si_uid = 1000;
  info.si_status = SIGKILL;
  info.si_utime = 7;
  info.si_stime = 9;
  copied chld(info);
  EXPECT_EQ(word(chld.b, 12), 300u);
  EXPECT_EQ(word(chld.b, 16), 1000u);
  EXPECT_EQ(word(chld.b, 20), static_cast<u32>(SIGKILL));
  EXPECT_EQ(word(chld.b, 24), 7u);
  EXPECT_EQ(word(chld.b, 28), 9u);

  info = base(SIGBUS, BUS_MCEERR_AO);
  info.si_addr = reinterpret_cast<void *>(0x00401234);
  info.si_addr_lsb = 12;
  copied bus(info);
  EXPECT_EQ(word(bus.b, 12), 0x00401234u);
  EXPECT_EQ(bus.b[16], 0);
  EXPECT_EQ(bus.b[17], 12);
}

TEST(SiginfoCopy, UserCodesGoOutWhole) {
  siginfo info = base(SIGRTMIN, SI_QUEUE);
  copied out(info);
  ASSERT_EQ(out.result, 0);
  EXPECT_EQ(memcmp(out.b, &info, sizeof(info)), 0);  // as the sender gave it
}

// The whole user image (a core file's signal note): the fields the copy
// writes, and zeros in every other byte, whatever the kernel record holds
// there.
TEST(SiginfoImage, IsTheCopyWithEveryOtherByteZero) {
  const int cases[][2] = {
      {SIGUSR1, SI_USER},     {SIGCHLD, CLD_EXITED},    {SIGPOLL, 1},           {SIGSYS, 1},
      {SIGSEGV, SEGV_MAPERR}, {SIGBUS, BUS_MCEERR_AR}, {SIGSEGV, SEGV_BNDERR}, {SIGSEGV, SEGV_PKUERR},
      {SIGALRM, SI_TIMER},    {SIGUSR1, SI_KERNEL},     {SIGRTMIN, SI_QUEUE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c[0] << " code " << c[1]);
    siginfo info = base(c[0], c[1]);
    unsigned char image[128];
    memset(image, 0xa5, sizeof(image));
    siginfo_user_image(image, &info);
    unsigned char zeroed[sizeof(siginfo)] = {};
    ASSERT_EQ(copy_siginfo_to_user(reinterpret_cast<siginfo *>(zeroed), &info), 0);
    EXPECT_EQ(memcmp(image, zeroed, sizeof(image)), 0);
    // Bytes the copy leaves alone are zero, never the record's 0x11.
    copied out(info);
    for (size_t i = 0; i < sizeof(image); i++)
      if (out.b[i] == 0xa5)
        EXPECT_EQ(image[i], 0) << "byte " << i;
  }
}

TEST(SiginfoCopy, FaultsAreReported) {
  unsigned char b[sizeof(siginfo)] = {};
  siginfo kill = base(SIGUSR1, SI_USER), rt = base(SIGRTMIN, SI_QUEUE);
  host::user_fault_from(b + 16);
  EXPECT_EQ(copy_siginfo_to_user(reinterpret_cast<siginfo *>(b), &kill), -EFAULT);
  EXPECT_EQ(copy_siginfo_to_user(reinterpret_cast<siginfo *>(b), &rt), -EFAULT);
  host::user_fault_from(nullptr);
}

}  // namespace
}  // namespace zavik
