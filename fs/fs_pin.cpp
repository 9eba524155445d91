// Pinned objects: killing them once, and waiting for a kill another caller
// has started. The done word and the wait queue change with interrupts
// masked.
#include <zavik/fs.h>
#include <zavik/fs_pin.h>
#include <zavik/irqflags.h>
#include <zavik/mount.h>
#include <zavik/sched.h>

namespace zavik {

void pin_remove(fs_pin *pin) {
  irq_save_guard guard;
  hlist_del_init(&pin->m_list);
  hlist_del_init(&pin->s_list);
  pin->done = 1;
  wake_up_all(&pin->wait);
}

void pin_insert_group(fs_pin *pin, vfsmount *m, hlist_head *list) {
  irq_save_guard guard;
  if (list)
    hlist_add_head(&pin->s_list, list);
  hlist_add_head(&pin->m_list, &real_mount(m)->mnt_pins);
}

void pin_insert(fs_pin *pin, vfsmount *m) { pin_insert_group(pin, m, &m->mnt_sb->s_pins); }

void pin_kill(fs_pin *p) {
  if (!p)
    return;
  DEFINE_WAIT(wait);
  unsigned long flags = arch_local_irq_save();
  if (p->done == 0) {
    p->done = -1;
    arch_local_irq_restore(flags);
    p->kill(p);
    return;
  }
  if (p->done > 0) {
    arch_local_irq_restore(flags);
    return;
  }
  // Another caller is killing it: its pin_remove wakes this entry off the
  // queue, after which the pin may already be gone and is not touched.
  __add_wait_queue(&p->wait, &wait);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    arch_local_irq_restore(flags);
    schedule();
    flags = arch_local_irq_save();
    if (list_empty(&wait.entry))
      break;
    if (p->done > 0) {
      list_del_init(&wait.entry);
      break;
    }
  }
  __set_current_state(TASK_RUNNING);
  arch_local_irq_restore(flags);
}

void mnt_pin_kill(mount *m) {
  while (hlist_node *first = m->mnt_pins.first)
    pin_kill(hlist_entry(first, fs_pin, m_list));
}

void group_pin_kill(hlist_head *list) {
  while (hlist_node *first = list->first)
    pin_kill(hlist_entry(first, fs_pin, s_list));
}

}  // namespace zavik
