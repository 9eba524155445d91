// File pages: one 4096-byte data block per page, read one at a time or, for
// sequential readers, as a run of blocks with a single flash read.
#include <zavik/cacheflush.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/highmem.h>
#include <zavik/pagemap.h>
#include <zavik/slab.h>
#include <zavik/splice.h>
#include <zavik/string.h>

#include "ubifs.h"

namespace zavik {

namespace {

// The file system's own page bit: the page's block is not known to exist on
// flash (a hole, or beyond the end of the file).
void SetPageChecked(page *p) { set_page_flag(p, PG_owner_priv_1); }

ubifs_info *sb_info(super_block *sb) { return static_cast<ubifs_info *>(sb->s_fs_info); }

// Checks a data node of block `block` and decompresses it into `addr`,
// zeroing the page behind it; EINVAL for a bad node.
int decode_block(ubifs_info *c, inode *in, const u8 *dn, u8 *addr) {
  ubifs_inode *ui = ubifs_inode_of(in);
  ubifs_assert(c, ubifs_node_sqnum(dn) > ui->creat_sqnum);
  int len = static_cast<int>(get_le32(dn, ubifs_off::dn_size));
  if (len <= 0 || len > UBIFS_BLOCK_SIZE)
    return -EINVAL;
  if (ui->flags & UBIFS_CRYPT_FL) {
    ubifs_assert(c, !(ui->flags & UBIFS_CRYPT_FL));
    return -EINVAL;
  }
  int dlen = ubifs_node_len(dn) - UBIFS_DATA_NODE_SZ;
  int out_len = UBIFS_BLOCK_SIZE;
  if (dlen < 0 || ubifs_decompress(c, dn + UBIFS_DATA_NODE_SZ, dlen, addr, &out_len,
                                   get_le16(dn, ubifs_off::dn_compr_type)) ||
      out_len != len)
    return -EINVAL;
  if (len < UBIFS_BLOCK_SIZE)
    memset(addr + len, 0, UBIFS_BLOCK_SIZE - len);
  return 0;
}

// Zeroes what a last block holds beyond the end of the file.
void zero_tail(inode *in, u32 block, u8 *addr, int len) {
  loff_t size = i_size_read(in);
  u32 last = static_cast<u32>((size - 1) >> UBIFS_BLOCK_SHIFT);
  int tail = static_cast<int>(size & (UBIFS_BLOCK_SIZE - 1));
  if (block == last && tail && tail < len)
    memset(addr + tail, 0, len - tail);
}

void bad_data_node(ubifs_info *c, inode *in, u32 block, const u8 *dn) {
  ubifs_err(c, "bad data node (block %u, inode %lu)", block, in->i_ino);
  ubifs_dump_node(c, dn);
}

// Marks a filled page up to date, or with an error, and unmaps it.
void finish_page(page *pg, int err) {
  if (err) {
    ClearPageUptodate(pg);
    SetPageError(pg);
  } else {
    SetPageUptodate(pg);
    ClearPageError(pg);
  }
  flush_dcache_page(pg);
  kunmap(pg);
}

int do_readpage(page *pg) {
  inode *in = pg->mapping->host;
  ubifs_info *c = sb_info(in->i_sb);
  u32 block = static_cast<u32>(pg->index);
  loff_t size = i_size_read(in);
  u32 beyond = static_cast<u32>((size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
  u8 *addr = static_cast<u8 *>(kmap(pg));
  int err = 0;
  if (block >= beyond) {
    SetPageChecked(pg);
    memset(addr, 0, PAGE_SIZE);
  } else {
    u8 *dn = static_cast<u8 *>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
    if (!dn) {
      err = -ENOMEM;
    } else {
      ubifs_key key;
      data_key_init(&key, static_cast<u32>(in->i_ino), block);
      err = ubifs_tnc_lookup(c, &key, dn);
      if (err == -ENOENT) {
        memset(addr, 0, PAGE_SIZE);
        SetPageChecked(pg);
        err = 0;
      } else if (!err) {
        err = decode_block(c, in, dn, addr);
        if (err)
          bad_data_node(c, in, block, dn);
        else
          zero_tail(in, block, addr, static_cast<int>(get_le32(dn, ubifs_off::dn_size)));
      }
      kfree(dn);
    }
  }
  if (err)
    ubifs_err(c, "cannot read page %lu of inode %lu, error %d", pg->index, in->i_ino, err);
  finish_page(pg, err);
  return err;
}

// Fills a page from a bulk-read run; `*n` is the next collected node.
int populate_page(ubifs_info *c, page *pg, bu_info *bu, int *n) {
  inode *in = pg->mapping->host;
  loff_t size = i_size_read(in);
  u32 block = static_cast<u32>(pg->index);
  u8 *addr = static_cast<u8 *>(kmap(pg));
  int nn = *n, err = 0;
  if (!size || pg->index > static_cast<pgoff_t>((size - 1) >> PAGE_SHIFT)) {
    memset(addr, 0, PAGE_SIZE);
    SetPageChecked(pg);
  } else {
    while (nn < bu->cnt && key_block(&bu->zbranch[nn].key) < block)
      nn++;
    if (nn < bu->cnt && key_block(&bu->zbranch[nn].key) == block) {
      const u8 *dn = static_cast<const u8 *>(bu->buf) + (bu->zbranch[nn].offs - bu->zbranch[0].offs);
      err = decode_block(c, in, dn, addr);
      if (err) {
        bad_data_node(c, in, block, dn);
      } else {
        zero_tail(in, block, addr, static_cast<int>(get_le32(dn, ubifs_off::dn_size)));
        nn++;
      }
    } else {
      memset(addr, 0, PAGE_SIZE);
      SetPageChecked(pg);
    }
  }
  finish_page(pg, err);
  *n = nn;
  return err;
}

// Reads the run `bu` collects from `pg` on and fills the pages it covers;
// true when `pg` was filled (and unlocked).
bool ubifs_do_bulk_read(ubifs_info *c, bu_info *bu, page *pg, ubifs_inode *ui) {
  inode *in = &ui->vfs_inode;
  address_space *mapping = pg->mapping;
  bool allocated = false;
  int n = 0, err = ubifs_tnc_get_bu_keys(c, bu);
  if (err)
    goto out_warn;
  if (bu->eof) {
    ui->read_in_a_row = 1;
    ui->bulk_read = 0;
  }
  if (!bu->blk_cnt) {
    ui->read_in_a_row = 0;
    ui->bulk_read = 0;
    return false;
  }
  if (bu->cnt) {
    if (!bu->buf) {
      ubifs_zbranch *last = &bu->zbranch[bu->cnt - 1];
      int len = last->offs + last->len - bu->zbranch[0].offs;
      ubifs_assert(c, len > 0 && len <= c->leb_size);
      bu->buf = kmalloc(len, GFP_NOFS | __GFP_NOWARN);
      if (!bu->buf) {
        ui->read_in_a_row = 0;
        ui->bulk_read = 0;
        return false;
      }
      bu->buf_len = len;
      allocated = true;
    }
    err = ubifs_tnc_bulk_read(c, bu);
    if (err)
      goto out_free;
  }
  err = populate_page(c, pg, bu, &n);
  if (err)
    goto out_free;
  unlock_page(pg);
  if (i_size_read(in)) {
    pgoff_t end = static_cast<pgoff_t>((i_size_read(in) - 1) >> PAGE_SHIFT);
    pgoff_t index = pg->index, last = index;
    for (int i = 1; i < bu->blk_cnt && index + i <= end; i++) {
      page *p = pagecache_get_page(mapping, index + i, FIND_LOCK | FIND_CREATE | FIND_NOWAIT | FIND_NOFS,
                                   mapping_gfp_mask(mapping) | __GFP_NORETRY | __GFP_NOWARN);
      if (!p)
        break;
      int e = PageUptodate(p) ? 0 : populate_page(c, p, bu, &n);
      unlock_page(p);
      put_page(p);
      last = index + i;
      if (e)
        break;
    }
    ui->last_page_read = last;
  }
  if (allocated)
    kfree(bu->buf);
  return true;
out_free:
  if (allocated)
    kfree(bu->buf);
out_warn:
  ubifs_warn(c, "ignoring error %d and skipping bulk-read", err);
  return false;
}

// Bulk read for a reader that has gone three pages in a row.
bool ubifs_bulk_read(page *pg) {
  inode *in = pg->mapping->host;
  ubifs_info *c = sb_info(in->i_sb);
  ubifs_inode *ui = ubifs_inode_of(in);
  pgoff_t index = pg->index, last_page_read = ui->last_page_read;
  ui->last_page_read = index;
  if (!c->bulk_read)
    return false;
  if (!mutex_trylock(&ui->ui_mutex))
    return false;
  bool done = false;
  if (index != last_page_read + 1) {
    ui->read_in_a_row = 1;
    ui->bulk_read = 0;
    goto out_unlock;
  }
  if (!ui->bulk_read) {
    ui->read_in_a_row += 1;
    if (ui->read_in_a_row < 3)
      goto out_unlock;
    ui->bulk_read = 1;
  }
  {
    bu_info *bu;
    bool own = mutex_trylock(&c->bu_mutex);
    if (own) {
      bu = static_cast<bu_info *>(c->bu_buf ? kmalloc(sizeof(bu_info), GFP_NOFS | __GFP_NOWARN) : nullptr);
      if (bu)
        bu->buf = c->bu_buf;
      else
        mutex_unlock(&c->bu_mutex), own = false;
    } else {
      bu = static_cast<bu_info *>(kmalloc(sizeof(bu_info), GFP_NOFS | __GFP_NOWARN));
      if (bu)
        bu->buf = nullptr;
    }
    if (!bu)
      goto out_unlock;
    bu->buf_len = c->max_bu_buf_len;
    data_key_init(&bu->key, static_cast<u32>(in->i_ino), static_cast<u32>(index));
    done = ubifs_do_bulk_read(c, bu, pg, ui);
    if (own)
      mutex_unlock(&c->bu_mutex);
    kfree(bu);
  }
out_unlock:
  mutex_unlock(&ui->ui_mutex);
  return done;
}

int ubifs_readpage(file *, page *pg) {
  if (ubifs_bulk_read(pg))
    return 0;
  do_readpage(pg);
  unlock_page(pg);
  return 0;
}

int ubifs_file_open(inode *in, file *) {
  if (ubifs_inode_of(in)->flags & UBIFS_CRYPT_FL)
    return -EACCES;
  return 0;
}

const char *ubifs_get_link(dentry *d, inode *in, delayed_call *done) {
  if (ubifs_inode_of(in)->flags & UBIFS_CRYPT_FL)
    return ERR_PTR<const char>(d ? -EOPNOTSUPP : -ECHILD);
  return simple_get_link(d, in, done);
}

}  // namespace

const file_operations ubifs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .unlocked_ioctl = ubifs_ioctl,
    .mmap = generic_file_readonly_mmap,
    .open = ubifs_file_open,
    .splice_read = generic_file_splice_read,
};

const inode_operations ubifs_file_inode_operations = {
    .getattr = ubifs_getattr,
    .listxattr = ubifs_listxattr,
};

const inode_operations ubifs_symlink_inode_operations = {
    .get_link = ubifs_get_link,
    .getattr = ubifs_getattr,
    .listxattr = ubifs_listxattr,
};

const address_space_operations ubifs_file_address_operations = {
    .readpage = ubifs_readpage,
};

}  // namespace zavik
