// Event polling: an instance watches target files through callbacks hooked
// into their wait queues, keeps the ready ones on a list and hands them to
// epoll_wait level-, edge-triggered or once. Instances may watch instances;
// loop and wake-up path checks keep that graph acyclic and shallow.
#include <net/dev_core.h>
#include <net/sock.h>
#include <zavik/anon_inodes.h>
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/hrtimer.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/list.h>
#include <zavik/mm_types.h>
#include <zavik/mutex.h>
#include <zavik/net.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/rbtree.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched_clock.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>

namespace zavik {

// Keeps a tree of watched (file, fd) items per instance and queues an item on the instance's ready
// list when a wake-up of its target runs ep_poll_callback. sys_epoll_ctl edits the tree, while
// sys_epoll_wait sleeps on ep->wq and drains the ready list through ep_scan_ready_list, polling
// items again before it reports them. ep->mtx serializes the code that may sleep, and masked
// interrupts guard the lists that callbacks touch. While a scan holds the ready items on a private
// list, callbacks chain theirs on ovflist instead. Where both are held, epmutex is taken before
// ep->mtx.
long max_user_watches;

namespace {

constexpr unsigned EPOLLEXCLUSIVE = 1u << 28, EPOLLWAKEUP = 1u << 29, EPOLLONESHOT = 1u << 30, EPOLLET = 1u << 31;
// Flags that steer delivery instead of naming an event. A fired one-shot item keeps just these,
// and ep_poll_callback takes an item with no other bit set as disabled.
constexpr unsigned EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE;
constexpr unsigned EPOLLINOUT_BITS = POLLIN | POLLOUT;
// The bits an exclusive add may carry; sys_epoll_ctl answers -EINVAL to others, EPOLLONESHOT among
// them.
constexpr unsigned EPOLLEXCLUSIVE_OK_BITS = EPOLLINOUT_BITS | POLLERR | POLLHUP | EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE;
constexpr int EPOLL_CTL_ADD = 1, EPOLL_CTL_DEL = 2, EPOLL_CTL_MOD = 3;
// ep_call_nested hands out nesting numbers 0 to 4 under this limit. They also index path_count, so
// a higher limit needs a larger PATH_ARR_SIZE.
constexpr int EP_MAX_NESTS = 4;
// Keeps the byte size of the result array within an int: 134217727 records of 16 bytes are
// 2147483632 bytes.
constexpr int EP_MAX_EVENTS = 0x7fffffff / 16;
constexpr int PATH_ARR_SIZE = 5;
// Limits on the wake-up paths from one target, by nesting. A target watched by A, with A watched
// by an unwatched B, has one path at index 1, where 500 are allowed. Index 0 is not enforced,
// because path_count_inc returns early for it.
constexpr int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};

struct epoll_event {
  u32 events;
  u32 pad;
  u64 data;
};
static_assert(sizeof(epoll_event) == 16, "event records are 16 bytes");

struct eventpoll;

struct epoll_filefd {
  file *file;
  int fd;
};

struct epitem;
// All ones and not null, because null has its own meaning: as ovflist it says that a scan runs
// with nothing chained yet, and as an item's next it marks the last item of the chain, which still
// counts as chained.
epitem *const EP_UNACTIVE_PTR = reinterpret_cast<epitem *>(~0ul);

// One watch of an instance. From ep_insert to ep_remove it sits in the instance's tree and on the
// target's f_ep_links; it is on a ready list or the overflow chain just while it waits for
// delivery. An empty rdllink means that it is not queued.
struct epitem {
  // The two share storage, so rcu may be used only after the node has left the tree.
  union {
    rb_node rbn;
    rcu_head rcu;  // after removal
  };
  list_head rdllink;
  epitem *next;  // overflow chain; EP_UNACTIVE_PTR when not chained
  epoll_filefd ffd;
  int nwait;  // hooks; -1 after a failed hook allocation
  // The eppoll_entry hooks of this item; a target whose poll reports several wait queues gets one
  // for each.
  list_head pwqlist;
  eventpoll *ep;
  list_head fllink;  // in the target file's f_ep_links
  epoll_event event;
};

// One epoll instance. mtx covers the tree and lets one scan run at a time; rdllist and ovflist are
// also changed by callbacks, so outside a scan's private phase they are touched with interrupts
// masked.
struct eventpoll {
  mutex mtx;
  wait_queue_head wq;         // epoll_wait sleepers
  wait_queue_head poll_wait;  // pollers of the instance file itself
  list_head rdllist;
  rb_root_cached rbr;
  epitem *ovflist;
  user_struct *user;
  // Set by do_epoll_create without taking a reference: the file owns the instance through
  // private_data, and its release frees the instance.
  file *file;
  // The loop_check_gen value of the last loop check that walked this instance. If it equals the
  // current value, the walk does not descend again.
  u64 gen;
  unsigned int napi_id;  // the receive queue a wait busy-polls; 0 when none
};

// The hook of one item in one wait queue. The callback receives just the address of wait and gets
// back here with container_of, so wait has to stay embedded.
struct eppoll_entry {
  list_head llink;
  epitem *base;
  wait_queue_entry wait;
  wait_queue_head *whead;  // cleared when the queue goes away
};

// Carries the item along with the poll table, since ep_ptable_queue_proc is handed nothing but the
// table.
struct ep_pqueue {
  poll_table pt;
  epitem *epi;
};

struct ep_send_events_data {
  int maxevents;
  epoll_event __user *events;
};

// The calls in progress of one kind of nested walk.
struct nested_call_node {
  list_head llink;
  // cookie is the object being visited and ctx the walk it belongs to; cookies are compared just
  // within the same ctx.
  void *cookie;
  void *ctx;
};
struct nested_calls {
  list_head tasks_call_list;
};

// Keeps the teardown in ep_free apart from eventpoll_release_file, and covers tfile_check_list,
// path_count and the advance of loop_check_gen during a full check.
DEFINE_MUTEX(epmutex);
u64 loop_check_gen = 0;
LIST_HEAD(tfile_check_list);
nested_calls poll_loop_ncalls = {LIST_HEAD_INIT(poll_loop_ncalls.tasks_call_list)};
nested_calls poll_safewake_ncalls = {LIST_HEAD_INIT(poll_safewake_ncalls.tasks_call_list)};
nested_calls poll_readywalk_ncalls = {LIST_HEAD_INIT(poll_readywalk_ncalls.tasks_call_list)};
kmem_cache *epi_cache, *pwq_cache;
int path_count[PATH_ARR_SIZE];

bool is_file_epoll(file *f);

bool ep_is_linked(list_head *p) { return !list_empty(p); }
eppoll_entry *ep_pwq_from_wait(wait_queue_entry *p) { return container_of(p, eppoll_entry, wait); }
epitem *ep_item_from_wait(wait_queue_entry *p) { return ep_pwq_from_wait(p)->base; }
epitem *ep_item_from_epqueue(poll_table *p) { return container_of(p, ep_pqueue, pt)->epi; }
// A running scan counts as available too: rdllist may look empty then, although items can come
// back to it when the scan ends.
bool ep_events_available(eventpoll *ep) { return !list_empty(&ep->rdllist) || ep->ovflist != EP_UNACTIVE_PTR; }

// Orders by file address first and descriptor second, so one file watched through descriptors 5
// and 7 makes two items, and comparing them gives -2.
int ep_cmp_ffd(const epoll_filefd *p1, const epoll_filefd *p2) {
  auto a = reinterpret_cast<unsigned long>(p1->file), b = reinterpret_cast<unsigned long>(p2->file);
  return a > b ? 1 : a < b ? -1 : p1->fd - p2->fd;
}

// Refuses (-1) re-entry of a cookie on the current path, and more than
// EP_MAX_NESTS levels of the same context.
int ep_call_nested(nested_calls *ncalls, int (*nproc)(void *, void *, int), void *priv, void *cookie, void *ctx) {
  int call_nests = 0;
  list_head *lsthead = &ncalls->tasks_call_list;
  list_head *pos;
  // Entries of other contexts are passed over. Four entries of the same context leave call_nests
  // at 4 and the call proceeds; a fifth makes it 5 and the call is refused.
  list_for_each(pos, lsthead) {
    auto *tncur = list_entry(pos, nested_call_node, llink);
    if (tncur->ctx == ctx && (tncur->cookie == cookie || ++call_nests > EP_MAX_NESTS))
      return -1;
  }
  // The node lives in this stack frame, so it has to be unlinked before the function returns,
  // whatever nproc reports.
  nested_call_node tnode = {{}, cookie, ctx};
  list_add(&tnode.llink, lsthead);
  int error = nproc(priv, cookie, call_nests);
  list_del(&tnode.llink);
  return error;
}

int ep_poll_wakeup_proc(void *, void *cookie, int) {
  wake_up_poll(static_cast<wait_queue_head *>(cookie), POLLIN);
  return 0;
}

// Wakes the pollers of an instance without recursing through cycles.
void ep_poll_safewake(wait_queue_head *wq) {
  // The queue itself is the cookie, so a wake-up that comes round to the same queue stops there.
  // With a null context, nested wake-ups count against one shared depth.
  ep_call_nested(&poll_safewake_ncalls, ep_poll_wakeup_proc, nullptr, wq, nullptr);
}

void ep_remove_wait_queue(eppoll_entry *pwq) {
  irq_save_guard guard;
  // A null whead means that ep_poll_callback saw POLLFREE and the queue is gone. The test and the
  // removal share one masked section, so the pointer cannot be cleared between them.
  wait_queue_head *whead = pwq->whead;
  if (whead)
    remove_wait_queue(whead, &pwq->wait);
}

void ep_unregister_pollwait(eventpoll *, epitem *epi) {
  list_head *lsthead = &epi->pwqlist;
  // A hook leaves its wait queue before its memory is freed, as a wake-up would otherwise call
  // through a freed entry.
  while (!list_empty(lsthead)) {
    eppoll_entry *pwq = list_first_entry(lsthead, eppoll_entry, llink);
    list_del(&pwq->llink);
    ep_remove_wait_queue(pwq);
    kmem_cache_free(pwq_cache, pwq);
  }
}

// Takes the ready items onto a private list, runs sproc on them with ep->mtx held but outside the
// masked section, so that sproc may sleep, and then merges back what sproc left and what callbacks
// chained. ep_locked says that the caller already holds the mutex. Returns sproc's result.
int ep_scan_ready_list(eventpoll *ep, int (*sproc)(eventpoll *, list_head *, void *), void *priv, bool ep_locked) {
  LIST_HEAD(txlist);
  if (!ep_locked)
    mutex_lock(&ep->mtx);
  {
    irq_save_guard guard;
    list_splice_init(&ep->rdllist, &txlist);
    // Switches callbacks to the overflow chain. It shares a masked section with the splice, so no
    // callback can add to rdllist between the two steps.
    ep->ovflist = nullptr;
  }
  int res = sproc(ep, &txlist, priv);
  bool pwake = false;
  {
    irq_save_guard guard;
    // Callbacks during the transfer chained their items here.
    for (epitem *nepi = ep->ovflist, *epi; (epi = nepi) != nullptr; nepi = epi->next, epi->next = EP_UNACTIVE_PTR) {
      // The item may be linked already, either left on txlist or put back on rdllist by sproc; a
      // second insertion would corrupt the list.
      if (!ep_is_linked(&epi->rdllink))
        list_add_tail(&epi->rdllink, &ep->rdllist);
    }
    ep->ovflist = EP_UNACTIVE_PTR;
    // Items not yet handled go in front of those sproc requeued, which makes delivery rotate. With
    // level-triggered A, B and C ready and room for one event, A is delivered and requeued, and
    // the list becomes B, C, A.
    list_splice(&txlist, &ep->rdllist);
    // Callbacks that chained items during the scan woke nobody, so the wake-up for them and for
    // the leftovers is made here.
    if (!list_empty(&ep->rdllist)) {
      if (waitqueue_active(&ep->wq))
        __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
      if (waitqueue_active(&ep->poll_wait))
        pwake = true;
    }
  }
  if (!ep_locked)
    mutex_unlock(&ep->mtx);
  if (pwake)
    ep_poll_safewake(&ep->poll_wait);
  return res;
}

void epi_rcu_free(rcu_head *head) { kmem_cache_free(epi_cache, container_of(head, epitem, rcu)); }

// Runs with ep->mtx held, so no scan is in progress and the item cannot be on the overflow chain.
// The hooks go first; after that no callback can put the item back on the ready list.
int ep_remove(eventpoll *ep, epitem *epi) {
  ep_unregister_pollwait(ep, epi);
  list_del(&epi->fllink);
  rb_erase_cached(&epi->rbn, &ep->rbr);
  {
    irq_save_guard guard;
    if (ep_is_linked(&epi->rdllink))
      list_del_init(&epi->rdllink);
  }
  // rcu overlays rbn, so this has to come after the erase from the tree.
  call_rcu(&epi->rcu, epi_rcu_free);
  atomic_dec(&ep->user->epoll_watches);
  return 0;
}

void ep_free(eventpoll *ep) {
  if (waitqueue_active(&ep->poll_wait))
    ep_poll_safewake(&ep->poll_wait);
  // Holds off eventpoll_release_file, which could otherwise remove items while the first pass
  // walks the tree without ep->mtx.
  mutex_lock(&epmutex);
  // The first pass takes out just the hooks and leaves the tree intact for rb_next. Once it is
  // done, no target can call back into an item while the second pass frees them.
  for (rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    epitem *epi = rb_entry(rbp, epitem, rbn);
    ep_unregister_pollwait(ep, epi);
    cond_resched();
  }
  mutex_lock(&ep->mtx);
  rb_node *rbp;
  // Restarts from the first node each time, because ep_remove has erased the one just handled.
  while ((rbp = rb_first_cached(&ep->rbr)) != nullptr) {
    ep_remove(ep, rb_entry(rbp, epitem, rbn));
    cond_resched();
  }
  mutex_unlock(&ep->mtx);
  mutex_unlock(&epmutex);
  free_uid(ep->user);
  kfree(ep);
}

int ep_eventpoll_release(inode *, file *filp) {
  auto *ep = static_cast<eventpoll *>(filp->private_data);
  if (ep)
    ep_free(ep);
  return 0;
}

unsigned ep_item_poll(epitem *epi, poll_table *pt, int depth, bool locked);

// One ready item makes the whole instance readable, so the walk stops there and leaves that item
// on the list for the scan to merge back.
int ep_read_events_proc(eventpoll *, list_head *head, void *priv) {
  int depth = *static_cast<int *>(priv);
  // Without a queue function the poll reads the target's state and adds no hook.
  poll_table pt = {nullptr, 0};
  depth++;
  list_head *pos, *n;
  list_for_each_safe(pos, n, head) {
    epitem *epi = list_entry(pos, epitem, rdllink);
    if (ep_item_poll(epi, &pt, depth, false))
      return POLLIN | POLLRDNORM;
    // Not ready after all: off the list; a later callback puts it back.
    list_del_init(&epi->rdllink);
  }
  return 0;
}

// Readiness of a nested instance, scanned under the ready-walk guard.
struct nested_scan {
  eventpoll *ep;
  int depth;
  // True when the caller already holds ep->mtx, which the scan must then not take again.
  bool locked;
};

int ep_nested_scan_proc(void *priv, void *, int call_nests) {
  auto *ns = static_cast<nested_scan *>(priv);
  int depth = ns->depth + call_nests;
  return ep_scan_ready_list(ns->ep, ep_read_events_proc, &depth, ns->locked);
}

// Gives the target's present events, cut down to the wanted ones. A nested instance is scanned
// directly and not through its poll operation, so that locked can be passed down when
// sys_epoll_ctl already holds the inner mutex. If pt has a queue function, the same call also adds
// the hooks.
unsigned ep_item_poll(epitem *epi, poll_table *pt, int depth, bool locked) {
  pt->_key = epi->event.events;
  file *f = epi->ffd.file;
  if (!is_file_epoll(f))
    return f->f_op->poll(f, pt) & epi->event.events;
  auto *ep = static_cast<eventpoll *>(f->private_data);
  poll_wait(f, &ep->poll_wait, pt);
  nested_scan ns = {ep, depth, locked};
  int r = ep_call_nested(&poll_readywalk_ncalls, ep_nested_scan_proc, &ns, ep, current);
  // A refused nesting comes back as -1 and counts as not ready.
  return r > 0 ? static_cast<unsigned>(r) & epi->event.events : 0;
}

unsigned ep_eventpoll_poll(file *filp, poll_table *wait) {
  auto *ep = static_cast<eventpoll *>(filp->private_data);
  // Registers before the scan, so that an event arriving after the scan still wakes the poller.
  poll_wait(filp, &ep->poll_wait, wait);
  nested_scan ns = {ep, 0, false};
  int r = ep_call_nested(&poll_readywalk_ncalls, ep_nested_scan_proc, &ns, ep, current);
  return r > 0 ? static_cast<unsigned>(r) : 0;
}

void ep_show_fdinfo(seq_file *m, file *f) {
  auto *ep = static_cast<eventpoll *>(f->private_data);
  mutex_lock(&ep->mtx);
  for (rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    epitem *epi = rb_entry(rbp, epitem, rbn);
    inode *ino = file_inode(epi->ffd.file);
    seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->ffd.fd, epi->event.events,
               static_cast<unsigned long long>(epi->event.data), static_cast<long long>(epi->ffd.file->f_pos),
               ino->i_ino, ino->i_sb->s_dev);
    if (seq_has_overflowed(m))
      break;
  }
  mutex_unlock(&ep->mtx);
}

