// The "jffs2" file-system type: module start, mount options, mounting an
// MTD partition (flash setup, inode-cache hash, scan and build, root
// inode), the super-block operations and reading inodes into the VFS.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/cred.h>
#include <zavik/crc32.h>
#include <zavik/dcache.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/exportfs.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/mtd/super.h>
#include <zavik/pagemap.h>
#include <zavik/rcupdate.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "nodelist.h"

namespace zavik {

namespace {

// Connects the VFS to one jffs2_sb_info per mount, which jffs2_fill_super creates, the super
// block's s_fs_info carries and jffs2_kill_sb frees. A mount runs from jffs2_mount through
// jffs2_fill_super to jffs2_do_fill_super, which sizes the flash, builds the in-memory state and
// loads inode 1 through jffs2_iget. Attribute changes do not edit anything in place:
// jffs2_do_setattr writes a new node, then retires the old one. Space is reserved before an
// inode's sem is taken, and teardown stops background work before freeing what that work uses.
kmem_cache *jffs2_inode_cachep;

inode *jffs2_alloc_inode(super_block *) {
  auto *f = static_cast<jffs2_inode_info *>(kmem_cache_alloc(jffs2_inode_cachep, GFP_KERNEL));
  return f ? &f->vfs_inode : nullptr;
}

// Runs after an RCU grace period, because a lockless path walk may still be reading the inode or a
// symlink's target, which i_link shares with f->target.
void jffs2_i_callback(rcu_head *head) {
  inode *in = container_of(head, struct inode, i_rcu);
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  kfree(f->target);
  f->target = nullptr;
  kmem_cache_free(jffs2_inode_cachep, f);
}

void jffs2_destroy_inode(inode *in) { call_rcu(&in->i_rcu, jffs2_i_callback); }

// The pages go first, while the inode's node information still exists; clear_inode insists on an
// empty page cache, and only then is the jffs2 side torn down.
void jffs2_evict_inode(inode *in) {
  jffs2_sb_info *c = JFFS2_SB_INFO(in->i_sb);
  truncate_inode_pages_final(&in->i_data);
  clear_inode(in);
  jffs2_do_clear_inode(c, JFFS2_INODE_INFO(in));
}

void jffs2_put_super(super_block *sb) {
  jffs2_sb_info *c = JFFS2_SB_INFO(sb);
  // Cancelled before alloc_sem is taken: the delayed work takes that semaphore itself in
  // jffs2_flush_wbuf_gc, so waiting for it with the semaphore held would deadlock.
  jffs2_wbuf_cancel(c);
  {
    mutex_guard alloc(&c->alloc_sem);
    (void)jffs2_flush_wbuf_pad(c);
  }
  jffs2_sum_exit(c);
  jffs2_free_ino_caches(c);
  // The node references hang off the entries of c->blocks, so they are released before the array.
  // The structure c itself stays, since jffs2_kill_sb still needs it.
  jffs2_free_raw_node_refs(c);
  kvfree(c->blocks);
  c->blocks = nullptr;
  jffs2_flash_cleanup(c);
  kfree(c->inocache_list);
  c->inocache_list = nullptr;
  jffs2_clear_xattr_subsystem(c);
  mtd_sync(c->mtd);
}

int jffs2_sync_fs(super_block *sb, int) {
  jffs2_sb_info *c = JFFS2_SB_INFO(sb);
  // Same order as in jffs2_put_super: wait for the delayed flush without alloc_sem, then take it
  // and write the partly filled page with padding.
  jffs2_wbuf_cancel(c);
  mutex_guard alloc(&c->alloc_sem);
  (void)jffs2_flush_wbuf_pad(c);
  return 0;
}

int jffs2_remount_fs(super_block *sb, int *flags, char *data) {
  (void)sync_filesystem(sb);
  if (jffs2_parse_options(JFFS2_SB_INFO(sb), data))
    return -EINVAL;
  return jffs2_do_remount_fs(sb, flags, data);
}

int jffs2_show_options(seq_file *s, dentry *root) {
  jffs2_sb_info *c = JFFS2_SB_INFO(root->d_sb);
  if (c->mount_opts.override_compr) {
    if (c->mount_opts.compr == JFFS2_COMPR_MODE_NONE)
      seq_printf(s, ",compr=%s", "none");
    else
      pr_warn("fs/jffs2/super: unknown compression mode %u\n", c->mount_opts.compr);
  }
  // Turns the stored bytes back into the KiB that jffs2_parse_options accepts: 524288 is shown as
  // rp_size=512. A zero pool is left out.
  if (c->mount_opts.rp_size)
    seq_printf(s, ",rp_size=%u", c->mount_opts.rp_size / 1024);
  return 0;
}

// A data-sync dirtying writes the inode's metadata.
void jffs2_dirty_inode(inode *in, int flags) {
  // Other dirtying, such as a mere timestamp update, writes nothing, which spares the flash a new
  // node each time.
  if (!(flags & static_cast<int>(ISTATE_DIRTY_DATASYNC)))
    return;
  // IA_SIZE is left out, so jffs2_do_setattr takes neither its shrinking nor its growing path and
  // records the current i_size.
  iattr ia{};
  ia.ia_valid = IA_MODE | IA_UID | IA_GID | IA_ATIME | IA_MTIME | IA_CTIME;
  ia.ia_mode = in->i_mode;
  ia.ia_uid = in->i_uid;
  ia.ia_gid = in->i_gid;
  ia.ia_atime = in->i_atime;
  ia.ia_mtime = in->i_mtime;
  ia.ia_ctime = in->i_ctime;
  (void)jffs2_do_setattr(in, &ia);
}

const super_operations jffs2_super_operations = {
    .alloc_inode = jffs2_alloc_inode,
    .destroy_inode = jffs2_destroy_inode,
    .dirty_inode = jffs2_dirty_inode,
    .evict_inode = jffs2_evict_inode,
    .put_super = jffs2_put_super,
    .sync_fs = jffs2_sync_fs,
    .statfs = jffs2_statfs,
    .remount_fs = jffs2_remount_fs,
    .show_options = jffs2_show_options,
};

// File handles: the standard 32-bit inode-number handle; the generation
// number is not kept.
dentry *jffs2_nfs_get_inode(super_block *sb, u32 ino) { return d_obtain_alias(jffs2_iget(sb, ino)); }

dentry *jffs2_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type) {
  // fh_len counts 32-bit words: inode number and generation make 2. A handle that also names a
  // parent is accepted here, as its first words are the same.
  if ((fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT) || fh_len < 2)
    return nullptr;
  return jffs2_nfs_get_inode(sb, fid->i32.ino);
}

dentry *jffs2_fh_to_parent(super_block *sb, fid *fid, int fh_len, int fh_type) {
  // The parent's number and generation are words 3 and 4, so a shorter handle has no parent to
  // offer.
  if (fh_type != FILEID_INO32_GEN_PARENT || fh_len < 4)
    return nullptr;
  return jffs2_nfs_get_inode(sb, fid->i32.parent_ino);
}

// pino_nlink has two meanings: a directory's parent inode number, or the link count of anything
// else. Without the check a file's link count would be looked up as an inode number.
dentry *jffs2_get_parent(dentry *child) {
  inode *in = child->d_inode;
  BUG_ON(!S_ISDIR(in->i_mode));
  const u32 pino = JFFS2_INODE_INFO(in)->inocache->pino_nlink;
  pr_debug("[JFFS2 DBG] Parent of directory ino #%u is #%u\n", static_cast<u32>(in->i_ino), pino);
  return d_obtain_alias(jffs2_iget(in->i_sb, pino));
}

const export_operations jffs2_export_ops = {
    .encode_fh = nullptr,
    .fh_to_dentry = jffs2_fh_to_dentry,
    .fh_to_parent = jffs2_fh_to_parent,
    .get_name = nullptr,
    .get_parent = jffs2_get_parent,
};

int jffs2_fill_super(super_block *sb, void *data, int silent) {
  auto *c = static_cast<jffs2_sb_info *>(kzalloc(sizeof(jffs2_sb_info), GFP_KERNEL));
  if (!c)
    return -ENOMEM;
  // Set before the options are parsed, because the rp_size check reads the size of the device.
  c->mtd = static_cast<mtd_info *>(sb->s_mtd);
  c->os_priv = sb;
  // From here the super block owns c. The error returns below do not free it; jffs2_kill_sb does.
  sb->s_fs_info = c;
  if (jffs2_parse_options(c, static_cast<char *>(data)))
    return -EINVAL;
  mutex_init(&c->alloc_sem);
  mutex_init(&c->erase_free_sem);
  init_waitqueue_head(&c->erase_wait);
  init_waitqueue_head(&c->inocache_wq);
  sb->s_op = &jffs2_super_operations;
  // Without this, reading a file could update its access time, and so cause writes to flash.
  sb->s_flags |= SBF_NOATIME;
  sb->s_export_op = &jffs2_export_ops;
  sb->s_xattr = jffs2_xattr_handlers;
  return jffs2_do_fill_super(sb, data, silent);
}

dentry *jffs2_mount(file_system_type *fs_type, int flags, const char *dev_name, void *data) {
  return mount_mtd(fs_type, flags, dev_name, data, jffs2_fill_super);
}

// The collector thread must end before kill_mtd_super, which leads to jffs2_put_super freeing the
// blocks and inode caches the thread works on. c is freed last because jffs2_put_super still uses
// it; it is null when the allocation in jffs2_fill_super failed.
void jffs2_kill_sb(super_block *sb) {
  jffs2_sb_info *c = JFFS2_SB_INFO(sb);
  // A mount that turned read-only after write errors still has its thread.
  if (c)
    jffs2_stop_garbage_collect_thread(c);
  kill_mtd_super(sb);
  kfree(c);
}

file_system_type jffs2_fs_type = {
    .name = "jffs2",
    .fs_flags = 0,
    .mount = jffs2_mount,
    .kill_sb = jffs2_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

// Slab constructor: it runs when an object is first made, not on each allocation. An inode must
// therefore go back to the cache with its sem unlocked, and the remaining fields are set by
// jffs2_init_inode_info on each use.
void jffs2_i_init_once(void *foo) {
  auto *f = static_cast<jffs2_inode_info *>(foo);
  mutex_init(&f->sem);
  inode_init_once(&f->vfs_inode);
}

// Two buckets per MiB of flash, rounded down to a multiple of 64 and kept within 128 to 1024. For
// example, 100 MiB gives 200, rounded to 192; 16 MiB gives 32, rounded to 0 and raised to 128.
u32 hash_size(const jffs2_sb_info *c) {
  int size = static_cast<int>((c->flash_size / 1024 / 1024) * 2) & ~0x3f;
  if (size < 128)
    size = 128;
  if (size > 1024)
    size = 1024;
  return static_cast<u32>(size);
}

}  // namespace

// Cuts data up in place, as strsep overwrites each comma with a terminator. A null string means no
// options.
int jffs2_parse_options(jffs2_sb_info *c, char *data) {
  if (!data)
    return 0;
  char *p;
  while ((p = strsep(&data, ","))) {
    // Empty pieces, as in "compr=none,,rp_size=512", are passed over.
    if (!*p)
      continue;
    if (!strncmp(p, "compr=", 6)) {
      const char *name = p + 6;
      if (strcmp(name, "none")) {
        pr_err("Error: unknown compressor \"%s\"\n", name);
        return -EINVAL;
      }
      c->mount_opts.compr = JFFS2_COMPR_MODE_NONE;
      c->mount_opts.override_compr = true;
    } else if (!strncmp(p, "rp_size=", 8)) {
      unsigned int opt;
      // Base 0 lets the prefix choose the radix, so 512 and 0x200 mean the same. Trailing
      // characters or a value too big for an unsigned int are refused.
      if (kstrtouint(p + 8, 0, &opt))
        return -EINVAL;
      // The value is in KiB and is widened before the multiplication, so the product cannot wrap
      // before it is compared with the device size.
      const u64 bytes = static_cast<u64>(opt) * 1024;
      if (c->mtd->size <= 0xffffffffull && bytes > c->mtd->size) {
        pr_warn("Too large reserve pool specified, max is %llu KB\n",
                static_cast<unsigned long long>(c->mtd->size / 1024));
        return -EINVAL;
      }
      c->mount_opts.rp_size = static_cast<u32>(bytes);
    } else {
      pr_err("Error: unrecognized mount option '%s' or missing value\n", p);
      return -EINVAL;
    }
  }
  return 0;
}

int jffs2_do_remount_fs(super_block *sb, int *flags, char *) {
  jffs2_sb_info *c = JFFS2_SB_INFO(sb);
  if ((c->flags & JFFS2_SB_FLAG_RO) && !(sb->s_flags & SBF_RDONLY))
    return -EROFS;
  // A flash the partition table made read-only cannot take a writable mount.
  if (!(*flags & static_cast<int>(SBF_RDONLY)) && !(c->mtd->flags & MTD_WRITEABLE))
    return -EROFS;
  // sb->s_flags still holds the old state and *flags the requested one. Going read-only stops the
  // collector and flushes the buffer; staying writable stops and restarts the collector; going
  // writable only starts it.
  if (!(sb->s_flags & SBF_RDONLY)) {
    jffs2_stop_garbage_collect_thread(c);
    mutex_guard alloc(&c->alloc_sem);
    (void)jffs2_flush_wbuf_pad(c);
  }
  if (!(*flags & static_cast<int>(SBF_RDONLY)))
    (void)jffs2_start_garbage_collect_thread(c);
  *flags |= static_cast<int>(SBF_NOATIME);
  return 0;
}

int jffs2_statfs(dentry *d, statfs_info *buf) {
  super_block *sb = d->d_sb;
  jffs2_sb_info *c = JFFS2_SB_INFO(sb);
  buf->f_type = JFFS2_SUPER_MAGIC;
  buf->f_bsize = 1 << 12;
  buf->f_blocks = c->flash_size >> 12;
  buf->f_files = 0;
  buf->f_ffree = 0;
  buf->f_namelen = JFFS2_MAX_NAME_LEN;
  buf->f_fsid[0] = JFFS2_SUPER_MAGIC;
  buf->f_fsid[1] = static_cast<u32>(c->mtd->index);
  // Dirty space counts as available because collection can win it back. Blocks held back for
  // writing are subtracted, and the comparison keeps the unsigned difference from wrapping. With 4
  // MiB available and 5 reserved blocks of 128 KiB, 3538944 bytes remain, or 864 units of 4 KiB.
  const u64 avail = static_cast<u64>(c->dirty_size) + c->free_size;
  const u64 resv = static_cast<u64>(c->resv_blocks_write) * c->sector_size;
  buf->f_bavail = buf->f_bfree = avail > resv ? (avail - resv) >> 12 : 0;
  return 0;
}

namespace {

// Reads a new inode's nodes and sets it up from the newest; called with
// its sem held.
int read_new_inode(jffs2_sb_info *c, inode *in, jffs2_inode_info *f) {
  jffs2_raw_inode latest_node;
  int ret = jffs2_do_read_inode(c, f, static_cast<u32>(in->i_ino), &latest_node);
  if (ret)
    return ret;
  in->i_mode = static_cast<umode_t>(latest_node.mode);
  in->i_uid = latest_node.uid;
  in->i_gid = latest_node.gid;
  in->i_size = latest_node.isize;
  in->i_atime = {latest_node.atime, 0};
  in->i_mtime = {latest_node.mtime, 0};
  in->i_ctime = {latest_node.ctime, 0};
  // Right for everything but directories, whose pino_nlink is the parent's number; the directory
  // case below sets the count anew.
  set_nlink(in, f->inocache->pino_nlink);
  // Counts 512-byte units, rounded up: 1000 bytes take 2.
  in->i_blocks = (in->i_size + 511) >> 9;

  switch (in->i_mode & S_IFMT) {
    case S_IFLNK:
      in->i_op = &jffs2_symlink_inode_operations;
      // The string is shared, not copied: it stays owned by f and is freed in jffs2_i_callback.
      in->i_link = f->target;
      break;
    case S_IFDIR: {
      // The link count of a directory is not stored but worked out: 2, plus one for each type 4
      // entry whose ino is not 0, plus one for inode 1. Inode 1 with three such entries gets 6.
      set_nlink(in, 2);
      for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next) {
        if (fd->type == 4 && fd->ino)
          inc_nlink(in);
      }
      if (in->i_ino == 1)
        inc_nlink(in);
      in->i_op = &jffs2_dir_inode_operations;
      in->i_fop = &jffs2_dir_operations;
      break;
    }
    case S_IFREG:
      in->i_op = &jffs2_file_inode_operations;
      in->i_fop = &jffs2_file_operations;
      in->i_mapping->a_ops = &jffs2_file_address_operations;
      break;
    case S_IFBLK:
    case S_IFCHR: {
      // Checked before the read, since jdev holds just 4 bytes and the size comes from the flash.
      if (f->metadata->size != 2 && f->metadata->size != 4) {
        pr_notice("Device node has strange size %d\n", f->metadata->size);
        return -EIO;
      }
      u8 jdev[4];
      ret = jffs2_read_dnode(c, f, f->metadata, jdev, 0, static_cast<int>(f->metadata->size));
      if (ret < 0) {
        pr_notice("Read device numbers for inode %lu failed\n", in->i_ino);
        return -EIO;
      }
      dev_t rdev;
      if (f->metadata->size == 2) {
        // The short form written by jffs2_encode_dev: major in the first byte, minor in the
        // second. The bytes 8 and 1 give 0x0801, so device 8:1.
        const u16 old = static_cast<u16>(jdev[0] << 8 | jdev[1]);
        rdev = MKDEV(old >> 8, old & 0xff);
      } else {
        u32 v;
        memcpy(&v, jdev, 4);
        rdev = new_decode_dev(v);
      }
      in->i_op = &jffs2_file_inode_operations;
      init_special_inode(in, in->i_mode, rdev);
      break;
    }
    case S_IFSOCK:
    case S_IFIFO:
      in->i_op = &jffs2_file_inode_operations;
      init_special_inode(in, in->i_mode, 0);
      break;
    default:
      pr_warn("%s(): Bogus i_mode %o for ino %lu\n", "jffs2_iget", in->i_mode, in->i_ino);
  }
  return 0;
}

}  // namespace

