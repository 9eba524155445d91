// Writing to the console descriptor returns the bytes written; a descriptor
// that is not open gives EBADF.
#include <zu.h>

using namespace zu;

int main(int, char **, char **) {
  const char msg[] = "write_stdout: hello\n";
  if (write(1, msg, sizeof(msg) - 1) != long(sizeof(msg) - 1))
    return 1;
  if (write(77, msg, 1) != -EBADF)
    return 2;
  return 0;
}
