// The "mq" directory of a multi-queue disk: one numbered directory per
// mapped hardware context with its tag counts and processor list, and one
// "cpu%u" directory per software context mapped to it. Also the processor
// to hardware queue map.
#include <zavik/bug.h>
#include <zavik/cpuhotplug.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/sysfs.h>

#include "blk.h"

namespace zavik {

namespace {

// Turns reads and writes of sysfs files into calls on typed contexts, and puts up and takes down
// the directories holding those files. A show or store call arrives with a bare kobject and
// attribute; container_of recovers the context and the entry around them, and the entry's function
// runs under the queue's sysfs_lock. The kobjects are initialised first, added on registration,
// deleted on unregistration and put last. The flag mq_sysfs_init_done, kept under the same lock,
// tells the later register and unregister calls whether the directories stand. The rest fills
// processor maps and rescues the requests of a dead processor.
struct blk_mq_ctx_sysfs_entry {
  attribute attr;
  ssize_t (*show)(blk_mq_ctx *ctx, char *page);
  ssize_t (*store)(blk_mq_ctx *ctx, const char *page, size_t length);
};

// The attribute must be embedded here, not pointed to, because the handlers step back from it to
// the whole entry. A null show or store makes that operation fail with -EIO.
struct blk_mq_hw_ctx_sysfs_entry {
  attribute attr;
  ssize_t (*show)(blk_mq_hw_ctx *hctx, char *page);
  ssize_t (*store)(blk_mq_hw_ctx *hctx, const char *page, size_t length);
};

// Frees nothing: these kobjects are embedded in the request queue and in its per-processor
// contexts, so their memory does not go with the last reference.
void blk_mq_sysfs_release(kobject *) {}

// Unlike the other kobjects, this one owns its container. The last kobject_put frees the hardware
// context and its ctxs array, so neither may be touched afterwards.
void blk_mq_hw_sysfs_release(kobject *kobj) {
  blk_mq_hw_ctx *hctx = container_of(kobj, blk_mq_hw_ctx, kobj);
  kfree(hctx->ctxs);
  kfree(hctx);
}

// Runs an attribute's function under the queue's sysfs_lock; a dying queue
// refuses it.
template <typename Fn>
ssize_t blk_mq_sysfs_locked(request_queue *q, Fn fn) {
  // An attribute function runs with this mutex held, so it must not call the register or
  // unregister functions below that take it again.
  mutex_lock(&q->sysfs_lock);
  const ssize_t res = blk_queue_dying(q) ? -ENOENT : fn();
  mutex_unlock(&q->sysfs_lock);
  return res;
}

ssize_t blk_mq_sysfs_show(kobject *kobj, attribute *attr, char *page) {
  auto *entry = container_of(attr, blk_mq_ctx_sysfs_entry, attr);
  blk_mq_ctx *ctx = container_of(kobj, blk_mq_ctx, kobj);
  if (!entry->show)
    return -EIO;
  return blk_mq_sysfs_locked(ctx->queue, [&] { return entry->show(ctx, page); });
}

ssize_t blk_mq_sysfs_store(kobject *kobj, attribute *attr, const char *page, size_t length) {
  auto *entry = container_of(attr, blk_mq_ctx_sysfs_entry, attr);
  blk_mq_ctx *ctx = container_of(kobj, blk_mq_ctx, kobj);
  if (!entry->store)
    return -EIO;
  return blk_mq_sysfs_locked(ctx->queue, [&] { return entry->store(ctx, page, length); });
}

ssize_t blk_mq_hw_sysfs_show(kobject *kobj, attribute *attr, char *page) {
  auto *entry = container_of(attr, blk_mq_hw_ctx_sysfs_entry, attr);
  blk_mq_hw_ctx *hctx = container_of(kobj, blk_mq_hw_ctx, kobj);
  if (!entry->show)
    return -EIO;
  return blk_mq_sysfs_locked(hctx->queue, [&] { return entry->show(hctx, page); });
}

ssize_t blk_mq_hw_sysfs_store(kobject *kobj, attribute *attr, const char *page, size_t length) {
  auto *entry = container_of(attr, blk_mq_hw_ctx_sysfs_entry, attr);
  blk_mq_hw_ctx *hctx = container_of(kobj, blk_mq_hw_ctx, kobj);
  if (!entry->store)
    return -EIO;
  return blk_mq_sysfs_locked(hctx->queue, [&] { return entry->store(hctx, page, length); });
}

ssize_t blk_mq_hw_sysfs_nr_tags_show(blk_mq_hw_ctx *hctx, char *page) {
  return sprintf(page, "%u\n", hctx->tags->nr_tags);
}

ssize_t blk_mq_hw_sysfs_nr_reserved_tags_show(blk_mq_hw_ctx *hctx, char *page) {
  return sprintf(page, "%u\n", hctx->tags->nr_reserved_tags);
}

ssize_t blk_mq_hw_sysfs_cpus_show(blk_mq_hw_ctx *hctx, char *page) {
  // Keeps one byte back for the newline, beyond the room snprintf itself needs for the terminating
  // zero.
  constexpr size_t size = PAGE_SIZE - 1;
  size_t pos = 0;
  bool first = true;
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpumask_test_cpu(cpu, &hctx->cpumask_))
      continue;
    const int ret = first ? snprintf(page + pos, size - pos, "%u", cpu) : snprintf(page + pos, size - pos, ", %u", cpu);
    // A result that reaches the room left means the number was cut short. Leaving pos alone lets
    // the newline overwrite the partial text, so the list ends at a whole number.
    if (ret < 0 || static_cast<size_t>(ret) >= size - pos)
      break;
    pos += static_cast<size_t>(ret);
    first = false;
  }
  // Processors 0, 2 and 3 give "0, 2, 3": pos goes 1, 4, 7, and the newline makes the result 8. An
  // empty mask gives just the newline and returns 1.
  pos += static_cast<size_t>(snprintf(page + pos, PAGE_SIZE - pos, "\n"));
  return static_cast<ssize_t>(pos);
}

blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_nr_tags = {{"nr_tags", 0444}, blk_mq_hw_sysfs_nr_tags_show, nullptr};
blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_nr_reserved_tags = {
    {"nr_reserved_tags", 0444}, blk_mq_hw_sysfs_nr_reserved_tags_show, nullptr};
blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_cpus = {{"cpu_list", 0444}, blk_mq_hw_sysfs_cpus_show, nullptr};

// The null entry ends the list, so a new attribute goes before it.
attribute *default_hw_ctx_attrs[] = {&blk_mq_hw_sysfs_nr_tags.attr, &blk_mq_hw_sysfs_nr_reserved_tags.attr,
                                     &blk_mq_hw_sysfs_cpus.attr, nullptr};
attribute *default_ctx_attrs[] = {nullptr};

const sysfs_ops blk_mq_sysfs_ops = {.show = blk_mq_sysfs_show, .store = blk_mq_sysfs_store};
const sysfs_ops blk_mq_hw_sysfs_ops = {.show = blk_mq_hw_sysfs_show, .store = blk_mq_hw_sysfs_store};

// Has no default attributes. The shared handlers take the kobject for one inside a blk_mq_ctx,
// which the queue's mq_kobj is not.
kobj_type blk_mq_ktype = {.release = blk_mq_sysfs_release, .sysfs_ops = &blk_mq_sysfs_ops,
                          .default_attrs = nullptr, .child_ns_type = nullptr, .namespace_ = nullptr};
kobj_type blk_mq_ctx_ktype = {.release = blk_mq_sysfs_release, .sysfs_ops = &blk_mq_sysfs_ops,
                              .default_attrs = default_ctx_attrs, .child_ns_type = nullptr, .namespace_ = nullptr};