const file_operations eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

// The address of the operations table identifies an instance; private_data may be used as an
// eventpoll only after this test has passed.
bool is_file_epoll(file *f) { return f->f_op == &eventpoll_fops; }

int ep_alloc(eventpoll **pep) {
  // This reference stays in ep->user, where watches are charged, until ep_free drops it.
  user_struct *user = get_uid(current_user());
  auto *ep = static_cast<eventpoll *>(kzalloc(sizeof(eventpoll), GFP_KERNEL));
  if (unlikely(!ep)) {
    free_uid(user);
    return -ENOMEM;
  }
  mutex_init(&ep->mtx);
  init_waitqueue_head(&ep->wq);
  init_waitqueue_head(&ep->poll_wait);
  INIT_LIST_HEAD(&ep->rdllist);
  ep->rbr = RB_ROOT_CACHED;
  // The zeroed allocation left null here, which would read as a scan in progress and send
  // callbacks to the overflow chain.
  ep->ovflist = EP_UNACTIVE_PTR;
  ep->user = user;
  *pep = ep;
  return 0;
}

// Has to descend by the same comparison as ep_rbtree_insert. Returns null when this file is not
// watched under this descriptor, even if it is watched under another.
epitem *ep_find(eventpoll *ep, file *f, int fd) {
  epoll_filefd ffd = {f, fd};
  for (rb_node *rbp = ep->rbr.rb_root.rb_node; rbp;) {
    epitem *epi = rb_entry(rbp, epitem, rbn);
    int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
    if (kcmp > 0)
      rbp = rbp->rb_right;
    else if (kcmp < 0)
      rbp = rbp->rb_left;
    else
      return epi;
  }
  return nullptr;
}