// Returns a referenced inode or an error pointer, not null. A cached inode comes back at once; a
// new one is locked by iget_locked, so other callers for the same number wait until it is filled
// in.
inode *jffs2_iget(super_block *sb, unsigned long ino) {
  inode *in = iget_locked(sb, ino);
  if (!in)
    return ERR_PTR<inode>(-ENOMEM);
  if (!(in->i_state & ISTATE_NEW))
    return in;
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  jffs2_sb_info *c = JFFS2_SB_INFO(in->i_sb);
  jffs2_init_inode_info(f);
  int ret;
  {
    mutex_guard sem(&f->sem);
    ret = read_new_inode(c, in, f);
  }
  if (ret) {
    // Done after the sem is released, because this marks the inode bad, unlocks it and drops the
    // reference, which may destroy the inode together with its sem.
    iget_failed(in);
    return ERR_PTR<inode>(ret);
  }
  unlock_new_inode(in);
  return in;
}

// Returns the number of bytes used; out must have room for 4. Device 8:1 is stored as the two
// bytes 8 and 1, while 8:300 needs the 4-byte form because its minor does not fit in a byte.
int jffs2_encode_dev(u8 *out, dev_t rdev) {
  if (MAJOR(rdev) < 256 && MINOR(rdev) < 256) {
    out[0] = static_cast<u8>(MAJOR(rdev));
    out[1] = static_cast<u8>(MINOR(rdev));
    return 2;
  }
  const u32 v = new_encode_dev(rdev);
  memcpy(out, &v, 4);
  return 4;
}

