// Pinned objects: records hung on a mount and on its super block (or on a
// list of their own) that must be killed before the mount goes or the super
// block turns read-only.
#pragma once

#include <zavik/list.h>
#include <zavik/wait.h>

namespace zavik {

struct mount;
struct vfsmount;

struct fs_pin {
  wait_queue_head wait;
  int done;            // 0 alive, -1 being killed, 1 dead
  hlist_node s_list;   // on the super block's or the group's list
  hlist_node m_list;   // on the mount's list
  void (*kill)(fs_pin *);  // must end with pin_remove
};

inline void init_fs_pin(fs_pin *p, void (*kill)(fs_pin *)) {
  init_waitqueue_head(&p->wait);
  INIT_HLIST_NODE(&p->s_list);
  INIT_HLIST_NODE(&p->m_list);
  p->kill = kill;
  p->done = 0;
}

// Joins the head of the mount's list and, when given, of list.
void pin_insert_group(fs_pin *pin, vfsmount *m, hlist_head *list);
// The same with the mount's super block's list.
void pin_insert(fs_pin *pin, vfsmount *m);
// Leaves both lists, is dead and wakes those waiting for its killing.
void pin_remove(fs_pin *pin);
// Kills a live pin, waits for one another caller is killing; NULL is nothing.
void pin_kill(fs_pin *pin);
// Kill every pin of the mount's, or of a list, until it is empty.
void mnt_pin_kill(mount *m);
void group_pin_kill(hlist_head *list);

}  // namespace zavik
