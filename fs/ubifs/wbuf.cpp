// Write-buffers: the nodes of a journal head gathered in RAM and written in
// whole maximal write units, a partly full buffer flushed padded to the
// minimal I/O unit by its timer, by sync or by fsync.
#include <zavik/errno.h>
#include <zavik/ktime.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/writeback.h>

#include <zavik/fs.h>

#include "ubifs.h"

namespace zavik {

namespace {

// Size of the buffer after its offset moved to `offs`: up to the next
// maximal write unit boundary, or to the LEB's end when that is closer.
int full_size(const ubifs_info *c, int offs) {
  if (c->leb_size - offs < c->max_write_size)
    return c->leb_size - offs;
  if (offs % c->max_write_size == 0)
    return c->max_write_size;
  return ubifs_align(offs, c->max_write_size) - offs;
}

hrtimer_restart wbuf_timer_callback_nolock(hrtimer *timer) {
  ubifs_wbuf *wbuf = container_of(timer, ubifs_wbuf, timer);
  ubifs_info *c = wbuf->c;
  wbuf->need_sync = 1;
  c->need_wbuf_sync = 1;
  if (c->bgt && !c->need_bgt) {
    c->need_bgt = 1;
    wake_up_process(c->bgt);
  }
  return HRTIMER_NORESTART;
}

void new_wbuf_timer_nolock(ubifs_wbuf *wbuf) {
  if (wbuf->no_timer)
    return;
  // Soft limit: the writeback interval; slack: a tenth of it.
  u64 soft_ns = static_cast<u64>(dirty_writeback_interval) * 10 * NSEC_PER_MSEC;
  u64 slack_ns = static_cast<u64>(dirty_writeback_interval) * NSEC_PER_MSEC;
  hrtimer_start_range_ns(&wbuf->timer, static_cast<ktime_t>(soft_ns), slack_ns, HRTIMER_MODE_REL);
}

void cancel_wbuf_timer_nolock(ubifs_wbuf *wbuf) {
  if (wbuf->no_timer)
    return;
  wbuf->need_sync = 0;
  hrtimer_cancel(&wbuf->timer);
}

}  // namespace

int ubifs_wbuf_init(ubifs_info *c, ubifs_wbuf *wbuf) {
  wbuf->buf = static_cast<u8 *>(kmalloc(c->max_write_size, GFP_KERNEL));
  if (!wbuf->buf)
    return -ENOMEM;
  int size = (c->max_write_size / UBIFS_CH_SZ + 1) * static_cast<int>(sizeof(u32));
  wbuf->inodes = static_cast<u32 *>(kmalloc(size, GFP_KERNEL));
  if (!wbuf->inodes) {
    kfree(wbuf->buf);
    wbuf->buf = nullptr;
    return -ENOMEM;
  }
  wbuf->used = 0;
  wbuf->lnum = wbuf->offs = -1;
  wbuf->size = wbuf->avail = c->max_write_size - c->leb_start % c->max_write_size;
  wbuf->sync_callback = nullptr;
  wbuf->next_ino = 0;
  wbuf->c = c;
  mutex_init(&wbuf->io_mutex);
  hrtimer_init(&wbuf->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  wbuf->timer.function = wbuf_timer_callback_nolock;
  return 0;
}

int ubifs_wbuf_seek_nolock(ubifs_wbuf *wbuf, int lnum, int offs) {
  const ubifs_info *c = wbuf->c;
  if (wbuf->used || lnum == wbuf->lnum || lnum < 0 || lnum >= c->leb_cnt || offs < 0 || offs > c->leb_size ||
      offs % c->min_io_size || (offs & 7))
    return -EINVAL;
  wbuf->lnum = lnum;
  wbuf->offs = offs;
  wbuf->size = full_size(c, offs);
  wbuf->avail = wbuf->size;
  wbuf->used = 0;
  return 0;
}

void ubifs_wbuf_add_ino_nolock(ubifs_wbuf *wbuf, u32 inum) {
  if (!wbuf->buf || !wbuf->used)
    return;
  if (wbuf->next_ino < wbuf->c->max_write_size / UBIFS_CH_SZ + 1)
    wbuf->inodes[wbuf->next_ino++] = inum;
}

int ubifs_wbuf_sync_nolock(ubifs_wbuf *wbuf) {
  ubifs_info *c = wbuf->c;
  cancel_wbuf_timer_nolock(wbuf);
  if (!wbuf->used || wbuf->lnum == -1)
    return 0;
  if (c->ro_error)
    return -EROFS;
  int sync_len = ubifs_align(wbuf->used, c->min_io_size);
  int dirt = sync_len - wbuf->used;
  if (dirt)
    ubifs_pad(c, wbuf->buf + wbuf->used, dirt);
  int err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, sync_len);
  if (err)
    return err;
  wbuf->offs += sync_len;
  wbuf->size = full_size(c, wbuf->offs);
  wbuf->avail = wbuf->size;
  wbuf->used = 0;
  wbuf->next_ino = 0;
  if (wbuf->sync_callback)
    return wbuf->sync_callback(c, wbuf->lnum, c->leb_size - wbuf->offs, dirt);
  return 0;
}

int ubifs_wbuf_sync(ubifs_wbuf *wbuf) {
  mutex_guard io(&wbuf->io_mutex);
  return ubifs_wbuf_sync_nolock(wbuf);
}

int ubifs_wbuf_write_nolock(ubifs_wbuf *wbuf, const void *buf, int len) {
  ubifs_info *c = wbuf->c;
  const u8 *src = static_cast<const u8 *>(buf);
  int aligned_len = ubifs_align(len, 8);
  int written = 0, n, err;
  if (len <= 0 || wbuf->lnum < 0 || wbuf->offs % c->min_io_size || c->space_fixup)
    return -EINVAL;
  if (c->leb_size - wbuf->offs - wbuf->used < aligned_len) {
    err = -ENOSPC;
    goto out;
  }
  cancel_wbuf_timer_nolock(wbuf);
  if (c->ro_error)
    return -EROFS;

  if (aligned_len <= wbuf->avail) {
    // The node fits the buffer; padding bytes past `len` stay undefined.
    memcpy(wbuf->buf + wbuf->used, src, len);
    if (aligned_len > len)
      memset(wbuf->buf + wbuf->used + len, 0, aligned_len - len);
    if (aligned_len == wbuf->avail) {
      err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->size);
      if (err)
        goto out;
      wbuf->offs += wbuf->size;
      wbuf->size = c->leb_size - wbuf->offs >= c->max_write_size ? c->max_write_size : c->leb_size - wbuf->offs;
      wbuf->avail = wbuf->size;
      wbuf->used = 0;
      wbuf->next_ino = 0;
    } else {
      wbuf->avail -= aligned_len;
      wbuf->used += aligned_len;
    }
    goto exit;
  }