// ---- Busy polling ----

constexpr unsigned int MIN_NAPI_ID = 2;  // identifiers below are not NAPI contexts

// With busy polling on, a socket target's receive queue becomes the one the
// next wait polls.
void ep_set_busy_poll_napi_id(epitem *epi) {
  if (!sysctl_net_busy_poll)
    return;
  int err;
  socket *sock = sock_from_file(epi->ffd.file, &err);
  if (!sock || !sock->sk)
    return;
  unsigned int napi_id = sock->sk->napi_id;
  // The last socket to report wins: an instance records one queue, however many sockets it
  // watches.
  if (napi_id >= MIN_NAPI_ID && napi_id != epi->ep->napi_id)
    epi->ep->napi_id = napi_id;
}

bool ep_busy_loop_end(void *p, unsigned long start_time) {
  auto *ep = static_cast<eventpoll *>(p);
  // The shift counts in units of 1024 ns, close to a microsecond: 50000 ns gives 48. start_time
  // has to be in the same unit, and the unsigned subtraction below stays right when the counter
  // wraps.
  unsigned long now = static_cast<unsigned long>(sched_clock() >> 10);
  return ep_events_available(ep) || now - start_time > sysctl_net_busy_poll;
}

// Polls the recorded receive queue until an event is ready or the busy-poll
// time has passed.
void ep_busy_loop(eventpoll *ep) {
  // Read once, so that the value tested is the value polled even if a callback records another
  // queue meanwhile.
  unsigned int napi_id = ep->napi_id;
  if (napi_id >= MIN_NAPI_ID && sysctl_net_busy_poll)
    napi_busy_loop(napi_id, ep_busy_loop_end, ep);
}

