// Self-tests of reclaim and the OOM killer on the processor. User programs
// (/tests/mm_pressure in "hog" mode) fill memory and stop themselves; the
// test sets their oom_score_adj as the proc file will, then runs the killer
// as the page allocator does: the protected bigger process is passed over,
// the other is killed and reaped by "oom_reaper", and a second request while
// the victim is not yet reaped kills nothing. With only protected processes
// left the system halts (a boot of its own). Eviction of page-cache pages
// runs on a mapping of the test's own; compaction on a fragmented heap.
#include <asm/pgtable.h>
#include <zavik/binfmts.h>
#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mm_inline.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/mutex.h>
#include <zavik/namei.h>
#include <zavik/oom.h>
#include <zavik/pagemap.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/vmstat.h>
#include <zavik/writeback.h>

#include "pseudo_read.h"
#include "thread_wait.h"

namespace zavik {

namespace {

inline unsigned long read_count() {
  unsigned long v;
  __asm__ __volatile__("mfc0 %0, $9" : "=r"(v));
  return v;
}

constexpr const char *PROGRAM = "/tests/mm_pressure";

struct hog {
  const char *kib;
  const char *mode;
  short oom_score_adj;
  s32 pid;
};

const char __user *const __user *uvec(const char *const *v) {
  return reinterpret_cast<const char __user *const __user *>(v);
}

int hog_thread(void *arg) {
  auto *h = static_cast<hog *>(arg);
  current->signal->oom_score_adj = h->oom_score_adj;
  const char *argv[] = {PROGRAM, h->mode ? h->mode : "hog", h->kib, nullptr};
  const char *envp[] = {nullptr};
  int err = do_execve(getname_kernel(PROGRAM), uvec(argv), uvec(envp));
  if (err)
    do_exit((-err & 0xff) << 8);
  return 0;  // on into the program
}

// Starts a hog and waits until it stopped with its memory filled; 0 or an error.
int start_hog(hog *h) {
  h->pid = kernel_thread(hog_thread, h, SIGCHLD);
  if (h->pid < 0)
    return h->pid;
  int status = 0;
  long got = kernel_wait4(h->pid, reinterpret_cast<int __user *>(&status), WUNTRACED, nullptr);
  if (got != h->pid || (status & 0xff) != 0x7f) {
    selftest_fail("hog %s: wait gave %ld, status %#x", h->kib, got, status);
    return -ECHILD;
  }
  return 0;
}

task_struct *task_of(const hog &h) { return find_task_by_vpid(h.pid); }

bool kill_pending(task_struct *t) { return sigismember(&t->signal->shared_pending.signal, SIGKILL) ||
                                           sigismember(&t->pending.signal, SIGKILL); }

// Ends a hog (if still alive) and reaps it; its wait status.
int end_hog(const hog &h) {
  if (task_struct *t = task_of(h))
    do_send_sig_info(SIGKILL, SEND_SIG_FORCED, t, true);
  int status = 0;
  long got = kernel_wait4(h.pid, reinterpret_cast<int __user *>(&status), 0, nullptr);
  return got == h.pid ? status : -1;
}

oom_control request(gfp_t gfp) {
  return {.zonelist_ = oom_zonelist(), .nodemask = nullptr, .memcg = nullptr, .gfp_mask = gfp, .order = 0,
          .totalpages = 0, .chosen = nullptr, .chosen_points = 0};
}

// ---- Eviction on a mapping of the test's own ----------------------------------------

unsigned pages_written;

int count_writepage(page *p, writeback_control *) {
  set_page_writeback(p);
  unlock_page(p);
  pages_written++;
  end_page_writeback(p);
  return 0;
}

const address_space_operations count_aops = {
    .writepage = count_writepage,
    .set_page_dirty = __set_page_dirty_nobuffers,
};

// n pages at indices first.. in the mapping, only the cache holding them; false on failure.
bool fill_mapping(address_space *m, unsigned first, unsigned n, bool dirty) {
  for (unsigned i = first; i < first + n; i++) {
    page *p = alloc_page(GFP_KERNEL);
    if (!p || add_to_page_cache_lru(p, m, i, GFP_KERNEL))
      return false;
    SetPageUptodate(p);
    if (dirty)
      set_page_dirty(p);
    unlock_page(p);
    put_page(p);
  }
  lru_add_drain();
  return true;
}

// The page cache's page at index, or nullptr (a shadow entry counts as none).
page *cached(address_space *m, unsigned index) {
  page *p = find_get_page(m, index);
  if (p)
    put_page(p);
  return p;
}

// ---- Compaction ---------------------------------------------------------------------------

// The frames behind the heap of mm, in address order; the count.
unsigned heap_frames(mm_struct *mm, unsigned long *pfns, unsigned max) {
  unsigned n = 0;
  for (unsigned long a = mm->start_brk; a < mm->brk && n < max; a += PAGE_SIZE) {
    unsigned long e = mm->pgd[pgd_index(a)];
    if (pgd_none(e))
      continue;
    pte_t pte = *pte_offset(e, a);
    if (pte_present(pte))
      pfns[n++] = pte_pfn(pte);
  }
  return n;
}

}  // namespace

// Direct reclaim frees the clean pages at the tail of the inactive list
// (leaving shadow entries) and leaves a dirty one to the flushers, marked to
// rotate; the reclaim thread's pass writes a dirty page it has seen before
// when the node is flagged dirty, and frees it.
ZAVIK_SELFTEST(reclaim_evict_own_mapping, selftest_stage::late) {
  address_space m{};
  address_space_init_once(&m);
  m.a_ops = &count_aops;
  m.gfp_mask = GFP_KERNEL;
  pages_written = 0;
  SELFTEST_CHECK(fill_mapping(&m, 0, 1, true));
  SELFTEST_CHECK(fill_mapping(&m, 1, 96, false));
  unsigned long before = m.nrpages;
  unsigned long start = read_count();
  unsigned long freed = try_to_free_pages(oom_zonelist(), 0, GFP_KERNEL, nullptr);
  unsigned long insns = 2 * (read_count() - start);
  SELFTEST_CHECK(freed >= 32);
  SELFTEST_CHECK(m.nrpages < before);
  SELFTEST_CHECK(m.nrexceptional > 0);  // the evicted pages' shadows
  SELFTEST_CHECK_EQ(pages_written, 0);
  // The dirty page went first (oldest) and was only marked.
  page *dirty = cached(&m, 0);
  SELFTEST_CHECK(dirty && PageDirty(dirty) && PageReclaim(dirty) && PageActive(dirty));
  pr_info("reclaim bench: direct reclaim per clean page freed %lu instructions\n", insns / (before - m.nrpages));

  // The reclaim thread writes a dirty page marked before, on a node whose
  // flushers fall behind. The page goes back to the inactive list first.
  deactivate_file_page(dirty);
  lru_add_drain();
  SetPageReclaim(dirty);
  set_bit(NODE_DIRTY, &contig_page_data.flags);
  unsigned saved = current->flags;
  current->flags |= PF_KSWAPD | PF_MEMALLOC;
  // Older pages go first: a few passes reach it.
  for (int pass = 0; pass < 16 && !pages_written; pass++)
    if (!try_to_free_pages(oom_zonelist(), 0, GFP_KERNEL, nullptr))
      break;
  current->flags = saved;
  clear_bit(NODE_DIRTY, &contig_page_data.flags);
  SELFTEST_CHECK_EQ(pages_written, 1);
  SELFTEST_CHECK(!cached(&m, 0));
  truncate_inode_pages(&m, 0);
  SELFTEST_CHECK_EQ(m.nrpages, 0);
  return 0;
}

// Memory fragmented by a user program's pages (every other page of its heap
// unmapped, every bigger free block taken): an order-3 request fails, and
// quietly with __GFP_NOWARN; after a write to /proc/sys/vm/compact_memory it succeeds,
// and the program finds the contents of its moved pages unchanged.
ZAVIK_SELFTEST(compact_memory_order3, selftest_stage::late) {
  constexpr gfp_t no_reclaim = __GFP_NOWARN;  // no reclaim, no compaction, no kill
  static char kib[16];
  drain_all_pages(nullptr);
  snprintf(kib, sizeof(kib), "%lu", min(nr_free_pages() * 4 / 2, 8192ul));
  hog h = {kib, nullptr, 0, 0};
  SELFTEST_CHECK_EQ(start_hog(&h), 0);
  task_struct *t = task_of(h);
  mm_struct *mm = t ? get_task_mm(t) : nullptr;
  SELFTEST_CHECK(mm);
  down_write(&mm->mmap_sem);
  vm_area_struct *vma = find_vma(mm, mm->start_brk);
  for (unsigned long a = mm->start_brk; vma && a + PAGE_SIZE < mm->brk; a += 2 * PAGE_SIZE)
    zap_page_range(vma, a, PAGE_SIZE);
  up_write(&mm->mmap_sem);
  drain_all_pages(nullptr);

  // Hold every free block of order 3 and above. Movable requests take them
  // without turning whole free blocks unmovable, which would leave the free
  // scanner no place to move the program's pages to.
  LIST_HEAD(held);
  unsigned long nr_held = 0;
  while (page *p = alloc_pages(no_reclaim | __GFP_MOVABLE, 3)) {
    list_add(&p->lru, &held);
    nr_held++;
  }
  SELFTEST_CHECK(nr_free_pages() > 256);  // fragments only
  SELFTEST_CHECK(!alloc_pages(no_reclaim, 3));
  (void)alloc_pages(0, 10);  // reported: "page allocation failure: order:10"

  static unsigned long before[8192], after[8192];
  unsigned n = heap_frames(mm, before, 8192);
  unsigned long start = read_count();
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/vm/compact_memory", "1\n", 2), 2);
  unsigned long insns = 2 * (read_count() - start);
  unsigned m = heap_frames(mm, after, 8192);
  SELFTEST_CHECK_EQ(m, n);
  unsigned moved = 0;
  for (unsigned i = 0; i < n; i++)
    moved += before[i] != after[i];
  page *p = alloc_pages(no_reclaim, 3);
  SELFTEST_CHECK(p);
  __free_pages(p, 3);
  SELFTEST_CHECK(moved > 0);
  pr_info("reclaim bench: compaction per page moved %lu instructions\n", insns / moved);

  while (!list_empty(&held)) {
    page *q = list_first_entry(&held, page, lru);
    list_del(&q->lru);
    __free_pages(q, 3);
  }
  mmput(mm);
  // The moved pages still hold what the program wrote: it checks and exits 0.
  do_send_sig_info(SIGCONT, SEND_SIG_PRIV, t, true);
  int status = -1;
  long got = kernel_wait4(h.pid, reinterpret_cast<int __user *>(&status), 0, nullptr);
  SELFTEST_CHECK_EQ(got, h.pid);
  SELFTEST_CHECK_EQ(status, 0);
  (void)nr_held;
  return 0;
}

// The bigger process is protected (-1000), so the smaller one dies; while it
// is not reaped a second request kills nobody; the reaper then takes its
// memory away even though another user still holds the space.
ZAVIK_SELFTEST(oom_kill_victim, selftest_stage::late) {
  hog big = {"3072", nullptr, -1000, 0}, small = {"1024", nullptr, 0, 0};
  SELFTEST_CHECK_EQ(start_hog(&big), 0);
  SELFTEST_CHECK_EQ(start_hog(&small), 0);
  task_struct *victim = task_of(small);
  SELFTEST_CHECK(victim);
  // A second user of the space: the victim's exit leaves it to the reaper.
  mm_struct *mm = get_task_mm(victim);
  SELFTEST_CHECK(mm);
  SELFTEST_CHECK(get_mm_counter(mm, MM_ANONPAGES) >= 256);

  // Without __GFP_FS the killer stands back.
  mutex_lock(&oom_lock);
  oom_control nofs = request(GFP_NOFS);
  SELFTEST_CHECK(out_of_memory(&nofs));
  SELFTEST_CHECK(!tsk_is_oom_victim(victim) && !kill_pending(victim));

  oom_control first = request(GFP_KERNEL);
  SELFTEST_CHECK(out_of_memory(&first));
  SELFTEST_CHECK(tsk_is_oom_victim(victim));
  SELFTEST_CHECK(test_bit(MMF_OOM_VICTIM, &mm->flags));
  task_struct *protected_task = task_of(big);
  SELFTEST_CHECK(protected_task && !tsk_is_oom_victim(protected_task));
  // Not reaped yet (the reaper waits for this lock): nobody else dies.
  oom_control second = request(GFP_KERNEL);
  SELFTEST_CHECK(out_of_memory(&second));
  SELFTEST_CHECK(second.chosen == OOM_ABORT_CHOSEN);
  SELFTEST_CHECK(!tsk_is_oom_victim(protected_task) && !kill_pending(protected_task));
  mutex_unlock(&oom_lock);

  int status = end_hog(small);
  SELFTEST_CHECK_EQ(status & 0x7f, SIGKILL);
  SELFTEST_CHECK(wait_until([mm] { return test_bit(MMF_OOM_SKIP, &mm->flags); }));
  SELFTEST_CHECK(test_bit(MMF_UNSTABLE, &mm->flags));
  SELFTEST_CHECK_EQ(get_mm_counter(mm, MM_ANONPAGES), 0);
  mmput(mm);
  SELFTEST_CHECK_EQ(end_hog(big) & 0x7f, SIGKILL);
  return 0;
}

// Only protected processes: no victim, the system halts.
ZAVIK_SELFTEST(oom_no_victim, selftest_stage::late) {
  hog only = {"1024", nullptr, -1000, 0};
  SELFTEST_CHECK_EQ(start_hog(&only), 0);
  mutex_lock(&oom_lock);
  oom_control oc = request(GFP_KERNEL);
  out_of_memory(&oc);
  mutex_unlock(&oom_lock);
  selftest_fail("the killer returned without a victim");
  return 1;
}

// A user program that fills memory is killed by a real page fault's
// out-of-memory path instead of stopping the system. Its heap is granted
// while memory is free; then the test takes most of memory (as unkillable
// kernel memory), so the program runs out soon once it writes its heap.
ZAVIK_SELFTEST(oom_fault_kill, selftest_stage::late) {
  hog h = {"8192", "reserve", 0, 0};
  SELFTEST_CHECK_EQ(start_hog(&h), 0);
  LIST_HEAD(held);
  while (page *p = alloc_page(__GFP_NOWARN))
    list_add(&p->lru, &held);
  for (int i = 0; i < 256 && !list_empty(&held); i++) {
    page *p = list_first_entry(&held, page, lru);
    list_del(&p->lru);
    __free_page(p);
  }
  task_struct *t = task_of(h);
  if (t)
    do_send_sig_info(SIGCONT, SEND_SIG_PRIV, t, true);
  int status = 0;
  long got = kernel_wait4(h.pid, reinterpret_cast<int __user *>(&status), 0, nullptr);
  while (!list_empty(&held)) {
    page *p = list_first_entry(&held, page, lru);
    list_del(&p->lru);
    __free_page(p);
  }
  SELFTEST_CHECK(t);
  SELFTEST_CHECK_EQ(got, h.pid);
  SELFTEST_CHECK_EQ(status & 0x7f, SIGKILL);
  return 0;
}

}  // namespace zavik
