// debugfs on the host: the mount point under /sys/kernel, the shared super
// block and its options, creation, lookup, removal (of open files too) and
// rename, and the value, bool, blob, array and register files.
#include <gtest/gtest.h>

#include <host/kservices.h>
#include <host/services.h>
#include <string>
#include <string.h>
#include <zavik/dcache.h>
#include <zavik/debugfs.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kobject.h>
#include <zavik/mount.h>
#include <zavik/radix-tree.h>
#include <zavik/seq_file.h>
#include <zavik/sysfs.h>

#include "../../../fs/debugfs/internal.h"

using namespace zavik;

namespace {

vfsmount *held_mount;

class Debugfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setup runs before the first test only. The flag is set before the steps, so a failed
    // step is not retried by the next test.
    static bool done;
    if (!done) {
      done = true;
      radix_tree_init();
      dcache_init_early();
      inode_init_early();
      dcache_init();
      inode_init();
      mnt_init();
      // debugfs_init puts its debug directory below this object, so the object must exist first.
      kernel_kobj = kobject_create_and_add("kernel", nullptr);
      ASSERT_NE(kernel_kobj, nullptr);
      ASSERT_EQ(debugfs_init(), 0);
      // A mount of our own, as the open files' paths would hold: the super
      // block outlives entries removed while files of them are open.
      file_system_type *type = get_fs_type("debugfs");
      held_mount = kern_mount_data(type, nullptr);
      put_filesystem(type);
      ASSERT_FALSE(IS_ERR(held_mount));
    }
    host::reset_warnings();
  }
};

