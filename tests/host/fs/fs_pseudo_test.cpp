// The pseudo file systems on the host: the /proc registry's naming rules,
// child order, inode numbers and removal that waits for calls in progress
// and closes files still open; ramfs directories, links and options.
#include <gtest/gtest.h>

#include <algorithm>
#include <host/alloc.h>
#include <host/fs.h>
#include <host/services.h>
#include <string>
#include <vector>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/proc_fs.h>
#include <zavik/radix-tree.h>
#include <zavik/ramfs.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>

#include "../../../fs/proc/internal.h"

using namespace zavik;

namespace {

void vfs_setup() {
  static bool done;
  if (done)
    return;
  done = true;
  radix_tree_init();
  dcache_init_early();
  inode_init_early();
  dcache_init();
  inode_init();
  mnt_init();
  proc_root_init();
}

struct dir_listing {
  dir_context ctx;
  std::vector<std::string> names;
  size_t room;
};

int collect(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) {
  auto *l = reinterpret_cast<dir_listing *>(ctx);
  if (l->names.size() >= l->room)
    return 1;
  l->names.emplace_back(name, static_cast<size_t>(len));
  return 0;
}

std::vector<std::string> list_pde(proc_dir_entry *de, loff_t pos = 0, size_t room = 1000) {
  dir_listing l{{collect, pos}, {}, room};
  inode dummy{};
  file f{};
  f.f_inode = &dummy;
  (void)proc_readdir_de(de, &f, &l.ctx);
  return l.names;
}

// The dentry of name in dir as a path walk leaves it: looked up (a
// negative, hashed dentry when nothing is there yet).
dentry *lookup_child(dentry *dir, const char *name) {
  dentry *d = d_alloc_name(dir, name);
  dentry *res = dir->d_inode->i_op->lookup(dir->d_inode, d, 0);
  if (IS_ERR(res)) {
    dput(d);
    return res;
  }
  return d;
}

class ProcRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vfs_setup(); }
  void SetUp() override {
    host::reset_warnings();
    dir = proc_mkdir("regtest", nullptr);
    ASSERT_NE(dir, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(remove_proc_subtree("regtest", nullptr), 0);
    host::schedule_hook = nullptr;
  }
  proc_dir_entry *dir = nullptr;
};

const file_operations empty_fops = {};

TEST_F(ProcRegistry, ChildrenListByLengthThenBytes) {
  for (const char *n : {"zz", "b", "aaa", "a"})
    ASSERT_NE(proc_create(n, 0, dir, &empty_fops), nullptr) << n;
  EXPECT_EQ(list_pde(dir), (std::vector<std::string>{".", "..", "a", "b", "zz", "aaa"}));
  // A listing resumed at 2 + k starts with the (k+1)-th child.
  EXPECT_EQ(list_pde(dir, 4), (std::vector<std::string>{"zz", "aaa"}));
  EXPECT_EQ(pde_subdir_find(dir, "zz", 2)->mode, S_IFREG | 0444);
}

TEST_F(ProcRegistry, NamesRefusedAndAccepted) {
  struct {
    const char *name;
    proc_dir_entry *parent;
    bool made;
  } cases[] = {
      {"42", nullptr, false},         {"0", nullptr, false},           {"007", nullptr, true},
      {"12345678901", nullptr, true}, {"4294967290", nullptr, true},   {"429496729", nullptr, false},
      {"42", dir, true},              {"nosuch/child", dir, false},    {"", dir, false},
  };
  for (auto &c : cases) {
    host::reset_warnings();
    proc_dir_entry *de = proc_create(c.name, 0, c.parent ? c.parent : nullptr, &empty_fops);
    EXPECT_EQ(de != nullptr, c.made) << c.name;
    EXPECT_EQ(host::warnings.count, c.made ? 0 : 1) << c.name;
    if (de)
      proc_remove(de);
  }
  host::reset_warnings();
  ASSERT_NE(proc_create("dup", 0, dir, &empty_fops), nullptr);
  EXPECT_EQ(proc_create("dup", 0, dir, &empty_fops), nullptr);
  EXPECT_STREQ(host::warnings.message, "proc_dir_entry 'regtest/dup' already registered\n");
  std::string long_name(256, 'x');
  EXPECT_EQ(proc_create(long_name.c_str(), 0, dir, &empty_fops), nullptr);
}

