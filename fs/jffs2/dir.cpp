// Directory, file and symbolic-link operations: lookup and listing over the
// inode's dirent list, and file pages read from the fragment tree.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/crc32.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/cacheflush.h>
#include <zavik/highmem.h>
#include <zavik/pagemap.h>
#include <zavik/splice.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>

#include "nodelist.h"

namespace zavik {

namespace {

dentry *jffs2_lookup(inode *dir_i, dentry *target, unsigned int) {
  const u32 len = hashlen_len(target->d_name.hash_len);
  const char *name = reinterpret_cast<const char *>(target->d_name.name);
  if (len > JFFS2_MAX_NAME_LEN)
    return ERR_PTR<dentry>(-ENAMETOOLONG);
  // Entries are hashed without a salt, as the scan and the inode reader do.
  const u32 nhash = full_name_hash(nullptr, name, len);
  jffs2_inode_info *dir_f = JFFS2_INODE_INFO(dir_i);
  u32 ino = 0;
  {
    mutex_guard dir_sem(&dir_f->sem);
    // The list is in listing order, not by hash; among equal names the
    // newest entry wins.
    jffs2_full_dirent *fd_found = nullptr;
    for (jffs2_full_dirent *fd = dir_f->dents; fd; fd = fd->next) {
      if (fd->nhash == nhash && (!fd_found || fd->version > fd_found->version) && strlen(fd->name) == len &&
          !strncmp(fd->name, name, len))
        fd_found = fd;
    }
    if (fd_found)
      ino = fd_found->ino;
  }
  inode *in = nullptr;
  if (ino) {
    in = jffs2_iget(dir_i->i_sb, ino);
    if (IS_ERR(in))
      pr_warn("iget() failed for ino #%u\n", ino);
  }
  return d_splice_alias(in, target);
}

int jffs2_readdir(file *f, dir_context *ctx) {
  inode *in = file_inode(f);
  jffs2_inode_info *fi = JFFS2_INODE_INFO(in);
  if (!dir_emit_dots(f, ctx))
    return 0;
  mutex_guard sem(&fi->sem);
  // Each entry keeps its position while its name stays, whatever comes and
  // goes around it (the collector dropping deletion entries, new names
  // added last), and positions rise along the list: a listing resumed at a
  // position lists what it has not listed yet, each name once.
  for (jffs2_full_dirent *fd = fi->dents; fd; fd = fd->next) {
    if (fd->pos < ctx->pos || !fd->ino)
      continue;
    ctx->pos = fd->pos;
    if (!dir_emit(ctx, fd->name, static_cast<int>(strlen(fd->name)), fd->ino, fd->type))
      break;
    ctx->pos = static_cast<loff_t>(fd->pos) + 1;
  }
  return 0;
}

}  // namespace

int jffs2_do_readpage_nolock(inode *in, page *pg) {
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  jffs2_sb_info *c = JFFS2_SB_INFO(in->i_sb);
  u8 *pg_buf = static_cast<u8 *>(kmap(pg));
  const int ret = jffs2_read_inode_range(c, f, pg_buf, static_cast<u32>(pg->index << PAGE_SHIFT), PAGE_SIZE);
  if (ret) {
    ClearPageUptodate(pg);
    SetPageError(pg);
  } else {
    SetPageUptodate(pg);
    ClearPageError(pg);
  }
  flush_dcache_page(pg);
  kunmap(pg);
  return ret;
}

namespace {

int jffs2_readpage(file *, page *pg) {
  inode *in = pg->mapping->host;
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  int ret;
  {
    mutex_guard sem(&f->sem);
    ret = jffs2_do_readpage_nolock(in, pg);
  }
  unlock_page(pg);
  return ret;
}


u32 now_seconds(inode *in) { return static_cast<u32>(current_time(in).tv_sec); }

void set_dir_times(inode *dir_i, u32 t) { dir_i->i_mtime = dir_i->i_ctime = {static_cast<s64>(t), 0}; }

u8 dirent_type(umode_t mode) {
  const u8 t = static_cast<u8>((mode & S_IFMT) >> 12);
  return t ? t : 8;
}

const char *dname(dentry *d) { return reinterpret_cast<const char *>(d->d_name.name); }
u32 dlen(dentry *d) { return hashlen_len(d->d_name.hash_len); }

// Drops a new inode whose creation failed after it was hashed.
int fail_new_inode(inode *in, int ret) {
  iget_failed(in);
  return ret;
}

int jffs2_create(inode *dir_i, dentry *d, umode_t mode, bool) {
  jffs2_sb_info *c = JFFS2_SB_INFO(dir_i->i_sb);
  jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
  if (!ri)
    return -ENOMEM;
  inode *in = jffs2_new_inode(dir_i, mode, ri);
  if (IS_ERR(in)) {
    jffs2_free_raw_inode(ri);
    return PTR_ERR<int>(in);
  }
  in->i_op = &jffs2_file_inode_operations;
  in->i_fop = &jffs2_file_operations;
  in->i_mapping->a_ops = &jffs2_file_address_operations;
  in->i_mapping->nrpages = 0;
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  mutex_unlock(&f->sem);  // held since jffs2_new_inode
  const int ret = jffs2_do_create(c, JFFS2_INODE_INFO(dir_i), f, ri, dname(d), dlen(d));
  if (ret) {
    jffs2_free_raw_inode(ri);
    return fail_new_inode(in, ret);
  }
  set_dir_times(dir_i, ri->ctime);
  jffs2_free_raw_inode(ri);
  unlock_new_inode(in);
  d_instantiate(d, in);
  return 0;
}

// Writes the new inode's only node (with its payload), then its name in
// the parent. in comes from jffs2_new_inode with its sem held.
int create_named(inode *dir_i, dentry *d, inode *in, jffs2_raw_inode *ri, const u8 *data, u32 datalen, u8 type,
                 u32 alloclen_needed) {
  jffs2_sb_info *c = JFFS2_SB_INFO(dir_i->i_sb);
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  jffs2_inode_info *dir_f = JFFS2_INODE_INFO(dir_i);
  (void)alloclen_needed;
  ri->totlen = sizeof(*ri) + datalen;
  ri->hdr_crc = jffs2_hdr_crc(ri->magic, ri->nodetype, ri->totlen);
  ri->csize = ri->dsize = datalen;
  ri->compr = JFFS2_COMPR_NONE;
  ri->data_crc = datalen ? crc32_le(0, data, datalen) : 0;
  ri->node_crc = crc32_le(0, ri, sizeof(*ri) - 8);
  jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, data, datalen, ALLOC_NORMAL);
  if (IS_ERR(fn)) {
    mutex_unlock(&f->sem);
    jffs2_complete_reservation(c);
    return fail_new_inode(in, PTR_ERR<int>(fn));
  }
  f->metadata = fn;
  mutex_unlock(&f->sem);
  jffs2_complete_reservation(c);