// Opens a dentry the way the file layer would, by filling in the file and calling its open
// operation. It takes no reference on the dentry, so a test that removes the entry while it is
// open must dget it first.
struct open_file {
  file f{};
  explicit open_file(dentry *d, int *err = nullptr) {
    f.f_path = {held_mount, d};
    f.f_inode = d->d_inode;
    f.f_op = d->d_inode->i_fop;
    f.f_mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK;
    // open may replace f.f_op with a per-file table, which is why every later call goes through
    // f.f_op and not through the inode's i_fop. A table without open counts as success.
    int r = f.f_op->open ? f.f_op->open(f.f_inode, &f) : 0;
    if (err)
      *err = r;
    else
      EXPECT_EQ(r, 0);
  }
  void close() {
    if (f.f_op && f.f_op->release)
      f.f_op->release(f.f_inode, &f);
    // Cleared so that the destructor, which calls close again, does not release the file a second
    // time.
    f.f_op = nullptr;
  }
  ~open_file() { close(); }
  // Reads from position 0 in pieces of at most chunk bytes; a negative
  // result ends the reading and is left in *err.
  std::string read(size_t chunk = 256, ssize_t *err = nullptr) {
    std::string out;
    loff_t pos = 0;
    for (;;) {
      char buf[256];
      if (!f.f_op->read) {
        if (err)
          *err = -EINVAL;
        return out;
      }
      ssize_t n = f.f_op->read(&f, buf, chunk, &pos);
      if (n < 0) {
        if (err)
          *err = n;
        return out;
      }
      if (n == 0)
        return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ssize_t write(const std::string &text) {
    loff_t pos = 0;
    return f.f_op->write(&f, text.data(), text.size(), &pos);
  }
};

dentry *child(dentry *dir, const char *name) {
  hashlen_name q = {hashlen_string(dir, name), reinterpret_cast<const unsigned char *>(name)};
  return d_lookup(dir, &q);
}

TEST_F(Debugfs, MountPointUnderSysKernelAndOneSharedSuperBlock) {
  EXPECT_TRUE(debugfs_initialized());
  file_system_type *sysfs = get_fs_type("sysfs");
  vfsmount *sys = kern_mount_data(sysfs, nullptr);
  put_filesystem(sysfs);
  ASSERT_FALSE(IS_ERR(sys));
  dentry *kernel = d_alloc_name(sys->mnt_root, "kernel");
  // The lookup fills in the dentry passed to it; a null result means that this same dentry was
  // used, and its d_inode then tells whether the name exists.
  ASSERT_EQ(sys->mnt_root->d_inode->i_op->lookup(sys->mnt_root->d_inode, kernel, 0), nullptr);
  ASSERT_NE(kernel->d_inode, nullptr);
  dentry *debug = d_alloc_name(kernel, "debug");
  ASSERT_EQ(kernel->d_inode->i_op->lookup(kernel->d_inode, debug, 0), nullptr);
  ASSERT_NE(debug->d_inode, nullptr);
  EXPECT_TRUE(S_ISDIR(debug->d_inode->i_mode));
  dput(debug);
  dput(kernel);
  kern_unmount(sys);

  dentry *held = debugfs_create_dir("mounttest", nullptr);
  ASSERT_NE(held, nullptr);
  file_system_type *type = get_fs_type("debugfs");
  ASSERT_NE(type, nullptr);
  // The empty item, the invalid uid=-1 and the unknown bogus are passed over at mount, so the uid
  // stays 1000.
  char opts[] = "mode=0755,uid=1000,,uid=-1,bogus";
  vfsmount *m = vfs_kern_mount(type, 0, "debugfs", opts);
  ASSERT_FALSE(IS_ERR(m));
  EXPECT_EQ(m->mnt_sb, held->d_sb);  // the entries' super block
  EXPECT_EQ(m->mnt_sb->s_magic, 0x64626720u);
  inode *root = m->mnt_root->d_inode;
  EXPECT_EQ(root->i_mode, S_IFDIR | 0755);
  EXPECT_EQ(root->i_uid, 1000u);
  EXPECT_NE(child(m->mnt_root, "mounttest"), nullptr);
  dput(child(m->mnt_root, "mounttest"));

  char buf[64] = {};
  seq_file s{};
  s.buf = buf;
  s.size = sizeof(buf);
  EXPECT_EQ(debugfs_show_options(&s, m->mnt_root), 0);
  EXPECT_EQ(std::string(buf, s.count), ",uid=1000,mode=755");

  // An invalid id fails and leaves the root as it was.
  char bad[] = "uid=4294967295";
  int flags = 0;
  EXPECT_EQ(debugfs_remount(m->mnt_sb, &flags, bad), -EINVAL);
  EXPECT_EQ(root->i_mode, S_IFDIR | 0755);
  char again[] = "mode=700,uid=0";
  EXPECT_EQ(debugfs_remount(m->mnt_sb, &flags, again), 0);
  EXPECT_EQ(root->i_mode, S_IFDIR | 0700);
  kern_unmount(m);
  put_filesystem(type);
  debugfs_remove(held);
}

const char *const text = "proxied text\n";
int releases;

ssize_t text_read(file *, char __user *buf, size_t count, loff_t *ppos) {
  size_t len = strlen(text);
  if (static_cast<size_t>(*ppos) >= len)
    return 0;
  // The smaller of what is left and what was asked for. The text has 13 bytes, so pieces of 4 give
  // 4, 4, 4, 1 and then 0.
  size_t n = len - static_cast<size_t>(*ppos) < count ? len - static_cast<size_t>(*ppos) : count;
  memcpy(buf, text + *ppos, n);
  *ppos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}
// An answer that differs from the 0x10 the proxy gives after removal, so the test can tell who
// replied.
unsigned int text_poll(file *, poll_table_struct *) { return 0x45; }
int text_release(inode *, file *) {
  releases++;
  return 0;
}
const file_operations text_fops = {.read = text_read, .poll = text_poll, .release = text_release};

TEST_F(Debugfs, CreationLookupAndDefaultFiles) {
  dentry *dir = debugfs_create_dir("createtest", nullptr);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->d_inode->i_mode, S_IFDIR | 0755);
  dentry *f = debugfs_create_file("plain", 0644, dir, nullptr, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->d_inode->i_mode, S_IFREG | 0644);
  EXPECT_EQ(debugfs_create_file("plain", 0600, dir, nullptr, &text_fops), nullptr);  // exists
  EXPECT_EQ(f->d_inode->i_mode, S_IFREG | 0644);
  // An error pointer as the parent is refused and not mistaken for the root, which a null parent
  // stands for.
  EXPECT_EQ(debugfs_create_dir("x", ERR_PTR<dentry>(-ENOMEM)), nullptr);
  {
    open_file o(f);
    // Without operations of its own the file reads as empty and accepts the write: all 9 bytes are
    // reported as written.
    EXPECT_EQ(o.read(), "");
    EXPECT_EQ(o.write("discarded"), 9);
  }
  // The size is past 32 bits, so one cut to 32 bits would read as 0.
  dentry *sized = debugfs_create_file_size("sized", 0444, dir, nullptr, &text_fops, 1ll << 33);
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(sized->d_inode->i_size, 1ll << 33);
  dentry *link = debugfs_create_symlink("link", dir, "plain");
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(link->d_inode->i_op->get_link(link, link->d_inode, nullptr), "plain");

  dentry *found = debugfs_lookup("plain", dir);
  EXPECT_EQ(found, f);
  dput(found);
  EXPECT_EQ(debugfs_lookup("missing", dir), nullptr);
  EXPECT_EQ(debugfs_lookup("plain", ERR_PTR<dentry>(-EINVAL)), nullptr);
  debugfs_remove_recursive(dir);
  EXPECT_EQ(debugfs_lookup("createtest", nullptr), nullptr);
}

TEST_F(Debugfs, RemovedFileFailsThroughTheProxyAndReleasesOnce) {
  dentry *f = debugfs_create_file("proxied", 0444, nullptr, nullptr, &text_fops);
  ASSERT_NE(f, nullptr);
  dget(f);  // the open file's path reference
  releases = 0;
  open_file o(f);
  EXPECT_NE(o.f.f_op, f->d_inode->i_fop);  // the per-file proxy table
  EXPECT_EQ(o.f.f_op->write, nullptr);     // only what the owner has
  EXPECT_EQ(o.read(4), text);
  EXPECT_EQ(o.f.f_op->poll(&o.f, nullptr), 0x45u);
  // An owner may free its data once debugfs_remove returns, so the removal has to wait for calls
  // that are still inside the owner's operations.
  int grace = host::srcu_grace_periods;
  debugfs_remove(f);
  EXPECT_GT(host::srcu_grace_periods, grace);  // waited for the domain's readers
  ssize_t err = 0;
  EXPECT_EQ(o.read(256, &err), "");
  EXPECT_EQ(err, -EIO);
  EXPECT_EQ(o.f.f_op->poll(&o.f, nullptr), 0x10u);
  // Release still reaches the owner after the removal, so what an open set up can be undone. It
  // runs here, and the destructor then finds f_op null.
  o.close();
  EXPECT_EQ(releases, 1);
  // A new open of the removed entry fails.
  int open_err = 0;
  open_file again(f, &open_err);
  EXPECT_EQ(open_err, -ENOENT);
  // The open failed, so there is nothing to release; clearing f_op keeps the destructor from
  // calling release.
  again.f.f_op = nullptr;
  dput(f);
}

TEST_F(Debugfs, RemoveLeavesFullDirectoriesRecursiveRemovesAll) {
  dentry *top = debugfs_create_dir("rmtest", nullptr);
  dentry *sub = debugfs_create_dir("sub", top);
  dentry *deep = debugfs_create_dir("deep", sub);
  ASSERT_TRUE(top && sub && deep);
  ASSERT_NE(debugfs_create_file("a", 0444, deep, nullptr, nullptr), nullptr);
  ASSERT_NE(debugfs_create_file("b", 0444, sub, nullptr, nullptr), nullptr);
  ASSERT_NE(debugfs_create_file("c", 0444, top, nullptr, nullptr), nullptr);
  // sub still holds deep and b, so this call does nothing and sub can be looked up again.
  debugfs_remove(sub);
  dentry *still = debugfs_lookup("sub", top);
  EXPECT_EQ(still, sub);
  dput(still);
  debugfs_remove(nullptr);
  debugfs_remove(ERR_PTR<dentry>(-EINVAL));
  debugfs_remove_recursive(top);
  EXPECT_EQ(debugfs_lookup("rmtest", nullptr), nullptr);
  // No entry is left, so nothing pins the internal mount.
  EXPECT_EQ(debugfs_lookup("anything", nullptr), nullptr);
}

TEST_F(Debugfs, RenameMovesOrRefusesAndChangesNothing) {
  dentry *a = debugfs_create_dir("ren_a", nullptr);
  dentry *b = debugfs_create_dir("ren_b", nullptr);
  dentry *f = debugfs_create_file("file", 0444, a, nullptr, nullptr);
  dentry *g = debugfs_create_file("taken", 0444, b, nullptr, nullptr);
  ASSERT_TRUE(a && b && f && g);
  // The target name exists: the result is null and f stays under its old parent.
  EXPECT_EQ(debugfs_rename(a, f, b, "taken"), nullptr);
  EXPECT_EQ(f->d_parent, a);
  EXPECT_EQ(debugfs_rename(a, f, b, "moved"), f);
  EXPECT_EQ(f->d_parent, b);
  dentry *found = debugfs_lookup("moved", b);
  EXPECT_EQ(found, f);
  dput(found);
  EXPECT_EQ(debugfs_lookup("file", a), nullptr);
  // A directory cannot move below itself.
  EXPECT_EQ(debugfs_rename(nullptr, a, a, "inside"), nullptr);
  dentry *err = ERR_PTR<dentry>(-EINVAL);
  EXPECT_EQ(debugfs_rename(err, f, b, "x"), err);
  debugfs_remove_recursive(a);
  debugfs_remove_recursive(b);
}

TEST_F(Debugfs, ValueFilesFormatParseAndTruncate) {
  u8 v8 = 0;
  u32 v32 = 0x2A5, w32 = 0;
  u64 v64 = 1;
  atomic_t at = ATOMIC_INIT(-5);
  dentry *dir = debugfs_create_dir("valtest", nullptr);
  ASSERT_NE(dir, nullptr);
  dentry *f8 = debugfs_create_u8("u8", 0644, dir, &v8);
  dentry *fx32 = debugfs_create_x32("x32", 0644, dir, &v32);
  dentry *fx64 = debugfs_create_x64("x64", 0644, dir, &v64);
  dentry *fat = debugfs_create_atomic_t("atomic", 0644, dir, &at);
  dentry *fu32 = debugfs_create_u32("u32", 0644, dir, &w32);
  dentry *ro = debugfs_create_u32("ro", 0444, dir, &w32);
  dentry *wo = debugfs_create_u32("wo", 0200, dir, &w32);
  ASSERT_TRUE(f8 && fx32 && fx64 && fat && fu32 && ro && wo);
  {
    open_file o(f8);
    // 300 does not fit in 8 bits; 300 - 256 = 44 is stored, and the write still reports all 3
    // characters.
    EXPECT_EQ(o.write("300"), 3);
    EXPECT_EQ(v8, 44);
    EXPECT_EQ(o.read(), "44\n");
  }
  {
    open_file o(fx32);
    EXPECT_EQ(o.read(3), "0x000002a5\n");  // one value across small reads
    open_file p(fx64);
    EXPECT_EQ(p.read(), "0x0000000000000001\n");
  }
  {
    open_file o(fat);
    EXPECT_EQ(o.read(), "-5\n");
    // The file prints a negative value but does not parse one, so the counter keeps its -5.
    EXPECT_EQ(o.write("-1"), -EINVAL);
    EXPECT_EQ(atomic_read(&at), -5);
  }
  {
    open_file o(fu32);
    // The prefix picks the base: 0x10 is 16 and 010 is octal 8. A trailing newline is accepted,
    // 4294967297 is 2^32 + 1 and is cut to 1, and 12abc is refused with that 1 left in place.
    struct {
      const char *text;
      ssize_t ret;
      u32 stored;
    } cases[] = {
        {"0x10", 4, 16}, {"010", 3, 8}, {"16\n", 3, 16}, {"4294967297", 10, 1}, {"12abc", -EINVAL, 1},
        // Only the first 23 bytes count: 23 zeros are 0, the 9 beyond are ignored.
        {"00000000000000000000000999999999", 32, 0},
    };
    for (auto &c : cases) {
      EXPECT_EQ(o.write(c.text), c.ret) << c.text;
      EXPECT_EQ(w32, c.stored) << c.text;
    }
    EXPECT_EQ(o.f.f_op->llseek(&o.f, 0, SEEK_SET), -ESPIPE);
  }
  {
    // open_file asks for reading and writing whatever the file's mode, so the -EACCES comes from
    // the file's own operations: the 0444 file refuses writes and the 0200 file reads.
    open_file r(ro);
    EXPECT_EQ(r.write("1"), -EACCES);
    EXPECT_EQ(r.read(), "0\n");
    open_file w(wo);
    ssize_t err = 0;
    EXPECT_EQ(w.read(256, &err), "");
    EXPECT_EQ(err, -EACCES);
    EXPECT_EQ(w.write("7"), 1);
    EXPECT_EQ(w32, 7u);
  }
  // Removed while open: reads and writes fail.
  open_file o(fu32);
  dget(fu32);
  debugfs_remove(fu32);
  ssize_t err = 0;
  EXPECT_EQ(o.read(256, &err), "");
  EXPECT_EQ(err, -EIO);
  EXPECT_EQ(o.write("1"), -EIO);
  // The refused write did not reach the variable, which keeps the 7 written before the removal.
  EXPECT_EQ(w32, 7u);
  o.close();
  dput(fu32);
  // The value files point at variables of this function, so they must be gone before it returns.
  debugfs_remove_recursive(dir);
}

TEST_F(Debugfs, BoolBlobArrayAndRegisterFiles) {
  dentry *dir = debugfs_create_dir("misctest", nullptr);
  ASSERT_NE(dir, nullptr);
  bool flag = false;
  dentry *fb = debugfs_create_bool("flag", 0644, dir, &flag);
  ASSERT_NE(fb, nullptr);
  {
    open_file o(fb);
    EXPECT_EQ(o.read(), "N\n");
    // An unknown word such as maybe is reported as written in full but leaves the flag alone, so
    // it is still true from the on before it.
    struct {
      const char *text;
      bool after;
    } cases[] = {{"on", true}, {"maybe", true}, {"off", false}, {"Y", true}, {"0", false}};
    for (auto &c : cases) {
      EXPECT_EQ(o.write(c.text), static_cast<ssize_t>(strlen(c.text))) << c.text;
      EXPECT_EQ(flag, c.after) << c.text;
    }
    *reinterpret_cast<unsigned char *>(&flag) = 2;  // any non-zero byte
    EXPECT_EQ(o.read(), "Y\n");
  }

  // Nine digits and the NUL make 10 bytes, read in pieces of 4 as 4, 4 and 2; the blob is raw
  // data, so the NUL counts.
  char bytes[10] = "012345678";
  debugfs_blob blob = {bytes, 10};
  dentry *fblob = debugfs_create_blob("blob", 0444, dir, &blob);
  ASSERT_NE(fblob, nullptr);
  {
    open_file o(fblob);
    loff_t pos = 0;
    char buf[4];
    ssize_t sizes[4];
    for (auto &n : sizes)
      n = o.f.f_op->read(&o.f, buf, sizeof(buf), &pos);
    EXPECT_EQ(sizes[0], 4);
    EXPECT_EQ(sizes[1], 4);
    EXPECT_EQ(sizes[2], 2);
    EXPECT_EQ(sizes[3], 0);
  }

  u32 numbers[] = {1, 22, 333};
  dentry *farr = debugfs_create_u32_array("array", 0444, dir, numbers, 3);
  dentry *fempty = debugfs_create_u32_array("empty", 0444, dir, numbers, 0);
  ASSERT_TRUE(farr && fempty);
  {
    open_file o(farr);
    // The text is made when the file is opened, so o still shows 1 and not 9.
    numbers[0] = 9;  // seen at the next open only
    EXPECT_EQ(o.read(), "1 22 333\n");
    open_file e(fempty);
    EXPECT_EQ(e.read(), "");
  }

  // Register offsets are in bytes: status at 4 is the second 32-bit word, and each value is
  // printed as eight hex digits.
  u32 regs_mem[2] = {0x1, 0xdeadbeef};
  static const debugfs_reg32 regs[] = {{"ctrl", 0}, {"status", 4}};
  debugfs_regset32 set = {regs, 2, regs_mem};
  dentry *freg = debugfs_create_regset32("regs", 0444, dir, &set);
  ASSERT_NE(freg, nullptr);
  {
    open_file o(freg);
    EXPECT_EQ(o.read(), "ctrl = 0x00000001\nstatus = 0xdeadbeef\n");
  }
  debugfs_remove_recursive(dir);
}

}  // namespace
