// The reassembly-queue engine: lookup and creation of queues, insertion of
// fragments into runs of contiguous data, and gluing the runs into one
// packet without copying.
#include <net/inet_frag.h>

#include <net/checksum.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/string.h>

namespace zavik {

namespace {

skbuff *skb_rb_first(rb_root *root) {
  rb_node *n = rb_first(root);
  return n ? rb_entry(n, skbuff, rbnode) : nullptr;
}

void fragcb_clear(skbuff *skb) {
  RB_CLEAR_NODE(&skb->rbnode);
  FRAG_CB(skb)->next_frag = nullptr;
  FRAG_CB(skb)->frag_run_len = static_cast<int>(skb->len);
}

// Appends skb to the last run.
void fragrun_append_to_last(inet_frag_queue *q, skbuff *skb) {
  fragcb_clear(skb);
  FRAG_CB(q->last_run_head)->frag_run_len += static_cast<int>(skb->len);
  FRAG_CB(q->fragments_tail)->next_frag = skb;
  q->fragments_tail = skb;
}

// Makes skb a run of its own, already linked into the tree by the caller.
void fragrun_create(inet_frag_queue *q, skbuff *skb) {
  fragcb_clear(skb);
  if (q->last_run_head)
    rb_link_node(&skb->rbnode, &q->last_run_head->rbnode, &q->last_run_head->rbnode.rb_right);
  else
    rb_link_node(&skb->rbnode, nullptr, &q->rb_fragments.rb_node);
  rb_insert_color(&skb->rbnode, &q->rb_fragments);
  q->fragments_tail = skb;
  q->last_run_head = skb;
}

void inet_frag_destroy_rcu(rcu_head *head) {
  inet_frag_queue *q = container_of(head, inet_frag_queue, rcu);
  inet_frags *f = q->net->f;
  if (f->destructor)
    f->destructor(q);
  kmem_cache_free(f->frags_cachep, q);
}

void inet_frags_free_cb(void *ptr, void *) {
  auto *q = static_cast<inet_frag_queue *>(ptr);
  // A timer that can no longer be stopped belongs to a queue already dying.
  if (!del_timer(&q->timer))
    return;
  local_bh_disable();
  if (!(q->flags & INET_FRAG_COMPLETE)) {
    q->flags |= INET_FRAG_COMPLETE;
    refcount_dec(&q->refcnt);
  }
  local_bh_enable();
  inet_frag_put(q);
}

}  // namespace

int inet_frags_init(inet_frags *f) {
  f->frags_cachep = kmem_cache_create(f->frags_cache_name, f->qsize, 0, 0, nullptr);
  return f->frags_cachep ? 0 : -ENOMEM;
}

void inet_frags_fini(inet_frags *f) {
  rcu_barrier();
  kmem_cache_destroy(f->frags_cachep);
  f->frags_cachep = nullptr;
}

int inet_frags_init_net(inet_frags_net *fn) {
  atomic_set(&fn->mem, 0);
  return rhashtable_init(&fn->table, &fn->f->rhash_params);
}

void inet_frags_exit_net(inet_frags_net *fn) {
  fn->high_thresh = 0;  // no new queues from here on
  rhashtable_free_and_destroy(&fn->table, inet_frags_free_cb, nullptr);
}

void inet_frag_kill(inet_frag_queue *q) {
  if (del_timer(&q->timer))
    refcount_dec(&q->refcnt);
  if (!(q->flags & INET_FRAG_COMPLETE)) {
    inet_frags_net *fn = q->net;
    q->flags |= INET_FRAG_COMPLETE;
    (void)rhashtable_remove_fast(&fn->table, &q->node);
    refcount_dec(&q->refcnt);
  }
}

unsigned int inet_frag_rbtree_purge(rb_root *root) {
  rb_node *p = rb_first(root);
  unsigned int sum = 0;
  while (p) {
    skbuff *skb = rb_entry(p, skbuff, rbnode);
    p = rb_next(p);
    rb_erase(&skb->rbnode, root);
    while (skb) {
      skbuff *next = FRAG_CB(skb)->next_frag;
      sum += skb->truesize;
      kfree_skb(skb);
      skb = next;
    }
  }
  return sum;
}

void inet_frag_destroy(inet_frag_queue *q) {
  WARN_ON(!(q->flags & INET_FRAG_COMPLETE));
  WARN_ON(timer_pending(&q->timer));
  inet_frags_net *fn = q->net;
  inet_frags *f = fn->f;
  unsigned int sum = 0;
  if (q->fragments) {
    for (skbuff *fp = q->fragments; fp;) {
      skbuff *next = fp->next;
      sum += fp->truesize;
      kfree_skb(fp);
      fp = next;
    }
    q->fragments = nullptr;
  }
  sum += inet_frag_rbtree_purge(&q->rb_fragments);
  call_rcu(&q->rcu, inet_frag_destroy_rcu);
  atomic_sub(static_cast<int>(sum + f->qsize), &fn->mem);
}

namespace {

inet_frag_queue *inet_frag_alloc(inet_frags_net *fn, inet_frags *f, const void *key) {
  auto *q = static_cast<inet_frag_queue *>(kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC));
  if (!q)
    return nullptr;
  q->net = fn;
  f->constructor(q, key);
  atomic_add(static_cast<int>(f->qsize), &fn->mem);
  setup_timer(&q->timer, f->frag_expire, reinterpret_cast<unsigned long>(q));
  // The hash table, the timer and the caller each hold one.
  refcount_set(&q->refcnt, 3);
  return q;
}

inet_frag_queue *inet_frag_create(inet_frags_net *fn, const void *key, inet_frag_queue **prev) {
  inet_frags *f = fn->f;
  inet_frag_queue *q = inet_frag_alloc(fn, f, key);
  if (!q) {
    *prev = static_cast<inet_frag_queue *>(ERR_PTR(-ENOMEM));
    return nullptr;
  }
  mod_timer(&q->timer, jiffies + static_cast<unsigned long>(fn->timeout));
  *prev = static_cast<inet_frag_queue *>(rhashtable_lookup_get_insert_key(&fn->table, &q->key, &q->node));
  if (*prev) {
    // Another queue of the key appeared meanwhile, or the table refused.
    q->flags |= INET_FRAG_COMPLETE;
    inet_frag_kill(q);
    inet_frag_destroy(q);
    return nullptr;
  }
  return q;
}

}  // namespace

