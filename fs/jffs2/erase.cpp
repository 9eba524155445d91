// Erasing blocks that hold nothing valid: the references into the block
// are dropped first, the erase is checked to read back as 0xFF, a clean
// marker is written, and the block joins the free list (or the bad list).
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "nodelist.h"

namespace zavik {

namespace {

// Sits directly behind its erase_info in the same allocation, so the completion callback can find
// the block and the file system from the erase_info alone, and one kfree releases both.
struct erase_priv_struct {
  jffs2_eraseblock *jeb;
  jffs2_sb_info *c;
};

// Takes back the accounting of an erase that could not start. jffs2_erase_pending_blocks has
// zeroed the block's sizes by then, so the whole sector is booked as dirty, which the next attempt
// subtracts again. nr_erasing_blocks is left alone because a block on erase_pending_list already
// counts in it.
void refile_pending(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  mutex_guard erase_free(&c->erase_free_sem);
  list_move(&jeb->list, &c->erase_pending_list);
  c->erasing_size -= c->sector_size;
  c->dirty_size += c->sector_size;
  jeb->dirty_size = c->sector_size;
}

// Expects a block that is on a list and still counted in erasing_size and nr_erasing_blocks, as it
// is from the start of its erase until jffs2_mark_erased_block books it as free.
void jffs2_erase_failed(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32) {
  // Bad-block marking on NAND arrives with the write buffer's failure
  // handling; until then a failed block is retired.
  {
    mutex_guard erase_free(&c->erase_free_sem);
    c->erasing_size -= c->sector_size;
    c->bad_size += c->sector_size;
    list_move(&jeb->list, &c->bad_list);
    c->nr_erasing_blocks--;
  }
  wake_up(&c->erase_wait);
}

// Success only queues the block for checking; it stays counted as erasing until
// jffs2_mark_erased_block has read it back. The callback frees instr, so jeb and c are fetched
// from behind it first.
void jffs2_erase_callback(erase_info *instr) {
  auto *priv = reinterpret_cast<erase_priv_struct *>(instr + 1);
  jffs2_sb_info *c = priv->c;
  jffs2_eraseblock *jeb = priv->jeb;
  if (instr->state != MTD_ERASE_DONE) {
    pr_warn("Erase at 0x%08llx finished, but state != MTD_ERASE_DONE. State is 0x%x instead.\n",
            static_cast<unsigned long long>(instr->addr), instr->state);
    jffs2_erase_failed(c, jeb, static_cast<u32>(instr->fail_addr));
  } else {
    {
      mutex_guard erase_free(&c->erase_free_sem);
      list_move_tail(&jeb->list, &c->erase_complete_list);
      jffs2_garbage_collect_trigger(c);
    }
    wake_up(&c->erase_wait);
  }
  kfree(instr);
}

void jffs2_erase_block(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  auto *instr = static_cast<erase_info *>(kzalloc(sizeof(erase_info) + sizeof(erase_priv_struct), GFP_KERNEL));
  if (!instr) {
    pr_warn("kmalloc for struct erase_info in jffs2_erase_block failed. Refiling block for later\n");
    refile_pending(c, jeb);
    return;
  }
  instr->mtd = c->mtd;
  instr->addr = jeb->offset;
  instr->len = c->sector_size;
  instr->callback = jffs2_erase_callback;
  auto *priv = reinterpret_cast<erase_priv_struct *>(instr + 1);
  priv->jeb = jeb;
  priv->c = c;
  const int ret = mtd_erase(c->mtd, instr);
  // After a successful start the callback frees instr, perhaps before mtd_erase returns, so it
  // must not be touched here.
  if (!ret)
    return;
  const u32 bad_offset = static_cast<u32>(instr->fail_addr);
  kfree(instr);
  // These two errors are treated as temporary and the block is queued again; any other error
  // retires it.
  if (ret == -ENOMEM || ret == -EAGAIN) {
    refile_pending(c, jeb);
    return;
  }
  if (ret == -EROFS)
    pr_warn("Erase at 0x%08x failed immediately: -EROFS. Is the sector locked?\n", jeb->offset);
  else
    pr_warn("Erase at 0x%08x failed immediately: errno %d\n", jeb->offset, ret);
  jffs2_erase_failed(c, jeb, bad_offset);
}

// 0 when the block reads back erased, 1 when it does not (bad_offset set),
// -EAGAIN when it could not be checked now.
int check_erased(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 *bad_offset) {
  u8 *ebuf = static_cast<u8 *>(kmalloc(JFFS2_PAGE_SIZE, GFP_KERNEL));
  if (!ebuf) {
    pr_warn("Failed to allocate page buffer for verifying erase at 0x%08x. Refiling\n", jeb->offset);
    return -EAGAIN;
  }
  int ret = 0;
  for (u32 ofs = jeb->offset; ofs < jeb->offset + c->sector_size && !ret;) {
    const u32 readlen = jeb->offset + c->sector_size - ofs < JFFS2_PAGE_SIZE ? jeb->offset + c->sector_size - ofs
                                                                              : JFFS2_PAGE_SIZE;
    *bad_offset = ofs;
    size_t retlen = 0;
    const int r = mtd_read(c->mtd, ofs, readlen, &retlen, ebuf);
    // -EUCLEAN reports bit errors that were corrected, so the data can still be compared.
    if (r && r != -EUCLEAN) {
      pr_warn("Read of newly-erased block at 0x%08x failed: %d. Putting on bad_list\n", ofs, r);
      ret = 1;
      break;
    }
    if (retlen != readlen) {
      pr_warn("Short read from newly-erased block at 0x%08x. Wanted %d, got %zd\n", ofs, readlen, retlen);
      ret = 1;
      break;
    }
    for (u32 i = 0; i < readlen; i += 4) {
      u32 datum;
      memcpy(&datum, ebuf + i, 4);
      // An erased word is 0xFFFFFFFF, and adding 1 wraps it to 0; any other word gives a nonzero
      // sum. With a page read at 0x20000 and 0xFFFFFFFE at i = 8, the sum is 0xFFFFFFFF and
      // bad_offset becomes 0x20008. The break leaves only the inner loop; ret then ends the outer
      // one.
      if (datum + 1) {
        *bad_offset += i;
        pr_warn("Newly-erased block contained word 0x%lx at offset 0x%08x\n", static_cast<unsigned long>(datum),
                *bad_offset);
        ret = 1;
        break;
      }
    }
    ofs += readlen;
    cond_resched();
  }
  kfree(ebuf);
  return ret;
}

void jffs2_mark_erased_block(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  u32 bad_offset = jeb->offset;
  const int ret = check_erased(c, jeb, &bad_offset);
  // The block's state is still unknown, so it returns from erase_checking_list to the queue with
  // its accounting unchanged.
  if (ret == -EAGAIN) {
    mutex_guard erase_free(&c->erase_free_sem);
    jffs2_garbage_collect_trigger(c);
    list_move(&jeb->list, &c->erase_complete_list);
    return;
  }
  if (ret) {
    jffs2_erase_failed(c, jeb, bad_offset);
    return;
  }
  bad_offset = jeb->offset;
  if (jffs2_cleanmarker_oob(c)) {
    if (jffs2_write_nand_cleanmarker(c, jeb)) {
      jffs2_erase_failed(c, jeb, bad_offset);
      return;
    }
  } else if (c->cleanmarker_size) {
    // The reference for the marker is reserved before anything is written, so running out of
    // memory shows up here and not under erase_free_sem below.
    if (jffs2_prealloc_raw_node_refs(c, jeb, 1)) {
      jffs2_erase_failed(c, jeb, bad_offset);
      return;
    }
    // totlen covers cleanmarker_size bytes, but only this header is written. Its CRC starts as 0
    // and is filled in from the three fields before it.
    jffs2_unknown_node marker{JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_CLEANMARKER, c->cleanmarker_size, 0};
    marker.hdr_crc = jffs2_hdr_crc(marker.magic, marker.nodetype, marker.totlen);
    size_t retlen = 0;
    const int r = jffs2_flash_direct_write(c, jeb->offset, sizeof(marker), &retlen,
                                           reinterpret_cast<const u8 *>(&marker));
    if (r || retlen != sizeof(marker)) {
      if (r)
        pr_warn("Write clean marker to block at 0x%08x failed: %d\n", jeb->offset, r);
      else
        pr_warn("Short write to newly-erased block at 0x%08x: Wanted %zd, got %zd\n", jeb->offset, sizeof(marker),
                retlen);
      jffs2_erase_failed(c, jeb, bad_offset);
      return;
    }
  }
  jeb->free_size = c->sector_size;
  {
    mutex_guard erase_free(&c->erase_free_sem);
    c->erasing_size -= c->sector_size;
    c->free_size += c->sector_size;
    if (c->cleanmarker_size && !jffs2_cleanmarker_oob(c))
      jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, c->cleanmarker_size, nullptr);
    list_move_tail(&jeb->list, &c->free_list);
    c->nr_erasing_blocks--;
    c->nr_free_blocks++;
    __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
  }
  wake_up(&c->erase_wait);
}

// Unlinks from ref's owner chain every reference into jeb, then releases
// the owner when it has nothing left.
void jffs2_remove_node_refs_from_ino_list(jffs2_sb_info *c, jffs2_raw_node_ref *ref, jffs2_eraseblock *jeb) {
  jffs2_inode_cache *ic = nullptr;
  // The references form a ring through the owner record. Starting behind ref, the walk passes the
  // owner, continues from its first node and meets ref last. With owner, R1, A, ref, B, and R1 in
  // the same block as ref, it skips B, unlinks R1, skips A, unlinks ref and leaves A, B.
  jffs2_raw_node_ref **prev = &ref->next_in_ino;
  for (;;) {
    if (!(*prev)->next_in_ino) {
      // The owner record: its first word is null; go on from its list.
      ic = reinterpret_cast<jffs2_inode_cache *>(*prev);
      prev = &ic->nodes;
      continue;
    }
    // Equal quotients mean the same block: with 0x10000-byte sectors, 0x2A400 and 0x20000 both
    // give 2.
    if (ref_offset(*prev) / c->sector_size == jeb->offset / c->sector_size) {
      jffs2_raw_node_ref *this_ = *prev;
      *prev = this_->next_in_ino;
      // The null link lets jffs2_free_jeb_node_refs skip this reference when it gets there, so an
      // owner's ring is not walked again for it.
      this_->next_in_ino = nullptr;
      if (this_ == ref)
        break;
      continue;
    }
    prev = &(*prev)->next_in_ino;
  }
  if (!ic) {
    jffs2_warn_fn("jffs2_remove_node_refs_from_ino_list",
                  "inode_cache/xattr_datum/xattr_ref not found in remove_node_refs()!!\n");
    return;
  }
  switch (ic->rclass) {
    case RAWNODE_CLASS_XATTR_DATUM:
      jffs2_release_xattr_datum(c, reinterpret_cast<jffs2_xattr_datum *>(ic));
      break;
    case RAWNODE_CLASS_XATTR_REF:
      jffs2_release_xattr_ref(c, reinterpret_cast<jffs2_xattr_ref *>(ic));
      break;
    default:
      // A node list pointing back at its owner is empty. The record goes only if pino_nlink is
      // zero too.
      if (ic->nodes == reinterpret_cast<jffs2_raw_node_ref *>(ic) && !ic->pino_nlink)
        jffs2_del_ino_cache(c, ic);
  }
}

}  // namespace

