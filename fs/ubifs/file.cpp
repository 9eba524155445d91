// File pages: one 4096-byte data block per page, read one at a time or, for
// sequential readers, as a run of blocks with a single flash read; written
// through the journal, each dirty page holding a budget until it is written.
#include <zavik/cacheflush.h>
#include <zavik/capability.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/highmem.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/pagemap.h>
#include <zavik/writeback.h>
#include <zavik/slab.h>
#include <zavik/splice.h>
#include <zavik/string.h>

#include "../../mm/migrate.h"
#include "ubifs.h"

namespace zavik {

namespace {

// The file system's own page bit: the page's block is not known to exist on
// flash (a hole, or beyond the end of the file).
void SetPageChecked(page *p) { set_page_flag(p, PG_owner_priv_1); }
bool PageChecked(const page *p) { return test_page_flag(p, PG_owner_priv_1); }
void ClearPageChecked(page *p) { clear_page_flag(p, PG_owner_priv_1); }

ubifs_info *sb_info(super_block *sb) { return static_cast<ubifs_info *>(sb->s_fs_info); }

// Checks a data node of block `block` and decompresses it into `addr`,
// zeroing the page behind it; EINVAL for a bad node, such as one older than
// its inode (left by an earlier inode of that number).
int decode_block(ubifs_info *c, inode *in, const u8 *buf, u8 *addr) {
  // A node counts as good only if it is newer than the inode, holds 1 to 4096 bytes once unpacked,
  // and unpacks to exactly the size it states. Each failure returns EINVAL, and the caller reports
  // and dumps the node.
  const ubifs_data_node *dn = ubifs_node_as<ubifs_data_node>(buf);
  ubifs_inode *ui = ubifs_inode_of(in);
  if (ubifs_node_sqnum(dn) <= ui->creat_sqnum)
    return -EINVAL;
  int len = static_cast<int>(le32_to_cpu(dn->size));
  if (len <= 0 || len > UBIFS_BLOCK_SIZE)
    return -EINVAL;
  if (ui->flags & UBIFS_CRYPT_FL) {
    ubifs_assert(c, !(ui->flags & UBIFS_CRYPT_FL));
    return -EINVAL;
  }
  // dn->data follows a fixed header, so the packed length is the node's length less that header.
  // It is tested for a negative value before it reaches the decompressor.
  int dlen = ubifs_node_len(dn) - UBIFS_DATA_NODE_SZ;
  int out_len = UBIFS_BLOCK_SIZE;
  if (dlen < 0 || ubifs_decompress(c, dn->data, dlen, addr, &out_len, le16_to_cpu(dn->compr_type)) ||
      out_len != len)
    return -EINVAL;
  // A node may hold less than a whole block. The rest of the page is cleared so that no stale
  // memory shows up as file content.
  if (len < UBIFS_BLOCK_SIZE)
    memset(addr + len, 0, UBIFS_BLOCK_SIZE - len);
  return 0;
}

// Zeroes what a last block holds beyond the end of the file.
void zero_tail(inode *in, u32 block, u8 *addr, int len) {
  // With a size of 10000, the last block is 9999 >> 12 = 2 and tail is 10000 & 4095 = 1808. If
  // that block's node held 4096 bytes, bytes 1808 to 4095 are cleared. A tail of 0 means the file
  // ends on a block boundary, or is empty, and nothing is cleared.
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
  // The uptodate and error bits are set as opposites, so a page that failed in a bulk read and is
  // then read alone successfully loses its error mark. The caller must have mapped the page, and
  // the page stays locked.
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

// Fills one locked page through an index lookup and leaves it locked for the caller. Blocks past
// the end and holes both become zeros with the checked mark, which later makes a write of the page
// budget for a new block instead of a changed one.
int do_readpage(page *pg) {
  inode *in = pg->mapping->host;
  ubifs_info *c = sb_info(in->i_sb);
  u32 block = static_cast<u32>(pg->index);
  loff_t size = i_size_read(in);
  // Rounds the size up to whole blocks, giving the first block past the file. A size of 10000
  // gives 14095 >> 12 = 3, so blocks 0 to 2 are looked up. An empty file gives 0, so no block is
  // looked up.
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
      // No node for a block inside the file is a hole, not a failure, so the error is cleared
      // after zeroing.
      if (err == -ENOENT) {
        memset(addr, 0, PAGE_SIZE);
        SetPageChecked(pg);
        err = 0;
      } else if (!err) {
        err = decode_block(c, in, dn, addr);
        if (err)
          bad_data_node(c, in, block, dn);
        else
          zero_tail(in, block, addr, static_cast<int>(le32_to_cpu(ubifs_node_as<ubifs_data_node>(dn)->size)));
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
  // An empty file is tested first because size - 1 would be negative and turn into a huge page
  // index.
  if (!size || pg->index > static_cast<pgoff_t>((size - 1) >> PAGE_SHIFT)) {
    memset(addr, 0, PAGE_SIZE);
    SetPageChecked(pg);
  } else {
    // The collected nodes are in block order and `*n` only moves forward, so filling successive
    // pages walks the list once. Nodes for pages that were skipped, being already up to date, are
    // stepped over here.
    while (nn < bu->cnt && key_block(&bu->zbranch[nn].key) < block)
      nn++;
    if (nn < bu->cnt && key_block(&bu->zbranch[nn].key) == block) {
      // The buffer starts with the first node of the run, so a node's place in it is its flash
      // offset less the first one's. With offsets 8192 and 12320, the second node lies 4128 bytes
      // in.
      const u8 *dn = static_cast<const u8 *>(bu->buf) + (bu->zbranch[nn].offs - bu->zbranch[0].offs);
      err = decode_block(c, in, dn, addr);
      if (err) {
        bad_data_node(c, in, block, dn);
      } else {
        zero_tail(in, block, addr, static_cast<int>(le32_to_cpu(ubifs_node_as<ubifs_data_node>(dn)->size)));
        nn++;
      }
    } else {
      // The next node belongs to a later block, or none is left, so this block is a hole within
      // the run.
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
  // The caller holds ui_mutex, which covers the read-ahead counters changed here. A false return
  // leaves `pg` locked, so the caller can still read it alone.
  inode *in = &ui->vfs_inode;
  address_space *mapping = pg->mapping;
  bool allocated = false;
  int n = 0, err = ubifs_tnc_get_bu_keys(c, bu);
  if (err)
    goto out_warn;
  // The run reaches the end of the file, so later reads must show a sequential pattern again
  // before another bulk read.
  if (bu->eof) {
    ui->read_in_a_row = 1;
    ui->bulk_read = 0;
  }
  if (!bu->blk_cnt) {
    ui->read_in_a_row = 0;
    ui->bulk_read = 0;
    return false;
  }
  // A run made only of holes has blocks but no nodes. It needs no buffer and no flash read, and
  // the pages are simply zeroed.
  if (bu->cnt) {
    if (!bu->buf) {
      ubifs_zbranch *last = &bu->zbranch[bu->cnt - 1];
      // The span from the start of the first node to the end of the last, including whatever lies
      // between them, since it is fetched in one read. It cannot exceed one logical erase block.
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
    // The remaining pages are a bonus: the requested one is already filled and unlocked. So a page
    // that cannot be had without waiting, or that fails to decode, ends the loop without making
    // the call fail.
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
    // Records the last page covered, not the one asked for. After a run over pages 9 to 40 the
    // next page to miss the cache is 41, which then still counts as sequential.
    ui->last_page_read = last;
  }
  // Only a buffer allocated here is freed. The shared one from the caller belongs to `c` and is
  // kept for the next bulk read.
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
  // Both locks are only tried, never waited for: a reader that finds them
  // taken reads its page alone.
  if (!mutex_trylock(&ui->ui_mutex))
    return false;
  bool done = false;
  // Reads of pages 7, 8 and 9 after a jump take the counter to 1, 2 and 3, and the read of page 9
  // starts the bulk read. Any jump puts the counter back to 1.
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
    // The holder of bu_mutex uses the preallocated buffer. Anyone else passes a null buffer, which
    // tells ubifs_do_bulk_read to allocate one of the size the run needs. If the descriptor cannot
    // be allocated, the page is read alone.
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
    // Set before the keys are collected, as the upper bound on how much the run may cover.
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

// The result of do_readpage is dropped because the page's own uptodate and error bits carry it.
// After a successful bulk read the page is already unlocked and must not be unlocked again.
int ubifs_readpage(file *, page *pg) {
  if (ubifs_bulk_read(pg))
    return 0;
  do_readpage(pg);
  unlock_page(pg);
  return 0;
}

// Refuses encrypted files. A plain file under an encrypted directory is treated as corruption: the
// file system is switched to read-only and the open fails.
int ubifs_file_open(inode *in, file *f) {
  if (ubifs_inode_of(in)->flags & UBIFS_CRYPT_FL)
    return -EACCES;
  dentry *parent = f->f_path.dentry ? f->f_path.dentry->d_parent : nullptr;
  if (parent && parent->d_inode && (ubifs_inode_of(parent->d_inode)->flags & UBIFS_CRYPT_FL)) {
    ubifs_info *c = sb_info(in->i_sb);
    ubifs_err(c, "Inconsistent encryption contexts: %lu/%lu", parent->d_inode->i_ino, in->i_ino);
    ubifs_ro_mode(c, -EPERM);
    return -EPERM;
  }
  return 0;
}

// A null dentry means the lookup runs in RCU mode. ECHILD makes the VFS repeat it in the mode that
// holds references, where the real error is then returned.
const char *ubifs_get_link(dentry *d, inode *in, delayed_call *done) {
  if (ubifs_inode_of(in)->flags & UBIFS_CRYPT_FL)
    return ERR_PTR<const char>(d ? -EOPNOTSUPP : -ECHILD);
  return simple_get_link(d, in, done);
}


bool is_sync(const inode *in) { return (in->i_sb->s_flags & SBF_SYNCHRONOUS) || (in->i_flags & IFL_SYNC); }

int write_inode(inode *in) { return in->i_sb->s_op->write_inode(in, nullptr); }

// The request names one new page, and `recalculate` has the byte amounts worked out from that
// count.
void release_new_page_budget(ubifs_info *c) {
  ubifs_budget_req req{};
  req.recalculate = 1;
  req.new_page = 1;
  ubifs_release_budget(c, &req);
}

// The block already exists on flash, so the budget held is for growth of dirty data, not for new
// data.
void release_existing_page_budget(ubifs_info *c) {
  ubifs_budget_req req{};
  req.dd_growth = c->page_budget;
  ubifs_release_budget(c, &req);
}

// The checked mark decides which kind of budget the page holds, so this must run before that mark
// is cleared.
void release_page_budget(ubifs_info *c, page *pg) {
  if (PageChecked(pg))
    release_new_page_budget(c);
  else
    release_existing_page_budget(c);
}

// Brings a page up to date for a write of len bytes at pos; a whole-page
// write skips the read. Returns whether the read was skipped.
int prepare_page(page *pg, loff_t pos, unsigned len, bool *skipped) {
  *skipped = false;
  // An up-to-date page already has the right checked mark from the time it was filled, and nothing
  // needs reading.
  if (PageUptodate(pg))
    return 0;
  // Each byte will be overwritten, so the old block is not read. Whether it exists is then
  // unknown, and the checked mark makes the caller budget for the larger case, a new page.
  if (!(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE) {
    SetPageChecked(pg);
    *skipped = true;
  } else {
    int err = do_readpage(pg);
    if (err)
      return err;
  }
  SetPageUptodate(pg);
  ClearPageError(pg);
  return 0;
}

// Takes the budget before locking the page, because making space may force write-back, which
// itself needs page locks. The page's state is not known yet, so the request assumes a new page
// and a newly dirtied inode, and the surplus is given back once the page has been looked at.
int write_begin_slow(address_space *mapping, loff_t pos, unsigned len, page **pagep, unsigned flags) {
  inode *in = mapping->host;
  ubifs_info *c = sb_info(in->i_sb);
  ubifs_inode *ui = ubifs_inode_of(in);
  pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
  bool appending = pos + len > in->i_size;
  ubifs_budget_req req{};
  req.new_page = 1;
  if (appending)
    req.dirtied_ino = 1;
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  page *pg = grab_cache_page_write_begin(mapping, index, flags);
  if (!pg) {
    ubifs_release_budget(c, &req);
    return -ENOMEM;
  }
  bool skipped;
  err = prepare_page(pg, pos, len, &skipped);
  if (err) {
    unlock_page(pg);
    put_page(pg);
    ubifs_release_budget(c, &req);
    return err;
  }
  if (PagePrivate(pg))
    release_new_page_budget(c);  // the page holds a budget already
  else if (!PageChecked(pg))
    ubifs_convert_page_budget(c);  // its block is on flash: a smaller budget
  if (appending) {
    // Held until write_end (or cancel_budget) has set the new size.
    mutex_lock(&ui->ui_mutex);
    // An inode that is already dirty holds its own budget, so the one just taken is a duplicate.
    if (ui->dirty)
      ubifs_release_dirty_inode_budget(c, ui);
  }
  *pagep = pg;
  return 0;
}

// Locks the page first and tries for a budget without write-back, falling back to write_begin_slow
// when space is short. On success the page is returned locked, and for an appending write ui_mutex
// is held too; ubifs_write_end releases both.
int ubifs_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                      void **) {
  inode *in = mapping->host;
  ubifs_info *c = sb_info(in->i_sb);
  ubifs_inode *ui = ubifs_inode_of(in);
  ubifs_assert(c, ui->ui_size == in->i_size);
  ubifs_assert(c, !c->ro_media && !c->ro_mount);
  if (c->ro_error)
    return -EROFS;
  bool appending = pos + len > in->i_size;
  pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
  page *pg = grab_cache_page_write_begin(mapping, index, flags);
  if (!pg)
    return -ENOMEM;
  bool skipped;
  int err = prepare_page(pg, pos, len, &skipped);
  if (err) {
    unlock_page(pg);
    put_page(pg);
    return err;
  }
  // The fast attempt never blocks, as a page is locked.
  ubifs_budget_req req{};
  req.fast = 1;
  // An appending write holds ui_mutex from here until write_end (or
  // cancel_budget) has set the new size.
  if (appending)
    mutex_lock(&ui->ui_mutex);
  // A private page is already dirty and budgeted, so it asks for nothing more. The inode is
  // charged only when the write grows the file and the inode is not yet dirty.
  if (!PagePrivate(pg)) {
    if (PageChecked(pg))
      req.new_page = 1;
    else
      req.dirtied_page = 1;
    if (appending && !ui->dirty)
      req.dirtied_ino = 1;
  } else if (appending && !ui->dirty) {
    req.dirtied_ino = 1;
  }
  err = ubifs_budget_space(c, &req);
  if (err) {
    ubifs_assert(c, err == -ENOSPC);
    // The page was marked up to date without being read. Both marks are undone before it is
    // unlocked, so that its contents are not taken for file data and the slow path looks at it
    // afresh.
    if (skipped) {
      ClearPageChecked(pg);
      ClearPageUptodate(pg);
    }
    if (appending)
      mutex_unlock(&ui->ui_mutex);
    unlock_page(pg);
    put_page(pg);
    return write_begin_slow(mapping, pos, len, pagep, flags);
  }
  *pagep = pg;
  return 0;
}

// Gives back what write_begin budgeted, for a write that copied too little.
void cancel_budget(ubifs_info *c, page *pg, ubifs_inode *ui, bool appending) {
  // After either form of write_begin an inode budget is held for this write exactly when the inode
  // is not dirty. ui_mutex has been held since, so testing `dirty` gives the same answer here.
  if (appending) {
    if (!ui->dirty)
      ubifs_release_dirty_inode_budget(c, ui);
    mutex_unlock(&ui->ui_mutex);
  }
  if (!PagePrivate(pg))
    release_page_budget(c, pg);
}

int ubifs_write_end(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg, void *) {
  inode *in = mapping->host;
  ubifs_info *c = sb_info(in->i_sb);
  ubifs_inode *ui = ubifs_inode_of(in);
  loff_t end_pos = pos + len;
  bool appending = end_pos > in->i_size;
  if (copied < len && len == PAGE_SIZE) {
    // The page was not read first: read it now and let the caller retry.
    cancel_budget(c, pg, ui, appending);
    ClearPageChecked(pg);
    // do_readpage returns 0 on success, so the caller sees zero bytes copied and repeats the write
    // on a page that is now up to date. A failure passes its negative error through the same
    // variable.
    copied = static_cast<unsigned>(do_readpage(pg));
    goto out;
  }
  // A page dirtied for the first time takes over the budget from write_begin. The private bit
  // records that, and the budget is kept until write-out or invalidation.
  if (!PagePrivate(pg)) {
    SetPagePrivate(pg);
    c->dirty_pg_cnt++;
    __set_page_dirty_nobuffers(pg);
  }
  if (appending) {
    // Both copies of the size change while ui_mutex is held, which keeps the equality asserted in
    // ubifs_write_begin. Marking the inode for datasync makes even a data-only fsync write the new
    // size.
    i_size_write(in, end_pos);
    ui->ui_size = end_pos;
    __mark_inode_dirty(in, I_DIRTY_DATASYNC);
    ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));
    mutex_unlock(&ui->ui_mutex);
  }
out:
  unlock_page(pg);
  put_page(pg);
  return static_cast<int>(copied);
}

// Writes the first `len` bytes of a locked page to the journal, then drops its budget and unlocks
// it. A write failure switches the file system to read-only, yet the budget is still returned so
// that the accounting stays balanced.
int do_writepage(page *pg, int len) {
  inode *in = pg->mapping->host;
  ubifs_info *c = sb_info(in->i_sb);
  int err = 0;
  // Set while the page is still locked, and ended only after the unlock, so that waiters for
  // write-back see the whole operation.
  set_page_writeback(pg);
  if (len > 0) {
    ubifs_key key;
    data_key_init(&key, static_cast<u32>(in->i_ino), static_cast<u32>(pg->index));
    void *addr = kmap(pg);
    err = ubifs_jnl_write_data(c, in, &key, addr, len);
    kunmap(pg);
    if (err) {
      SetPageError(pg);
      ubifs_err(c, "cannot write page %lu of inode %lu, error %d", pg->index, in->i_ino, err);
      ubifs_ro_mode(c, err);
    }
  }
  release_page_budget(c, pg);
  c->dirty_pg_cnt--;
  ClearPagePrivate(pg);
  ClearPageChecked(pg);
  unlock_page(pg);
  end_page_writeback(pg);
  return err;
}

// With a size of 10000, end_index is 2 and len is 1808: pages 0 and 1 are written whole, page 2 is
// written for 1808 bytes, and page 3 is outside. With a size of 8192, len is 0 and page 2 is
// already outside.
int ubifs_writepage(page *pg, writeback_control *) {
  inode *in = pg->mapping->host;
  ubifs_info *c = sb_info(in->i_sb);
  ubifs_inode *ui = ubifs_inode_of(in);
  loff_t i_size = i_size_read(in), synced_i_size = ui->synced_i_size;
  pgoff_t end_index = static_cast<pgoff_t>(i_size >> PAGE_SHIFT);
  int len = static_cast<int>(i_size & (PAGE_SIZE - 1));
  ubifs_assert(c, PagePrivate(pg));
  // Wholly outside the file: a truncation is under way.
  if (pg->index > end_index || (pg->index == end_index && !len)) {
    // The budget stays with the page, and ubifs_invalidatepage returns it when the truncation
    // drops the page.
    unlock_page(pg);
    return 0;
  }
  if (pg->index < end_index) {
    // The inode last written may have a size that does not cover this page. With a synced size of
    // 5000, page 0 is covered but page 1 is not, so the inode goes to the journal ahead of the
    // data.
    if (pg->index >= static_cast<pgoff_t>(synced_i_size >> PAGE_SHIFT)) {
      int err = write_inode(in);
      if (err) {
        unlock_page(pg);
        return err;
      }
    }
    return do_writepage(pg, PAGE_SIZE);
  }
  // Straddling the end: the tail may be mapped, zero it.
  u8 *addr = static_cast<u8 *>(kmap(pg));
  memset(addr + len, 0, PAGE_SIZE - len);
  flush_dcache_page(pg);
  kunmap(pg);
  if (i_size > synced_i_size) {
    int err = write_inode(in);
    if (err) {
      unlock_page(pg);
      return err;
    }
  }
  return do_writepage(pg, len);
}

int ubifs_set_page_dirty(page *pg) {
  int ret = __set_page_dirty_nobuffers(pg);
  ubifs_assert(sb_info(pg->mapping->host->i_sb), ret == 0 || ret == 1);
  return ret;
}

void ubifs_invalidatepage(page *pg, unsigned int offset, unsigned int length) {
  if (offset || length < PAGE_SIZE)
    return;  // a partial invalidation leaves the page dirty
  ubifs_info *c = sb_info(pg->mapping->host->i_sb);
  if (!PagePrivate(pg))
    return;
  // The page is dropped without being written, so its budget is returned here. The order matters:
  // the checked mark picks the budget and is cleared last.
  release_page_budget(c, pg);
  c->dirty_pg_cnt--;
  ClearPagePrivate(pg);
  ClearPageChecked(pg);
}

// A moved page keeps its budget and its checked mark.
int ubifs_migrate_page(address_space *mapping, page *newpage, page *pg, int mode) {
  // The marks are moved only after the mapping has switched to the new page. On failure the old
  // page keeps its budget unchanged.
  int rc = migrate_page_move_mapping(mapping, newpage, pg, nullptr, mode, 0);
  if (rc != MIGRATEPAGE_SUCCESS)
    return rc;
  if (PagePrivate(pg)) {
    ClearPagePrivate(pg);
    SetPagePrivate(newpage);
  }
  if (PageChecked(pg)) {
    ClearPageChecked(pg);
    SetPageChecked(newpage);
  }
  // In the no-copy mode the caller moves the data itself, and only the page's state is carried
  // over.
  if (mode != MIGRATE_SYNC_NO_COPY)
    migrate_page_copy(newpage, pg);
  else
    migrate_page_states(newpage, pg);
  return MIGRATEPAGE_SUCCESS;
}

// Refuses a page still under write-back, since its contents are in use.
int ubifs_releasepage(page *pg, gfp_t) {
  if (PageWriteback(pg))
    return 0;
  ubifs_assert(sb_info(pg->mapping->host->i_sb), PagePrivate(pg));
  ClearPagePrivate(pg);
  ClearPageChecked(pg);
  return 1;
}

bool times_need_update(inode *in) {
  timespec64 now = current_time(in);
  auto differs = [&](const timespec64 &t) { return t.tv_sec != now.tv_sec || t.tv_nsec != now.tv_nsec; };
  return differs(in->i_mtime) || differs(in->i_ctime);
}

// Sets the modification and change times now, with the inode's budget.
int update_mctime(inode *in) {
  ubifs_info *c = sb_info(in->i_sb);
  ubifs_inode *ui = ubifs_inode_of(in);
  if (!times_need_update(in))
    return 0;
  ubifs_budget_req req{};
  req.dirtied_ino = 1;
  req.dirtied_ino_d = ubifs_align(ui->data_len, 8);
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  bool release;
  {
    mutex_guard ui_lock(&ui->ui_mutex);
    in->i_mtime = in->i_ctime = current_time(in);
    // Sampled before the inode is marked dirty. If it was dirty already, it holds a budget and
    // this one is returned; otherwise this one stays with the inode until it is written.
    release = ui->dirty;
    mark_inode_dirty_sync(in);
  }
  if (release)
    ubifs_release_budget(c, &req);
  return 0;
}

ssize_t ubifs_write_iter(file_io_control *iocb, iov_iter *from) {
  int err = update_mctime(file_inode(iocb->ki_filp));
  if (err)
    return err;
  return generic_file_write_iter(iocb, from);
}

// Runs when a mapped page is first written to. The budget is taken before the page lock, as in
// write_begin_slow, for the largest case, and trimmed once the page's state is known. On success
// the page is returned locked, which VM_FAULT_LOCKED tells the caller.
unsigned int ubifs_vm_page_mkwrite(vm_fault *vmf) {
  page *pg = vmf->page;
  inode *in = file_inode(vmf->vma->vm_file);
  ubifs_info *c = sb_info(in->i_sb);
  ubifs_inode *ui = ubifs_inode_of(in);
  ubifs_assert(c, !c->ro_media && !c->ro_mount);
  if (c->ro_error)
    return VM_FAULT_SIGBUS;
  bool update_time = times_need_update(in);
  ubifs_budget_req req{};
  req.new_page = 1;
  if (update_time)
    req.dirtied_ino = 1;
  int err = ubifs_budget_space(c, &req);
  if (err) {
    if (err == -ENOSPC)
      ubifs_warn(c, "out of space for mmapped file (inode number %lu)", in->i_ino);
    return VM_FAULT_SIGBUS;
  }
  lock_page(pg);
  // Between the fault and the lock the page may have been truncated away or left the mapping. The
  // whole budget, including any inode part, is then returned.
  if (pg->mapping != in->i_mapping || page_offset(pg) > i_size_read(in)) {
    unlock_page(pg);
    ubifs_release_budget(c, &req);
    return VM_FAULT_SIGBUS;
  }
  if (PagePrivate(pg)) {
    release_new_page_budget(c);
  } else {
    if (!PageChecked(pg))
      ubifs_convert_page_budget(c);
    SetPagePrivate(pg);
    c->dirty_pg_cnt++;
    __set_page_dirty_nobuffers(pg);
  }
  if (update_time) {
    bool release;
    {
      mutex_guard ui_lock(&ui->ui_mutex);
      in->i_mtime = in->i_ctime = current_time(in);
      release = ui->dirty;
      mark_inode_dirty_sync(in);
    }
    if (release)
      ubifs_release_dirty_inode_budget(c, ui);
  }
  wait_for_stable_page(pg);
  return VM_FAULT_LOCKED;
}

const vm_operations_struct ubifs_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = ubifs_vm_page_mkwrite,
};

int ubifs_file_mmap(file *f, vm_area_struct *vma) {
  int err = generic_file_mmap(f, vma);
  if (err)
    return err;
  // Must follow generic_file_mmap, which installs its own operations. Without this, writes through
  // the mapping would dirty pages that hold no budget.
  vma->vm_ops = &ubifs_file_vm_ops;
  return 0;
}

}  // namespace

namespace {

// Shrinks a file and records it in the journal at once. A new size of 10000 gives an offset of
// 1808, so block 2 must be rewritten shorter and is budgeted as a dirtied page; a new size of 8192
// cuts on a block boundary and needs no such rewrite.
int do_truncation(ubifs_info *c, inode *in, const iattr *attr) {
  ubifs_inode *ui = ubifs_inode_of(in);
  loff_t old_size = in->i_size, new_size = attr->ia_size;
  int offset = static_cast<int>(new_size & (UBIFS_BLOCK_SIZE - 1));
  ubifs_budget_req req{};
  req.dirtied_ino = 1;
  // Space for the truncation node is requested as extra inode data.
  req.dirtied_ino_d = UBIFS_TRUN_NODE_SZ;
  if (offset)
    req.dirtied_page = 1;
  bool budgeted = true;
  int err = ubifs_budget_space(c, &req);
  if (err) {
    // Truncation to 0 frees space: it goes on without a budget.
    if (new_size || err != -ENOSPC)
      return err;
    budgeted = false;
  }
  // Changes i_size, which is why old_size was saved first: the journal needs both sizes to know
  // which blocks to drop.
  truncate_setsize(in, new_size);
  if (offset) {
    pgoff_t index = static_cast<pgoff_t>(new_size >> PAGE_SHIFT);
    page *pg = find_lock_page(in->i_mapping, index);
    if (pg) {
      if (PageDirty(pg)) {
        // The page is written before the truncation node, shortened.
        ubifs_assert(c, PagePrivate(pg));
        clear_page_dirty_for_io(pg);
        // The journal truncates the last block from its copy on flash, which is out of date while
        // the page is dirty. Writing the page first gives it current data. do_writepage also
        // unlocks the page, so only the reference is dropped afterwards.
        err = do_writepage(pg, offset);
        put_page(pg);
        if (err)
          goto out_budg;
      } else {
        unlock_page(pg);
        put_page(pg);
      }
    }
  }
  {
    mutex_guard ui_lock(&ui->ui_mutex);
    ui->ui_size = in->i_size;
    in->i_mtime = in->i_ctime = current_time(in);
    setattr_copy(in, attr);
    err = ubifs_jnl_truncate(c, in, old_size, new_size);
  }
out_budg:
  if (budgeted) {
    ubifs_release_budget(c, &req);
  } else {
    // The truncation has freed space, so the flags that record a full file system are cleared and
    // later budget requests are tried again.
    c->nospace = c->nospace_rp = 0;
  }
  return err;
}

// Handles every attribute change except shrinking. Nothing goes to the journal here unless the
// inode is synchronous; it is marked dirty and keeps the budget until it is written.
int do_setattr(ubifs_info *c, inode *in, const iattr *attr) {
  ubifs_inode *ui = ubifs_inode_of(in);
  ubifs_budget_req req{};
  req.dirtied_ino = 1;
  req.dirtied_ino_d = ubifs_align(ui->data_len, 8);
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  if (attr->ia_valid & IA_SIZE)
    truncate_setsize(in, attr->ia_size);
  bool release;
  {
    mutex_guard ui_lock(&ui->ui_mutex);
    if (attr->ia_valid & IA_SIZE) {
      in->i_mtime = in->i_ctime = current_time(in);
      ui->ui_size = in->i_size;
    }
    setattr_copy(in, attr);
    release = ui->dirty;
    // A new size is needed to read the data back, so it is marked for datasync; other attributes
    // may be left out by a data-only fsync.
    if (attr->ia_valid & IA_SIZE)
      __mark_inode_dirty(in, I_DIRTY_SYNC | I_DIRTY_DATASYNC);
    else
      mark_inode_dirty_sync(in);
  }
  if (release)
    ubifs_release_budget(c, &req);
  if (is_sync(in))
    err = write_inode(in);
  return err;
}

}  // namespace

int ubifs_setattr(dentry *d, iattr *attr) {
  inode *in = d->d_inode;
  ubifs_info *c = sb_info(in->i_sb);
  int err = setattr_prepare(d, attr);
  if (err)
    return err;
  err = dbg_check_synced_i_size(c, in);
  if (err)
    return err;
  ubifs_assert(c, ubifs_inode_of(in)->ui_size == in->i_size);
  if ((ubifs_inode_of(in)->flags & UBIFS_CRYPT_FL) && (attr->ia_valid & IA_SIZE))
    return -EOPNOTSUPP;
  // From a size of 10000, a change to 5000 goes to do_truncation, while 10000 or 12000 goes to
  // do_setattr, as no blocks have to be removed.
  if ((attr->ia_valid & IA_SIZE) && attr->ia_size < in->i_size)
    return do_truncation(c, in, attr);
  return do_setattr(c, in, attr);
}

// The order is data pages, then the inode, then the write buffers. The first two steps may leave
// their nodes in a write buffer in memory, so only the last one puts them on flash.
int ubifs_fsync(file *f, loff_t start, loff_t end, int datasync) {
  inode *in = f->f_mapping->host;
  ubifs_info *c = sb_info(in->i_sb);
  if (c->ro_mount)
    return 0;  // nothing can be dirty
  int err = file_write_and_wait_range(f, start, end);
  if (err)
    return err;
  inode_lock(in);
  // A data-only sync skips the inode unless something needed to read the data, such as the size,
  // has changed.
  if (!datasync || (in->i_state & ISTATE_DIRTY_DATASYNC)) {
    err = write_inode(in);
    if (err)
      goto out;
  }
  err = ubifs_sync_wbufs_by_inode(c, in);
out:
  inode_unlock(in);
  return err;
}

namespace {
}  // namespace

const file_operations ubifs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = ubifs_write_iter,
    .unlocked_ioctl = ubifs_ioctl,
    .mmap = ubifs_file_mmap,
    .open = ubifs_file_open,
    .fsync = ubifs_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const inode_operations ubifs_file_inode_operations = {
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .listxattr = ubifs_listxattr,
};

const inode_operations ubifs_symlink_inode_operations = {
    .get_link = ubifs_get_link,
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .listxattr = ubifs_listxattr,
};

const address_space_operations ubifs_file_address_operations = {
    .writepage = ubifs_writepage,
    .readpage = ubifs_readpage,
    .set_page_dirty = ubifs_set_page_dirty,
    .write_begin = ubifs_write_begin,
    .write_end = ubifs_write_end,
    .invalidatepage = ubifs_invalidatepage,
    .releasepage = ubifs_releasepage,
    .migratepage = ubifs_migrate_page,
};

}  // namespace zavik