  const u32 mctime = now_seconds(dir_i);
  const int ret = jffs2_write_named_entry(c, dir_f, ri->ino, type, mctime, dname(d), dlen(d), ALLOC_NORMAL);
  if (ret)
    return fail_new_inode(in, ret);
  set_dir_times(dir_i, mctime);
  if (type == 4)
    inc_nlink(dir_i);
  unlock_new_inode(in);
  d_instantiate(d, in);
  return 0;
}

// Reserves room for the new inode's node and makes the inode. With no
// inode number left nothing is reserved (a reservation may collect).
inode *reserve_and_new(inode *dir_i, umode_t mode, jffs2_raw_inode *ri, u32 datalen, int *err) {
  jffs2_sb_info *c = JFFS2_SB_INFO(dir_i->i_sb);
  if (!jffs2_new_ino(c)) {
    *err = -ENOSPC;
    return nullptr;
  }
  u32 alloclen;
  *err = jffs2_reserve_space(c, sizeof(*ri) + datalen, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
  if (*err)
    return nullptr;
  inode *in = jffs2_new_inode(dir_i, mode, ri);
  if (IS_ERR(in)) {
    jffs2_complete_reservation(c);
    *err = PTR_ERR<int>(in);
    return nullptr;
  }
  return in;
}

int jffs2_mkdir(inode *dir_i, dentry *d, umode_t mode) {
  mode |= S_IFDIR;
  jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
  if (!ri)
    return -ENOMEM;
  int err;
  inode *in = reserve_and_new(dir_i, mode, ri, 0, &err);
  if (!in) {
    jffs2_free_raw_inode(ri);
    return err;
  }
  in->i_op = &jffs2_dir_inode_operations;
  in->i_fop = &jffs2_dir_operations;
  set_nlink(in, 2);
  JFFS2_INODE_INFO(in)->inocache->pino_nlink = static_cast<u32>(dir_i->i_ino);
  err = create_named(dir_i, d, in, ri, nullptr, 0, 4, 0);
  jffs2_free_raw_inode(ri);
  return err;
}

int jffs2_symlink(inode *dir_i, dentry *d, const char *target) {
  const size_t targetlen = strlen(target);
  if (targetlen > JFFS2_MAX_SYMLINK_LEN)
    return -ENAMETOOLONG;
  jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
  if (!ri)
    return -ENOMEM;
  int err;
  inode *in = reserve_and_new(dir_i, S_IFLNK | S_IRWXUGO, ri, static_cast<u32>(targetlen), &err);
  if (!in) {
    jffs2_free_raw_inode(ri);
    return err;
  }
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  in->i_op = &jffs2_symlink_inode_operations;
  in->i_size = static_cast<loff_t>(targetlen);
  ri->isize = static_cast<u32>(targetlen);
  f->target = static_cast<char *>(kmalloc(targetlen + 1, GFP_KERNEL));
  if (!f->target) {
    pr_warn("Can't allocate %d bytes of memory\n", static_cast<int>(targetlen) + 1);
    mutex_unlock(&f->sem);
    jffs2_complete_reservation(JFFS2_SB_INFO(dir_i->i_sb));
    jffs2_free_raw_inode(ri);
    return fail_new_inode(in, -ENOMEM);
  }
  memcpy(f->target, target, targetlen + 1);
  in->i_link = f->target;
  err = create_named(dir_i, d, in, ri, reinterpret_cast<const u8 *>(target), static_cast<u32>(targetlen), 10, 0);
  jffs2_free_raw_inode(ri);
  return err;
}

int jffs2_mknod(inode *dir_i, dentry *d, umode_t mode, dev_t rdev) {
  u8 dev[4];
  u32 devlen = 0;
  if (S_ISBLK(mode) || S_ISCHR(mode))
    devlen = static_cast<u32>(jffs2_encode_dev(dev, rdev));
  jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
  if (!ri)
    return -ENOMEM;
  int err;
  inode *in = reserve_and_new(dir_i, mode, ri, devlen, &err);
  if (!in) {
    jffs2_free_raw_inode(ri);
    return err;
  }
  in->i_op = &jffs2_file_inode_operations;
  init_special_inode(in, in->i_mode, rdev);
  err = create_named(dir_i, d, in, ri, dev, devlen, dirent_type(mode), 0);
  jffs2_free_raw_inode(ri);
  return err;
}

int jffs2_link(dentry *old_dentry, inode *dir_i, dentry *d) {
  jffs2_sb_info *c = JFFS2_SB_INFO(old_dentry->d_inode->i_sb);
  inode *in = old_dentry->d_inode;
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  if (!f->inocache)
    return -EIO;
  if (S_ISDIR(in->i_mode))
    return -EPERM;
  const u32 now = now_seconds(dir_i);
  const int ret = jffs2_do_link(c, JFFS2_INODE_INFO(dir_i), f->inocache->ino, dirent_type(in->i_mode), dname(d),
                                dlen(d), now);
  if (!ret) {
    {
      mutex_guard sem(&f->sem);
      set_nlink(in, ++f->inocache->pino_nlink);
    }
    ihold(in);
    d_instantiate(d, in);
    set_dir_times(dir_i, now);
  }
  return ret;
}

int jffs2_unlink(inode *dir_i, dentry *d) {
  jffs2_sb_info *c = JFFS2_SB_INFO(dir_i->i_sb);
  jffs2_inode_info *dead_f = JFFS2_INODE_INFO(d->d_inode);
  const u32 now = now_seconds(dir_i);
  const int ret = jffs2_do_unlink(c, JFFS2_INODE_INFO(dir_i), dname(d), dlen(d), dead_f, now);
  if (dead_f->inocache)
    set_nlink(d->d_inode, dead_f->inocache->pino_nlink);
  if (!ret)
    set_dir_times(dir_i, now);
  return ret;
}

bool has_live_entry(jffs2_inode_info *f) {
  for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next) {
    if (fd->ino)
      return true;
  }
  return false;
}

int jffs2_rmdir(inode *dir_i, dentry *d) {
  jffs2_sb_info *c = JFFS2_SB_INFO(dir_i->i_sb);
  jffs2_inode_info *f = JFFS2_INODE_INFO(d->d_inode);
  bool busy;
  {
    mutex_guard sem(&f->sem);
    busy = has_live_entry(f);
  }
  if (busy)
    return -ENOTEMPTY;
  const u32 now = now_seconds(dir_i);
  const int ret = jffs2_do_unlink(c, JFFS2_INODE_INFO(dir_i), dname(d), dlen(d), f, now);
  if (!ret) {
    set_dir_times(dir_i, now);
    clear_nlink(d->d_inode);
    drop_nlink(dir_i);
  }
  return ret;
}

int jffs2_rename(inode *old_dir_i, dentry *old_dentry, inode *new_dir_i, dentry *new_dentry, unsigned flags) {
  jffs2_sb_info *c = JFFS2_SB_INFO(old_dir_i->i_sb);
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
    return -EINVAL;
  // The whiteout is a new inode: without a number for it nothing is moved.
  if ((flags & RENAME_WHITEOUT) && !jffs2_new_ino(c))
    return -ENOSPC;
  inode *old_in = old_dentry->d_inode;
  inode *victim = new_dentry->d_inode;
  const bool exchange = flags & RENAME_EXCHANGE;
  if (exchange) {
    if (old_dir_i != new_dir_i) {
      if (S_ISDIR(old_in->i_mode) && !S_ISDIR(victim->i_mode)) {
        inc_nlink(new_dir_i);
        drop_nlink(old_dir_i);
      } else if (!S_ISDIR(old_in->i_mode) && S_ISDIR(victim->i_mode)) {
        drop_nlink(new_dir_i);
        inc_nlink(old_dir_i);
      }
    }
  } else if (victim && S_ISDIR(victim->i_mode)) {
    jffs2_inode_info *vf = JFFS2_INODE_INFO(victim);
    bool busy;
    {
      mutex_guard sem(&vf->sem);
      busy = has_live_entry(vf);
    }
    if (busy)
      return -ENOTEMPTY;
  }
  const u8 type = dirent_type(old_in->i_mode);
  const u32 now = now_seconds(old_dir_i);
  int ret = jffs2_do_link(c, JFFS2_INODE_INFO(new_dir_i), static_cast<u32>(old_in->i_ino), type, dname(new_dentry),
                          dlen(new_dentry), now);
  if (ret)
    return ret;
  if (victim && !exchange) {
    jffs2_inode_info *vf = JFFS2_INODE_INFO(victim);
    mutex_guard sem(&vf->sem);
    if (S_ISDIR(victim->i_mode)) {
      clear_nlink(victim);
      if (vf->inocache)
        vf->inocache->pino_nlink = 0;
    } else {
      drop_nlink(victim);
      if (vf->inocache)
        vf->inocache->pino_nlink--;
    }
  } else if (!victim && S_ISDIR(old_in->i_mode)) {
    inc_nlink(new_dir_i);
  }

  if (flags & RENAME_WHITEOUT) {
    // A whiteout: a character device 0:0 under the old name.
    dentry *wd = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
    if (!wd) {
      ret = -ENOMEM;
    } else {
      ret = jffs2_mknod(old_dir_i, wd, S_IFCHR, 0);
      if (!ret)
        d_rehash(wd);
      dput(wd);
    }
  } else if (exchange) {
    ret = jffs2_do_link(c, JFFS2_INODE_INFO(old_dir_i), static_cast<u32>(victim->i_ino), dirent_type(victim->i_mode),
                        dname(old_dentry), dlen(old_dentry), now);
  } else {
    ret = jffs2_do_unlink(c, JFFS2_INODE_INFO(old_dir_i), dname(old_dentry), dlen(old_dentry), nullptr, now);
  }
  if (ret) {
    jffs2_inode_info *f = JFFS2_INODE_INFO(old_in);
    {
      mutex_guard sem(&f->sem);
      inc_nlink(old_in);
      if (f->inocache && !S_ISDIR(old_in->i_mode))
        f->inocache->pino_nlink++;
    }
    pr_notice("%s(): Link succeeded, unlink failed (err %d). You now have a hard link\n", "jffs2_rename", ret);
    d_invalidate(new_dentry);
    set_dir_times(new_dir_i, now);
    return ret;
  }
  if (S_ISDIR(old_in->i_mode) && !exchange)
    drop_nlink(old_dir_i);
  set_dir_times(old_dir_i, now);
  set_dir_times(new_dir_i, now);
  return 0;
}

int jffs2_write_begin(file *, address_space *mapping, loff_t pos, unsigned, unsigned flags, page **pagep, void **) {
  inode *in = mapping->host;
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  jffs2_sb_info *c = JFFS2_SB_INFO(in->i_sb);
  const pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
  const u32 pageofs = static_cast<u32>(index << PAGE_SHIFT);
  page *pg = grab_cache_page_write_begin(mapping, index, flags);
  if (!pg)
    return -ENOMEM;
  *pagep = pg;
  int ret = 0;
  if (pageofs > in->i_size) {
    // The gap up to this page becomes a hole node first.
    jffs2_raw_inode ri{};
    u32 alloclen;
    if (!jffs2_version_left(f)) {
      ret = -ENOSPC;
      goto out_page;
    }
    ret = jffs2_reserve_space(c, sizeof(ri), &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
    if (ret)
      goto out_page;
    {
      mutex_guard sem(&f->sem);
      if (!jffs2_version_left(f)) {  // the collector took the last one meanwhile
        jffs2_complete_reservation(c);
        ret = -ENOSPC;
        goto out_page;
      }
      ri.magic = JFFS2_MAGIC_BITMASK;
      ri.nodetype = JFFS2_NODETYPE_INODE;
      ri.totlen = sizeof(ri);
      ri.hdr_crc = jffs2_hdr_crc(ri.magic, ri.nodetype, ri.totlen);
      ri.ino = f->inocache->ino;
      ri.version = ++f->highest_version;
      ri.mode = in->i_mode;
      ri.uid = static_cast<u16>(in->i_uid);
      ri.gid = static_cast<u16>(in->i_gid);
      ri.isize = in->i_size > pageofs ? static_cast<u32>(in->i_size) : pageofs;
      ri.atime = ri.ctime = ri.mtime = now_seconds(in);
      ri.offset = static_cast<u32>(in->i_size);
      ri.dsize = pageofs - static_cast<u32>(in->i_size);
      ri.csize = 0;
      ri.compr = JFFS2_COMPR_ZERO;
      ri.node_crc = crc32_le(0, &ri, sizeof(ri) - 8);
      ri.data_crc = 0;
      jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_NORMAL);
      ret = IS_ERR(fn) ? PTR_ERR<int>(fn) : jffs2_add_data_dnode(c, f, fn);
      jffs2_complete_reservation(c);
      if (!ret)
        in->i_size = pageofs;
    }
    if (ret)
      goto out_page;
  }
  if (!PageUptodate(pg)) {
    {
      mutex_guard sem(&f->sem);
      ret = jffs2_do_readpage_nolock(in, pg);
    }
    if (ret)
      goto out_page;
  }
  return 0;

out_page:
  unlock_page(pg);
  put_page(pg);
  return ret;
}

int jffs2_write_end(file *, address_space *mapping, loff_t pos, unsigned, unsigned copied, page *pg, void *) {
  inode *in = mapping->host;
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  jffs2_sb_info *c = JFFS2_SB_INFO(in->i_sb);
  const u32 start = static_cast<u32>(pos & (PAGE_SIZE - 1));
  const u32 end = start + copied;
  // A write that reaches the end of the page rewrites all of it.
  u32 aligned_start = end == PAGE_SIZE ? 0 : (start & ~3u);
  // One that starts past the end of the file writes the gap too (zeros in
  // the page): left out, data that the old size cut away would read there
  // again at the next mount, once this node's larger size takes over.
  const u64 pageofs = static_cast<u64>(pg->index) << PAGE_SHIFT;
  if (pageofs + aligned_start > static_cast<u64>(in->i_size) && static_cast<u64>(in->i_size) >= pageofs)
    aligned_start = static_cast<u32>(in->i_size - pageofs) & ~3u;
  jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
  if (!ri) {
    unlock_page(pg);
    put_page(pg);
    return -ENOMEM;
  }
  memset(ri, 0, sizeof(*ri));
  ri->ino = static_cast<u32>(in->i_ino);
  ri->mode = in->i_mode;
  ri->uid = static_cast<u16>(in->i_uid);
  ri->gid = static_cast<u16>(in->i_gid);
  ri->isize = static_cast<u32>(in->i_size);
  ri->atime = ri->ctime = ri->mtime = now_seconds(in);
  u32 writtenlen = 0;
  u8 *pg_buf = static_cast<u8 *>(kmap(pg));
  const int ret = jffs2_write_inode_range(c, f, ri, pg_buf + aligned_start,
                                          static_cast<u32>(pg->index << PAGE_SHIFT) + aligned_start,
                                          end - aligned_start, &writtenlen);
  kunmap(pg);
  if (ret)
    SetPageError(pg);
  writtenlen = writtenlen > start - aligned_start ? writtenlen - (start - aligned_start) : 0;
  if (writtenlen) {
    if (in->i_size < pos + writtenlen) {
      in->i_size = pos + writtenlen;
      in->i_blocks = (in->i_size + 511) >> 9;
      in->i_ctime = in->i_mtime = {static_cast<s64>(ri->ctime), 0};
    }
  }
  jffs2_free_raw_inode(ri);
  if (start + writtenlen < end) {
    // Read it again next time.
    SetPageError(pg);
    ClearPageUptodate(pg);
  }
  unlock_page(pg);
  put_page(pg);
  return writtenlen > 0 ? static_cast<int>(writtenlen) : ret;
}

int jffs2_fsync(file *filp, loff_t start, loff_t end, int) {
  inode *in = filp->f_mapping->host;
  jffs2_sb_info *c = JFFS2_SB_INFO(in->i_sb);
  const int ret = file_write_and_wait_range(filp, start, end);
  if (ret)
    return ret;
  // A page that could not be written is an error of the sync: the data is
  // not on flash.
  inode_lock(in);
  const int flushed = jffs2_flush_wbuf_gc(c, static_cast<u32>(in->i_ino));
  inode_unlock(in);
  return flushed;
}

long jffs2_ioctl(file *, unsigned int, unsigned long) { return -ENOTTY; }

}  // namespace

