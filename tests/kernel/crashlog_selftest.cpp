// The crash log across a warm reset: the first boot panics, the board
// restarts with its RAM kept, and the second boot finds the first one's
// panic in the text it publishes.
#include <zavik/crashlog.h>
#include <zavik/dcache.h>
#include <zavik/debugfs.h>
#include <zavik/fs.h>
#include <zavik/stat.h>
#include <zavik/panic.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include "user_program.h"

namespace zavik {

namespace {

const char *find(const char *text, const char *what) {
  size_t n = strlen(what);
  for (size_t i = 0; i + n <= crashlog_blob.size; i++)
    if (!memcmp(text + i, what, n))
      return text + i;
  return nullptr;
}

bool blob_has(const char *what) { return find(static_cast<const char *>(crashlog_blob.data), what); }

// A hexadecimal field ended by stop, *p moved past the stop; 0 when malformed.
unsigned long hex_field(const char **p, char stop) {
  unsigned long v = 0;
  const char *s = *p;
  if (s[0] == '0' && s[1] == 'x')
    s += 2;
  const char *digits = s;
  for (;; s++) {
    char c = *s;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0)
      break;
    v = v * 16 + static_cast<unsigned long>(d);
  }
  if (s == digits || *s != stop)
    return 0;
  *p = s + 1;
  return v;
}

ZAVIK_SELFTEST(crashlog_warm_reset, selftest_stage::late) {
  if (!crashlog_blob.size) {
    // Two modules loaded, one depending on the other, for the module list.
    const char *argv[] = {"/tests/modules", "load", "zmod_a", "zmod_b", nullptr};
    SELFTEST_CHECK_EQ(run_user_program(argv), 0);
    panic("crashlog self-test");
  }
  // Published as the debugfs file "crashlog".
  dentry *d = debugfs_lookup("crashlog", nullptr);
  SELFTEST_CHECK(d && d->d_inode);
  SELFTEST_CHECK_EQ(d->d_inode->i_mode, S_IFREG | 0700);
  SELFTEST_CHECK(d->d_inode->i_private == &crashlog_blob);
  dput(d);
  const char *text = static_cast<const char *>(crashlog_blob.data);
  // One dump (the panic's): the time, the module list, then the records
  // with their syslog prefixes.
  SELFTEST_CHECK(!memcmp(text, "Time: ", 6));
  // Newest module first: "\tNAME@START+SIZE" with the core's start and size.
  const char *list = find(text, "\nModules:\tzmod_b@");
  SELFTEST_CHECK(list);
  const char *b = list + strlen("\nModules:\tzmod_b@");
  SELFTEST_CHECK(hex_field(&b, '+') >= 0x80000000u);
  SELFTEST_CHECK(hex_field(&b, '\t') > 0);
  SELFTEST_CHECK(!memcmp(b, "zmod_a@", 7));
  b += 7;
  SELFTEST_CHECK(hex_field(&b, '+') >= 0x80000000u);
  SELFTEST_CHECK(hex_field(&b, '\n') > 0);
  SELFTEST_CHECK_EQ(*b, '<');
  SELFTEST_CHECK(blob_has("Kernel panic - not syncing: crashlog self-test\n"));
  SELFTEST_CHECK(!blob_has("==="));
  return 0;
}

}  // namespace

}  // namespace zavik
