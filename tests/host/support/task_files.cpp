// Host halves of get_cmdline and file_path: fixed values set by the tests.
#include <string.h>

#include <host/task_files.h>
#include <zavik/compiler.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mm.h>

namespace zavik {

namespace {
char cmdline[8192];
size_t cmdline_len;
const char *path_text = "/";
}  // namespace

void host::set_cmdline(const char *bytes, size_t len) {
  cmdline_len = len < sizeof(cmdline) ? len : sizeof(cmdline);
  ::memcpy(cmdline, bytes, cmdline_len);
}

void host::set_file_path(const char *p) { path_text = p; }

// Programs without the file code hold no file references to drop.
__weak void fput(file *) {}

int get_cmdline(task_struct *, char *buffer, int buflen) {
  size_t n = cmdline_len < static_cast<size_t>(buflen) ? cmdline_len : buflen;
  ::memcpy(buffer, cmdline, n);
  return static_cast<int>(n);
}

__weak char *file_path(file *, char *buf, int buflen) {
  if (!path_text || ::strlen(path_text) + 1 > static_cast<size_t>(buflen))
    return ERR_PTR<char>(-ENAMETOOLONG);
  char *start = buf + buflen - (::strlen(path_text) + 1);
  ::strcpy(start, path_text);
  return start;
}

}  // namespace zavik
