// Self-test of attribute changes on the target: a mode with set-id bits
// clears an inode's "no set-id checks needed" flag, so the next write checks
// them again; other modes leave it.
#include <zavik/dcache.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/namei.h>
#include <zavik/selftest.h>
#include <zavik/syscalls.h>

namespace zavik {

ZAVIK_SELFTEST(attr_nosec_cleared, selftest_stage::late) {
  const char *name = "/attr-nosec";
  long fd = sys_open(name, O_CREAT | O_WRONLY, 0644);
  SELFTEST_CHECK(fd >= 0);
  (void)sys_close(static_cast<unsigned int>(fd));
  path p;
  SELFTEST_CHECK_EQ(kern_path(name, 0, &p), 0);
  inode *ino = p.dentry->d_inode;
  static const struct {
    umode_t mode;
    bool cleared;
  } cases[] = {
      {0755, false},   // no set-id bit
      {02745, false},  // set-group-id without group execute: a lock mark, not set-id
      {02755, true},
      {04644, true},
  };
  for (const auto &c : cases) {
    ino->i_flags |= IFL_NOSEC;
    long err = sys_chmod(name, c.mode);
    bool cleared = !(ino->i_flags & IFL_NOSEC);
    if (err || cleared != c.cleared)
      selftest_fail("mode 0%o: error %ld, flag %s", c.mode, err, cleared ? "cleared" : "kept");
  }
  path_put(&p);
  SELFTEST_CHECK_EQ(sys_unlink(name), 0);
  return 0;
}

}  // namespace zavik
