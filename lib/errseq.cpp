// Error sequence counters (see errseq.h for the word's layout).
#include <zavik/atomic.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/errseq.h>

namespace zavik {

static_assert(((MAX_ERRNO + 1) & MAX_ERRNO) == 0, "the error field is a bit mask");

errseq_t errseq_set(errseq_t *eseq, int err) {
  errseq_t old = *static_cast<volatile errseq_t *>(eseq);
  if (WARN(err == 0 || 0u - static_cast<unsigned int>(err) > MAX_ERRNO, "err = %d\n", err))
    return old;

  for (;;) {
    errseq_t next = (old & ~(MAX_ERRNO | ERRSEQ_SEEN)) | static_cast<errseq_t>(-err);
    // A new error after a seen one must look different to every sampler.
    if (old & ERRSEQ_SEEN)
      next += ERRSEQ_CTR_INC;
    if (next == old)
      return next;
    errseq_t cur = cmpxchg(eseq, old, next);
    // Someone else storing the same value is as good as our own store.
    if (cur == old || cur == next)
      return next;
    old = cur;
  }
}

errseq_t errseq_sample(errseq_t *eseq) {
  errseq_t old = *static_cast<volatile errseq_t *>(eseq);
  return (old & ERRSEQ_SEEN) ? old : 0;
}

int errseq_check(errseq_t *eseq, errseq_t since) {
  errseq_t cur = *static_cast<volatile errseq_t *>(eseq);
  if (cur == since)
    return 0;
  return -static_cast<int>(cur & MAX_ERRNO);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since) {
  errseq_t old = *static_cast<volatile errseq_t *>(eseq);
  if (old == *since)
    return 0;
  errseq_t seen = old | ERRSEQ_SEEN;
  // One attempt: when another context changed the word meanwhile, it will be
  // reported on the next check anyway.
  if (seen != old)
    (void)cmpxchg(eseq, old, seen);
  *since = seen;
  return -static_cast<int>(seen & MAX_ERRNO);
}

}  // namespace zavik