  if (wbuf->used) {
    // Fill the buffer up and write it.
    memcpy(wbuf->buf + wbuf->used, src, wbuf->avail);
    err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->size);
    if (err)
      goto out;
    wbuf->offs += wbuf->size;
    len -= wbuf->avail;
    aligned_len -= wbuf->avail;
    written += wbuf->avail;
  } else if (wbuf->offs & (c->max_write_size - 1)) {
    // Reach the next unit boundary straight from the caller's buffer.
    err = ubifs_leb_write(c, wbuf->lnum, src, wbuf->offs, wbuf->size);
    if (err)
      goto out;
    wbuf->offs += wbuf->size;
    len -= wbuf->size;
    aligned_len -= wbuf->size;
    written += wbuf->size;
  }

  n = aligned_len / c->max_write_size * c->max_write_size;
  if (n) {
    // Whole units go straight from the node; a last unit that takes the
    // alignment bytes past the node's end goes through the buffer instead,
    // so nothing beyond the caller's `len` bytes is read.
    int direct = n > len ? n - c->max_write_size : n;
    if (direct) {
      err = ubifs_leb_write(c, wbuf->lnum, src + written, wbuf->offs, direct);
      if (err)
        goto out;
      wbuf->offs += direct;
      aligned_len -= direct;
      len -= direct;
      written += direct;
    }
    if (direct != n) {
      memcpy(wbuf->buf, src + written, len);
      memset(wbuf->buf + len, 0, c->max_write_size - len);
      err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, c->max_write_size);
      if (err)
        goto out;
      wbuf->offs += c->max_write_size;
      aligned_len -= c->max_write_size;
      written += len;
      len = 0;
    }
  }

  if (aligned_len) {
    memcpy(wbuf->buf, src + written, len);
    if (aligned_len > len)
      memset(wbuf->buf + len, 0, aligned_len - len);
  }
  wbuf->size = c->leb_size - wbuf->offs >= c->max_write_size ? c->max_write_size : c->leb_size - wbuf->offs;
  wbuf->avail = wbuf->size - aligned_len;
  wbuf->used = aligned_len;
  wbuf->next_ino = 0;

exit:
  if (wbuf->sync_callback) {
    int free = c->leb_size - wbuf->offs - wbuf->used;
    err = wbuf->sync_callback(c, wbuf->lnum, free, 0);
    if (err)
      goto out;
  }
  if (wbuf->used)
    new_wbuf_timer_nolock(wbuf);
  return 0;

out:
  ubifs_err(c, "cannot write %d bytes to LEB %d:%d, error %d", len, wbuf->lnum, wbuf->offs, err);
  dump_stack();
  return err;
}

