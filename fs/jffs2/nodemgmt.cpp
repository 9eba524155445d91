// Node obsoletion and the block lists it moves blocks between, the wake
// test of the collector, and the space reservation of writers.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/jiffies.h>
#include <zavik/signal.h>

#include "nodelist.h"

namespace zavik {

namespace {

// Keeps the byte totals of each erase block and of the whole filesystem in step while nodes are
// written and become obsolete, and picks the block that takes the next write. A writer calls
// jffs2_reserve_space, writes and records its node with jffs2_add_physical_node_ref, then calls
// jffs2_complete_reservation; alloc_sem stays held from a successful reservation to that last
// call. c->nextblock, the block being filled, sits on no list until it is closed. Dirty bytes
// count towards collection, while wasted bytes are losses too small to matter yet, and the lists
// sort blocks by these totals.
constexpr u32 VERYDIRTY_HALF(u32 sector) { return sector / 2; }
// Dirt of 196 bytes or less in a block is not worth collecting.
constexpr u32 ISDIRTY(u32 size) { return size > 196; }
// Clears the two low bits, which carry the node's state flags: 0x1003 becomes 0x1000.
constexpr u32 ref_offset_raw(u32 ofs) { return ofs & ~3u; }

}  // namespace

// Takes the node's length out of used or unchecked space, adds it to dirty or wasted space, then
// moves the block if its totals crossed a limit. The per-block and filesystem totals must change
// by the same amount at each step.
void jffs2_mark_node_obsolete(jffs2_sb_info *c, jffs2_raw_node_ref *ref) {
  if (!ref) {
    pr_notice("EEEEEK. jffs2_mark_node_obsolete called with NULL node\n");
    return;
  }
  // A repeated call ends here, so the length is not subtracted twice.
  if (ref_obsolete(ref))
    return;
  const u32 blocknr = ref->flash_offset / c->sector_size;
  if (blocknr >= c->nr_blocks) {
    pr_notice("raw node at 0x%08x is off the end of device!\n", ref->flash_offset);
    BUG();
  }
  jffs2_eraseblock *jeb = &c->blocks[blocknr];
  const u32 freed_len = ref_totlen(c, jeb, ref);
  if (ref_flags(ref) == REF_UNCHECKED) {
    jeb->unchecked_size -= freed_len;
    c->unchecked_size -= freed_len;
  } else {
    jeb->used_size -= freed_len;
    c->used_size -= freed_len;
  }
  // Records how much dirty_size grew, so that the list tests below can work out its value before
  // this call.
  u32 addedsize;
  if ((jeb->dirty_size || ISDIRTY(jeb->wasted_size + freed_len)) && jeb != c->nextblock) {
    jeb->dirty_size += freed_len;
    c->dirty_size += freed_len;
    addedsize = freed_len;
    // Once a block counts as dirty its waste is folded in. With 100 bytes wasted and 120 freed,
    // 220 exceeds 196, so dirty_size becomes 220, wasted_size 0 and addedsize 220.
    if (jeb->wasted_size) {
      bool on_bad_used = false;
      jffs2_eraseblock *b;
      list_for_each_entry(b, &c->bad_used_list, list) {
        if (b == jeb)
          on_bad_used = true;
      }
      if (on_bad_used) {
        // With no recorded growth, the values before and after compare equal, so neither threshold
        // test below takes the block off its present list.
        addedsize = 0;
      } else {
        jeb->dirty_size += jeb->wasted_size;
        c->dirty_size += jeb->wasted_size;
        c->wasted_size -= jeb->wasted_size;
        addedsize += jeb->wasted_size;
        jeb->wasted_size = 0;
      }
    }
  } else {
    jeb->wasted_size += freed_len;
    c->wasted_size += freed_len;
    addedsize = 0;
  }
  // The address is kept and just the flag bits change, so the reference still marks where the dead
  // node lies.
  ref->flash_offset = ref_offset(ref) | REF_OBSOLETE;
  __jffs2_dbg_acct_sanity_check_nolock(c, jeb);

  // c->nextblock was unlinked when it was chosen, so the list_del calls below must not reach it.
  // Its list is picked when it is closed.
  if ((c->flags & JFFS2_SB_FLAG_SCANNING) || jeb == c->nextblock)
    return;

  // Nothing live or possibly live is left, so the whole block can be erased.
  if (!jeb->used_size && !jeb->unchecked_size) {
    if (jeb == c->gcblock)
      c->gcblock = nullptr;
    else
      list_del(&jeb->list);
    // The write buffer may still hold the data that replaces a node here, so the block must not be
    // erased before a flush. jffs2_find_nextblock flushes the buffer when it needs such blocks.
    if (c->wbuf_len) {
      list_add_tail(&jeb->list, &c->erasable_pending_wbuf_list);
    } else if (jiffies & 127) {
      list_add_tail(&jeb->list, &c->erase_pending_list);
      c->nr_erasing_blocks++;
      jffs2_garbage_collect_trigger(c);
    } else {
      list_add_tail(&jeb->list, &c->erasable_list);
    }
  } else if (jeb == c->gcblock) {
    // Left where it is.
  } else if (ISDIRTY(jeb->dirty_size) && !ISDIRTY(jeb->dirty_size - addedsize)) {
    // The block moves just on the call that crosses the limit: from 100 dirty bytes, 120 more give
    // 220 and move it, while a further 50 leave it in place.
    list_del(&jeb->list);
    list_add_tail(&jeb->list, &c->dirty_list);
  } else if (jeb->dirty_size >= VERYDIRTY_HALF(c->sector_size) &&
             jeb->dirty_size - addedsize < VERYDIRTY_HALF(c->sector_size)) {
    list_del(&jeb->list);
    list_add_tail(&jeb->list, &c->very_dirty_list);
  }
}

namespace {

// Puts the finished block on the list that fits its losses and leaves c->nextblock null. The
// caller passes c->nextblock as jeb, which is on no list yet.
void jffs2_close_nextblock(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  if (!c->nextblock)
    return;
  // Waste and dirt are judged together: 100 wasted and 120 dirty bytes make 220 of dirt, whereas
  // 100 and 50 leave the block on clean_list with its totals unchanged.
  if (ISDIRTY(jeb->wasted_size + jeb->dirty_size)) {
    c->dirty_size += jeb->wasted_size;
    c->wasted_size -= jeb->wasted_size;
    jeb->dirty_size += jeb->wasted_size;
    jeb->wasted_size = 0;
    if (jeb->dirty_size >= VERYDIRTY_HALF(c->sector_size))
      list_add_tail(&jeb->list, &c->very_dirty_list);
    else
      list_add_tail(&jeb->list, &c->dirty_list);
  } else {
    list_add_tail(&jeb->list, &c->clean_list);
  }
  c->nextblock = nullptr;
}

// Returns 0 with c->nextblock set, -EAGAIN when a flush or an erase may have changed the lists and
// the caller should try again, or -ENOSPC when no block is free or on its way to being erased.
int jffs2_find_nextblock(jffs2_sb_info *c) {
  if (list_empty(&c->free_list)) {
    // An erasable block is queued just when no erase is counted already. The count must rise with
    // the move, as it is what keeps the next test from reporting no space.
    if (!c->nr_erasing_blocks && !list_empty(&c->erasable_list)) {
      jffs2_eraseblock *ejeb = list_first_entry(&c->erasable_list, jffs2_eraseblock, list);
      list_move_tail(&ejeb->list, &c->erase_pending_list);
      c->nr_erasing_blocks++;
      jffs2_garbage_collect_trigger(c);
    }
    if (!c->nr_erasing_blocks) {
      // Not while the buffer's own recovery looks for space: it holds the
      // buffer.
      if (!list_empty(&c->erasable_pending_wbuf_list) && !c->wbuf_recovering) {
        (void)jffs2_flush_wbuf_pad(c);
        return -EAGAIN;
      }
      printk(KERN_CRIT
             "Argh. No free space left for GC. nr_erasing_blocks is %d. nr_free_blocks is %d. (erasableempty: %s, "
             "erasingempty: %s, erasependingempty: %s)\n",
             c->nr_erasing_blocks, c->nr_free_blocks, list_empty(&c->erasable_list) ? "yes" : "no",
             list_empty(&c->erasing_list) ? "yes" : "no", list_empty(&c->erase_pending_list) ? "yes" : "no");
      return -ENOSPC;
    }
    // Erase one block now, outside the lock the erase takes itself.
    jffs2_erase_pending_blocks(c, 1);
    return -EAGAIN;
  }
  list_head *next = c->free_list.next;
  list_del(next);
  c->nextblock = list_entry(next, jffs2_eraseblock, list);
  c->nr_free_blocks--;
  jffs2_sum_reset_collected(c->summary);
  if (!(c->wbuf_ofs % c->sector_size) && !c->wbuf_len)
    c->wbuf_ofs = 0xffffffff;
  return 0;
}

// Makes c->nextblock a block with room for minsize bytes and, when summaries are in use, for the
// summary that closes it. On success *len is all the room the node may use, which can be far more
// than minsize. -EAGAIN from jffs2_find_nextblock is passed up for the callers to loop on.
int jffs2_do_reserve_space(jffs2_sb_info *c, u32 minsize, u32 *len, u32 sumsize) {
  jffs2_eraseblock *jeb = c->nextblock;
  u32 reserved_size = 0;
  int ret;
restart:
  if (c->flags & JFFS2_SB_FLAG_WRITE_ERRORS)
    return -EIO;
  reserved_size = 0;
  if (sumsize != JFFS2_SUMMARY_NOSUM_SIZE && jeb) {
    reserved_size = jffs2_summary_room(c, sumsize + c->summary->sum_size);
    if (jffs2_sum_is_disabled(c->summary) || PAD(minsize) + reserved_size > jeb->free_size) {
      if (jffs2_sum_is_disabled(c->summary)) {
        // Without a summary no room is held back, so the fit is judged again from the start by the
        // plain free_size test.
        sumsize = JFFS2_SUMMARY_NOSUM_SIZE;
        goto restart;
      }
      ret = jffs2_sum_write_sumnode(c);
      if (ret)
        return ret;
      if (jffs2_sum_is_disabled(c->summary)) {
        sumsize = JFFS2_SUMMARY_NOSUM_SIZE;
        goto restart;
      }
      jffs2_close_nextblock(c, jeb);
      jeb = nullptr;
      reserved_size = jffs2_summary_room(c, sumsize + c->summary->sum_size);
    }
  } else if (jeb && minsize > jeb->free_size) {
    if (c->wbuf_len) {
      (void)jffs2_flush_wbuf_pad(c);
      // The flush can fill or replace the current block, so the local pointer is reloaded and the
      // fit tested again.
      jeb = c->nextblock;
      goto restart;
    }
    ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
    if (ret)
      return ret;
    const u32 waste = jeb->free_size;
    // The unused tail gets an obsolete reference so that the block is accounted for up to its end.
    // For a block at 0x20000 of 0x10000 bytes with 0x100 left, it starts at 0x2ff00. The lines
    // after it count the tail as wasted instead of dirty.
    jffs2_link_node_ref(c, jeb, (jeb->offset + c->sector_size - waste) | REF_OBSOLETE, waste, nullptr);
    jeb->dirty_size -= waste;
    c->dirty_size -= waste;
    jeb->wasted_size += waste;
    c->wasted_size += waste;
    jffs2_close_nextblock(c, jeb);
    jeb = nullptr;
  }
  if (!jeb) {
    ret = jffs2_find_nextblock(c);
    if (ret)
      return ret;
    jeb = c->nextblock;
    if (jeb->free_size != c->sector_size - c->cleanmarker_size) {
      jffs2_warn("Eep. Block 0x%08x taken from free_list had free_size of 0x%08x!!\n", jeb->offset, jeb->free_size);
      goto restart;
    }
  }
  // The summary of the block written to (a new one too) needs room for
  // this node's entry: without it the summary would not fit when the block
  // is closed.
  if (sumsize != JFFS2_SUMMARY_NOSUM_SIZE && !jffs2_sum_is_disabled(c->summary))
    reserved_size = jffs2_summary_room(c, sumsize + c->summary->sum_size);
  // The sum is taken in 64 bits so that a huge minsize cannot wrap and pass. With 65524 bytes free
  // and 200 reserved, a 4096-byte node fits and *len becomes 65324.
  if (static_cast<u64>(minsize) + reserved_size > jeb->free_size) {
    // Not even an empty block holds the node: nothing may be written past
    // what is granted.
    jffs2_warn("a node of %u bytes does not fit in an erase block\n", minsize);
    return -ENOSPC;
  }
  *len = jeb->free_size - reserved_size;
  if (c->cleanmarker_size && jeb->used_size == c->cleanmarker_size && !jeb->first_node->next_in_ino) {
    // The clean marker is no longer needed once the block holds a node.
    jffs2_mark_node_obsolete(c, jeb->first_node);
  }
  return 0;
}

}  // namespace

bool jffs2_rp_can_write(jffs2_sb_info *c) {
  const jffs2_mount_opts &opts = c->mount_opts;
  if (!opts.rp_size) {
    const u32 avail = c->dirty_size + c->free_size + c->unchecked_size + c->erasing_size -
                      c->resv_blocks_write * c->sector_size - c->nospc_dirty_size;
    return avail > 0 || capable(CAP_SYS_RESOURCE);
  }
  // With a pool, totals below the reserves leave no room: the test must
  // not wrap past the pool.
  const u64 have = static_cast<u64>(c->dirty_size) + c->free_size + c->unchecked_size + c->erasing_size;
  // With 65536-byte blocks, 3 reserved blocks and no nospc_dirty_size, the reserve is 196608.
  // Totals of 300000 leave 103392, which passes a pool of 65536; totals of 100000 leave 0 and need
  // the capability.
  const u64 resv = static_cast<u64>(c->resv_blocks_write) * c->sector_size + c->nospc_dirty_size;
  const u64 avail = have > resv ? have - resv : 0;
  if (avail > opts.rp_size)
    return true;
  return capable(CAP_SYS_RESOURCE);
}

// On success returns 0 with alloc_sem held, and the caller must end with
// jffs2_complete_reservation. On failure alloc_sem has been released. Collects until enough blocks
// are free or being erased, then reserves.
int jffs2_reserve_space(jffs2_sb_info *c, u32 minsize, u32 *len, int prio, u32 sumsize) {
  const u32 blocksneeded = c->resv_blocks_write;
  minsize = PAD(minsize);
  mutex_lock(&c->alloc_sem);
  if (prio != ALLOC_DELETION && !jffs2_rp_can_write(c)) {
    mutex_unlock(&c->alloc_sem);
    return -ENOSPC;
  }
  // Starts as -EAGAIN so that the loop runs at least once.
  int ret = -EAGAIN;
  while (ret == -EAGAIN) {
    while (c->nr_free_blocks + c->nr_erasing_blocks < blocksneeded) {
      const u32 dirty = c->dirty_size + c->erasing_size - c->nr_erasing_blocks * c->sector_size + c->unchecked_size;
      const u32 avail = c->free_size + c->dirty_size + c->erasing_size + c->unchecked_size;
      // Gives up when collecting could not gain enough. With 65536-byte blocks, 400000 available
      // bytes are 6 whole blocks, so a need of 6 already fails.
      if (dirty < c->nospc_dirty_size || avail / c->sector_size <= blocksneeded) {
        if (prio == ALLOC_DELETION && c->nr_free_blocks + c->nr_erasing_blocks >= c->resv_blocks_deletion)
          break;
        mutex_unlock(&c->alloc_sem);
        return -ENOSPC;
      }
      // Other writers may run while the lock is dropped for the pass, so the loop condition tests
      // the counts afresh after it is taken again.
      mutex_unlock(&c->alloc_sem);
      ret = jffs2_garbage_collect_pass(c);
      // Every block tried in a row holds a node too big to move: nothing
      // can be collected. A deletion still goes on while its reserve of
      // free blocks lasts, as it does when there is too little dirt: a
      // collector that can free nothing must not keep files from being
      // removed.
      const bool stuck = (!ret && c->gc_blocks_left >= c->nr_blocks) || (ret && ret != -EAGAIN && ret != -EINTR);
      if (stuck && prio == ALLOC_DELETION) {
        // The code after the loop expects alloc_sem held, so it is taken before the counts are
        // read and kept across the break.
        mutex_lock(&c->alloc_sem);
        if (c->nr_free_blocks + c->nr_erasing_blocks >= c->resv_blocks_deletion)
          break;
        mutex_unlock(&c->alloc_sem);
      }
      if (!ret && c->gc_blocks_left >= c->nr_blocks)
        return -ENOSPC;
      if (ret == -EAGAIN) {
        // Sleeps when erases are under way but none is queued or awaiting completion; otherwise
        // there is work that another pass can get on with.
        if (c->nr_erasing_blocks && list_empty(&c->erase_pending_list) && list_empty(&c->erase_complete_list))
          wait_event(c->erase_wait, list_empty(&c->erasing_list));
      } else if (ret) {
        return ret;
      }
      cond_resched();
      if (signal_pending(current))
        return -EINTR;
      mutex_lock(&c->alloc_sem);
    }
    // On -EAGAIN the lock is still held, and the outer loop checks the free block count again
    // before the next try.
    ret = jffs2_do_reserve_space(c, minsize, len, sumsize);
  }
  if (!ret)
    ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 1);
  if (ret)
    mutex_unlock(&c->alloc_sem);
  return ret;
}

