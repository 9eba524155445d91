// writev to the console with empty segments before, between and after the
// data returns the bytes of the data (a C library's buffered output sends
// an empty first segment whenever its buffer is empty).
#include <zu.h>

using namespace zu;

int main(int, char **, char **) {
  char a[] = "writev_segments: one ", b[] = "two\n";
  iovec iov[] = {{a, 0}, {a, sizeof(a) - 1}, {b, 0}, {b, sizeof(b) - 1}, {a, 0}};
  long n = zu_syscall(NR_writev, 1, long(iov), 5);
  if (n != long(sizeof(a) - 1 + sizeof(b) - 1))
    return 1;
  iovec empty[] = {{a, 0}, {b, 0}};
  if (zu_syscall(NR_writev, 1, long(empty), 2) != 0)
    return 2;
  return 0;
}