// Hooked into a target's wait queue: a wake-up makes the item ready.
int ep_poll_callback(wait_queue_entry *wait, unsigned, int, void *key) {
  int pwake = 0;
  epitem *epi = ep_item_from_wait(wait);
  eventpoll *ep = epi->ep;
  auto pollflags = static_cast<unsigned>(reinterpret_cast<unsigned long>(key));
  // The result for the waker: nonzero uses up one of its exclusive wake-ups, zero lets it go on to
  // the next exclusive waiter. Items without EPOLLEXCLUSIVE return 1.
  int ewake = 0;
  {
    irq_save_guard guard;
    ep_set_busy_poll_napi_id(epi);
    // A fired one-shot item, or events it does not want.
    if (!(epi->event.events & ~EP_PRIVATE_BITS))
      goto out_unlock;
    // Zero flags mean that the waker named no events; the item is then queued, and the later poll
    // decides whether it is ready.
    if (pollflags && !(pollflags & epi->event.events))
      goto out_unlock;
    // A scan owns the ready list. The item is put at the head of the chain, once at most thanks to
    // the test of next, and the wake-up is left to the end of the scan.
    if (unlikely(ep->ovflist != EP_UNACTIVE_PTR)) {
      if (epi->next == EP_UNACTIVE_PTR) {
        epi->next = ep->ovflist;
        ep->ovflist = epi;
      }
      goto out_unlock;
    }
    if (!ep_is_linked(&epi->rdllink))
      list_add_tail(&epi->rdllink, &ep->rdllist);
    if (waitqueue_active(&ep->wq)) {
      // An exclusive item claims the wake-up only if a sleeper is there to handle it. For POLLIN
      // alone, an item wanting POLLIN sets ewake to 1 and one wanting just POLLOUT leaves it 0; a
      // wake-up naming both directions matches no case and also leaves it 0.
      if ((epi->event.events & EPOLLEXCLUSIVE) && !(pollflags & POLLFREE)) {
        switch (pollflags & EPOLLINOUT_BITS) {
          case POLLIN:
            if (epi->event.events & POLLIN)
              ewake = 1;
            break;
          case POLLOUT:
            if (epi->event.events & POLLOUT)
              ewake = 1;
            break;
          case 0:
            ewake = 1;
            break;
        }
      }
      __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
    }
    if (waitqueue_active(&ep->poll_wait))
      pwake++;
  }
out_unlock:
  if (pwake)
    ep_poll_safewake(&ep->poll_wait);
  if (!(epi->event.events & EPOLLEXCLUSIVE))
    ewake = 1;
  if (pollflags & POLLFREE) {
    // The queue is going away: leave it now.
    list_del_init(&wait->entry);
    // Tells ep_remove_wait_queue not to touch the vanished queue. The hook itself stays on pwqlist
    // and is freed with the others.
    ep_pwq_from_wait(wait)->whead = nullptr;
  }
  return ewake;
}