TEST_F(ProcRegistry, DirectoriesLinksAndNumbers) {
  unsigned before = dir->nlink;
  proc_dir_entry *sub = proc_mkdir("sub", dir);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(dir->nlink, before + 1);
  EXPECT_EQ(sub->mode, S_IFDIR | 0555);
  ASSERT_NE(proc_create("sub/file", 0600, dir, &empty_fops), nullptr);
  proc_dir_entry *l = proc_symlink("link", dir, "sub/file");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->size, 8);
  EXPECT_GE(l->low_ino, 0xF0000000u);
  unsigned int n;
  ASSERT_EQ(proc_alloc_inum(&n), 0);
  EXPECT_GE(n, 0xF0000000u);
  proc_free_inum(n);
  unsigned int again;
  ASSERT_EQ(proc_alloc_inum(&again), 0);
  EXPECT_EQ(again, n);
  proc_free_inum(again);
  // Removing a directory with children by name warns and leaks them; the
  // subtree removal takes everything.
  EXPECT_EQ(remove_proc_subtree("sub", dir), 0);
  EXPECT_EQ(dir->nlink, before);
  EXPECT_EQ(remove_proc_subtree("sub", dir), -ENOENT);
  // An entry in a permanently empty directory cannot be made.
  ASSERT_NE(proc_create_mount_point("regtest/mnt"), nullptr);
  EXPECT_EQ(proc_create("mnt/x", 0, dir, &empty_fops), nullptr);
}

// An owner whose read blocks until the test lets it finish, and whose
// release is counted.
int owner_releases;
bool in_read;
ssize_t blocking_read(file *, char __user *, size_t n, loff_t *) {
  in_read = true;
  return static_cast<ssize_t>(n);
}
int counting_release(inode *, file *) {
  owner_releases++;
  return 0;
}
const file_operations owner_fops = {.read = blocking_read, .release = counting_release};

class ProcMounted : public ProcRegistry {
 protected:
  void SetUp() override {
    ProcRegistry::SetUp();
    file_system_type *type = get_fs_type("proc");
    ASSERT_NE(type, nullptr);
    mnt = kern_mount_data(type, nullptr);
    ASSERT_FALSE(IS_ERR(mnt));
  }
  void TearDown() override {
    ProcRegistry::TearDown();
  }
  vfsmount *mnt = nullptr;
};

TEST_F(ProcMounted, RemovalRunsDownCallsAndOpenFiles) {
  ASSERT_NE(proc_create("busy", 0644, dir, &owner_fops), nullptr);
  dentry *dd = lookup_child(mnt->mnt_root, "regtest");
  ASSERT_FALSE(IS_ERR(dd));
  dentry *fd = lookup_child(dd, "busy");
  ASSERT_FALSE(IS_ERR(fd));
  inode *ino = fd->d_inode;
  EXPECT_EQ(ino->i_fop, &proc_reg_file_ops);
  EXPECT_EQ(ino->i_mode, S_IFREG | 0644);

  file a{}, b{};
  a.f_inode = b.f_inode = ino;
  ASSERT_EQ(ino->i_fop->open(ino, &a), 0);
  ASSERT_EQ(ino->i_fop->open(ino, &b), 0);
  owner_releases = 0;
  EXPECT_EQ(ino->i_fop->release(ino, &b), 0);
  EXPECT_EQ(owner_releases, 1);

  // A call in progress: removal waits for it (the hook ends the call, as
  // the reading task would).
  proc_dir_entry *pde = PDE(ino);
  atomic_inc(&pde->in_use);
  bool waited = false;
  static proc_dir_entry *busy;
  busy = pde;
  host::schedule_hook = [] {
    if (atomic_dec_return(&busy->in_use) == PDE_BIAS)
      complete(busy->pde_unload_completion);
  };
  int calls = host::schedule_calls;
  remove_proc_entry("busy", dir);
  waited = host::schedule_calls > calls;
  EXPECT_TRUE(waited);
  // Removal closed the file still open; the later close does not again.
  EXPECT_EQ(owner_releases, 2);
  EXPECT_EQ(ino->i_fop->release(ino, &a), 0);
  EXPECT_EQ(owner_releases, 2);
  char buf[4];
  loff_t pos = 0;
  EXPECT_EQ(ino->i_fop->read(&a, buf, sizeof buf, &pos), -EIO);
  EXPECT_EQ(ino->i_fop->open(ino, &a), -ENOENT);
  dput(fd);
  dput(dd);
}