// On success the inode comes back with f->sem held and still locked as new by insert_inode_locked;
// the caller has to release both. ri comes back filled in, ready for the caller to complete and
// write. On failure both are already cleaned up.
inode *jffs2_new_inode(inode *dir_i, umode_t mode, jffs2_raw_inode *ri) {
  super_block *sb = dir_i->i_sb;
  jffs2_sb_info *c = JFFS2_SB_INFO(sb);
  inode *in = new_inode(sb);
  if (!in)
    return ERR_PTR<inode>(-ENOMEM);
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  jffs2_init_inode_info(f);
  mutex_lock(&f->sem);
  memset(ri, 0, sizeof(*ri));
  ri->uid = static_cast<u16>(current_fsuid());
  // In a setgid directory the new inode takes the directory's group, and a subdirectory also takes
  // the bit, so the rule carries on down the tree.
  if (dir_i->i_mode & S_ISGID) {
    ri->gid = static_cast<u16>(dir_i->i_gid);
    if (S_ISDIR(mode))
      mode |= S_ISGID;
  } else {
    ri->gid = static_cast<u16>(current_fsgid());
  }
  const int ret = jffs2_do_new_inode(c, f, mode, ri);
  if (ret) {
    // Unlocked before iput, which may free the inode that contains the mutex.
    mutex_unlock(&f->sem);
    make_bad_inode(in);
    iput(in);
    return ERR_PTR<inode>(ret);
  }
  set_nlink(in, 1);
  in->i_ino = ri->ino;
  in->i_mode = static_cast<umode_t>(ri->mode);
  in->i_uid = ri->uid;
  in->i_gid = ri->gid;
  in->i_atime = in->i_ctime = in->i_mtime = current_time(in);
  ri->atime = ri->mtime = ri->ctime = static_cast<u32>(in->i_mtime.tv_sec);
  in->i_blocks = 0;
  in->i_size = 0;
  if (insert_inode_locked(in) < 0) {
    mutex_unlock(&f->sem);
    make_bad_inode(in);
    iput(in);
    return ERR_PTR<inode>(-EINVAL);
  }
  return in;
}