inet_frag_queue *inet_frag_find(inet_frags_net *fn, const void *key) {
  rcu_read_guard rcu;
  auto *prev = static_cast<inet_frag_queue *>(rhashtable_lookup(&fn->table, key));
  if (!prev) {
    // Above the high threshold only the queues already there grow.
    inet_frag_queue *fq = nullptr;
    if (fn->high_thresh && atomic_read(&fn->mem) <= fn->high_thresh)
      fq = inet_frag_create(fn, key, &prev);
    if (!prev || IS_ERR(prev))
      return fq;
  }
  inet_frag_queue *fq = refcount_inc_not_zero(&prev->refcnt) ? prev : nullptr;
  return fq;
}

int inet_frag_queue_insert(inet_frag_queue *q, skbuff *skb, int offset, int end) {
  skbuff *last = q->fragments_tail;
  // Fragments arriving in order append to the last run in constant time;
  // the others search the runs.
  if (!last) {
    fragrun_create(q, skb);
  } else if (FRAG_CB(last)->offset + static_cast<int>(last->len) < end) {
    int last_end = FRAG_CB(last)->offset + static_cast<int>(last->len);
    if (offset < last_end)
      return IPFRAG_OVERLAP;
    if (offset == last_end)
      fragrun_append_to_last(q, skb);
    else
      fragrun_create(q, skb);
  } else {
    rb_node **rbn = &q->rb_fragments.rb_node, *parent = nullptr;
    do {
      parent = *rbn;
      skbuff *curr = rb_entry(parent, skbuff, rbnode);
      int curr_run_end = FRAG_CB(curr)->offset + FRAG_CB(curr)->frag_run_len;
      if (end <= FRAG_CB(curr)->offset)
        rbn = &parent->rb_left;
      else if (offset >= curr_run_end)
        rbn = &parent->rb_right;
      else if (offset >= FRAG_CB(curr)->offset && end <= curr_run_end)
        return IPFRAG_DUP;
      else
        return IPFRAG_OVERLAP;
    } while (*rbn);
    fragcb_clear(skb);
    rb_link_node(&skb->rbnode, parent, rbn);
    rb_insert_color(&skb->rbnode, &q->rb_fragments);
  }
  FRAG_CB(skb)->offset = offset;
  return IPFRAG_OK;
}