// Attribute changes pass the generic checks; the owner and mode reach the
// entry, so a later inode of it has them too.
TEST_F(ProcMounted, AttributeChangesAreCheckedAndKept) {
  ASSERT_NE(proc_create("attrs", 0644, dir, &owner_fops), nullptr);
  dentry *dd = lookup_child(mnt->mnt_root, "regtest");
  dentry *fd = lookup_child(dd, "attrs");
  ASSERT_FALSE(IS_ERR(fd));
  inode *ino = fd->d_inode;
  iattr mode_change{};
  mode_change.ia_valid = IA_MODE;
  mode_change.ia_mode = S_IFREG | 0600;  // as chmod passes it
  host::fs_cred = host::user(1000);  // not the owner, no capabilities
  EXPECT_EQ(ino->i_op->setattr(fd, &mode_change), -EPERM);
  EXPECT_EQ(PDE(ino)->mode & 0777, 0644);
  host::fs_cred = host::root();
  EXPECT_EQ(ino->i_op->setattr(fd, &mode_change), 0);
  EXPECT_EQ(ino->i_mode, S_IFREG | 0600);
  EXPECT_EQ(PDE(ino)->mode, S_IFREG | 0600);
  dput(fd);
  dput(dd);
  remove_proc_entry("attrs", dir);
}

// A mount point is a permanently empty directory.
TEST_F(ProcMounted, MountPointsAreEmptyDirectories) {
  ASSERT_NE(proc_create_mount_point("regtest-mp"), nullptr);
  dentry *d = lookup_child(mnt->mnt_root, "regtest-mp");
  ASSERT_FALSE(IS_ERR(d));
  ASSERT_NE(d->d_inode, nullptr);
  EXPECT_TRUE(is_empty_dir_inode(d->d_inode));
  EXPECT_EQ(d->d_inode->i_mode, S_IFDIR | 0555);
  dput(d);
  remove_proc_entry("regtest-mp", nullptr);
}

// /proc runs nothing, honours no set-id bits, keeps no directory access
// times and takes no file system stacked on it.
TEST_F(ProcMounted, SuperBlockFlags) {
  super_block *sb = mnt->mnt_sb;
  const unsigned long flags = SBF_NOSUID | SBF_NOEXEC | SBF_NODIRATIME;
  EXPECT_EQ(sb->s_flags & flags, flags);
  const unsigned iflags = SBI_USERNS_VISIBLE | SBI_NOEXEC | SBI_NODEV;
  EXPECT_EQ(sb->s_iflags & iflags, iflags);
  EXPECT_EQ(sb->s_stack_depth, FILESYSTEM_MAX_STACK_DEPTH);
  path root{mnt, mnt->mnt_root};
  EXPECT_TRUE(path_noexec(&root));
}

// A /proc inode goes back to its cache only a grace period after eviction,
// as a lock-free walk may still be reading it.
TEST_F(ProcMounted, InodesAreFreedAfterAGracePeriod) {
  while (host::rcu_pending())
    host::rcu_grace_period();
  kmem_cache *cache = host::kmem_cache_by_name("proc_inode_cache");
  ASSERT_NE(cache, nullptr);
  long live = host::kmem_cache_live(cache);
  inode *ino = new_inode(mnt->mnt_sb);
  ASSERT_NE(ino, nullptr);
  EXPECT_EQ(host::kmem_cache_live(cache), live + 1);
  iput(ino);
  EXPECT_EQ(host::kmem_cache_live(cache), live + 1);
  host::rcu_grace_period();
  EXPECT_EQ(host::kmem_cache_live(cache), live);
}

std::string shown_options(vfsmount *m) {
  char buf[128];
  seq_file sf{};
  sf.buf = buf;
  sf.size = sizeof buf;
  EXPECT_EQ(ramfs_show_options(&sf, m->mnt_root), 0);
  return std::string(buf, sf.count);
}

class Ramfs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vfs_setup(); }
  void SetUp() override {
    type = get_fs_type("ramfs");
    ASSERT_NE(type, nullptr);
  }
  file_system_type *type = nullptr;
};

TEST_F(Ramfs, RegisteredOnceAndRootIsRamfs) {
  EXPECT_EQ(init_ramfs_fs(), 0);
  EXPECT_EQ(init_mnt_ns->root->mnt.mnt_sb->s_magic, 0x858458f6u);
  EXPECT_EQ(init_mnt_ns->root->mnt.mnt_root->d_inode->i_mode, S_IFDIR | 0755);
}