void ep_ptable_queue_proc(file *, wait_queue_head *whead, poll_table *pt) {
  epitem *epi = ep_item_from_epqueue(pt);
  eppoll_entry *pwq;
  // A failure sticks: once nwait is -1, further queues of the same target are not hooked, and
  // ep_insert sees the negative value and undoes the add.
  if (epi->nwait >= 0 && (pwq = static_cast<eppoll_entry *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL))) != nullptr) {
    pwq->wait.flags = 0;
    pwq->wait.priv = nullptr;
    pwq->wait.func = ep_poll_callback;
    pwq->whead = whead;
    pwq->base = epi;
    if (epi->event.events & EPOLLEXCLUSIVE)
      add_wait_queue_exclusive(whead, &pwq->wait);
    else
      add_wait_queue(whead, &pwq->wait);
    list_add_tail(&pwq->llink, &epi->pwqlist);
    epi->nwait++;
  } else {
    epi->nwait = -1;
  }
}

void ep_rbtree_insert(eventpoll *ep, epitem *epi) {
  rb_node **p = &ep->rbr.rb_root.rb_node, *parent = nullptr;
  // Stays true only if the descent never turns right, in which case the new node is the smallest.
  // rb_first_cached, on which the tree walks rely, depends on this being right.
  bool leftmost = true;
  while (*p) {
    parent = *p;
    epitem *epic = rb_entry(parent, epitem, rbn);
    if (ep_cmp_ffd(&epi->ffd, &epic->ffd) > 0) {
      p = &parent->rb_right;
      leftmost = false;
    } else {
      p = &parent->rb_left;
    }
  }
  rb_link_node(&epi->rbn, parent, p);
  rb_insert_color_cached(&epi->rbn, &ep->rbr, leftmost);
}

void path_count_init() {
  for (int i = 0; i < PATH_ARR_SIZE; i++)
    path_count[i] = 0;
}

int path_count_inc(int nests) {
  if (nests == 0)  // direct watches are not limited
    return 0;
  // Counts first and compares after: at index 1 the 500th path passes and the 501st returns -1.
  if (++path_count[nests] > path_limits[nests])
    return -1;
  return 0;
}

// Climbs from a file to the instances watching it. A chain that ends at an instance nobody watches
// is one wake-up path and is counted at its nesting number; a watched instance is climbed further.
// Nesting beyond the limit also returns an error.
int reverse_path_check_proc(void *priv, void *, int call_nests) {
  auto *f = static_cast<file *>(priv);
  int error = 0;
  list_head *pos;
  list_for_each(pos, &f->f_ep_links) {
    epitem *epi = list_entry(pos, epitem, fllink);
    file *child_file = epi->ep->file;
    if (is_file_epoll(child_file)) {
      if (list_empty(&child_file->f_ep_links)) {
        if (path_count_inc(call_nests)) {
          error = -1;
          break;
        }
      } else {
        error = ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc, child_file, child_file, current);
      }
      if (error != 0)
        break;
    } else {
      printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
    }
  }
  return error;
}

int reverse_path_check() {
  int error = 0;
  list_head *pos;
  list_for_each(pos, &tfile_check_list) {
    file *current_file = list_entry(pos, file, f_tfile_llink);
    // The limits hold per target file, so the counts restart for each one.
    path_count_init();
    error = ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc, current_file, current_file, current);
    if (error)
      break;
  }
  return error;
}