void *inet_frag_reasm_prepare(inet_frag_queue *q, skbuff *skb, skbuff *parent) {
  skbuff *fp, *head = skb_rb_first(&q->rb_fragments);
  int delta;
  // The packet that completed the datagram becomes its head: a clone takes
  // its place in the tree and it takes over the first fragment's data.
  if (head != skb) {
    fp = skb_clone(skb, GFP_ATOMIC);
    if (!fp)
      return nullptr;
    FRAG_CB(fp)->next_frag = FRAG_CB(skb)->next_frag;
    if (RB_EMPTY_NODE(&skb->rbnode))
      FRAG_CB(parent)->next_frag = fp;
    else
      rb_replace_node(&skb->rbnode, &fp->rbnode, &q->rb_fragments);
    if (q->fragments_tail == skb)
      q->fragments_tail = fp;
    skb_morph(skb, head);
    FRAG_CB(skb)->next_frag = FRAG_CB(head)->next_frag;
    rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
    consume_skb(head);
    head = skb;
  }
  WARN_ON(FRAG_CB(head)->offset != 0);

  delta = -static_cast<int>(head->truesize);
  // The head's data must be private before the others are linked to it.
  if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
    return nullptr;
  delta += static_cast<int>(head->truesize);
  if (delta)
    atomic_add(delta, &q->net->mem);

  // A head that already has a fragment list hands it to a new empty buffer,
  // which becomes the first entry of the head's list.
  if (skb_has_frag_list(head)) {
    skbuff *clone = alloc_skb(0, GFP_ATOMIC);
    if (!clone)
      return nullptr;
    skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
    skb_shinfo(head)->frag_list = nullptr;
    unsigned int plen = 0;
    for (int i = 0; i < skb_shinfo(head)->nr_frags; i++)
      plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
    clone->data_len = head->data_len - plen;
    clone->len = clone->data_len;
    head->truesize += clone->truesize;
    clone->csum = 0;
    clone->ip_summed = head->ip_summed;
    atomic_add(static_cast<int>(clone->truesize), &q->net->mem);
    skb_shinfo(head)->frag_list = clone;
    return &clone->next;
  }
  return &skb_shinfo(head)->frag_list;
}

void inet_frag_reasm_finish(inet_frag_queue *q, skbuff *head, void *reasm_data) {
  auto **nextp = static_cast<skbuff **>(reasm_data);
  skbuff *fp;
  // The network header goes back in front of the data.
  skb_push(head, static_cast<unsigned int>(head->data - skb_network_header(head)));

  // Every fragment after the head, in offset order, is linked to it.
  fp = FRAG_CB(head)->next_frag;
  rb_node *rbn = rb_next(&head->rbnode);
  rb_erase(&head->rbnode, &q->rb_fragments);
  unsigned int sum_truesize = head->truesize;
  while (rbn || fp) {
    // fp walks one run; rbn moves to the next run when it ends.
    while (fp) {
      skbuff *next_frag = FRAG_CB(fp)->next_frag;
      sum_truesize += fp->truesize;
      if (head->ip_summed != fp->ip_summed)
        head->ip_summed = CHECKSUM_NONE;
      else if (head->ip_summed == CHECKSUM_COMPLETE)
        head->csum = csum_add(head->csum, fp->csum);
      head->data_len += fp->len;
      head->len += fp->len;
      head->truesize += fp->truesize;
      fp->next = nullptr;
      *nextp = fp;
      nextp = &fp->next;
      fp = next_frag;
    }
    if (rbn) {
      rb_node *rbnext = rb_next(rbn);
      fp = rb_entry(rbn, skbuff, rbnode);
      rb_erase(rbn, &q->rb_fragments);
      rbn = rbnext;
    }
  }
  atomic_sub(static_cast<int>(sum_truesize), &q->net->mem);
  head->next = nullptr;
  head->prev = nullptr;
  head->tstamp = q->stamp;
}

skbuff *inet_frag_pull_head(inet_frag_queue *q) {
  skbuff *head = skb_rb_first(&q->rb_fragments);
  if (!head)
    return nullptr;
  skbuff *skb = FRAG_CB(head)->next_frag;
  if (skb)
    rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
  else
    rb_erase(&head->rbnode, &q->rb_fragments);
  memset(&head->rbnode, 0, sizeof(head->rbnode));
  if (head == q->fragments_tail)
    q->fragments_tail = nullptr;
  atomic_sub(static_cast<int>(head->truesize), &q->net->mem);
  return head;
}

}  // namespace zavik
