// Directory, file and symbolic-link operations: lookup and listing over the
// inode's dirent list, and file pages read from the fragment tree.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/cacheflush.h>
#include <zavik/highmem.h>
#include <zavik/pagemap.h>
#include <zavik/splice.h>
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
  mutex_lock(&dir_f->sem);
  // The list is sorted by hash; among equal names the newest entry wins.
  jffs2_full_dirent *fd_found = nullptr;
  for (jffs2_full_dirent *fd = dir_f->dents; fd && fd->nhash <= nhash; fd = fd->next) {
    if (fd->nhash == nhash && (!fd_found || fd->version > fd_found->version) && strlen(fd->name) == len &&
        !strncmp(fd->name, name, len))
      fd_found = fd;
  }
  if (fd_found)
    ino = fd_found->ino;
  mutex_unlock(&dir_f->sem);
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
  mutex_lock(&fi->sem);
  loff_t curofs = 1;
  for (jffs2_full_dirent *fd = fi->dents; fd; fd = fd->next) {
    curofs++;
    // Entries before the position were listed already.
    if (curofs < ctx->pos)
      continue;
    if (!fd->ino)
      continue;
    if (!dir_emit(ctx, fd->name, static_cast<int>(strlen(fd->name)), fd->ino, fd->type))
      break;
    ctx->pos++;
  }
  mutex_unlock(&fi->sem);
  return 0;
}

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

int jffs2_readpage(file *, page *pg) {
  inode *in = pg->mapping->host;
  jffs2_inode_info *f = JFFS2_INODE_INFO(in);
  mutex_lock(&f->sem);
  const int ret = jffs2_do_readpage_nolock(in, pg);
  mutex_unlock(&f->sem);
  unlock_page(pg);
  return ret;
}

}  // namespace

const file_operations jffs2_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = jffs2_readdir,
};

const inode_operations jffs2_dir_inode_operations = {
    .lookup = jffs2_lookup,
};

const inode_operations jffs2_file_inode_operations = {};

const file_operations jffs2_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .mmap = generic_file_readonly_mmap,
    .splice_read = generic_file_splice_read,
};

const inode_operations jffs2_symlink_inode_operations = {
    .get_link = simple_get_link,
};

const address_space_operations jffs2_file_address_operations = {
    .readpage = jffs2_readpage,
};

}  // namespace zavik
