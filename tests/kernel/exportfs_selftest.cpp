// File handles from inside the kernel: the default encoding's types and
// lengths on ramfs, tmpfs handles of a live and a removed file, and a
// directory handle decoded after its dentries were dropped, on a fixture
// file system whose unused dentries go at once and which answers get_parent
// from a fixed tree.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/exportfs.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_umount(char __user *name, int flags);

namespace {

int accept_any(void *, dentry *) { return 1; }

long umount(const char *dir) {
  flush_delayed_fput();
  return sys_umount(const_cast<char *>(dir), 0);
}

long mount_at(const char *type, const char *dir) {
  (void)sys_mkdir(dir, 0755);
  return sys_mount(const_cast<char *>("none"), const_cast<char *>(dir), const_cast<char *>(type), 0, nullptr);
}

// The fixture: "/" (1) holds the directory "a" (2), which holds "b" (3).
struct fixture_node {
  unsigned long ino, parent;
  const char *name;
};
constexpr fixture_node fixture_tree[] = {{1, 1, ""}, {2, 1, "a"}, {3, 2, "b"}};

const fixture_node *fixture_find(unsigned long ino) {
  for (const auto &n : fixture_tree)
    if (n.ino == ino)
      return &n;
  return nullptr;
}

extern const inode_operations fixture_dir_iops;
extern const file_operations fixture_dir_fops;

inode *fixture_iget(super_block *sb, unsigned long ino) {
  if (!fixture_find(ino))
    return ERR_PTR<inode>(-ESTALE);
  inode *in = iget_locked(sb, ino);
  if (!in)
    return ERR_PTR<inode>(-ENOMEM);
  if (in->i_state & ISTATE_NEW) {
    in->i_mode = S_IFDIR | 0755;
    set_nlink(in, 2);
    in->i_op = &fixture_dir_iops;
    in->i_fop = &fixture_dir_fops;
    unlock_new_inode(in);
  }
  return in;
}

dentry *fixture_lookup(inode *dir, dentry *d, unsigned int) {
  for (const auto &n : fixture_tree) {
    if (n.parent == dir->i_ino && n.ino != n.parent && strlen(n.name) == name_len(d->d_name) &&
        !memcmp(n.name, d->d_name.name, strlen(n.name)))
      return d_splice_alias(fixture_iget(dir->i_sb, n.ino), d);
  }
  d_add(d, nullptr);
  return nullptr;
}

int fixture_readdir(file *f, dir_context *ctx) {
  if (!dir_emit_dots(f, ctx))
    return 0;
  long i = 2;
  for (const auto &n : fixture_tree) {
    if (n.parent != file_inode(f)->i_ino || n.ino == n.parent)
      continue;
    if (i++ < ctx->pos)
      continue;
    if (!dir_emit(ctx, n.name, static_cast<int>(strlen(n.name)), n.ino, DT_DIR))
      return 0;
    ctx->pos++;
  }
  return 0;
}

const inode_operations fixture_dir_iops = {.lookup = fixture_lookup};
const file_operations fixture_dir_fops = {.iterate_shared = fixture_readdir};

dentry *fixture_fh_to_dentry(super_block *sb, fid *fid, int, int) {
  return d_obtain_alias(fixture_iget(sb, fid->i32.ino));
}

dentry *fixture_get_parent(dentry *child) {
  const fixture_node *n = fixture_find(child->d_inode->i_ino);
  return d_obtain_alias(fixture_iget(child->d_sb, n->parent));
}

const export_operations fixture_export_ops = {
    .encode_fh = nullptr,
    .fh_to_dentry = fixture_fh_to_dentry,
    .fh_to_parent = nullptr,
    .get_name = nullptr,  // found by reading the directory
    .get_parent = fixture_get_parent,
};

const dentry_operations fixture_dops = {.d_delete = always_delete_dentry};

int fixture_fill_super(super_block *sb, void *, int) {
  sb->s_magic = 0x45585046;
  sb->s_export_op = &fixture_export_ops;
  sb->s_d_op = &fixture_dops;
  inode *root = fixture_iget(sb, 1);
  if (IS_ERR(root))
    return PTR_ERR<int>(root);
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

dentry *fixture_mount(file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, fixture_fill_super);
}

file_system_type fixture_fs = {.name = "exportfix", .mount = fixture_mount, .kill_sb = kill_anon_super};

}  // namespace