const file_operations jffs2_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = jffs2_readdir,
    .unlocked_ioctl = jffs2_ioctl,
    .fsync = jffs2_fsync,
};

const inode_operations jffs2_dir_inode_operations = {
    .lookup = jffs2_lookup,
    .create = jffs2_create,
    .link = jffs2_link,
    .unlink = jffs2_unlink,
    .symlink = jffs2_symlink,
    .mkdir = jffs2_mkdir,
    .rmdir = jffs2_rmdir,
    .mknod = jffs2_mknod,
    .rename = jffs2_rename,
    .setattr = jffs2_setattr,
    .listxattr = jffs2_listxattr,
};

const inode_operations jffs2_file_inode_operations = {
    .setattr = jffs2_setattr,
    .listxattr = jffs2_listxattr,
};

const file_operations jffs2_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .unlocked_ioctl = jffs2_ioctl,
    .mmap = generic_file_readonly_mmap,
    .open = generic_file_open,
    .fsync = jffs2_fsync,
    .splice_read = generic_file_splice_read,
};

const inode_operations jffs2_symlink_inode_operations = {
    .get_link = simple_get_link,
    .setattr = jffs2_setattr,
    .listxattr = jffs2_listxattr,
};

const address_space_operations jffs2_file_address_operations = {
    .readpage = jffs2_readpage,
    .write_begin = jffs2_write_begin,
    .write_end = jffs2_write_end,
};

}  // namespace zavik
