// Read-copy update for one processor without preemption: a grace period of
// the sched flavour has passed once the processor went through a context
// switch or a tick in user mode; the bottom-half flavour also ends outside
// softirq processing. Ready callbacks run from the RCU softirq.
#if defined(ZAVIK_TARGET)
#include <asm/thread_info.h>
#endif
#include <zavik/bottom_half.h>
#include <zavik/interrupt.h>
#include <zavik/irqflags.h>
#include <zavik/preempt.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>

namespace zavik {

int rcu_scheduler_active;

rcu_ctrlblk rcu_sched_ctrlblk = {nullptr, &rcu_sched_ctrlblk.rcucblist, &rcu_sched_ctrlblk.rcucblist};
rcu_ctrlblk rcu_bh_ctrlblk = {nullptr, &rcu_bh_ctrlblk.rcucblist, &rcu_bh_ctrlblk.rcucblist};

namespace {

// A func below this is the offset of the head in an object to kfree.
constexpr unsigned long KFREE_OFFSET_LIMIT = 4096;

// Makes everything queued so far ready; true when anything moved.
bool rcu_qsctr_help(rcu_ctrlblk *rcp) {
  if (rcp->donetail != rcp->curtail) {
    rcp->donetail = rcp->curtail;
    return true;
  }
  return false;
}

void __call_rcu(rcu_head *head, rcu_callback_t func, rcu_ctrlblk *rcp) {
  head->func = func;
  head->next = nullptr;
  {
    irq_save_guard irqs;
    *rcp->curtail = head;
    rcp->curtail = &head->next;
  }
  // Queued by the idle task: make a context switch (a quiescent state) come soon.
  if (is_idle_task(current))
    resched_cpu(0);
}

void __rcu_reclaim(rcu_head *head) {
  unsigned long offset = reinterpret_cast<unsigned long>(head->func);
  bh_guard bh;
  if (offset < KFREE_OFFSET_LIMIT)
    kfree(reinterpret_cast<char *>(head) - offset);
  else
    head->func(head);
}

void __rcu_process_callbacks(rcu_ctrlblk *rcp) {
  rcu_head *list;
  {
    irq_save_guard irqs;
    if (rcp->donetail == &rcp->rcucblist)
      return;
    list = rcp->rcucblist;
    rcp->rcucblist = *rcp->donetail;
    *rcp->donetail = nullptr;
    if (rcp->curtail == rcp->donetail)
      rcp->curtail = &rcp->rcucblist;
    rcp->donetail = &rcp->rcucblist;
  }
  while (list) {
    rcu_head *next = list->next;
    __rcu_reclaim(list);
    list = next;
  }
}

void rcu_process_callbacks(softirq_action *) {
  __rcu_process_callbacks(&rcu_sched_ctrlblk);
  __rcu_process_callbacks(&rcu_bh_ctrlblk);
}

}  // namespace

void call_rcu_sched(rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_sched_ctrlblk); }
void call_rcu_bh(rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_bh_ctrlblk); }
void call_rcu(rcu_head *head, rcu_callback_t func) { call_rcu_sched(head, func); }

// A caller that may sleep is itself at a quiescent state here.
void synchronize_sched() {}
void synchronize_rcu() { synchronize_sched(); }
void synchronize_rcu_bh() { synchronize_sched(); }

void rcu_sched_qs_irqoff() {
  // Evaluate both: a sched quiescent state also ends a bottom-half grace period.
  bool sched = rcu_qsctr_help(&rcu_sched_ctrlblk);
  bool bh = rcu_qsctr_help(&rcu_bh_ctrlblk);
  if (sched || bh)
    raise_softirq_irqoff(RCU_SOFTIRQ);
}

void rcu_sched_qs() {
  irq_save_guard irqs;
  rcu_sched_qs_irqoff();
}

void rcu_bh_qs_queued() {
  irq_save_guard irqs;
  if (rcu_qsctr_help(&rcu_bh_ctrlblk))
    raise_softirq(RCU_SOFTIRQ);
}

void rcu_check_callbacks(int user) {
  if (user)
    rcu_sched_qs();
#if defined(ZAVIK_TARGET)
  // The tick's test of the nesting word, read in place.
  else if (!(current_thread_info()->preempt_count & SOFTIRQ_MASK))
#else
  else if (!softirq_count())
#endif
    rcu_bh_qs();
}

void rcu_init() { open_softirq(RCU_SOFTIRQ, rcu_process_callbacks); }

void rcu_scheduler_starting() { rcu_scheduler_active = 2; }

}  // namespace zavik