// The new node replaces the old metadata node entirely, so what that node carried, a device number
// or a symlink target, has to be written again with it. For a symlink mdata is an allocated copy
// that each exit must free; for a device it points at the local array.
int jffs2_do_setattr(inode *in, iattr *iattr) {
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  jffs2_sb_info *c = JFFS2_SB_INFO(in->i_sb);
  u8 dev[4];
  u8 *mdata = nullptr;
  int mdatalen = 0;
  if (S_ISBLK(in->i_mode) || S_ISCHR(in->i_mode)) {
    mdatalen = jffs2_encode_dev(dev, in->i_rdev);
    mdata = dev;
  } else if (S_ISLNK(in->i_mode)) {
    // Held just for this read. It must be free again before jffs2_reserve_space, since the order
    // is reservation first, sem second.
    mutex_guard sem(&f->sem);
    mdatalen = static_cast<int>(f->metadata->size);
    mdata = static_cast<u8 *>(kmalloc(static_cast<size_t>(mdatalen) + 1, GFP_USER));
    if (!mdata)
      return -ENOMEM;
    const int ret = jffs2_read_dnode(c, f, f->metadata, mdata, 0, mdatalen);
    if (ret) {
      kfree(mdata);
      return ret;
    }
  }
  if (!jffs2_version_left(f)) {
    if (S_ISLNK(in->i_mode))
      kfree(mdata);
    return -ENOSPC;
  }
  jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
  if (!ri) {
    if (S_ISLNK(in->i_mode))
      kfree(mdata);
    return -ENOMEM;
  }
  // Compared with the old i_size, which stays in place until the new node has been written.
  const bool shrink = (iattr->ia_valid & IA_SIZE) && iattr->ia_size < in->i_size;
  u32 alloclen;
  // Cutting a file to zero length is reserved as a deletion, because it gives space back.
  int ret = jffs2_reserve_space(c, sizeof(*ri) + static_cast<u32>(mdatalen), &alloclen,
                                (iattr->ia_valid & IA_SIZE) && !iattr->ia_size ? ALLOC_DELETION : ALLOC_NORMAL,
                                JFFS2_SUMMARY_INODE_SIZE);
  if (ret) {
    jffs2_free_raw_inode(ri);
    if (S_ISLNK(in->i_mode))
      kfree(mdata);
    return ret;
  }
  {
    mutex_guard sem(&f->sem);
    if (!jffs2_version_left(f)) {  // the collector took the last one meanwhile
      jffs2_free_raw_inode(ri);
      if (S_ISLNK(in->i_mode))
        kfree(mdata);
      jffs2_complete_reservation(c);
      return -ENOSPC;
    }
    const unsigned ivalid = iattr->ia_valid;
    ri->magic = JFFS2_MAGIC_BITMASK;
    ri->nodetype = JFFS2_NODETYPE_INODE;
    ri->totlen = sizeof(*ri) + static_cast<u32>(mdatalen);
    ri->hdr_crc = jffs2_hdr_crc(ri->magic, ri->nodetype, ri->totlen);
    ri->ino = static_cast<u32>(in->i_ino);
    // The highest version is the current one, so the number has to be raised under the sem,
    // together with building the node.
    ri->version = ++f->highest_version;
    ri->uid = static_cast<u16>((ivalid & IA_UID) ? iattr->ia_uid : in->i_uid);
    ri->gid = static_cast<u16>((ivalid & IA_GID) ? iattr->ia_gid : in->i_gid);
    ri->mode = (ivalid & IA_MODE) ? iattr->ia_mode : in->i_mode;
    ri->isize = static_cast<u32>((ivalid & IA_SIZE) ? iattr->ia_size : in->i_size);
    ri->atime = static_cast<u32>(((ivalid & IA_ATIME) ? iattr->ia_atime : in->i_atime).tv_sec);
    ri->mtime = static_cast<u32>(((ivalid & IA_MTIME) ? iattr->ia_mtime : in->i_mtime).tv_sec);
    ri->ctime = static_cast<u32>(((ivalid & IA_CTIME) ? iattr->ia_ctime : in->i_ctime).tv_sec);
    ri->offset = 0;
    ri->csize = ri->dsize = static_cast<u32>(mdatalen);
    ri->compr = JFFS2_COMPR_NONE;
    ri->usercompr = 0;
    ri->flags = 0;
    if ((ivalid & IA_SIZE) && in->i_size < iattr->ia_size) {
      // Growing the file: the new range is a hole.
      ri->compr = JFFS2_COMPR_ZERO;
      // Growing from 1000 to 5000 bytes gives offset 1000 and dsize 4000, while csize stays 0 for
      // a regular file: no data follows the node.
      ri->dsize = static_cast<u32>(iattr->ia_size - in->i_size);
      ri->offset = static_cast<u32>(in->i_size);
    }
    // Covers the whole header except the two checksums in its last 8 bytes, so every other field
    // must be final by now.
    ri->node_crc = crc32_le(0, ri, sizeof(*ri) - 8);
    ri->data_crc = mdatalen ? crc32_le(0, mdata, static_cast<size_t>(mdatalen)) : 0;
    jffs2_full_dnode *new_metadata = jffs2_write_dnode(c, f, ri, mdata, static_cast<u32>(mdatalen), ALLOC_NORMAL);
    if (S_ISLNK(in->i_mode))
      kfree(mdata);
    // Nothing in memory has been changed yet except the version, so a failed write leaves the old
    // attributes and the old metadata node in force.
    if (IS_ERR(new_metadata)) {
      jffs2_complete_reservation(c);
      jffs2_free_raw_inode(ri);
      return PTR_ERR<int>(new_metadata);
    }
    in->i_atime = {static_cast<s64>(ri->atime), 0};
    in->i_ctime = {static_cast<s64>(ri->ctime), 0};
    in->i_mtime = {static_cast<s64>(ri->mtime), 0};
    in->i_mode = static_cast<umode_t>(ri->mode);
    in->i_uid = ri->uid;
    in->i_gid = ri->gid;
    jffs2_full_dnode *old_metadata = f->metadata;
    if (shrink)
      (void)jffs2_truncate_fragtree(c, &f->fragtree, static_cast<u32>(iattr->ia_size));
    // A growing node describes a range of the file, so it goes into the fragment tree and metadata
    // is left empty. Otherwise the new node becomes the metadata.
    if ((ivalid & IA_SIZE) && in->i_size < iattr->ia_size) {
      (void)jffs2_add_full_dnode_to_inode(c, f, new_metadata);
      in->i_size = iattr->ia_size;
      in->i_blocks = (in->i_size + 511) >> 9;
      f->metadata = nullptr;
    } else {
      f->metadata = new_metadata;
    }
    // Retired only after its successor is on record; the other way round, a failure between the
    // two could lose the inode's attributes.
    if (old_metadata) {
      jffs2_mark_node_obsolete(c, old_metadata->raw);
      jffs2_free_full_dnode(old_metadata);
    }
    jffs2_free_raw_inode(ri);
  }
  jffs2_complete_reservation(c);
  // The page cache is cut without the inode's sem: pages may wait for it.
  if (shrink) {
    truncate_setsize(in, iattr->ia_size);
    in->i_blocks = (in->i_size + 511) >> 9;
  }
  return 0;
}