// Runs with ep->mtx held, and with the target's mutex as well when target_locked is set. The
// caller has already made sure that the pair is not in the tree.
int ep_insert(eventpoll *ep, const epoll_event *event, file *tfile, int fd, int full_check, bool target_locked) {
  // Charged per user, over all instances that user created, and not per instance.
  long user_watches = atomic_read(&ep->user->epoll_watches);
  if (unlikely(user_watches >= max_user_watches))
    return -ENOSPC;
  auto *epi = static_cast<epitem *>(kmem_cache_alloc(epi_cache, GFP_KERNEL));
  if (!epi)
    return -ENOMEM;
  INIT_LIST_HEAD(&epi->rdllink);
  INIT_LIST_HEAD(&epi->fllink);
  INIT_LIST_HEAD(&epi->pwqlist);
  epi->ep = ep;
  epi->ffd = {tfile, fd};
  epi->event = *event;
  epi->nwait = 0;
  epi->next = EP_UNACTIVE_PTR;
  // The item is linked before the path check so that the new edge is counted; a failed check
  // unlinks it again.
  list_add_tail(&epi->fllink, &tfile->f_ep_links);
  ep_rbtree_insert(ep, epi);
  int error = -EINVAL;
  if (full_check && reverse_path_check())
    goto error_remove_epi;
  {
    ep_pqueue epq;
    epq.epi = epi;
    epq.pt._qproc = ep_ptable_queue_proc;
    // One call hooks the callback and reads the current state. An event from before the hook shows
    // in revents, and a later one arrives through ep_poll_callback.
    unsigned revents = ep_item_poll(epi, &epq.pt, 1, target_locked);
    error = -ENOMEM;
    if (epi->nwait < 0)
      goto error_unregister;
    bool pwake = false;
    {
      irq_save_guard guard;
      ep_set_busy_poll_napi_id(epi);
      // The callback may have queued the item already, between the hook and this section.
      if (revents && !ep_is_linked(&epi->rdllink)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
        if (waitqueue_active(&ep->wq))
          __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
        if (waitqueue_active(&ep->poll_wait))
          pwake = true;
      }
    }
    // Charged just on success, so the error paths have no count to give back.
    atomic_inc(&ep->user->epoll_watches);
    if (pwake)
      ep_poll_safewake(&ep->poll_wait);
    return 0;
  }
// The labels undo the steps in reverse order and fall through. A failed path check enters at the
// second one, as it has no hooks yet.
error_unregister:
  ep_unregister_pollwait(ep, epi);
error_remove_epi:
  list_del(&epi->fllink);
  rb_erase_cached(&epi->rbn, &ep->rbr);
  {
    irq_save_guard guard;
    // Even a failed add can be on the ready list, since a hook that was added before the failure
    // may have fired.
    if (ep_is_linked(&epi->rdllink))
      list_del_init(&epi->rdllink);
  }
  kmem_cache_free(epi_cache, epi);
  return error;
}

int ep_modify(eventpoll *ep, epitem *epi, const epoll_event *event) {
  // The new mask is in place before the poll, so a callback firing after the poll already tests
  // the new bits. The existing hooks are kept.
  epi->event.events = event->events;
  epi->event.data = event->data;
  poll_table pt = {nullptr, 0};
  bool pwake = false;
  // If nothing wanted is pending, an item still queued from its old mask stays on the list; the
  // next wait polls it and drops it.
  if (ep_item_poll(epi, &pt, 1, false)) {
    irq_save_guard guard;
    if (!ep_is_linked(&epi->rdllink)) {
      list_add_tail(&epi->rdllink, &ep->rdllist);
      if (waitqueue_active(&ep->wq))
        __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
      if (waitqueue_active(&ep->poll_wait))
        pwake = true;
    }
  }
  if (pwake)
    ep_poll_safewake(&ep->poll_wait);
  return 0;
}

// Runs as the sproc of a scan, with ep->mtx held. It can append to ep->rdllist without masking
// interrupts, because callbacks use the overflow chain in the meantime.
int ep_send_events_proc(eventpoll *ep, list_head *head, void *priv) {
  auto *esed = static_cast<ep_send_events_data *>(priv);
  poll_table pt = {nullptr, 0};
  int eventcnt = 0;
  epoll_event __user *uevent = esed->events;
  while (!list_empty(head) && eventcnt < esed->maxevents) {
    epitem *epi = list_first_entry(head, epitem, rdllink);
    list_del_init(&epi->rdllink);
    // Being on the list is just a hint: the data may have been consumed since, or the mask
    // changed, so the target is asked again.
    unsigned revents = ep_item_poll(epi, &pt, 1, false);
    if (!revents)
      continue;  // not ready any more
    epoll_event out = {revents, 0, epi->event.data};
    if (copy_to_user(&uevent->events, &out.events, sizeof(out.events)) ||
        copy_to_user(&uevent->data, &out.data, sizeof(out.data))) {
      // Delivered by the next wait.
      list_add(&epi->rdllink, head);
      // Events already copied are not lost to a fault: one on the third record returns 2, one on
      // the first returns -EFAULT.
      return eventcnt ? eventcnt : -EFAULT;
    }
    eventcnt++;
    uevent++;
    if (epi->event.events & EPOLLONESHOT) {
      // Drops the event bits and disables the item without removing it. EPOLL_CTL_MOD arms it
      // again by storing a new mask.
      epi->event.events &= EP_PRIVATE_BITS;
    } else if (!(epi->event.events & EPOLLET)) {
      // Level-triggered: polled again by the next wait.
      list_add_tail(&epi->rdllink, &ep->rdllist);
    }
  }
  return eventcnt;
}

int ep_send_events(eventpoll *ep, epoll_event __user *events, int maxevents) {
  ep_send_events_data esed = {maxevents, events};
  return ep_scan_ready_list(ep, ep_send_events_proc, &esed, false);
}