// Does not touch alloc_sem or test the reserves, so collection can use blocks that ordinary
// writers are refused. The caller has to provide the locking.
int jffs2_reserve_space_gc(jffs2_sb_info *c, u32 minsize, u32 *len, u32 sumsize) {
  minsize = PAD(minsize);
  int ret;
  while ((ret = jffs2_do_reserve_space(c, minsize, len, sumsize)) == -EAGAIN)
    cond_resched();
  if (!ret)
    ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 1);
  return ret;
}

bool jffs2_thread_should_wake(jffs2_sb_info *c) {
  if (c->flags & JFFS2_SB_FLAG_WRITE_ERRORS)
    return false;
  if (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list))
    return true;
  if (c->unchecked_size)
    return true;
  // unchecked_size is zero by this point, so it is left out of the sum, unlike in
  // jffs2_reserve_space.
  const u32 dirty = c->dirty_size + c->erasing_size - c->nr_erasing_blocks * c->sector_size;
  if (c->nr_free_blocks + c->nr_erasing_blocks < c->resv_blocks_gctrigger && dirty > c->nospc_dirty_size)
    return true;
  u32 nr_very_dirty = 0;
  jffs2_eraseblock *jeb;
  list_for_each_entry(jeb, &c->very_dirty_list, list) {
    // Counting stops as soon as the trigger is reached. The count starts at 1, so a trigger of 0
    // never matches.
    if (++nr_very_dirty == c->vdirty_blocks_gctrigger)
      return true;
  }
  return false;
}