ZAVIK_SELFTEST(exportfs_handles, selftest_stage::late) {
  // The default encoding, on ramfs.
  SELFTEST_CHECK_EQ(mount_at("ramfs", "/eh"), 0);
  SELFTEST_CHECK_EQ(sys_mkdir("/eh/d", 0755), 0);
  long fd = sys_open("/eh/d/f", O_CREAT | O_RDWR, 0644);
  SELFTEST_CHECK(fd >= 0);
  sys_close(static_cast<unsigned>(fd));
  path p;
  SELFTEST_CHECK_EQ(kern_path("/eh/d/f", WALK_FOLLOW, &p), 0);
  u32 fh[8];
  int len = 4;
  SELFTEST_CHECK_EQ(exportfs_encode_fh(p.dentry, fh, &len, 1), FILEID_INO32_GEN_PARENT);
  SELFTEST_CHECK_EQ(len, 4);
  SELFTEST_CHECK_EQ(fh[0], p.dentry->d_inode->i_ino);
  SELFTEST_CHECK_EQ(fh[2], p.dentry->d_parent->d_inode->i_ino);
  len = 3;
  SELFTEST_CHECK_EQ(exportfs_encode_fh(p.dentry, fh, &len, 1), FILEID_INVALID);
  SELFTEST_CHECK_EQ(len, 4);
  len = 2;
  SELFTEST_CHECK_EQ(exportfs_encode_fh(p.dentry, fh, &len, 0), FILEID_INO32_GEN);
  // No export operations: nothing can be decoded.
  SELFTEST_CHECK_EQ(PTR_ERR(exportfs_decode_fh(p.mnt, reinterpret_cast<fid *>(fh), 2, 1, accept_any, nullptr)),
                    -ESTALE);
  path_put(&p);
  SELFTEST_CHECK_EQ(kern_path("/eh/d", WALK_FOLLOW, &p), 0);
  len = 4;
  SELFTEST_CHECK_EQ(exportfs_encode_fh(p.dentry, fh, &len, 1), FILEID_INO32_GEN);  // no parent for a directory
  SELFTEST_CHECK_EQ(len, 2);
  path_put(&p);

  // tmpfs: its own three-word handle, found again while the file lives.
  SELFTEST_CHECK_EQ(mount_at("tmpfs", "/eht"), 0);
  fd = sys_open("/eht/f", O_CREAT | O_RDWR, 0644);
  SELFTEST_CHECK(fd >= 0);
  sys_close(static_cast<unsigned>(fd));
  SELFTEST_CHECK_EQ(kern_path("/eht/f", WALK_FOLLOW, &p), 0);
  len = 2;
  SELFTEST_CHECK_EQ(exportfs_encode_fh(p.dentry, fh, &len, 1), FILEID_INVALID);
  SELFTEST_CHECK_EQ(len, 3);
  len = 8;
  SELFTEST_CHECK_EQ(exportfs_encode_fh(p.dentry, fh, &len, 1), FILEID_INO32_GEN);
  SELFTEST_CHECK_EQ(len, 3);
  dentry *d = exportfs_decode_fh(p.mnt, reinterpret_cast<fid *>(fh), 3, 1, accept_any, nullptr);
  SELFTEST_CHECK(!IS_ERR(d) && d == p.dentry);
  dput(d);
  vfsmount *tmnt = mntget(p.mnt);
  path_put(&p);
  // Removed: the handle is stale.
  SELFTEST_CHECK_EQ(sys_unlink("/eht/f"), 0);
  d = exportfs_decode_fh(tmnt, reinterpret_cast<fid *>(fh), 3, 1, accept_any, nullptr);
  SELFTEST_CHECK_EQ(PTR_ERR(d), -ESTALE);
  mntput(tmnt);

  // A directory whose dentries went: reconnected to the root through
  // get_parent and the names read from each parent.
  SELFTEST_CHECK_EQ(register_filesystem(&fixture_fs), 0);
  SELFTEST_CHECK_EQ(mount_at("exportfix", "/ehx"), 0);
  SELFTEST_CHECK_EQ(kern_path("/ehx/a/b", WALK_FOLLOW, &p), 0);
  len = 4;
  SELFTEST_CHECK_EQ(exportfs_encode_fh(p.dentry, fh, &len, 1), FILEID_INO32_GEN);
  vfsmount *xmnt = mntget(p.mnt);
  dentry *xroot = p.mnt->mnt_root;
  path_put(&p);
  // Nothing of "b" is cached but its inode.
  inode *b_inode = ilookup(xmnt->mnt_sb, 3);
  dentry *cached = b_inode ? d_find_any_alias(b_inode) : nullptr;
  dput(cached);
  iput(b_inode);
  SELFTEST_CHECK(!cached);
  d = exportfs_decode_fh(xmnt, reinterpret_cast<fid *>(fh), 2, 1, accept_any, nullptr);
  SELFTEST_CHECK(!IS_ERR(d));
  bool connected = !(d->d_flags & DENTRY_DISCONNECTED) && !strcmp(reinterpret_cast<const char *>(d->d_name.name), "b") &&
                   !strcmp(reinterpret_cast<const char *>(d->d_parent->d_name.name), "a") &&
                   d->d_parent->d_parent == xroot && !(d->d_parent->d_flags & DENTRY_DISCONNECTED);
  dput(d);
  mntput(xmnt);
  SELFTEST_CHECK(connected);
  SELFTEST_CHECK_EQ(umount("/ehx"), 0);
  SELFTEST_CHECK_EQ(unregister_filesystem(&fixture_fs), 0);
  SELFTEST_CHECK_EQ(umount("/eht"), 0);
  SELFTEST_CHECK_EQ(umount("/eh"), 0);
  return 0;
}

}  // namespace zavik
