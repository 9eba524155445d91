// The asynchronous request queue with its backlog, and the byte routines
// that cipher modes share: XOR, big-endian counter increment and a
// comparison whose time does not depend on the data.
#include <zavik/errno.h>

#include <crypto/algapi.h>

namespace zavik {

namespace {
// Word views of byte buffers whose relative alignment was checked first.
using u32_alias [[gnu::may_alias]] = u32;
using u16_alias [[gnu::may_alias]] = u16;
}  // namespace

// A backlog pointer equal to the list head means that nothing is backlogged. Otherwise it marks
// the first request accepted beyond max_qlen, and the backlog runs from there to the tail. The
// queue does no locking, so callers must serialise access.
void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen) {
  INIT_LIST_HEAD(&queue->list);
  queue->backlog = &queue->list;
  queue->qlen = 0;
  queue->max_qlen = max_qlen;
}

// -EINPROGRESS means queued within the limit. -EBUSY has two meanings: with MAY_BACKLOG set the
// request was queued as backlog, without it the request was refused and still belongs to the
// caller.
int crypto_enqueue_request(crypto_queue *queue, crypto_async_request *request) {
  int err = -EINPROGRESS;
  if (unlikely(queue->qlen >= queue->max_qlen)) {
    if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
      return -EBUSY;
    err = -EBUSY;
    // Just the first request over the limit moves the marker; later ones line up behind it. With
    // max_qlen 1, A gets -EINPROGRESS, then B gets -EBUSY and becomes the marker.
    if (queue->backlog == &queue->list)
      queue->backlog = &request->list;
  }
  queue->qlen++;
  list_add_tail(&request->list, &queue->list);
  return err;
}

crypto_async_request *crypto_dequeue_request(crypto_queue *queue) {
  if (unlikely(!queue->qlen))
    return nullptr;
  queue->qlen--;
  // Taking one request lets the oldest backlogged one into the normal part. This must precede
  // list_del: with max_qlen 0 the marker can be the very request being removed, whose links are
  // then no longer usable.
  if (queue->backlog != &queue->list)
    queue->backlog = queue->backlog->next;
  list_head *request = queue->list.next;
  list_del(request);
  return list_entry(request, crypto_async_request, list);
}

// Finds waiting requests only; one already dequeued and in progress is not seen.
int crypto_tfm_in_queue(crypto_queue *queue, crypto_tfm *tfm) {
  crypto_async_request *req;
  list_for_each_entry(req, &queue->list, list) if (req->tfm == tfm) return 1;
  return 0;
}

void crypto_inc(u8 *a, unsigned int size) {
  // Whole words from the end while the end is word-aligned, then bytes.
  if ((reinterpret_cast<unsigned long>(a + size) & 3) == 0) {
    for (; size >= 4; size -= 4) {
      u8 *w = a + size - 4;
      u32 c = ((u32)w[0] << 24 | (u32)w[1] << 16 | (u32)w[2] << 8 | w[3]) + 1;
      w[0] = c >> 24;
      w[1] = c >> 16;
      w[2] = c >> 8;
      w[3] = c;
      // A nonzero word means the carry stopped here. Zero means 0xffffffff wrapped, so the next
      // word to the left is incremented too.
      if (c)
        return;
    }
  }
  while (size) {
    // Carries on while a byte wraps to zero: 12 ff becomes 12 00, then 13 00, and stops. A counter
    // of all ff bytes ends as all zeros.
    if (++a[--size])
      break;
  }
}

void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len) {
  auto d = reinterpret_cast<unsigned long>(dst);
  unsigned long relalign = ((d ^ reinterpret_cast<unsigned long>(src1)) | (d ^ reinterpret_cast<unsigned long>(src2))) & 3;
  // The lowest differing address bit limits the step. Offsets 0, 2 and 0 give relalign 2 and width
  // 2; a relalign of 1 or 3 gives width 1, plain bytes.
  unsigned int width = relalign ? static_cast<unsigned int>(relalign & -relalign) : 4;
  // The three pointers agree modulo width, so aligning dst aligns the sources as well.
  while (len && (reinterpret_cast<unsigned long>(dst) & (width - 1))) {
    *dst++ = *src1++ ^ *src2++;
    len--;
  }
  while (width == 4 && len >= 4) {
    *reinterpret_cast<u32_alias *>(dst) =
        *reinterpret_cast<const u32_alias *>(src1) ^ *reinterpret_cast<const u32_alias *>(src2);
    dst += 4, src1 += 4, src2 += 4, len -= 4;
  }
  // Runs for width 2 and also for what width 4 left over: 7 aligned bytes go as 4, 2 and 1.
  while (!(width & 1) && len >= 2) {
    *reinterpret_cast<u16_alias *>(dst) = static_cast<u16>(*reinterpret_cast<const u16_alias *>(src1) ^
                                                          *reinterpret_cast<const u16_alias *>(src2));
    dst += 2, src1 += 2, src2 += 2, len -= 2;
  }
  while (len--)
    *dst++ = *src1++ ^ *src2++;
}

// Differences are OR-ed together with no early exit, and the volatile reads keep the compiler from
// adding one. The shortcut for 16 bytes depends on the size alone.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size) {
  auto *p = static_cast<const volatile u8 *>(a);
  auto *q = static_cast<const volatile u8 *>(b);
  unsigned long neq = 0;
  if (size == 16) {
    neq |= (p[0] ^ q[0]) | (p[1] ^ q[1]) | (p[2] ^ q[2]) | (p[3] ^ q[3]);
    neq |= (p[4] ^ q[4]) | (p[5] ^ q[5]) | (p[6] ^ q[6]) | (p[7] ^ q[7]);
    neq |= (p[8] ^ q[8]) | (p[9] ^ q[9]) | (p[10] ^ q[10]) | (p[11] ^ q[11]);
    neq |= (p[12] ^ q[12]) | (p[13] ^ q[13]) | (p[14] ^ q[14]) | (p[15] ^ q[15]);
    return neq;
  }
  while (size--)
    neq |= *p++ ^ *q++;
  return neq;
}

}  // namespace zavik