kobj_type blk_mq_hw_ktype = {.release = blk_mq_hw_sysfs_release, .sysfs_ops = &blk_mq_hw_sysfs_ops,
                             .default_attrs = default_hw_ctx_attrs, .child_ns_type = nullptr, .namespace_ = nullptr};

void blk_mq_unregister_hctx(blk_mq_hw_ctx *hctx) {
  if (!hctx->nr_ctx)
    return;
  blk_mq_ctx *ctx;
  unsigned int i;
  // The children go before the directory that contains them.
  hctx_for_each_ctx(hctx, ctx, i) kobject_del(&ctx->kobj);
  kobject_del(&hctx->kobj);
}

// On failure the directories already added stay, and the caller decides what to undo. A context
// with no software contexts gets no directory and counts as success.
int blk_mq_register_hctx(blk_mq_hw_ctx *hctx) {
  request_queue *q = hctx->queue;
  if (!hctx->nr_ctx)
    return 0;
  int ret = kobject_add(&hctx->kobj, &q->mq_kobj, "%u", hctx->queue_num);
  if (ret)
    return ret;
  blk_mq_ctx *ctx;
  unsigned int i;
  hctx_for_each_ctx(hctx, ctx, i) {
    ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
    if (ret)
      break;
  }
  return ret;
}

}  // namespace

void blk_mq_hctx_kobj_init(blk_mq_hw_ctx *hctx) { kobject_init(&hctx->kobj, &blk_mq_hw_ktype); }

// Needs queue_ctx allocated. Each kobject starts with one reference, which blk_mq_sysfs_deinit
// drops over the same range of processors.
void blk_mq_sysfs_init(request_queue *q) {
  kobject_init(&q->mq_kobj, &blk_mq_ktype);
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);
    kobject_init(&ctx->kobj, &blk_mq_ctx_ktype);
  }
}

void blk_mq_sysfs_deinit(request_queue *q) {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);
    kobject_put(&ctx->kobj);
  }
  kobject_put(&q->mq_kobj);
}

// The caller holds sysfs_lock.
int __blk_mq_register_dev(device *dev, request_queue *q) {
  WARN_ON_ONCE(!q->kobj.parent);
  // The reference taken on the device lasts as long as the "mq" directory; the failure paths here
  // and blk_mq_unregister_dev drop it.
  int ret = kobject_add(&q->mq_kobj, kobject_get(&dev->kobj), "%s", "mq");
  if (ret < 0) {
    kobject_put(&dev->kobj);
    return ret;
  }
  kobject_uevent(&q->mq_kobj, KOBJ_ADD);

  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) {
    ret = blk_mq_register_hctx(hctx);
    if (ret)
      goto unreg;
  }
  // Set only once every context is registered, so a failed start leaves the later calls with
  // nothing to do.
  q->mq_sysfs_init_done = true;
  return 0;

unreg:
  // The context that failed may have part of its directories: take them
  // down with the ones before it.
  blk_mq_unregister_hctx(q->queue_hw_ctx[i]);
  // The index still names the context that failed: a failure at 2 takes down 2 above, then 1 and 0
  // here.
  while (i--)
    blk_mq_unregister_hctx(q->queue_hw_ctx[i]);
  kobject_uevent(&q->mq_kobj, KOBJ_REMOVE);
  kobject_del(&q->mq_kobj);
  kobject_put(&dev->kobj);
  return ret;
}

int blk_mq_register_dev(device *dev, request_queue *q) {
  mutex_lock(&q->sysfs_lock);
  const int ret = __blk_mq_register_dev(dev, q);
  mutex_unlock(&q->sysfs_lock);
  return ret;
}

void blk_mq_unregister_dev(device *dev, request_queue *q) {
  mutex_lock(&q->sysfs_lock);
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) blk_mq_unregister_hctx(hctx);
  kobject_uevent(&q->mq_kobj, KOBJ_REMOVE);
  kobject_del(&q->mq_kobj);
  kobject_put(&dev->kobj);
  q->mq_sysfs_init_done = false;
  mutex_unlock(&q->sysfs_lock);
}

