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

namespace zavik {

namespace {

bool blob_has(const char *what) {
  const char *text = static_cast<const char *>(crashlog_blob.data);
  size_t n = strlen(what);
  for (size_t i = 0; i + n <= crashlog_blob.size; i++)
    if (!memcmp(text + i, what, n))
      return true;
  return false;
}

ZAVIK_SELFTEST(crashlog_warm_reset, selftest_stage::late) {
  if (!crashlog_blob.size)
    panic("crashlog self-test");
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
  SELFTEST_CHECK(blob_has("\nModules:\n<"));
  SELFTEST_CHECK(blob_has("Kernel panic - not syncing: crashlog self-test\n"));
  SELFTEST_CHECK(!blob_has("==="));
  return 0;
}

}  // namespace

}  // namespace zavik