// Ends a successful jffs2_reserve_space by releasing the lock it left held.
void jffs2_complete_reservation(jffs2_sb_info *c) {
  jffs2_garbage_collect_trigger(c);
  mutex_unlock(&c->alloc_sem);
}

// Links a node just written at the start of the block's free space. ofs carries the state flags in
// its low two bits. Returns an error pointer, with nothing linked, when the place is wrong.
jffs2_raw_node_ref *jffs2_add_physical_node_ref(jffs2_sb_info *c, u32 ofs, u32 len, jffs2_inode_cache *ic) {
  jffs2_eraseblock *jeb = &c->blocks[ofs / c->sector_size];
  // Space is handed out from the front, so a block at 0x20000 of 0x10000 bytes with 0x4000 free
  // expects its next node at 0x2c000. An obsolete node may also go there while no block is
  // current.
  const u32 free_ofs = jeb->offset + c->sector_size - jeb->free_size;
  if ((ref_offset_raw(ofs) != free_ofs || jeb != c->nextblock) &&
      !((ofs & 3) == REF_OBSOLETE && !c->nextblock && ref_offset_raw(ofs) == free_ofs)) {
    jffs2_warn("argh. node added in wrong place at 0x%08x(%d)\n", ofs & ~3u, ofs & 3);
    if (c->nextblock)
      pr_warn("nextblock 0x%08x", c->nextblock->offset);
    else
      pr_warn("No nextblock");
    pr_cont(", expected at %08x\n", free_ofs);
    return ERR_PTR<jffs2_raw_node_ref>(-EINVAL);
  }
  jffs2_raw_node_ref *new_ref = jffs2_link_node_ref(c, jeb, ofs, len, ic);
  // A full block with dirt stays current; the next reservation finds no room in it and closes it.
  if (!jeb->free_size && !jeb->dirty_size && !ISDIRTY(jeb->wasted_size)) {
    // Full and clean.
    if (c->wbuf_len)
      (void)jffs2_flush_wbuf_pad(c);
    list_add_tail(&jeb->list, &c->clean_list);
    c->nextblock = nullptr;
  }
  __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
  return new_ref;
}

}  // namespace zavik