int jffs2_setattr(dentry *d, iattr *iattr) {
  const int rc = setattr_prepare(d, iattr);
  if (rc)
    return rc;
  return jffs2_do_setattr(d->d_inode, iattr);
}

int jffs2_do_fill_super(super_block *sb, void *, int) {
  jffs2_sb_info *c = JFFS2_SB_INFO(sb);
  if (c->mtd->type == MTD_MLCNANDFLASH)
    return -EINVAL;
  // Refused rather than mounted writable with every erase and write failing.
  if (!(sb->s_flags & SBF_RDONLY) && !(c->mtd->flags & MTD_WRITEABLE))
    return -EROFS;
  c->flash_size = static_cast<u32>(c->mtd->size);
  c->sector_size = c->mtd->erasesize;
  u32 blocks = c->flash_size / c->sector_size;
  // A partial last block is cut off: 1000 KiB with 64 KiB blocks leaves 15 blocks, or 960 KiB.
  if (c->flash_size != c->sector_size * blocks) {
    c->flash_size = c->sector_size * blocks;
    pr_info("Flash size not aligned to erasesize, reducing to %dKiB\n", c->flash_size / 1024);
  }
  if (c->flash_size < 5 * c->sector_size) {
    pr_err("Too few erase blocks (%d)\n", c->flash_size / c->sector_size);
    return -EINVAL;
  }
  // The default for flash written without a page buffer; the setup functions below replace it
  // where the marker is kept elsewhere, is not used or must fill a write unit.
  c->cleanmarker_size = sizeof(jffs2_unknown_node);
  int ret = 0;
  switch (c->mtd->type) {
    case MTD_NANDFLASH:
      ret = jffs2_nand_flash_setup(c);
      break;
    case MTD_DATAFLASH:
      ret = jffs2_dataflash_setup(c);
      break;
    case MTD_NORFLASH:
      if (!(c->mtd->flags & MTD_BIT_WRITEABLE))
        ret = jffs2_nor_wbuf_flash_setup(c);
      break;
    case MTD_UBIVOLUME:
      ret = jffs2_ubivol_setup(c);
      break;
  }
  if (ret)
    return ret;
  // Computed after the setup, because jffs2_dataflash_setup may change flash_size.
  c->inocache_hashsize = static_cast<int>(hash_size(c));
  c->inocache_list =
      static_cast<jffs2_inode_cache **>(kcalloc(static_cast<size_t>(c->inocache_hashsize), sizeof(jffs2_inode_cache *), GFP_KERNEL));
  if (!c->inocache_list) {
    ret = -ENOMEM;
    goto out_wbuf;
  }
  (void)jffs2_init_xattr_subsystem(c);
  ret = jffs2_do_mount_fs(c);
  if (ret)
    goto out_inohash;
  {
    inode *root_i = jffs2_iget(sb, 1);
    if (IS_ERR(root_i)) {
      ret = PTR_ERR<int>(root_i);
      goto out_root;
    }
    // d_make_root takes over the inode reference even when it fails, so the error path has no
    // iput.
    sb->s_root = d_make_root(root_i);
    if (!sb->s_root) {
      ret = -ENOMEM;
      goto out_root;
    }
  }
  // File sizes are stored in 32 bits in the node, which sets this limit.
  sb->s_maxbytes = 0xFFFFFFFF;
  sb->s_blocksize = JFFS2_PAGE_SIZE;
  sb->s_blocksize_bits = 12;
  sb->s_magic = JFFS2_SUPER_MAGIC;
  // Started last, when the root and all tables the collector uses are in place.
  if (!(sb->s_flags & SBF_RDONLY))
    (void)jffs2_start_garbage_collect_thread(c);
  return 0;

// The labels undo the steps in reverse and fall through, so a failure enters at the last step that
// succeeded.
out_root:
  jffs2_free_ino_caches(c);
  jffs2_free_raw_node_refs(c);
  kvfree(c->blocks);
  c->blocks = nullptr;
  jffs2_sum_exit(c);
out_inohash:
  jffs2_clear_xattr_subsystem(c);
  kfree(c->inocache_list);
  c->inocache_list = nullptr;
out_wbuf:
  jffs2_flash_cleanup(c);
  return ret;
}