// A positive timeout is in milliseconds, zero checks once without sleeping, and a negative one
// leaves to null and waits without limit. Returns the number of events, 0 when time ran out, or a
// negative error.
int ep_poll(eventpoll *ep, epoll_event __user *events, int maxevents, long timeout) {
  int res = 0, timed_out = 0;
  u64 slack = 0;
  ktime_t expires, *to = nullptr;
  if (timeout > 0) {
    timespec64 end_time;
    ktime_get_ts64(&end_time);
    // Splits the milliseconds: 2500 gives 2 s and 500000000 ns. The deadline is absolute, so going
    // back to fetch_events does not start the time over.
    end_time = timespec64_add_safe(end_time, timespec64{timeout / MSEC_PER_SEC, static_cast<long>((timeout % MSEC_PER_SEC) * NSEC_PER_MSEC)});
    slack = select_estimate_accuracy(&end_time);
    expires = timespec64_to_ktime(end_time);
    to = &expires;
  } else if (timeout == 0) {
    timed_out = 1;
    goto check_events;
  }
fetch_events:
  if (!ep_events_available(ep))
    ep_busy_loop(ep);
  {
    irq_save_guard guard;
    if (!ep_events_available(ep)) {
      // The busy poll found nothing: a socket made ready records its queue
      // again.
      ep->napi_id = 0;
      wait_queue_entry wait;
      init_wait_entry(&wait, WQ_FLAG_EXCLUSIVE);
      wait.func = default_wake_function;
      wait.priv = current;
      // At the head: the most recent sleeper is woken first.
      __add_wait_queue(&ep->wq, &wait);
      for (;;) {
        // The state is set before the condition is tested; a wake-up arriving between the test and
        // the sleep then makes the task runnable again and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (fatal_signal_pending(current)) {
          res = -EINTR;
          break;
        }
        // Tested after a timeout too, so an event that came in together with the expiry is still
        // seen below.
        if (ep_events_available(ep) || timed_out)
          break;
        if (signal_pending(current)) {
          res = -EINTR;
          break;
        }
        // Interrupts have to be on during the sleep, as the callbacks come through them, and off
        // again for the next test of the lists.
        local_irq_enable();
        if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS))
          timed_out = 1;
        local_irq_disable();
      }
      __remove_wait_queue(&ep->wq, &wait);
      __set_current_state(TASK_RUNNING);
    }
  }
check_events:
  if (res)
    return res;
  if (ep_events_available(ep)) {
    res = ep_send_events(ep, events, maxevents);
    if (res)
      return res;
    // Every ready item was stale: wait on while time is left.
    if (!timed_out)
      goto fetch_events;
  }
  return res;
}

// Walks down from a target instance through the instances it watches, and fails when
// ep_call_nested finds a re-entry or too deep a nesting. On the way it collects the ordinary
// files, whose wake-up paths the new edge may lengthen.
int ep_loop_check_proc(void *priv, void *cookie, int call_nests) {
  int error = 0;
  auto *f = static_cast<file *>(priv);
  auto *ep = static_cast<eventpoll *>(f->private_data);
  (void)cookie;
  (void)call_nests;
  mutex_lock(&ep->mtx);
  ep->gen = loop_check_gen;
  for (rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    epitem *epi = rb_entry(rbp, epitem, rbn);
    if (unlikely(is_file_epoll(epi->ffd.file))) {
      auto *ep_tovisit = static_cast<eventpoll *>(epi->ffd.file->private_data);
      // An instance reachable along several routes is walked once per check, which keeps the cost
      // from multiplying in a dense graph.
      if (ep_tovisit->gen == loop_check_gen)
        continue;
      error = ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, epi->ffd.file, ep_tovisit, current);
      if (error != 0)
        break;
    } else if (list_empty(&epi->ffd.file->f_tfile_llink)) {
      // Its wake-up paths are counted once the add is done.
      if (atomic_read(&epi->ffd.file->f_count) > 0) {
        // The list holds a reference of its own until clear_tfile_check_list drops it.
        get_file(epi->ffd.file);
        list_add(&epi->ffd.file->f_tfile_llink, &tfile_check_list);
      }
    }
  }
  mutex_unlock(&ep->mtx);
  return error;
}

// The cookie is the instance that gets the new watch, while the walk starts from the target.
// Coming to ep again below the target therefore counts as re-entry.
int ep_loop_check(eventpoll *ep, file *f) { return ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, f, ep, current); }

void clear_tfile_check_list() {
  while (!list_empty(&tfile_check_list)) {
    file *f = list_first_entry(&tfile_check_list, file, f_tfile_llink);
    // Unlinked before fput, which may drop the last reference and free the file.
    list_del_init(&f->f_tfile_llink);
    fput(f);
  }
  INIT_LIST_HEAD(&tfile_check_list);
}

int do_epoll_create(int flags) {
  if (flags & ~O_CLOEXEC)
    return -EINVAL;
  eventpoll *ep = nullptr;
  int error = ep_alloc(&ep);
  if (error < 0)
    return error;
  int fd = get_unused_fd_flags(static_cast<unsigned>(O_RDWR | (flags & O_CLOEXEC)));
  if (fd < 0) {
    error = fd;
    goto out_free_ep;
  }
  {
    file *f = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
    if (IS_ERR(f)) {
      error = PTR_ERR<int>(f);
      put_unused_fd(static_cast<unsigned>(fd));
      goto out_free_ep;
    }
    // Set before fd_install makes the descriptor usable, because reverse_path_check_proc follows
    // this pointer from an item to its instance.
    ep->file = f;
    fd_install(static_cast<unsigned>(fd), f);
    return fd;
  }
out_free_ep:
  ep_free(ep);
  return error;
}

bool ep_op_has_event(int op) { return op != EPOLL_CTL_DEL; }

// With 262144 pages of 4096 bytes, 262144 / 25 gives 10485 pages or 42946560 bytes, and the limit
// becomes 370228 watches. SLAB_PANIC stops the boot if a cache cannot be made, so the results are
// not tested.
int eventpoll_init() {
  // 4 % of low memory, at 116 bytes for one item with one hook.
  max_user_watches = static_cast<long>(((totalram_pages / 25) << PAGE_SHIFT) / 116);
  epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epitem), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eppoll_entry), 0, SLAB_PANIC, nullptr);
  return 0;
}
fs_initcall(eventpoll_init);

}  // namespace

// Removes the watches on f from whatever instances hold them. epmutex is held throughout, so
// ep_free cannot free an instance between finding the item and locking its mutex.
void eventpoll_release_file(file *f) {
  mutex_lock(&epmutex);
  while (!list_empty(&f->f_ep_links)) {
    epitem *epi = list_first_entry(&f->f_ep_links, epitem, fllink);
    eventpoll *ep = epi->ep;
    mutex_lock(&ep->mtx);
    ep_remove(ep, epi);
    mutex_unlock(&ep->mtx);
  }
  mutex_unlock(&epmutex);
}