void blk_mq_sysfs_unregister(request_queue *q) {
  mutex_lock(&q->sysfs_lock);
  if (q->mq_sysfs_init_done) {
    unsigned int i;
    blk_mq_hw_ctx *hctx;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_unregister_hctx(hctx);
  }
  mutex_unlock(&q->sysfs_lock);
}

// Does nothing and returns 0 until the device is registered. The first error ends the loop and is
// returned.
int blk_mq_sysfs_register(request_queue *q) {
  int ret = 0;
  mutex_lock(&q->sysfs_lock);
  if (q->mq_sysfs_init_done) {
    unsigned int i;
    blk_mq_hw_ctx *hctx;
    queue_for_each_hw_ctx(q, hctx, i) {
      ret = blk_mq_register_hctx(hctx);
      if (ret)
        break;
    }
  }
  mutex_unlock(&q->sysfs_lock);
  return ret;
}

// ---- The processor map ------------------------------------------------------------

int blk_mq_map_queues(blk_mq_tag_set *set) {
  // Deals processors out in turn: 5 processors on 3 queues give 0, 1, 2, 0, 1. nr_hw_queues must
  // not be zero. With more queues than processors, the surplus queues get none.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    set->mq_map[cpu] = cpu % set->nr_hw_queues;
  return 0;
}

// Each queue takes the processors of its interrupt vector's affinity, which
// on this system is every processor: the last queue ends with them all.
int blk_mq_pci_map_queues(blk_mq_tag_set *set, pci_dev *) {
  for (unsigned int queue = 0; queue < set->nr_hw_queues; queue++)
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
      set->mq_map[cpu] = queue;
  return 0;
}

// Returns -1 for a queue no processor maps to. After blk_mq_pci_map_queues with 4 queues, index 3
// gives 0 and indexes 0 to 2 give -1.
int blk_mq_hw_queue_to_node(const unsigned int *mq_map, unsigned int index) {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (mq_map[cpu] == index)
      return 0;  // the only memory node
  return -1;
}

namespace {

// A processor went away: what its software context of this queue still
// holds moves to the hardware context's dispatch list. The only processor
// of this system never goes away.
int blk_mq_hctx_notify_dead(unsigned int cpu, hlist_node *node) {
  blk_mq_hw_ctx *hctx = hlist_entry_safe(node, blk_mq_hw_ctx, cpuhp_dead);
  blk_mq_ctx *ctx = per_cpu_ptr(hctx->queue->queue_ctx, cpu);
  LIST_HEAD(tmp);
  spin_lock(&ctx->lock);
  if (!list_empty(&ctx->rq_list)) {
    // Emptying the list and clearing the pending bit happen under one hold of ctx->lock, so no one
    // taking that lock sees one without the other.
    list_splice_init(&ctx->rq_list, &tmp);
    sbitmap_clear_bit(&hctx->ctx_map, ctx->index_hw);
  }
  spin_unlock(&ctx->lock);
  if (list_empty(&tmp))
    return 0;
  // The private list lets the two locks be taken one after the other, never nested.
  spin_lock(&hctx->lock);
  // Joins at the tail, behind requests already waiting for dispatch. The run that follows is
  // needed to get the moved requests going.
  list_splice_tail_init(&tmp, &hctx->dispatch);
  spin_unlock(&hctx->lock);
  blk_mq_run_hw_queue(hctx, true);
  return 0;
}

}  // namespace

// Every hardware context is an instance of the processor-dead state.
int blk_mq_init() {
  // The null startup callback means a processor coming up needs no work here; only its death does.
  __cpuhp_setup_state_multi(CPUHP_BLK_MQ_DEAD, "block/mq:dead", nullptr, blk_mq_hctx_notify_dead);
  return 0;
}
blk_subsys_initcall(blk_mq_init, "414");

}  // namespace zavik