int ubifs_bg_wbufs_sync(ubifs_info *c) {
  if (!c->need_wbuf_sync)
    return 0;
  c->need_wbuf_sync = 0;
  int err = 0;
  if (c->ro_error) {
    err = -EROFS;
    goto out_timers;
  }
  for (int i = 0; i < c->jhead_cnt; i++) {
    ubifs_wbuf *wbuf = &c->jheads[i].wbuf;
    cond_resched();
    if (mutex_is_locked(&wbuf->io_mutex))
      continue;
    {
      mutex_guard io(&wbuf->io_mutex);
      if (!wbuf->need_sync)
        continue;
      err = ubifs_wbuf_sync_nolock(wbuf);
    }
    if (err) {
      ubifs_err(c, "cannot sync write-buffer, error %d", err);
      ubifs_ro_mode(c, err);
      goto out_timers;
    }
  }
  return 0;

out_timers:
  for (int i = 0; i < c->jhead_cnt; i++) {
    ubifs_wbuf *wbuf = &c->jheads[i].wbuf;
    mutex_guard io(&wbuf->io_mutex);
    cancel_wbuf_timer_nolock(wbuf);
  }
  return err;
}

int ubifs_read_node_wbuf(ubifs_wbuf *wbuf, void *buf, int type, int len, int lnum, int offs) {
  const ubifs_info *c = wbuf->c;
  if (lnum != wbuf->lnum || offs + len <= wbuf->offs)
    return ubifs_read_node(c, buf, type, len, lnum, offs);
  if (type < 0 || type >= UBIFS_NODE_TYPES_CNT || len < UBIFS_CH_SZ || offs < 0 || (offs & 7) ||
      offs + len > c->leb_size)
    return -EINVAL;
  // Copy the part still in RAM first, then read what is already on flash.
  int rlen = wbuf->offs - offs;
  if (rlen < 0)
    rlen = 0;
  int from = offs + rlen - wbuf->offs;
  if (from + len - rlen > wbuf->used)
    return -EINVAL;
  memcpy(static_cast<u8 *>(buf) + rlen, wbuf->buf + from, len - rlen);
  if (rlen) {
    int err = ubifs_leb_read(c, lnum, buf, offs, rlen, 0);
    if (err && err != -EBADMSG)
      return err;
  }
  if (ubifs_node_type(buf) != type) {
    ubifs_err(c, "bad node type (%d but expected %d)", ubifs_node_type(buf), type);
    goto out;
  }
  if (ubifs_node_len(buf) > len || ubifs_node_len(buf) < 0) {
    ubifs_err(c, "bad node length %d, expected %d", ubifs_node_len(buf), len);
    goto out;
  }
  {
    int err = ubifs_check_node(c, buf, lnum, offs, 0, 0);
    if (err) {
      ubifs_err(c, "expected node type %d", type);
      return err;
    }
  }
  if (ubifs_node_len(buf) != len) {
    ubifs_err(c, "bad node length %d, expected %d", ubifs_node_len(buf), len);
    goto out;
  }
  return 0;
out:
  ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
  dump_stack();
  return -EINVAL;
}

// The journal heads of a mount, each with its write-buffer.
int ubifs_alloc_jheads(ubifs_info *c) {
  c->jheads = static_cast<ubifs_jhead *>(kcalloc(c->jhead_cnt, sizeof(ubifs_jhead), GFP_KERNEL));
  if (!c->jheads)
    return -ENOMEM;
  for (int i = 0; i < c->jhead_cnt; i++) {
    INIT_LIST_HEAD(&c->jheads[i].buds_list);
    int err = ubifs_wbuf_init(c, &c->jheads[i].wbuf);
    if (err)
      return err;
    c->jheads[i].wbuf.sync_callback = ubifs_jhead_sync_callback;
    c->jheads[i].wbuf.jhead = i;
    c->jheads[i].grouped = 1;
  }
  c->jheads[GCHD].wbuf.no_timer = 1;
  c->jheads[GCHD].grouped = 0;
  return 0;
}

void ubifs_free_jheads(ubifs_info *c) {
  for (int i = 0; c->jheads && i < c->jhead_cnt; i++) {
    hrtimer_cancel(&c->jheads[i].wbuf.timer);
    kfree(c->jheads[i].wbuf.buf);
    kfree(c->jheads[i].wbuf.inodes);
  }
  kfree(c->jheads);
  c->jheads = nullptr;
}

// A journal head's LEB properties after its write-buffer went to flash.
int ubifs_jhead_sync_callback(ubifs_info *c, int lnum, int free, int pad) {
  return ubifs_update_one_lp(c, lnum, free, pad, 0, 0);
}

int ubifs_sync_wbufs_by_inode(ubifs_info *c, inode *in) {
  for (int i = 0; i < c->jhead_cnt; i++) {
    ubifs_wbuf *wbuf = &c->jheads[i].wbuf;
    if (i == GCHD)
      continue;  // the collector's head holds no inode's newest nodes
    int err;
    {
      mutex_guard io(&wbuf->io_mutex);
      bool has = false;
      for (int j = 0; j < wbuf->next_ino; j++)
        if (wbuf->inodes[j] == in->i_ino) {
          has = true;
          break;
        }
      err = has ? ubifs_wbuf_sync_nolock(wbuf) : 0;
    }
    if (err) {
      ubifs_ro_mode(c, err);
      return err;
    }
  }
  return 0;
}

}  // namespace zavik
