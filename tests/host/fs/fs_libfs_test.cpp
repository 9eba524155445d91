// The simple file-system library on the host: table-built super blocks,
// directories listed from the dentry cache with their cursor, link counts of
// the directory changes, buffer copies at a position, transaction and numeric
// attribute files, and pinned internal mounts.
#include <gtest/gtest.h>

#include <host/alloc.h>
#include <host/fs.h>
#include <host/services.h>
#include <host/uaccess.h>
#include <string>
#include <vector>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/radix-tree.h>

using namespace zavik;

namespace {

// Tests the simple file-system helpers by mounting a small table-built file system in the
// fixture's SetUp and unmounting it in TearDown. Tests reach the tree through the shared mnt and
// root pointers, open directories with open_root, read them with list, and grow the tree with add.
// Some tests call the helpers directly on hand-made inodes and files instead. TearDown compares
// live allocations with the count taken before the mount, so a test must give back the references
// it takes, apart from dentry pins, which go with the super block.
const file_operations plain_fops = {};

// Index 0 unused, 1 the root, 2 and 4 files, 3 skipped.
const simple_file_descr table[] = {
    {nullptr, nullptr, 0}, {nullptr, nullptr, 0}, {"alpha", &plain_fops, 0644},
    {nullptr, nullptr, 0}, {"gamma", &plain_fops, 0400}, {"", nullptr, 0},
};

int fill(super_block *sb, void *, int) { return simple_fill_super(sb, 0x1234, table); }

dentry *libfs_mount(file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, fill);
}

// Table children and those made by add hold an extra dentry reference with no owner.
// kill_litter_super drops those pins; a plain anonymous kill would find the dentries still in use.
void kill_libfs(super_block *sb) { kill_litter_super(sb); }

file_system_type libfs_type = {.name = "libfs", .fs_flags = 0, .mount = libfs_mount, .kill_sb = kill_libfs,
                               .owner = nullptr, .next = nullptr, .fs_supers = {nullptr}};

// Collects readdir output; stops after `room` entries.
struct listing {
  // Must stay the first member, because collect casts the dir_context pointer back to the listing.
  dir_context ctx;
  std::vector<std::string> names;
  size_t room = 100;
};

// A nonzero return stops the walk without consuming the entry, so the refused name comes first in
// the next call. The name is copied by length and needs no NUL.
int collect(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) {
  auto *l = reinterpret_cast<listing *>(ctx);
  if (l->names.size() >= l->room)
    return 1;
  l->names.emplace_back(name, len);
  return 0;
}

class Libfs : public ::testing::Test {
 protected:
  // Runs once, ahead of the first SetUp. The caches come up before the mount code, and libfs_type
  // is registered last because each SetUp mounts it.
  static void SetUpTestSuite() {
    radix_tree_init();
    dcache_init_early();
    inode_init_early();
    dcache_init();
    inode_init();
    files_init();
    host::fs_setup();
    mnt_init();
    ASSERT_EQ(register_filesystem(&libfs_type), 0);
  }
  void SetUp() override {
    mnt = kern_mount_data(&libfs_type, nullptr);
    ASSERT_FALSE(IS_ERR(mnt));
    // Borrowed from the mount without a reference, so it is valid only until TearDown unmounts.
    root = mnt->mnt_root;
  }
  void TearDown() override {
    kern_unmount(mnt);
    // Frees deferred through RCU still count as live, so they are drained before the comparison.
    // It loops because a callback may queue further work.
    while (host::rcu_pending())
      host::rcu_grace_period();
    EXPECT_EQ(host::kmalloc_live(), live);
  }

  // An open of the root directory with its cursor.
  file open_root() {
    file f = {};
    f.f_path = {mnt, root};
    f.f_inode = root->d_inode;
    f.f_op = root->d_inode->i_fop;
    EXPECT_EQ(f.f_op->open(f.f_inode, &f), 0);
    return f;
  }

  std::vector<std::string> list(file *f, size_t room = 100) {
    listing l;
    l.ctx = {collect, f->f_pos};
    l.room = room;
    EXPECT_EQ(f->f_op->iterate_shared(f, &l.ctx), 0);
    // Without storing the position back, the next call would start again from the old place.
    f->f_pos = l.ctx.pos;
    return l.names;
  }