TEST_F(Ramfs, OptionsSetTheRootMode) {
  char opts[] = "size=10m,mode=700";
  vfsmount *m = vfs_kern_mount(type, SBF_KERNMOUNT, "ramfs", opts);
  ASSERT_FALSE(IS_ERR(m));
  EXPECT_EQ(m->mnt_root->d_inode->i_mode, S_IFDIR | 0700);
  EXPECT_EQ(shown_options(m), ",mode=700");
  mntput(m);
  // A mode that is not octal matches no option and is ignored.
  char not_octal[] = "mode=9";
  m = vfs_kern_mount(type, SBF_KERNMOUNT, "ramfs", not_octal);
  ASSERT_FALSE(IS_ERR(m));
  EXPECT_EQ(m->mnt_root->d_inode->i_mode, S_IFDIR | 0755);
  EXPECT_EQ(shown_options(m), "");
  mntput(m);
}

TEST_F(Ramfs, DirectoriesLinksRenameAndUnlink) {
  // Super blocks of earlier mounts are freed a grace period after their end.
  while (host::rcu_pending())
    host::rcu_grace_period();
  long live = host::kmalloc_live();
  vfsmount *m = vfs_kern_mount(type, SBF_KERNMOUNT, "ramfs", nullptr);
  ASSERT_FALSE(IS_ERR(m));
  dentry *root = m->mnt_root;
  inode *dir = root->d_inode;
  EXPECT_EQ(dir->i_nlink, 2u);

  dentry *sub = lookup_child(root, "sub");
  ASSERT_EQ(dir->i_op->mkdir(dir, sub, 0755), 0);
  EXPECT_EQ(dir->i_nlink, 3u);
  EXPECT_EQ(sub->d_inode->i_nlink, 2u);
  EXPECT_EQ(sub->d_inode->i_mode, S_IFDIR | 0755);

  dentry *f = lookup_child(sub, "file");
  ASSERT_EQ(sub->d_inode->i_op->create(sub->d_inode, f, 0644, false), 0);
  EXPECT_EQ(f->d_inode->i_mode, S_IFREG | 0644);
  // A directory holding a file cannot go.
  EXPECT_EQ(dir->i_op->rmdir(dir, sub), -ENOTEMPTY);

  dentry *l = lookup_child(root, "link");
  ASSERT_EQ(dir->i_op->symlink(dir, l, "sub/file"), 0);
  EXPECT_STREQ(l->d_inode->i_op->get_link(l, l->d_inode, nullptr), "sub/file");
  EXPECT_EQ(l->d_inode->i_size, 8);

  // The root lists its entries through the directory file operations.
  file df{};
  df.f_path = {m, root};
  df.f_inode = dir;
  ASSERT_EQ(dir->i_fop->open(dir, &df), 0);
  dir_listing dl{{collect, 0}, {}, 1000};
  EXPECT_EQ(dir->i_fop->iterate_shared(&df, &dl.ctx), 0);
  std::sort(dl.names.begin(), dl.names.end());
  EXPECT_EQ(dl.names, (std::vector<std::string>{".", "..", "link", "sub"}));
  EXPECT_EQ(dir->i_fop->release(dir, &df), 0);

  // The entries stay pinned: looking one up again finds the same inode.
  hashlen_name q{hashlen_string(root, "link"), reinterpret_cast<const unsigned char *>("link")};
  dentry *again = d_lookup(root, &q);
  ASSERT_EQ(again, l);
  dput(again);

  dentry *moved = lookup_child(root, "moved");
  inode *fi = f->d_inode;
  ASSERT_EQ(dir->i_op->rename(sub->d_inode, f, dir, moved, 0), 0);
  d_move(f, moved);
  EXPECT_EQ(f->d_inode, fi);
  EXPECT_EQ(f->d_parent, root);
  dput(moved);

  ASSERT_EQ(dir->i_op->unlink(dir, f), 0);
  ASSERT_EQ(dir->i_op->rmdir(dir, sub), 0);
  EXPECT_EQ(dir->i_nlink, 2u);
  ASSERT_EQ(dir->i_op->unlink(dir, l), 0);
  dput(f);
  dput(sub);
  dput(l);
  mntput(m);
  while (host::rcu_pending())
    host::rcu_grace_period();
  EXPECT_EQ(host::kmalloc_live(), live);
}

}  // namespace
