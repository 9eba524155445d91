// splice, tee and vmsplice: argument and pipe errors, file to pipe to file
// with offsets, pipe to pipe, tee leaving its input whole, user pages put in
// a pipe by reference and pipe data copied out to user memory, /dev/null as
// a target, and sendfile through the hidden pipe.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100, O_TRUNC = 0x200, O_APPEND = 0x8, O_NONBLOCK = 0x80;
constexpr long SPLICE_F_NONBLOCK = 2;

int fail(int code, const char *what, long got) {
  eprintf("splice_rules: %s: got %ld\n", what, got);
  return code;
}

long splice(int in, long long *off_in, int out, long long *off_out, unsigned long len, long flags) {
  return zu_syscall(NR_splice, in, long(off_in), out, long(off_out), long(len), flags);
}
long nread(int fd) {
  int n = -1;
  long r = zu_syscall(NR_ioctl, fd, FIONREAD, long(&n));
  return r < 0 ? r : n;
}
int new_pipe(int p[2], int flags = 0) { return int(zu_syscall(NR_pipe2, long(p), flags)); }

char buf[8192];

int errors() {
  int p[2], q[2];
  new_pipe(p);
  new_pipe(q);
  long long off = 0;
  long r;
  if ((r = splice(p[0], nullptr, q[1], nullptr, 0, 0x100)) != 0)
    return fail(10, "splice of 0 bytes with bad flags", r);
  if ((r = zu_syscall(NR_tee, p[0], q[1], 0, 0x100)) != -EINVAL)
    return fail(11, "tee of 0 bytes with bad flags", r);
  if ((r = splice(p[0], nullptr, p[1], nullptr, 10, 0)) != -EINVAL)
    return fail(12, "a pipe into itself", r);
  if ((r = splice(p[0], &off, q[1], nullptr, 10, 0)) != -ESPIPE)
    return fail(13, "an offset for a pipe", r);
  if ((r = splice(p[0], nullptr, q[1], nullptr, 10, SPLICE_F_NONBLOCK)) != -EAGAIN)
    return fail(14, "empty input with writers", r);
  iovec many[1];
  if ((r = zu_syscall(NR_vmsplice, p[1], long(many), 1025, 0)) != -EINVAL)
    return fail(15, "vmsplice of 1025 segments", r);
  if ((r = zu_syscall(NR_vmsplice, p[1], long(many), 0, 0)) != 0)
    return fail(16, "vmsplice of 0 segments", r);
  close(p[1]);
  if ((r = splice(p[0], nullptr, q[1], nullptr, 10, SPLICE_F_NONBLOCK)) != 0)
    return fail(17, "empty input without writers", r);
  // An output pipe without readers: EPIPE (the SIGPIPE kept pending).
  u32 set[4] = {1u << 12, 0, 0, 0};
  zu_syscall(NR_rt_sigprocmask, 1 /* SIG_BLOCK */, long(set), 0, 16);
  int s[2];
  new_pipe(s);
  write(s[1], "abc", 3);
  close(q[0]);
  if ((r = splice(s[0], nullptr, q[1], nullptr, 3, 0)) != -EPIPE)
    return fail(18, "splice into a pipe without readers", r);
  close(p[0]);
  close(q[1]);
  close(s[0]);
  close(s[1]);
  return 0;
}