  // A new positive child of the root, pinned like a library file system does.
  dentry *add(const char *name, umode_t mode) {
    dentry *d = d_alloc_name(root, name);
    inode *i = new_inode(root->d_sb);
    i->i_mode = mode;
    i->i_ino = get_next_ino();
    if (S_ISDIR(mode)) {
      i->i_op = &simple_dir_inode_operations;
      i->i_fop = &simple_dir_operations;
      // A new directory has two links, its name and its own "."; its ".." adds one to the root.
      set_nlink(i, 2);
      inc_nlink(root->d_inode);
    }
    d_add(d, i);
    return d;
  }

  // Initialised when the fixture is constructed, before SetUp mounts, so the mount's own memory is
  // part of the leak check.
  long live = host::kmalloc_live();
  vfsmount *mnt = nullptr;
  dentry *root = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(Libfs, FillSuperBuildsTheTable) {
  super_block *sb = mnt->mnt_sb;
  EXPECT_EQ(sb->s_magic, 0x1234u);
  EXPECT_EQ(root->d_inode->i_ino, 1u);
  EXPECT_EQ(root->d_inode->i_mode, S_IFDIR | 0755);
  EXPECT_EQ(root->d_inode->i_nlink, 2u);
  // The hash is salted with the parent, so it must be computed against root for d_lookup to find
  // the name.
  hashlen_name n = {hashlen_string(root, "gamma"), reinterpret_cast<const unsigned char *>("gamma")};
  dentry *g = d_lookup(root, &n);
  ASSERT_NE(g, nullptr);
  // The inode number is the table index, here 4 for gamma.
  EXPECT_EQ(g->d_inode->i_ino, 4u);
  EXPECT_EQ(g->d_inode->i_mode, S_IFREG | 0400);
  EXPECT_EQ(g->d_inode->i_fop, &plain_fops);
  dput(g);
  statfs_info st;
  EXPECT_EQ(sb->s_op->statfs(root, &st), 0);
  EXPECT_EQ(st.f_type, 0x1234);
  EXPECT_EQ(st.f_bsize, 4096);
  EXPECT_EQ(st.f_namelen, 255);
}

TEST_F(Libfs, FillSuperOutOfMemoryLeavesNothing) {
  // The third allocation is the first child's dentry, after the root's inode and dentry.
  for (int nth = 1; nth <= 6; nth++) {
    host::kmalloc_fail_nth(nth);
    vfsmount *m = kern_mount_data(&libfs_type, nullptr);
    // Injection is switched off before the unmount and the next round. Whatever a failed mount
    // left behind shows up in TearDown's count.
    host::kmalloc_fail_nth(0);
    if (!IS_ERR(m))
      kern_unmount(m);
    else
      EXPECT_EQ(PTR_ERR(m), -ENOMEM) << nth;
  }
}

TEST_F(Libfs, ReaddirWithCursorAndSeek) {
  file f = open_root();
  // Children come newest first, so gamma precedes alpha although the table lists alpha earlier.
  EXPECT_EQ(list(&f), (Names{".", "..", "gamma", "alpha"}));
  EXPECT_EQ(list(&f), Names{});  // at the end
  // One entry per call: the cursor keeps the place between calls.
  f.f_op->llseek(&f, 0, SEEK_SET);
  Names step;
  // Six calls for four names: the last two run at the end and add nothing.
  for (int i = 0; i < 6; i++)
    for (auto &n : list(&f, 1))
      step.push_back(n);
  EXPECT_EQ(step, (Names{".", "..", "gamma", "alpha"}));
  // Positions 0 and 1 are the dots, so 2 is the first child and 3 skips gamma.
  EXPECT_EQ(f.f_op->llseek(&f, 2, SEEK_SET), 2);
  EXPECT_EQ(list(&f), (Names{"gamma", "alpha"}));
  EXPECT_EQ(f.f_op->llseek(&f, 1, SEEK_SET), 1);
  EXPECT_EQ(list(&f), (Names{"..", "gamma", "alpha"}));
  EXPECT_EQ(f.f_op->llseek(&f, 3, SEEK_SET), 3);
  EXPECT_EQ(list(&f), (Names{"alpha"}));
  EXPECT_EQ(f.f_op->llseek(&f, 10, SEEK_SET), 10);
  EXPECT_EQ(list(&f), Names{});
  // From position 10 this would give -1, which is refused.
  EXPECT_EQ(f.f_op->llseek(&f, -11, SEEK_CUR), -EINVAL);
  EXPECT_EQ(f.f_op->llseek(&f, 0, SEEK_END), -EINVAL);
  f.f_op->release(f.f_inode, &f);
}

TEST_F(Libfs, ReaddirSkipsNegativeAndOtherCursors) {
  file a = open_root();
  file b = open_root();
  list(&b, 3);  // b's cursor now sits among the children
  dentry *neg = d_alloc_name(root, "ghost");
  d_add(neg, nullptr);
  EXPECT_EQ(list(&a), (Names{".", "..", "gamma", "alpha"}));
  dput(neg);
  a.f_op->release(a.f_inode, &a);
  b.f_op->release(b.f_inode, &b);
}

TEST_F(Libfs, EmptyDirectoryListsDots) {
  dentry *d = add("sub", S_IFDIR | 0755);
  file f = {};
  f.f_path = {mnt, d};
  f.f_inode = d->d_inode;
  f.f_op = &simple_dir_operations;
  ASSERT_EQ(dcache_dir_open(f.f_inode, &f), 0);
  EXPECT_EQ(list(&f), (Names{".", ".."}));
  dcache_dir_close(f.f_inode, &f);
  EXPECT_EQ(generic_read_dir(&f, nullptr, 1, nullptr), -EISDIR);

  inode *e = new_inode(root->d_sb);
  make_empty_dir_inode(e);
  EXPECT_TRUE(is_empty_dir_inode(e));
  EXPECT_EQ(e->i_mode, S_IFDIR | 0555);
  f.f_op = e->i_fop;
  // The earlier listing left the position at 2, past both dots.
  f.f_pos = 0;
  EXPECT_EQ(list(&f), (Names{".", ".."}));
  // The empty directory has a fixed size of two entries, unlike the cached directory, which
  // accepts a seek past its end.
  EXPECT_EQ(f.f_op->llseek(&f, 3, SEEK_SET), -EINVAL);
  EXPECT_EQ(PTR_ERR(e->i_op->lookup(e, d, 0)), -ENOENT);
  iput(e);
}

TEST_F(Libfs, DirectoryChangesKeepLinkCounts) {
  inode *dir = root->d_inode;
  dentry *a = add("a", S_IFDIR | 0755);
  dentry *b = add("b", S_IFDIR | 0755);
  ASSERT_EQ(dir->i_nlink, 4u);
  dentry *child = d_alloc_name(a, "x");
  inode *ci = new_inode(root->d_sb);
  ci->i_mode = S_IFREG | 0644;
  d_add(child, ci);
  EXPECT_EQ(simple_rmdir(dir, a), -ENOTEMPTY);
  EXPECT_EQ(simple_rename(dir, b, dir, a, 0), -ENOTEMPTY);
  EXPECT_EQ(simple_rename(dir, b, dir, a, RENAME_EXCHANGE), -EINVAL);
  // simple_unlink drops the pin, so this extra reference keeps the child and its inode alive for
  // the checks and d_delete.
  dget(child);
  EXPECT_EQ(simple_unlink(a->d_inode, child), 0);
  EXPECT_EQ(ci->i_nlink, 0u);
  d_delete(child);
  dput(child);
  // A directory renamed over an empty one in the same parent: the parent
  // loses the target's "..", the target loses its "." as well.
  inode *target = a->d_inode;
  // The rename drops the pin on a, and d_move and dput then let the dentry go. The inode and
  // dentry references keep both usable until the last check.
  ihold(target);
  dget(a);
  EXPECT_EQ(simple_rename(dir, b, dir, a, RENAME_NOREPLACE), 0);
  EXPECT_EQ(dir->i_nlink, 3u);
  EXPECT_EQ(target->i_nlink, 0u);
  // simple_rename only adjusts links and times; moving the name in the dentry cache is left to the
  // caller.
  d_move(b, a);
  dput(a);
  iput(target);
  EXPECT_EQ(simple_rmdir(dir, b), 0);
  EXPECT_EQ(dir->i_nlink, 2u);
}

TEST_F(Libfs, LinkPinsTheNewName) {
  hashlen_name n = {hashlen_string(root, "alpha"), reinterpret_cast<const unsigned char *>("alpha")};
  dentry *alpha = d_lookup(root, &n);
  ASSERT_NE(alpha, nullptr);
  dentry *other = d_alloc_name(root, "beta");
  d_rehash(other);
  EXPECT_EQ(simple_link(alpha, root->d_inode, other), 0);
  EXPECT_EQ(alpha->d_inode->i_nlink, 2u);
  EXPECT_EQ(other->d_inode, alpha->d_inode);
  // One reference is from d_alloc_name, the other is the pin taken by simple_link. Only the first
  // is dropped below.
  EXPECT_EQ(d_count(other), 2u);
  dput(other);
  dput(alpha);
}

TEST_F(Libfs, ReadFromBuffer) {
  const char src[] = "0123456789";
  char dst[16];
  struct Case {
    loff_t pos;
    size_t count;
    ssize_t result;
    loff_t new_pos;
  } cases[] = {
      {0, 4, 4, 4}, {8, 10, 2, 10}, {10, 1, 0, 10}, {12, 1, 0, 12}, {3, 0, 0, 3}, {-1, 1, -EINVAL, -1},
  };
  // At position 8 with 10 bytes asked, only 10 - 8 = 2 remain, so 2 are returned and the position
  // becomes 10. Past the end the position stays put.
  for (const Case &c : cases) {
    loff_t pos = c.pos;
    EXPECT_EQ(simple_read_from_buffer(dst, c.count, &pos, src, 10), c.result) << c.pos;
    EXPECT_EQ(pos, c.new_pos);
    pos = c.pos;
    EXPECT_EQ(memory_read_from_buffer(dst, c.count, &pos, src, 10), c.count ? c.result : 0) << c.pos;
  }
  // A destination that faults after 3 bytes: the 3 are reported.
  loff_t pos = 0;
  host::user_fault_from(dst + 3);
  EXPECT_EQ(simple_read_from_buffer(dst, 8, &pos, src, 10), 3);
  EXPECT_EQ(pos, 3);
  host::user_fault_from(dst);
  EXPECT_EQ(simple_read_from_buffer(dst, 8, &pos, src, 10), -EFAULT);
  EXPECT_EQ(pos, 3);
  host::user_fault_from(nullptr);
  char buf[8] = {};
  pos = 6;
  // Only 8 - 6 = 2 bytes of room are left, so the write is cut short, not refused.
  EXPECT_EQ(simple_write_to_buffer(buf, sizeof(buf), &pos, "abcd", 4), 2);
  EXPECT_EQ(std::string(buf + 6, 2), "ab");
}

TEST_F(Libfs, TransactionFiles) {
  file f = {};
  static char big[4096];
  EXPECT_EQ(PTR_ERR(simple_transaction_get(&f, big, 4092)), -EFBIG);
  char *data = simple_transaction_get(&f, big, 4091);
  ASSERT_FALSE(IS_ERR(data));
  // An open file takes one request only; the answer then overwrites the request in the same
  // buffer.
  EXPECT_EQ(PTR_ERR(simple_transaction_get(&f, "x", 1)), -EBUSY);
  memcpy(data, "answer", 6);
  simple_transaction_set(&f, 6);
  char out[16] = {};
  loff_t pos = 0;
  EXPECT_EQ(simple_transaction_read(&f, out, sizeof(out), &pos), 6);
  EXPECT_STREQ(out, "answer");
  EXPECT_EQ(simple_transaction_release(nullptr, &f), 0);
  file none = {};
  EXPECT_EQ(simple_transaction_read(&none, out, sizeof(out), &pos), 0);
}

u64 attr_value;
int attr_get(void *, u64 *v) {
  *v = attr_value;
  return 0;
}
int attr_set(void *, u64 v) {
  attr_value = v;
  return 0;
}

TEST_F(Libfs, NumericAttributeFiles) {
  inode *i = new_inode(root->d_sb);
  file f = {};
  f.f_mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
  ASSERT_EQ(simple_attr_open(i, &f, attr_get, attr_set, "%llu\n"), 0);
  EXPECT_EQ(f.f_mode & (FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE), 0u);
  loff_t pos = 0;
  EXPECT_EQ(simple_attr_write(&f, "0x10\n", 5, &pos), 5);
  EXPECT_EQ(attr_value, 16u);
  EXPECT_EQ(simple_attr_write(&f, "zz", 2, &pos), -EINVAL);
  EXPECT_EQ(simple_attr_write(&f, "012", 3, &pos), 3);  // octal
  EXPECT_EQ(attr_value, 10u);
  // Thirty digits: only the first 23 are parsed.
  EXPECT_EQ(simple_attr_write(&f, "000000000000000000000071234567", 30, &pos), 30);
  // The string is 22 zeros and then 71234567, so the 23rd digit is the 7. The leading zero makes
  // it octal, and the full 30 bytes are still reported as written.
  EXPECT_EQ(attr_value, 7u);
  // A read in two parts sees one value even when it changes between them.
  attr_value = 12345;
  char out[8] = {};
  pos = 0;
  EXPECT_EQ(simple_attr_read(&f, out, 3, &pos), 3);
  attr_value = 99;
  // The text is formatted at position 0 and kept, so this read at position 3 returns "45\n" from
  // the old value.
  EXPECT_EQ(simple_attr_read(&f, out + 3, 5, &pos), 3);
  EXPECT_STREQ(out, "12345\n");
  simple_attr_release(i, &f);
  // Without a set callback writing is refused.
  ASSERT_EQ(simple_attr_open(i, &f, attr_get, nullptr, "%llu"), 0);
  EXPECT_EQ(simple_attr_write(&f, "1", 1, &pos), -EACCES);
  simple_attr_release(i, &f);
  iput(i);
}

TEST_F(Libfs, CheckAddressable) {
  // With 4096-byte pages, 2^32 blocks of 12 bits and 2^35 blocks of 9 bits both end in page 2^32 -
  // 1 and pass. The two refused counts both end in page 2^32 + 1.
  struct Case {
    unsigned bits;
    u64 blocks;
    int result;
  } cases[] = {
      {12, 0, 0}, {13, 1, -EINVAL}, {8, 1, -EINVAL}, {12, 1ull << 32, 0}, {12, (1ull << 32) + 2, -EFBIG},
      {9, 1ull << 35, 0}, {9, (1ull << 35) + 9, -EFBIG},
  };
  for (const Case &c : cases)
    EXPECT_EQ(generic_check_addressable(c.bits, c.blocks), c.result) << c.bits << " " << c.blocks;
}

TEST_F(Libfs, PinnedInternalMount) {
  vfsmount *slot = nullptr;
  int count = 0;
  ASSERT_EQ(simple_pin_fs(&libfs_type, &slot, &count), 0);
  vfsmount *first = slot;
  // The second pin reuses the mount and only raises the count; the mount goes when the count
  // returns to zero, which also clears the slot.
  ASSERT_EQ(simple_pin_fs(&libfs_type, &slot, &count), 0);
  EXPECT_EQ(slot, first);
  EXPECT_EQ(count, 2);
  simple_release_fs(&slot, &count);
  EXPECT_EQ(slot, first);
  simple_release_fs(&slot, &count);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(Libfs, AnonymousInodes) {
  // The owner is taken from the credentials at allocation, so the uid is set just before and
  // restored at once for later tests.
  host::fs_cred.fsuid = 42;
  inode *i = alloc_anon_inode(root->d_sb);
  host::fs_cred.fsuid = 0;
  ASSERT_FALSE(IS_ERR(i));
  EXPECT_EQ(i->i_mode, 0600);
  EXPECT_EQ(i->i_uid, 42u);
  EXPECT_TRUE(i->i_flags & IFL_PRIVATE);
  EXPECT_EQ(i->i_state & ISTATE_DIRTY, ISTATE_DIRTY);
  iput(i);
}

}  // namespace