// References lie in arrays whose REF_LINK_NODE entry points to the next array, or to null at the
// end. Call with erase_free_sem held: the collector walks reference chains under it.
void jffs2_free_jeb_node_refs(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  jffs2_raw_node_ref *block = jeb->first_node;
  jffs2_raw_node_ref *ref = block;
  while (ref) {
    if (ref->flash_offset == REF_LINK_NODE) {
      jffs2_raw_node_ref *next = ref->next_in_ino;
      jffs2_free_refblock(block);
      block = ref = next;
      continue;
    }
    if (ref->flash_offset != REF_EMPTY_NODE && ref->next_in_ino)
      jffs2_remove_node_refs_from_ino_list(c, ref, jeb);
    ref++;
  }
  jeb->first_node = jeb->last_node = nullptr;
}

// Finished erases are checked before new ones are started. Only checked blocks count as work, so 0
// may be returned although erases were started; a count of 0 sets no limit.
int jffs2_erase_pending_blocks(jffs2_sb_info *c, int count) {
  int work_done = 0;
  // erase_free_sem is dropped around each block's erase or check, so it is
  // taken bare.
  mutex_lock(&c->erase_free_sem);
  while (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list)) {
    if (!list_empty(&c->erase_complete_list)) {
      jffs2_eraseblock *jeb = list_first_entry(&c->erase_complete_list, jffs2_eraseblock, list);
      // On erase_checking_list no other caller can pick the block while the lock is dropped.
      list_move(&jeb->list, &c->erase_checking_list);
      mutex_unlock(&c->erase_free_sem);
      jffs2_mark_erased_block(c, jeb);
      work_done++;
      if (count && work_done >= count)
        return work_done;
    } else {
      jffs2_eraseblock *jeb = list_first_entry(&c->erase_pending_list, jffs2_eraseblock, list);
      list_del(&jeb->list);
      // The sector moves from the four other totals to erasing_size: a 0x10000 block with 0xF000
      // dirty and 0x1000 free lowers those two and raises erasing_size by 0x10000. The block's own
      // sizes are cleared so that nothing is subtracted twice.
      c->erasing_size += c->sector_size;
      c->wasted_size -= jeb->wasted_size;
      c->free_size -= jeb->free_size;
      c->used_size -= jeb->used_size;
      c->dirty_size -= jeb->dirty_size;
      jeb->wasted_size = jeb->used_size = jeb->dirty_size = jeb->free_size = 0;
      jffs2_free_jeb_node_refs(c, jeb);
      list_add(&jeb->list, &c->erasing_list);
      mutex_unlock(&c->erase_free_sem);
      jffs2_erase_block(c, jeb);
    }
    cond_resched();
    mutex_lock(&c->erase_free_sem);
  }
  mutex_unlock(&c->erase_free_sem);
  return work_done;
}

}  // namespace zavik
