// Growing a file past the file-size limit fails with EFBIG and raises
// SIGXFSZ; up to the limit, and shrinking, are allowed.
#include <zu.h>

using namespace zu;

namespace {

constexpr int O_CREAT = 0x100;
constexpr long RLIMIT_FSIZE = 1, SIG_BLOCK = 1, SIGXFSZ = 31;

}  // namespace

int main(int, char **, char **) {
  const char *path = "/tmp/file_size_limit";
  long fd = open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0)
    return 1;
  unsigned long limit[2] = {4096, 0x7fffffff};
  if (zu_syscall(NR_setrlimit, RLIMIT_FSIZE, long(limit)) != 0)
    return 2;
  // Blocked, the signal stays pending where the test can see it.
  u32 xfsz[4] = {1u << (SIGXFSZ - 1), 0, 0, 0};
  if (zu_syscall(NR_rt_sigprocmask, SIG_BLOCK, long(xfsz), 0, sizeof(xfsz)) != 0)
    return 3;
  if (zu_syscall(NR_ftruncate, fd, 4096) != 0)
    return 4;
  if (zu_syscall(NR_ftruncate, fd, 4097) != -EFBIG)
    return 5;
  u32 pending[4] = {};
  if (zu_syscall(NR_rt_sigpending, long(pending), sizeof(pending)) != 0 || !(pending[0] & xfsz[0]))
    return 6;
  if (zu_syscall(NR_ftruncate, fd, 0) != 0)
    return 7;
  close(int(fd));
  zu_syscall(NR_unlink, long(path));
  return 0;
}
