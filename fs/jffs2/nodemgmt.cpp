// Node obsoletion and the block lists it moves blocks between, the wake
// test of the collector, and the space reservation of writers.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>

#include "nodelist.h"

namespace zavik {

namespace {

constexpr u32 VERYDIRTY_HALF(u32 sector) { return sector / 2; }
// Dirt of 196 bytes or less in a block is not worth collecting.
constexpr u32 ISDIRTY(u32 size) { return size > 196; }

}  // namespace

void jffs2_mark_node_obsolete(jffs2_sb_info *c, jffs2_raw_node_ref *ref) {
  if (!ref) {
    pr_notice("EEEEEK. jffs2_mark_node_obsolete called with NULL node\n");
    return;
  }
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
  u32 addedsize;
  if ((jeb->dirty_size || ISDIRTY(jeb->wasted_size + freed_len)) && jeb != c->nextblock) {
    jeb->dirty_size += freed_len;
    c->dirty_size += freed_len;
    addedsize = freed_len;
    if (jeb->wasted_size) {
      bool on_bad_used = false;
      jffs2_eraseblock *b;
      list_for_each_entry(b, &c->bad_used_list, list) {
        if (b == jeb)
          on_bad_used = true;
      }
      if (on_bad_used) {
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
  ref->flash_offset = ref_offset(ref) | REF_OBSOLETE;
  __jffs2_dbg_acct_sanity_check_nolock(c, jeb);

  if ((c->flags & JFFS2_SB_FLAG_SCANNING) || jeb == c->nextblock)
    return;

  if (!jeb->used_size && !jeb->unchecked_size) {
    if (jeb == c->gcblock)
      c->gcblock = nullptr;
    else
      list_del(&jeb->list);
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
    list_del(&jeb->list);
    list_add_tail(&jeb->list, &c->dirty_list);
  } else if (jeb->dirty_size >= VERYDIRTY_HALF(c->sector_size) &&
             jeb->dirty_size - addedsize < VERYDIRTY_HALF(c->sector_size)) {
    list_del(&jeb->list);
    list_add_tail(&jeb->list, &c->very_dirty_list);
  }
}

// The collection pass is not kept yet: nothing is there to wake.
void jffs2_garbage_collect_trigger(jffs2_sb_info *) {}

}  // namespace zavik
