// Zerocopy transmit: the socket descriptor that covers a sender's pinned user
// pages, its reference counting and completion notices on the error queue,
// the locked-page charge, pinning user pages into fragments, and the copy
// that replaces user pages by kernel pages when a packet must keep its data.
#include <net/sock.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/highmem.h>
#include <zavik/irqflags.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/preempt.h>
#include <zavik/sched/signal.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/uio.h>

#include "skbuff_internal.h"

namespace zavik {

namespace {

constexpr unsigned int PINNED_STRADDLE_PAGES = 2;  // a send may touch a page more at each end

// The descriptor has no allocation of its own: it lives in the control block of an skb, so
// stepping back by the offset of cb finds the packet that owns it.
skbuff *skb_from_uarg(ubuf_info *uarg) {
  return reinterpret_cast<skbuff *>(reinterpret_cast<char *>(uarg) - __builtin_offsetof(skbuff, cb));
}

// The page allocator marks a page from the emergency reserves by index ~0.
bool page_from_reserve(page *p) { return compound_head(p)->index == ~0ul; }

// Charges the pages of size bytes to the descriptor's user (the caller's the
// first time) unless that passes the locked-memory limit.
int mm_account_pinned_pages(ubuf_info *uarg, size_t size) {
  // A privileged or empty send charges nothing and may leave mmp.user null, which later tells
  // mm_unaccount_pinned_pages that there is nothing to give back.
  if (capable(CAP_IPC_LOCK) || !size)
    return 0;
  // With 4096-byte pages, 8192 bytes are charged as 2 + 2 = 4 pages. An extension pays the two
  // extra pages again, since its buffer may straddle pages too.
  unsigned long num_pg = (size >> PAGE_SHIFT) + PINNED_STRADDLE_PAGES;
  unsigned long max_pg = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
  user_struct *user = uarg->mmp.user ? uarg->mmp.user : current_user();
  int old_pg, new_pg;
  // Other sends of the same user may charge at the same time, so the limit is tested again on each
  // fresh value and the sum is stored only if locked_vm has not changed in between.
  do {
    old_pg = atomic_read(&user->locked_vm);
    new_pg = old_pg + static_cast<int>(num_pg);
    if (static_cast<unsigned long>(new_pg) > max_pg)
      return -ENOBUFS;
  } while (atomic_cmpxchg(&user->locked_vm, old_pg, new_pg) != old_pg);
  // The first charge takes a reference on the user. Later ones go to that same user whoever is
  // calling, so that the single subtraction at completion balances.
  if (!uarg->mmp.user)
    uarg->mmp.user = get_uid(user);
  uarg->mmp.num_pg += static_cast<unsigned int>(num_pg);
  return 0;
}

// Returns the whole charge at once, however many sends were merged into the descriptor, and clears
// the user so that a second call does nothing.
void mm_unaccount_pinned_pages(ubuf_info *uarg) {
  if (user_struct *user = uarg->mmp.user) {
    atomic_sub(static_cast<int>(uarg->mmp.num_pg), &user->locked_vm);
    free_uid(user);
    uarg->mmp.user = nullptr;
  }
}

// Widens the last notice by this descriptor's range when it ends just before it.
bool skb_zerocopy_notify_extend(skbuff *skb, u32 lo, u16 len) {
  // Notices carry an inclusive id range. If the last one covers 5 to 7 and this descriptor has lo
  // 8 and len 2, the sum is 2 + 1 + 2 = 5 and the notice becomes 5 to 9. A sum that does not fit
  // in 32 bits is refused, because the range would wrap onto itself.
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  u32 old_lo = serr->ee.ee_info, old_hi = serr->ee.ee_data;
  u64 sum_len = static_cast<u64>(old_hi - old_lo) + 1 + len;
  if (sum_len >= (1ull << 32) || lo != old_hi + 1)
    return false;
  serr->ee.ee_data += len;
  return true;
}

}  // namespace

// ---- Socket descriptors --------------------------------------------------------------

ubuf_info *sock_zerocopy_alloc(sock *sk, size_t size) {
  // Creates a descriptor for one send, holding one reference for the caller. Null means that
  // either the memory or the locked-page allowance ran out.
  WARN_ON_ONCE(in_interrupt());
  skbuff *skb = sock_omalloc(sk, 0, GFP_KERNEL);
  if (!skb)
    return nullptr;
  auto *uarg = reinterpret_cast<ubuf_info *>(skb->cb);
  uarg->mmp.user = nullptr;
  uarg->mmp.num_pg = 0;
  if (mm_account_pinned_pages(uarg, size)) {
    kfree_skb(skb);
    return nullptr;
  }
  uarg->callback = sock_zerocopy_callback;
  // The id is the counter's value before the increment: the first send on a socket gets 0 and
  // leaves zckey at 1.
  uarg->id = static_cast<u32>(atomic_inc_return(&sk->zckey)) - 1;
  uarg->len = 1;
  uarg->bytelen = static_cast<u32>(size);
  uarg->zerocopy = 1;
  atomic_set(&uarg->refcnt, 1);
  // Keeps the socket alive until sock_zerocopy_callback drops this reference; it is taken only
  // once nothing can fail any more.
  sock_hold(sk);
  return uarg;
}

// Gives the descriptor for a further send, merging it into uarg where possible so that one notice
// covers several sends. A merged descriptor comes back with an extra reference for the caller.
ubuf_info *sock_zerocopy_realloc(sock *sk, size_t size, ubuf_info *uarg) {
  if (uarg) {
    // Extension changes the socket's key counter: only its owner may.
    if (!sock_owned_by_user(sk)) {
      WARN_ON_ONCE(1);
      return nullptr;
    }
    u64 bytelen = static_cast<u64>(uarg->bytelen) + size;
    if (uarg->len == SOCK_ZEROCOPY_MAX_SENDS || bytelen > SOCK_ZEROCOPY_MAX_BYTES) {
      // A full descriptor can be followed by a new one on a stream, where later data may go into
      // another packet. Other socket types get null.
      if (sk->type == SOCK_STREAM)
        return sock_zerocopy_alloc(sk, size);
      return nullptr;
    }
    u32 next = static_cast<u32>(atomic_read(&sk->zckey));
    // Merging needs consecutive ids. With id 5, len 2 and the counter at 7, the new send becomes
    // id 7, len 3, and the counter moves to 8. If another descriptor has taken an id meanwhile, a
    // new one is allocated below.
    if (uarg->id + uarg->len == next) {
      if (mm_account_pinned_pages(uarg, size))
        return nullptr;
      uarg->len++;
      uarg->bytelen = static_cast<u32>(bytelen);
      atomic_set(&sk->zckey, static_cast<int>(next + 1));
      sock_zerocopy_get(uarg);
      return uarg;
    }
  }
  return sock_zerocopy_alloc(sk, size);
}

// Runs when the last reference is gone. It returns the page charge, reports the id range on the
// error queue and drops the socket reference that the descriptor held.
void sock_zerocopy_callback(ubuf_info *uarg, bool success) {
  skbuff *skb = skb_from_uarg(uarg);
  sock *sk = skb->sk;
  // Must come before the notice is built: the memset below wipes the same control block, and the
  // user and page count with it. The id and len are copied out first for the same reason.
  mm_unaccount_pinned_pages(uarg);
  // Nothing to report for an aborted send or a socket nobody reads any more.
  if (uarg->len && !sock_flag(sk, SOCK_DEAD)) {
    u32 lo = uarg->id;
    u16 len = uarg->len;
    // The notice overlays the descriptor it reports.
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.ee_errno = 0;
    serr->ee.ee_origin = SO_EE_ORIGIN_ZEROCOPY;
    serr->ee.ee_info = lo;
    serr->ee.ee_data = lo + len - 1;
    if (!success)
      serr->ee.ee_code |= SO_EE_CODE_ZEROCOPY_COPIED;
    {
      irq_save_guard guard;  // the error queue's lock: completions run from softirqs
      skbuff *tail = skb_peek_tail(&sk->error_queue);
      if (!tail || SKB_EXT_ERR(tail)->ee.ee_origin != SO_EE_ORIGIN_ZEROCOPY ||
          !skb_zerocopy_notify_extend(tail, lo, len)) {
        __skb_queue_tail(&sk->error_queue, skb);
        // The error queue owns the packet now, so it must not be released at the end. After a
        // merge it stays ours and is released there.
        skb = nullptr;
      }
    }
    sk->error_report(sk);
  }
  consume_skb(skb);
  // Comes last, since sk is used up to here and this may be its final reference.
  sock_put(sk);
}

void sock_zerocopy_put(ubuf_info *uarg) {
  if (!uarg || !atomic_dec_and_test(&uarg->refcnt))
    return;
  // The callback learns whether all the data went out without a copy, from the flag that
  // skb_zcopy_clear gathers over the descriptor's packets.
  if (uarg->callback)
    uarg->callback(uarg, uarg->zerocopy);
  else
    consume_skb(skb_from_uarg(uarg));
}

// Takes back the latest send: its id returns to the counter and the range shrinks by one. If it
// was the only send, len becomes 0 and the callback reports nothing. The page charge stays until
// the last reference goes.
void sock_zerocopy_put_abort(ubuf_info *uarg) {
  if (!uarg)
    return;
  sock *sk = skb_from_uarg(uarg)->sk;
  atomic_dec(&sk->zckey);
  uarg->len--;
  sock_zerocopy_put(uarg);
}

// ---- Descriptors on packets ------------------------------------------------------------

void skb_zcopy_clear(skbuff *skb, bool zerocopy) {
  skb_shared_info *sh = skb_shinfo(skb);
  if (!(sh->tx_flags & SKBTX_DEV_ZEROCOPY))
    return;
  // Ends a packet's use of its descriptor; zerocopy says whether the user pages themselves were
  // sent. A packet without the flag is left untouched, so a second call has no effect.
  ubuf_info *uarg = skb_zcopy(skb);
  if (uarg && !skb_zcopy_is_nouarg(skb)) {
    if (uarg->callback == sock_zerocopy_callback) {
      // Once false the flag stays false: a single copied packet makes the whole range count as
      // copied.
      uarg->zerocopy = uarg->zerocopy && zerocopy;
      sock_zerocopy_put(uarg);
    } else if (uarg->callback) {
      // Other descriptor types do their own counting, so their callback is told of each packet
      // directly.
      uarg->callback(uarg, zerocopy);
    }
  }
  sh->tx_flags &= ~(SKBTX_DEV_ZEROCOPY | SKBTX_SHARED_FRAG);
}

// Makes nskb share orig's descriptor, for callers that give it orig's fragments. A packet can
// carry just one, so a different descriptor already on nskb is first got rid of by copying its
// user pages.
int skb_zerocopy_clone(skbuff *nskb, skbuff *orig, gfp_t gfp) {
  if (!skb_zcopy(orig))
    return 0;
  if (skb_zcopy(nskb)) {
    if (skb_zcopy(nskb) == skb_zcopy(orig))
      return 0;
    // Callers without an allocation mask promise nskb carries no other one.
    if (!gfp) {
      WARN_ON_ONCE(1);
      return -ENOMEM;
    }
    if (skb_copy_ubufs(nskb, GFP_ATOMIC))
      return -EIO;
  }
  skb_zcopy_set(nskb, skb_zcopy(orig));
  return 0;
}

void skb_tx_error(skbuff *skb) {
  // Passing true leaves the descriptor's record of copies as it was.
  if (skb)
    skb_zcopy_clear(skb, true);
}

int skb_copy_ubufs(skbuff *skb, gfp_t gfp) {
  // Another holder of the same skb could be reading the fragments while they are replaced.
  if (skb_shared(skb))
    return -EINVAL;
  // A clone shares its fragment array with others, so the packet needs a private one first. The
  // shared info may move in doing so, which is why sh is read only afterwards.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, gfp))
    return -EINVAL;
  skb_shared_info *sh = skb_shinfo(skb);
  int num_frags = sh->nr_frags;
  if (num_frags) {
    u32 total = 0;
    for (int i = 0; i < num_frags; i++)
      total += sh->frags[i].size;
    // Rounds up to whole pages. Fragments of 3000, 3000 and 1000 bytes make 7000, which with
    // 4096-byte pages needs 2: the first is filled and the second gets 2904.
    unsigned int new_frags = (total + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // Pinned user fragments never exceed a page each, so this always fits.
    if (new_frags > MAX_SKB_FRAGS)
      return -ENOMEM;
    page *pages[MAX_SKB_FRAGS];
    // All pages are allocated before any fragment is touched, so running out of memory leaves the
    // packet's data in place.
    for (unsigned int i = 0; i < new_frags; i++) {
      pages[i] = alloc_page(gfp);
      if (!pages[i]) {
        while (i--)
          put_page(pages[i]);
        return -ENOMEM;
      }
    }
    // Fill each new page completely before the next.
    unsigned int d = 0;
    u32 d_off = 0;
    for (int i = 0; i < num_frags; i++) {
      skb_frag_foreach_page(&sh->frags[i], 0, sh->frags[i].size, [&](const u8 *vaddr, u32 n) {
        while (n) {
          u32 room = static_cast<u32>(PAGE_SIZE) - d_off;
          u32 c = n < room ? n : room;
          memcpy(static_cast<u8 *>(page_address(pages[d])) + d_off, vaddr, c);
          vaddr += c;
          n -= c;
          d_off += c;
          // When the total is an exact multiple of the page size, d ends one past the last page;
          // no bytes are left by then, so pages[d] is not used.
          if (d_off == PAGE_SIZE) {
            d++;
            d_off = 0;
          }
        }
      });
    }
    // The user pages are let go only after every byte has been copied out of them.
    for (int i = 0; i < num_frags; i++)
      put_page(sh->frags[i].page_p);
    for (unsigned int i = 0; i < new_frags; i++) {
      u32 size = i + 1 < new_frags ? static_cast<u32>(PAGE_SIZE) : total - static_cast<u32>(i) * PAGE_SIZE;
      __skb_fill_page_desc(skb, static_cast<int>(i), pages[i], 0, static_cast<int>(size));
      if (page_from_reserve(pages[i]))
        skb->pfmemalloc = 1;
    }
    sh->nr_frags = static_cast<u8>(new_frags);
  }
  // The completion may tell the sender that its buffer is free again, so it has to follow the
  // copy. False records that the data was copied.
  skb_zcopy_clear(skb, false);
  return 0;
}

// ---- Pinning user pages ------------------------------------------------------------------

int __zerocopy_sg_from_iter(sock *sk, skbuff *skb, iov_iter *from, size_t length) {
  // Pins up to length bytes of the iterator and appends them as fragments. It returns 0 when
  // either the length or the iterator runs out. On an error, the fragments of earlier rounds stay
  // attached and the iterator stays advanced; undoing that is up to the caller.
  int frag = skb_shinfo(skb)->nr_frags;
  while (length && iov_iter_count(from)) {
    if (frag == MAX_SKB_FRAGS)
      return -EMSGSIZE;
    page *pages[MAX_SKB_FRAGS];
    size_t start;
    ssize_t copied =
        iov_iter_get_pages(from, pages, length, static_cast<unsigned int>(MAX_SKB_FRAGS - frag), &start);
    if (copied < 0)
      return -EFAULT;
    iov_iter_advance(from, static_cast<size_t>(copied));
    length -= static_cast<size_t>(copied);
    // Whole pages are charged, as a pinned page is held in full. With 4096-byte pages, a start of
    // 1000 and 5000 bytes give 6000, rounded up to 8192.
    u32 truesize = static_cast<u32>(PAGE_ALIGN(static_cast<size_t>(copied) + start));
    skb->data_len += static_cast<u32>(copied);
    skb->len += static_cast<u32>(copied);
    skb->truesize += truesize;
    // A stream charges its send queue's memory; otherwise the charge goes to wmem_alloc of the
    // socket that owns the packet, if there is one.
    if (sk && sk->type == SOCK_STREAM) {
      sk->wmem_queued += static_cast<int>(truesize);
      sk_mem_charge(sk, static_cast<int>(truesize));
    } else if (skb->sk) {
      atomic_add(static_cast<int>(truesize), &skb->sk->wmem_alloc);
    }
    for (int n = 0; copied; n++) {
      // Just the first page can begin in its middle. In the same example it takes 3096 bytes at
      // 1000, start drops to 0 and the second page takes the remaining 1904.
      size_t size = static_cast<size_t>(copied) < PAGE_SIZE - start ? static_cast<size_t>(copied) : PAGE_SIZE - start;
      skb_fill_page_desc(skb, frag++, pages[n], static_cast<int>(start), static_cast<int>(size));
      if (page_from_reserve(pages[n]))
        skb->pfmemalloc = 1;
      start = 0;
      copied -= static_cast<ssize_t>(size);
    }
  }
  return 0;
}

int zerocopy_sg_from_iter(skbuff *skb, iov_iter *from) {
  size_t count = iov_iter_count(from);
  // The linear area is filled by copying first, because fragments follow it in the packet; what is
  // left in the iterator is pinned. The null socket sends the charge to the packet's own owner.
  int copy = static_cast<int>(count < skb_headlen(skb) ? count : skb_headlen(skb));
  if (skb_copy_datagram_from_iter(skb, 0, from, copy))
    return -EFAULT;
  return __zerocopy_sg_from_iter(nullptr, skb, from, ~0u);
}

// Appends up to len bytes of the message and returns how many were added. Running out of fragment
// slots after some progress is a success with a shorter count, so the caller must continue from
// that count.
int skb_zerocopy_iter_stream(sock *sk, skbuff *skb, msghdr *msg, int len, ubuf_info *uarg) {
  ubuf_info *orig_uarg = skb_zcopy(skb);
  // One packet reports to one descriptor; data of a different send has to go into another packet.
  if (orig_uarg && uarg != orig_uarg)
    return -EEXIST;
  iov_iter orig_iter = msg->msg_iter;
  u32 orig_len = skb->len;
  int err = __zerocopy_sg_from_iter(sk, skb, &msg->msg_iter, static_cast<size_t>(len));
  if (err == -EFAULT || (err == -EMSGSIZE && skb->len == orig_len)) {
    // The trim uncharges the socket the pages were charged to.
    sock *save_sk = skb->sk;
    // The failed attempt is undone in full: the iterator returns to its old position and the
    // packet to its old length, so the caller can retry or fall back to copying.
    msg->msg_iter = orig_iter;
    skb->sk = sk;
    (void)pskb_trim(skb, orig_len);
    skb->sk = save_sk;
    return err;
  }
  skb_zcopy_set(skb, uarg);
  return static_cast<int>(skb->len - orig_len);
}

}  // namespace zavik
