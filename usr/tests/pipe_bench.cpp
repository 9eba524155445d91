// The workloads of the pipe and epoll figures: "pipe_bench ping N" bounces
// one byte between two processes N times, "pipe_bench bulk N" moves 64 KiB
// from a child N times, "pipe_bench epoll N" waits N times on an instance of
// 100 pipes with one readable. The self-test that reports the figures runs
// each with 0 and with N rounds; run without arguments (by the test runner)
// it does a few rounds of each and checks the data.
#include <zu.h>

using namespace zu;

namespace {


int pipe2(int fd[2]) { return int(zu_syscall(NR_pipe2, long(fd), 0)); }

int reap(long pid) {
  int status = 0;
  if (wait4(pid, &status, 0) != pid || !exited(status))
    return 1;
  return exit_code(status);
}

// Each round: one byte there and one back (two write-read pairs).
int ping(long rounds) {
  int there[2], back[2];
  if (pipe2(there) || pipe2(back))
    return 10;
  long pid = fork();
  if (pid == 0) {
    char c;
    for (long i = 0; i < rounds; i++)
      if (read(there[0], &c, 1) != 1 || write(back[1], &c, 1) != 1)
        exit(1);
    exit(0);
  }
  for (long i = 0; i < rounds; i++) {
    char c = char(i), got = 0;
    if (write(there[1], &c, 1) != 1 || read(back[0], &got, 1) != 1 || got != c)
      return 11;
  }
  return reap(pid) ? 12 : 0;
}

char bulk_buf[65536];

int bulk(long rounds) {
  int p[2];
  if (pipe2(p))
    return 20;
  long pid = fork();
  if (pid == 0) {
    close(p[0]);
    for (int i = 0; i < 65536; i++)
      bulk_buf[i] = char(i * 5);
    for (long i = 0; i < rounds; i++)
      if (write(p[1], bulk_buf, sizeof(bulk_buf)) != long(sizeof(bulk_buf)))
        exit(1);
    exit(0);
  }
  close(p[1]);
  for (long i = 0; i < rounds; i++) {
    long got = 0, r;
    while (got < 65536 && (r = read(p[0], bulk_buf + got, sizeof(bulk_buf) - got)) > 0)
      got += r;
    if (got != 65536 || bulk_buf[65535] != char(65535 * 5))
      return 21;
  }
  close(p[0]);
  return reap(pid) ? 22 : 0;
}

int epoll(long rounds) {
  long ep = zu_syscall(NR_epoll_create1, 0);
  int fds[100][2];
  for (int i = 0; i < 100; i++) {
    if (pipe2(fds[i]))
      return 30;
    struct {
      u32 events, pad;
      u64 data;
    } ev = {1 /* POLLIN */, 0, u64(i)};
    if (zu_syscall(NR_epoll_ctl, ep, 1, fds[i][0], long(&ev)) != 0)
      return 31;
  }
  write(fds[57][1], "x", 1);
  for (long i = 0; i < rounds; i++) {
    struct {
      u32 events, pad;
      u64 data;
    } out[4];
    if (zu_syscall(NR_epoll_wait, ep, long(out), 4, 0) != 1 || out[0].data != 57)
      return 32;
  }
  return 0;
}

long number(const char *s) {
  long n = 0;
  while (*s >= '0' && *s <= '9')
    n = n * 10 + (*s++ - '0');
  return n;
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc < 3)
    return ping(3) ? 1 : bulk(2) ? 2 : epoll(3) ? 3 : 0;
  long rounds = number(argv[2]);
  if (!strcmp(argv[1], "ping"))
    return ping(rounds);
  if (!strcmp(argv[1], "bulk"))
    return bulk(rounds);
  if (!strcmp(argv[1], "epoll"))
    return epoll(rounds);
  return 2;
}