ZAVIK_ASM_LINKAGE long sys_epoll_create1(int flags) { return do_epoll_create(flags); }

// The size is checked to be positive and otherwise ignored.
ZAVIK_ASM_LINKAGE long sys_epoll_create(int size) {
  if (size <= 0)
    return -EINVAL;
  return do_epoll_create(0);
}

ZAVIK_ASM_LINKAGE long sys_epoll_ctl(int epfd, int op, int fd_nr, epoll_event __user *event) {
  epoll_event epds = {};
  if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(epoll_event)))
    return -EFAULT;
  fd_ref f(fdget(static_cast<unsigned>(epfd)));
  if (!f)
    return -EBADF;
  fd_ref tf(fdget(static_cast<unsigned>(fd_nr)));
  if (!tf)
    return -EBADF;
  if (!tf->f_op->poll)
    return -EPERM;
  if (ep_op_has_event(op))
    epds.events &= ~EPOLLWAKEUP;  // no wakeup sources in this build
  // An instance cannot watch itself; longer cycles are left to ep_loop_check.
  if (f.get() == tf.get() || !is_file_epoll(f.get()))
    return -EINVAL;
  if (ep_op_has_event(op) && (epds.events & EPOLLEXCLUSIVE)) {
    if (op == EPOLL_CTL_MOD)
      return -EINVAL;
    if (op == EPOLL_CTL_ADD && (is_file_epoll(tf.get()) || (epds.events & ~EPOLLEXCLUSIVE_OK_BITS)))
      return -EINVAL;
  }
  int error;
  {
    auto *ep = static_cast<eventpoll *>(f->private_data);
    eventpoll *tep = nullptr;
    epitem *epi;
    int full_check = 0;
    mutex_lock(&ep->mtx);
    if (op == EPOLL_CTL_ADD) {
      // The costly check is made when the new edge can touch nested paths: ep is itself watched,
      // the target is an instance, or ep carries the mark of the current generation. Other adds
      // get by with ep->mtx alone.
      if (!list_empty(&f->f_ep_links) || ep->gen == loop_check_gen || is_file_epoll(tf.get())) {
        full_check = 1;
        // epmutex comes before ep->mtx in the lock order, so the mutex is given up and taken
        // again. The item is looked up only afterwards, since the tree may have changed in
        // between.
        mutex_unlock(&ep->mtx);
        mutex_lock(&epmutex);
        if (is_file_epoll(tf.get())) {
          error = -ELOOP;
          if (ep_loop_check(ep, tf.get()) != 0)
            goto error_tgt_fput_unlocked;
        } else {
          get_file(tf.get());
          list_add(&tf->f_tfile_llink, &tfile_check_list);
        }
        mutex_lock(&ep->mtx);
        if (is_file_epoll(tf.get())) {
          tep = static_cast<eventpoll *>(tf->private_data);
          // The target's mutex is held across the insert, which is why ep_insert is told through
          // target_locked not to let the nested scan take it.
          mutex_lock(&tep->mtx);
        }
      }
    }
    epi = ep_find(ep, tf.get(), fd_nr);
    error = -EINVAL;
    switch (op) {
      case EPOLL_CTL_ADD:
        if (!epi) {
          // Errors and hang-ups are reported whether or not the caller asked for them.
          epds.events |= POLLERR | POLLHUP;
          error = ep_insert(ep, &epds, tf.get(), fd_nr, full_check, tep != nullptr);
        } else {
          error = -EEXIST;
        }
        break;
      case EPOLL_CTL_DEL:
        error = epi ? ep_remove(ep, epi) : -ENOENT;
        break;
      case EPOLL_CTL_MOD:
        if (epi) {
          // An exclusive item cannot be modified; error keeps its -EINVAL. It has to be deleted
          // and added again.
          if (!(epi->event.events & EPOLLEXCLUSIVE)) {
            epds.events |= POLLERR | POLLHUP;
            error = ep_modify(ep, epi, &epds);
          }
        } else {
          error = -ENOENT;
        }
        break;
    }
    if (tep)
      mutex_unlock(&tep->mtx);
    mutex_unlock(&ep->mtx);
  error_tgt_fput_unlocked:
    if (full_check) {
      clear_tfile_check_list();
      // Makes the marks left in gen by this check stale, so no instance has to be visited to clear
      // them.
      loop_check_gen++;
      mutex_unlock(&epmutex);
    }
  }
  return error;
}

ZAVIK_ASM_LINKAGE long sys_epoll_wait(int epfd, epoll_event __user *events, int maxevents, int timeout) {
  if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
    return -EINVAL;
  if (!access_ok(events, static_cast<unsigned long>(maxevents) * sizeof(epoll_event)))
    return -EFAULT;
  fd_ref f(fdget(static_cast<unsigned>(epfd)));
  if (!f)
    return -EBADF;
  if (!is_file_epoll(f.get()))
    return -EINVAL;
  return ep_poll(static_cast<eventpoll *>(f->private_data), events, maxevents, timeout);
}

ZAVIK_ASM_LINKAGE long sys_epoll_pwait(int epfd, epoll_event __user *events, int maxevents, int timeout,
                                       const sigset_t __user *sigmask, size_t sigsetsize) {
  bool installed;
  int error = set_user_sigmask(sigmask, sigsetsize, &installed);
  if (error)
    return error;
  // The wait runs under the caller's signal mask. The restore step below is told whether a signal
  // ended the wait.
  error = static_cast<int>(sys_epoll_wait(epfd, events, maxevents, timeout));
  restore_user_sigmask(installed, error == -EINTR);
  return error;
}

}  // namespace zavik