int pipes_and_files() {
  const char *src = "/tmp/splice_src", *dst = "/tmp/splice_dst";
  long in = open(src, O_RDWR | O_CREAT | O_TRUNC, 0644);
  for (int i = 0; i < 8192; i++)
    buf[i] = char(i * 13);
  if (in < 0 || write(int(in), buf, 8192) != 8192)
    return fail(20, "source file", in);
  int p[2];
  new_pipe(p);
  // 5000 bytes from offset 1000; the file position stays.
  long long off = 1000;
  long r = splice(int(in), &off, p[1], nullptr, 5000, 0);
  if (r != 5000 || off != 6000 || zu_syscall(NR_lseek, in, 0, 1) != 8192)
    return fail(21, "file to pipe", r);
  // tee duplicates 100 bytes and leaves the input whole.
  int t[2];
  new_pipe(t);
  if ((r = zu_syscall(NR_tee, p[0], t[1], 100, 0)) != 100 || nread(p[0]) != 5000 || nread(t[0]) != 100)
    return fail(22, "tee of 100 bytes", r);
  char got[100];
  if (read(t[0], got, 100) != 100)
    return fail(23, "read of the tee", 0);
  for (int i = 0; i < 100; i++)
    if (got[i] != buf[1000 + i])
      return fail(24, "tee data", i);
  // Pipe to pipe: 3000 bytes move, the rest stays.
  if ((r = splice(p[0], nullptr, t[1], nullptr, 3000, 0)) != 3000 || nread(p[0]) != 2000 || nread(t[0]) != 3000)
    return fail(25, "pipe to pipe", r);
  // Pipe to file at an offset.
  long out = open(dst, O_RDWR | O_CREAT | O_TRUNC, 0644);
  long long woff = 10;
  if ((r = splice(t[0], nullptr, int(out), &woff, 3000, 0)) != 3000 || woff != 3010)
    return fail(26, "pipe to file", r);
  static char back[3010];
  if (zu_syscall(4200 /* pread64 */, out, long(back), 3010, 0, 0, 0) != 3010)
    return fail(27, "read back", 0);
  for (int i = 0; i < 3000; i++)
    if (back[10 + i] != buf[1000 + i])
      return fail(28, "spliced data", i);
  // The rest to /dev/null.
  long null = open("/dev/null", O_WRONLY);
  if ((r = splice(p[0], nullptr, int(null), nullptr, 5000, SPLICE_F_NONBLOCK)) != 2000 || nread(p[0]) != 0)
    return fail(29, "pipe to /dev/null", r);
  close(int(null));
  // sendfile moves through the hidden pipe; an appending output is refused.
  zu_syscall(NR_lseek, out, 0, 0);
  int soff = 4096;
  if ((r = zu_syscall(NR_sendfile, out, in, long(&soff), 4096)) != 4096 || soff != 8192)
    return fail(30, "sendfile", r);
  if (zu_syscall(NR_lseek, out, 0, 1) != 4096 || zu_syscall(NR_lseek, out, 0, 0) != 0 ||
      read(int(out), back, 16) != 16 || back[0] != buf[4096] || back[15] != buf[4111])
    return fail(31, "sendfile data", 0);
  long app = open(dst, O_WRONLY | O_APPEND);
  if ((r = zu_syscall(NR_sendfile, app, in, 0, 10)) != -EINVAL)
    return fail(32, "sendfile into O_APPEND", r);
  close(int(app));
  close(int(in));
  close(int(out));
  close(p[0]);
  close(p[1]);
  close(t[0]);
  close(t[1]);
  zu_syscall(NR_unlink, long(src));
  zu_syscall(NR_unlink, long(dst));
  return 0;
}

// User pages into a pipe by reference, and pipe data out to user memory.
int user_pages() {
  int p[2];
  new_pipe(p, O_NONBLOCK);
  static char page_data[6000];
  for (int i = 0; i < 6000; i++)
    page_data[i] = char(i * 3);
  iovec in[2] = {{page_data, 5000}, {page_data + 5000, 1000}};
  long r = zu_syscall(NR_vmsplice, p[1], long(in), 2, 0);
  if (r != 6000 || nread(p[0]) != 6000)
    return fail(40, "vmsplice into the pipe", r);
  // The pipe holds the user's pages themselves, not a copy: what is
  // written to them now is what a reader of the pipe gets.
  for (int i = 0; i < 6000; i++)
    page_data[i] = char(i * 7);
  static char out_a[2000], out_b[4000];
  iovec out[2] = {{out_a, 2000}, {out_b, 4000}};
  if ((r = zu_syscall(NR_vmsplice, p[0], long(out), 2, 0)) != 6000)
    return fail(41, "vmsplice out of the pipe", r);
  for (int i = 0; i < 6000; i++)
    if ((i < 2000 ? out_a[i] : out_b[i - 2000]) != char(i * 7))
      return fail(42, "vmsplice data", i);
  close(p[0]);
  close(p[1]);
  return 0;
}

}  // namespace

int main(int, char **, char **) {
  static int (*const steps[])() = {errors, pipes_and_files, user_pages};
  for (auto step : steps)
    if (int r = step())
      return r;
  return 0;
}