int init_jffs2_fs() {
  pr_info("version 2.2 (NAND) (SUMMARY) (LZMA) (RTIME) (CMODE_PRIORITY)\n");
  jffs2_inode_cachep = kmem_cache_create("jffs2_i", sizeof(jffs2_inode_info), 0,
                                         SLAB_RECLAIM_ACCOUNT, jffs2_i_init_once);
  if (!jffs2_inode_cachep) {
    pr_err("error: Failed to initialise inode cache\n");
    return -ENOMEM;
  }
  int ret = jffs2_compressors_init();
  if (ret) {
    pr_err("error: Failed to initialise compressors\n");
    goto out;
  }
  ret = jffs2_create_slab_caches();
  if (ret) {
    pr_err("error: Failed to initialise slab caches\n");
    goto out_compressors;
  }
  // Registered last, because a mount may arrive at once and needs the inode cache, the compressors
  // and the slab caches.
  ret = register_filesystem(&jffs2_fs_type);
  if (ret) {
    pr_err("error: Failed to register filesystem\n");
    goto out_slab;
  }
  return 0;

out_slab:
  jffs2_destroy_slab_caches();
out_compressors:
  (void)jffs2_compressors_exit();
out:
  kmem_cache_destroy(jffs2_inode_cachep);
  return ret;
}
device_initcall(init_jffs2_fs);

}  // namespace zavik
