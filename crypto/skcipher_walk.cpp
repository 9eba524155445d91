// The symmetric key cipher walk. Synchronous walks hand out kernel
// addresses and write bounced pieces back at once; asynchronous walks hand
// out pages and queue every bounced piece for skcipher_walk_complete.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/preempt.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <crypto/skcipher.h>

#include "internal.h"

namespace zavik {

namespace {

// Cuts a request's source and destination lists into steps that a cipher can process in one piece.
// A caller starts with skcipher_walk_virt or skcipher_walk_async, processes walk->nbytes bytes,
// calls skcipher_walk_done and repeats until nbytes is zero. For each step skcipher_walk_next uses
// the pages directly, bounces misaligned data through a page, or gathers a block that is split
// between pieces in a small buffer. Asynchronous walks keep bounced output in a list of the
// records declared here, and skcipher_walk_complete has to follow to write it out and free it.
struct skcipher_walk_buffer {
  list_head entry;
  // The output cursor as it stood at the start of this piece; the walk's own cursor moves on
  // before the data is written.
  scatter_walk dst;
  unsigned int len;
  u8 *data;  // NULL: the bytes are in buffer[]
  alignas(8) u8 buffer[];
};

// Takes the alignment itself, a power of two, not a mask: 0x1003 with align 16 gives 0x1010.
u8 *align_ptr(void *p, unsigned int align) {
  auto v = reinterpret_cast<unsigned long>(p);
  return reinterpret_cast<u8 *>((v + align - 1) & ~static_cast<unsigned long>(align - 1));
}
unsigned int align_up(unsigned int v, unsigned int align) { return (v + align - 1) & ~(align - 1); }

// Keeps len bytes within one page by moving to the next page when they would cross. With 4 KiB
// pages, 16 bytes at 0xff8 would end at 0x1007, so they go to 0x1000. The buffer needs spare room
// for that move, and len must not exceed a page.
u8 *skcipher_get_spot(u8 *start, unsigned int len) {
  u8 *end_page = reinterpret_cast<u8 *>(reinterpret_cast<unsigned long>(start + len - 1) & PAGE_MASK);
  return end_page > start ? end_page : start;
}

gfp_t skcipher_walk_gfp(skcipher_walk *walk) { return (walk->flags & SKCIPHER_WALK_SLEEP) ? GFP_KERNEL : GFP_ATOMIC; }

// Where a slow record keeps its block.
u8 *slow_spot(skcipher_walk *walk, skcipher_walk_buffer *p) {
  return skcipher_get_spot(align_ptr(p->buffer, walk->alignmask + 1), p->len);
}

// A copy record owns its page when too little of it is left for another piece.
bool owns_page(skcipher_walk *walk, skcipher_walk_buffer *p) {
  // Exactly one stride left still counts as room: at offset 4064 of a 4096-byte page, 16 bytes
  // with stride 16 do not own it, but the next 16 at 4080 do. Both skcipher_next_copy and
  // skcipher_walk_complete ask this, so stride must stay the same between them.
  return p->data && (reinterpret_cast<unsigned long>(p->data) & (PAGE_SIZE - 1)) + p->len + walk->stride > PAGE_SIZE;
}

void skcipher_queue_write(skcipher_walk *walk, skcipher_walk_buffer *p) {
  p->dst = walk->out;
  list_add_tail(&p->entry, &walk->buffers);
}

int skcipher_walk_next(skcipher_walk *walk);

unsigned int skcipher_done_slow(skcipher_walk *walk, unsigned int bsize) {
  if (!(walk->flags & SKCIPHER_WALK_PHYS)) {
    // Has to repeat the address calculation of skcipher_next_slow with the same size, as that is
    // where the cipher left its output.
    u8 *addr = skcipher_get_spot(align_ptr(walk->buffer, walk->alignmask + 1), bsize);
    scatterwalk_copychunks(addr, &walk->out, bsize, SCATTERWALK_TO_SG);
    return bsize;
  }
  // The queued record writes it later: only move the cursor.
  scatterwalk_copychunks(nullptr, &walk->out, bsize, SCATTERWALK_SKIP);
  return bsize;
}

int skcipher_next_slow(skcipher_walk *walk, unsigned int bsize) {
  bool phys = walk->flags & SKCIPHER_WALK_PHYS;
  unsigned int alignmask = walk->alignmask;
  // The alignment, less one, that the allocation already provides: buffer[] in a record promises 8
  // bytes, a separate allocation CRYPTO_MINALIGN.
  unsigned int a = phys ? 7 : CRYPTO_MINALIGN - 1;
  u8 *buffer;
  if (!phys) {
    // Reusing a buffer from an earlier step is possible because bsize does not grow as the total
    // shrinks, and skcipher_copy_iv reserves a full stride at the front of its buffer.
    if (!walk->buffer)
      walk->buffer = walk->page;
    buffer = walk->buffer;
    if (buffer)
      goto ok;
  }
  {
    // The block, then slack to reach the alignment, then slack to step over a page boundary. For a
    // record with bsize 64 and alignmask 15 that is 64 + 8 + 48 = 120.
    unsigned int n = bsize + (alignmask & ~a) + ((bsize - 1) & ~(alignmask | a));
    if (phys) {
      auto *p = static_cast<skcipher_walk_buffer *>(kzalloc(sizeof(skcipher_walk_buffer) + n, skcipher_walk_gfp(walk)));
      if (!p)
        return skcipher_walk_done(walk, -ENOMEM);
      p->len = bsize;
      p->data = nullptr;
      // Queued while walk->out still points at the start of this block; skcipher_done_slow moves
      // it past later.
      skcipher_queue_write(walk, p);
      buffer = p->buffer;
    } else {
      walk->buffer = static_cast<u8 *>(kzalloc(n, skcipher_walk_gfp(walk)));
      if (!walk->buffer)
        return skcipher_walk_done(walk, -ENOMEM);
      buffer = walk->buffer;
    }
  }
ok:
  walk->dst.virt.addr = skcipher_get_spot(align_ptr(buffer, alignmask + 1), bsize);
  walk->src.virt.addr = walk->dst.virt.addr;
  // This advances walk->in by the whole block, which is why skcipher_walk_done does not advance
  // the cursors after a slow step.
  scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, SCATTERWALK_FROM_SG);
  walk->nbytes = bsize;
  walk->flags |= SKCIPHER_WALK_SLOW;
  return 0;
}

int skcipher_next_copy(skcipher_walk *walk) {
  u8 *tmp = walk->page;
  memcpy(tmp, scatterwalk_map(&walk->in), walk->nbytes);
  walk->src.virt.addr = tmp;
  walk->dst.virt.addr = tmp;
  // A synchronous walk needs no record: skcipher_walk_done copies the page back before it is used
  // again.
  if (!(walk->flags & SKCIPHER_WALK_PHYS))
    return 0;
  auto *p = static_cast<skcipher_walk_buffer *>(kmalloc(sizeof(skcipher_walk_buffer), skcipher_walk_gfp(walk)));
  if (!p)
    return -ENOMEM;
  p->data = walk->page;
  p->len = walk->nbytes;
  skcipher_queue_write(walk, p);
  // Once the page belongs to the record, the walk forgets it, so that it is not freed twice and
  // the next copy step gets a new one. Otherwise the next piece goes right behind this one.
  if (owns_page(walk, p))
    walk->page = nullptr;
  else
    walk->page += walk->nbytes;
  return 0;
}

int skcipher_next_fast(skcipher_walk *walk) {
  walk->src.phys.page = scatterwalk_page(&walk->in);
  walk->src.phys.offset = walk->in.offset & (PAGE_SIZE - 1);
  walk->dst.phys.page = scatterwalk_page(&walk->out);
  walk->dst.phys.offset = walk->out.offset & (PAGE_SIZE - 1);
  if (walk->flags & SKCIPHER_WALK_PHYS)
    return 0;
  // Same page and same offset means the request works in place, so one mapping serves both sides.
  bool diff = walk->src.phys.page != walk->dst.phys.page || walk->src.phys.offset != walk->dst.phys.offset;
  walk->dst.virt.addr = scatterwalk_map(&walk->out);
  if (diff) {
    walk->flags |= SKCIPHER_WALK_DIFF;
    walk->src.virt.addr = scatterwalk_map(&walk->in);
  } else {
    walk->src.virt.addr = walk->dst.virt.addr;
  }
  return 0;
}

int skcipher_walk_next(skcipher_walk *walk) {
  walk->flags &= ~(SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY | SKCIPHER_WALK_DIFF);
  unsigned int n = walk->total;
  // A full stride if enough is left, otherwise the rest, but at least one block. With stride 64
  // and blocksize 16, a total of 100 gives 64, 40 gives 40 and 8 gives 16.
  unsigned int bsize = min(walk->stride, max(n, walk->blocksize));
  n = scatterwalk_clamp(&walk->in, n);
  n = scatterwalk_clamp(&walk->out, n);
  int err;
  // Less than bsize is available in one piece on one of the sides. If even the total is below a
  // block, no gathering can help and the length is invalid.
  if (unlikely(n < bsize)) {
    if (unlikely(walk->total < walk->blocksize))
      return skcipher_walk_done(walk, -EINVAL);
  slow_path:
    err = skcipher_next_slow(walk, bsize);
    goto set_phys;
  }
  // OR-ing the offsets tests both at once: 0x20 and 0x24 with mask 15 leave 4, so the piece is
  // bounced.
  if (unlikely((walk->in.offset | walk->out.offset) & walk->alignmask)) {
    if (!walk->page) {
      // Without a page the walk still goes on, one bsize at a time, through the slow path.
      walk->page = reinterpret_cast<u8 *>(__get_free_page(skcipher_walk_gfp(walk)));
      if (!walk->page)
        goto slow_path;
    }
    // In an asynchronous walk the page may be partly used by queued pieces; owns_page has made
    // sure that at least a stride remains.
    unsigned int room = static_cast<unsigned int>(PAGE_SIZE - (reinterpret_cast<unsigned long>(walk->page) & (PAGE_SIZE - 1)));
    walk->nbytes = min(n, room);
    walk->flags |= SKCIPHER_WALK_COPY;
    err = skcipher_next_copy(walk);
    goto set_phys;
  }
  walk->nbytes = n;
  return skcipher_next_fast(walk);
set_phys:
  if (!err && (walk->flags & SKCIPHER_WALK_PHYS)) {
    // Both addresses are read before the page fields are written, which stays correct if the two
    // forms share storage.
    u8 *s = walk->src.virt.addr, *d = walk->dst.virt.addr;
    walk->src.phys.page = virt_to_page(s);
    walk->dst.phys.page = virt_to_page(d);
    walk->src.phys.offset = reinterpret_cast<unsigned long>(s) & (PAGE_SIZE - 1);
    walk->dst.phys.offset = reinterpret_cast<unsigned long>(d) & (PAGE_SIZE - 1);
  }
  return err;
}

int skcipher_copy_iv(skcipher_walk *walk) {
  unsigned int a = CRYPTO_MINALIGN - 1;
  unsigned int alignmask = walk->alignmask;
  unsigned int bs = walk->stride;
  // Rounded up so that the IV behind the block slot is aligned too: a stride of 20 with mask 15
  // takes 32 bytes.
  unsigned int aligned_bs = align_up(bs, alignmask + 1);
  unsigned int size = (alignmask & ~a) + aligned_bs + walk->ivsize + ((bs - 1) & ~(alignmask | a));
  walk->buffer = static_cast<u8 *>(kmalloc(size, skcipher_walk_gfp(walk)));
  if (!walk->buffer)
    return -ENOMEM;
  u8 *iv = align_ptr(walk->buffer, alignmask + 1);
  iv = skcipher_get_spot(iv, bs) + aligned_bs;
  memcpy(iv, walk->iv, walk->ivsize);
  // From here iv differs from oiv, which tells the end of the walk to copy the IV back to the
  // caller.
  walk->iv = iv;
  return 0;
}

int skcipher_walk_first(skcipher_walk *walk) {
  if (WARN_ON_ONCE_AT("crypto/skcipher", 439, in_irq()))
    return -EDEADLK;
  walk->buffer = nullptr;
  if (unlikely(reinterpret_cast<unsigned long>(walk->iv) & walk->alignmask)) {
    int err = skcipher_copy_iv(walk);
    if (err)
      return err;
  }
  walk->page = nullptr;
  walk->nbytes = walk->total;
  return skcipher_walk_next(walk);
}

int skcipher_walk_skcipher(skcipher_walk *walk, skcipher_request *req) {
  crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
  crypto_alg *alg = crypto_skcipher_tfm(tfm)->__crt_alg;
  walk->total = req->cryptlen;
  walk->nbytes = 0;
  walk->iv = req->iv;
  walk->oiv = req->iv;
  // An empty walk is still finished by done or complete: nothing to free.
  walk->buffer = nullptr;
  walk->page = nullptr;
  if (unlikely(!walk->total))
    return 0;
  scatterwalk_start(&walk->in, req->src);
  scatterwalk_start(&walk->out, req->dst);
  walk->flags &= ~SKCIPHER_WALK_SLEEP;
  walk->flags |= (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? SKCIPHER_WALK_SLEEP : 0;
  walk->blocksize = alg->cra_blocksize;
  bool older = alg->cra_type == &crypto_blkcipher_type || alg->cra_type == &crypto_ablkcipher_type ||
               alg->cra_type == &crypto_givcipher_type;
  // An older algorithm has no surrounding skcipher_alg to read a walksize from, so it advances by
  // its block size.
  walk->stride = older ? alg->cra_blocksize : container_of(alg, skcipher_alg, base)->walksize;
  walk->ivsize = tfm->ivsize;
  walk->alignmask = alg->cra_alignmask;
  return skcipher_walk_first(walk);
}

}  // namespace

// A non-negative err is the number of bytes the cipher left unprocessed, and they are offered
// again. With total 200, nbytes 100 and err 4, 96 are done and 104 remain. A negative err ends the
// walk.
int skcipher_walk_done(skcipher_walk *walk, int err) {
  unsigned int n = walk->nbytes;
  unsigned int nbytes = 0;
  if (!n)
    goto finish;
  if (likely(err >= 0)) {
    n -= err;
    nbytes = walk->total - n;
  }
  if (walk->flags & SKCIPHER_WALK_SLOW) {
    // A gathered block must be consumed whole, so leftover bytes here are an error.
    if (err > 0) {
      err = -EINVAL;
      nbytes = 0;
    } else if (err == 0) {
      n = skcipher_done_slow(walk, n);
    }
  } else if (err >= 0) {
    // The write-back must come before the output cursor advances. Asynchronous pieces are already
    // queued with their own cursor.
    if ((walk->flags & SKCIPHER_WALK_COPY) && !(walk->flags & SKCIPHER_WALK_PHYS))
      memcpy(scatterwalk_map(&walk->out), walk->page, n);
    scatterwalk_advance(&walk->in, n);
    scatterwalk_advance(&walk->out, n);
  }
  if (err > 0)
    err = 0;
  walk->total = nbytes;
  walk->nbytes = 0;
  scatterwalk_done(&walk->in, 0, nbytes);
  scatterwalk_done(&walk->out, 1, nbytes);
  if (nbytes) {
    if (walk->flags & SKCIPHER_WALK_SLEEP)
      cond_resched();
    return skcipher_walk_next(walk);
  }
finish:
  if (walk->flags & SKCIPHER_WALK_PHYS)
    return err;  // skcipher_walk_complete finishes
  if (walk->iv != walk->oiv)
    memcpy(walk->oiv, walk->iv, walk->ivsize);
  // A slow step may have borrowed the page as its buffer; it is then freed once, as a page.
  if (walk->buffer != walk->page)
    kfree(walk->buffer);
  if (walk->page)
    free_page(reinterpret_cast<unsigned long>(walk->page));
  walk->buffer = nullptr;
  walk->page = nullptr;
  return err;
}

void skcipher_walk_complete(skcipher_walk *walk, int err) {
  skcipher_walk_buffer *p, *tmp;
  list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
    // On error the output is dropped, but the records and pages are still released.
    if (!err) {
      u8 *data = p->data ? p->data : slow_spot(walk, p);
      scatterwalk_copychunks(data, &p->dst, p->len, SCATTERWALK_TO_SG);
    }
    // The owner is the last record placed on its page, and the list is in queue order, so earlier
    // pieces on that page have been written by now.
    if (owns_page(walk, p))
      free_page(reinterpret_cast<unsigned long>(p->data) & PAGE_MASK);
    list_del(&p->entry);
    kfree(p);
  }
  if (!err && walk->iv != walk->oiv)
    memcpy(walk->oiv, walk->iv, walk->ivsize);
  if (walk->buffer != walk->page)
    kfree(walk->buffer);
  if (walk->page)
    free_page(reinterpret_cast<unsigned long>(walk->page));
  walk->buffer = nullptr;
  walk->page = nullptr;
}

int skcipher_walk_virt(skcipher_walk *walk, skcipher_request *req, bool atomic) {
  walk->flags &= ~SKCIPHER_WALK_PHYS;
  int err = skcipher_walk_skcipher(walk, req);
  // Cleared after the first step, which ran under the request's own sleep setting; later steps
  // then neither sleep in allocations nor reschedule.
  if (atomic)
    walk->flags &= ~SKCIPHER_WALK_SLEEP;
  return err;
}

int skcipher_walk_async(skcipher_walk *walk, skcipher_request *req) {
  walk->flags |= SKCIPHER_WALK_PHYS;
  // Ready before the first step, which may already queue a record, and also for an empty walk,
  // whose list skcipher_walk_complete still goes through.
  INIT_LIST_HEAD(&walk->buffers);
  return skcipher_walk_skcipher(walk, req);
}

}  // namespace zavik
