// The queue's "queue" directory: its kobject type with the 32 attributes
// showing and changing limits and flags, and the release of the queue when
// the kobject's last reference goes.
#include <zavik/backing-dev.h>
#include <zavik/elevator.h>
#include <zavik/errno.h>
#include <zavik/iocontext.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include "blk.h"

namespace zavik {

namespace {

// Turns reads and writes of a queue's sysfs files into calls on its limits and flags, and ties the
// queue's lifetime to its kobject. A read or write enters through queue_attr_show or
// queue_attr_store, which recover the table entry and the queue from the embedded members, take
// sysfs_lock, refuse a dying queue and call the entry's handler. Store handlers parse the text
// first and change the queue only once the value is accepted. Registration publishes the directory
// and unregistration takes it down, while the queue's memory goes later, in a worker scheduled by
// the kobject's release.
struct queue_sysfs_entry {
  // Embedded rather than pointed to: the dispatchers get from this member back to the whole entry
  // with container_of.
  attribute attr;
  ssize_t (*show)(request_queue *q, char *page);
  // Null for a read-only attribute. On success it returns count, meaning the whole write was
  // consumed; otherwise a negative errno.
  ssize_t (*store)(request_queue *q, const char *page, size_t count);
};

ssize_t queue_var_show(unsigned long var, char *page) { return sprintf(page, "%lu\n", var); }

// Decimal only. Text that does not parse and values too large for unsigned long both give -EINVAL
// and leave *var unwritten, so callers must test the result before using their variable.
ssize_t queue_var_store(unsigned long *var, const char *page, size_t count) {
  unsigned long v;
  if (kstrtoul(page, 10, &v))
    return -EINVAL;
  *var = v;
  return static_cast<ssize_t>(count);
}

inline ssize_t full(size_t count) { return static_cast<ssize_t>(count); }
inline bool flag(request_queue *q, unsigned int f) { return queue_flag_test(f, q); }

// Sets or clears a flag the I/O path reads, under the queue lock.
void set_flag(request_queue *q, unsigned int f, bool on) {
  queue_lock_irq(q);
  if (on)
    queue_flag_set(f, q);
  else
    queue_flag_clear(f, q);
  queue_unlock_irq(q);
}

ssize_t queue_requests_show(request_queue *q, char *page) { return queue_var_show(q->nr_requests, page); }
ssize_t queue_requests_store(request_queue *q, const char *page, size_t count) {
  if (!q->request_fn && !q->mq_ops)
    return -EINVAL;
  unsigned long nr;
  const ssize_t ret = queue_var_store(&nr, page, count);
  if (ret < 0)
    return ret;
  // A value that is too small is raised, not refused: the write still reports success, and reading
  // the file back shows the difference.
  if (nr < BLKDEV_MIN_RQ)
    nr = BLKDEV_MIN_RQ;
  const int err = q->mq_ops ? blk_mq_update_nr_requests(q, static_cast<unsigned int>(nr))
                            : blk_update_nr_requests(q, nr);
  // An error from the resize replaces the byte count, so the writer sees the failure although the
  // number itself parsed.
  return err ? err : ret;
}

ssize_t queue_ra_show(request_queue *q, char *page) {
  // Pages to KB: with 4 KB pages the shift is 2, so 32 pages read as 128.
  return queue_var_show(q->backing_dev_info->ra_pages << (PAGE_SHIFT - 10), page);
}
ssize_t queue_ra_store(request_queue *q, const char *page, size_t count) {
  unsigned long ra_kb;
  const ssize_t ret = queue_var_store(&ra_kb, page, count);
  if (ret < 0)
    return ret;
  // Rounds down to whole pages. With 4 KB pages, writing 130 stores 32 pages and reads back as
  // 128; writing 3 stores 0.
  q->backing_dev_info->ra_pages = ra_kb >> (PAGE_SHIFT - 10);
  return ret;
}

// Limits are kept in 512-byte sectors, so halving gives KB: 2560 sectors read as 1280.
ssize_t queue_max_hw_sectors_show(request_queue *q, char *page) { return queue_var_show(q->limits.max_hw_sectors >> 1, page); }
ssize_t queue_max_sectors_show(request_queue *q, char *page) { return queue_var_show(q->limits.max_sectors >> 1, page); }
ssize_t queue_max_sectors_store(request_queue *q, const char *page, size_t count) {
  unsigned long max_sectors_kb;
  unsigned long max_hw_sectors_kb = q->limits.max_hw_sectors >> 1;
  // The smallest value accepted is one page, 4 for 4 KB pages, so io_pages below never becomes 0.
  const unsigned long page_kb = 1 << (PAGE_SHIFT - 10);
  const ssize_t ret = queue_var_store(&max_sectors_kb, page, count);
  if (ret < 0)
    return ret;
  const unsigned long dev_kb = q->limits.max_dev_sectors >> 1;
  // A device limit of 0 means none was given. Otherwise the smaller of the two limits is the
  // ceiling, and a hardware limit of 0 gives way to the device's: hardware 512 and device 256
  // allow up to 256.
  if (dev_kb && (!max_hw_sectors_kb || dev_kb < max_hw_sectors_kb))
    max_hw_sectors_kb = dev_kb;
  if (max_sectors_kb > max_hw_sectors_kb || max_sectors_kb < page_kb)
    return -EINVAL;
  // The sector limit and the page count describe the same size, so both change under one hold of
  // the queue lock. Writing 1280 gives 2560 sectors and, with 4 KB pages, 320 pages. The ceiling
  // came from halved sector counts, so doubling cannot overflow the u32.
  queue_lock_irq(q);
  q->limits.max_sectors = static_cast<u32>(max_sectors_kb << 1);
  q->backing_dev_info->io_pages = max_sectors_kb >> (PAGE_SHIFT - 10);
  queue_unlock_irq(q);
  return ret;
}

ssize_t queue_max_segments_show(request_queue *q, char *page) { return queue_var_show(q->limits.max_segments, page); }
ssize_t queue_max_discard_segments_show(request_queue *q, char *page) {
  return queue_var_show(q->limits.max_discard_segments, page);
}
ssize_t queue_max_integrity_segments_show(request_queue *q, char *page) {
  return queue_var_show(q->limits.max_integrity_segments, page);
}
ssize_t queue_max_segment_size_show(request_queue *q, char *page) {
  // Without clustering the stored limit is not reported; the answer is one page.
  return queue_var_show(q->limits.cluster ? q->limits.max_segment_size : PAGE_SIZE, page);
}
ssize_t queue_scheduler_show(request_queue *q, char *page) { return elv_iosched_show(q, page); }
ssize_t queue_scheduler_store(request_queue *q, const char *page, size_t count) {
  return elv_iosched_store(q, page, count);
}
ssize_t queue_logical_block_size_show(request_queue *q, char *page) {
  return queue_var_show(queue_logical_block_size(q), page);
}
ssize_t queue_physical_block_size_show(request_queue *q, char *page) {
  return queue_var_show(q->limits.physical_block_size, page);
}
ssize_t queue_chunk_sectors_show(request_queue *q, char *page) { return queue_var_show(q->limits.chunk_sectors, page); }
ssize_t queue_io_min_show(request_queue *q, char *page) { return queue_var_show(q->limits.io_min, page); }
ssize_t queue_io_opt_show(request_queue *q, char *page) { return queue_var_show(q->limits.io_opt, page); }
ssize_t queue_discard_granularity_show(request_queue *q, char *page) {
  return queue_var_show(q->limits.discard_granularity, page);
}
// The parameter is u64 so that the shift to bytes happens in 64 bits: 8388608 sectors are 4 GiB,
// which a 32-bit shift would turn into 0.
ssize_t bytes_show(u64 sectors, char *page) { return sprintf(page, "%llu\n", static_cast<unsigned long long>(sectors << 9)); }
ssize_t queue_discard_max_show(request_queue *q, char *page) { return bytes_show(q->limits.max_discard_sectors, page); }
ssize_t queue_discard_max_hw_show(request_queue *q, char *page) { return bytes_show(q->limits.max_hw_discard_sectors, page); }
ssize_t queue_discard_max_store(request_queue *q, const char *page, size_t count) {
  unsigned long max_discard;
  const ssize_t ret = queue_var_store(&max_discard, page, count);
  if (ret < 0)
    return ret;
  // A granularity of 0 makes the mask all ones: only 0 passes.
  if (max_discard & (q->limits.discard_granularity - 1))
    return -EINVAL;
  // The alignment test above works on bytes, so the change to sectors comes after it. With a
  // granularity of 4096, 1048576 passes and becomes 2048 sectors, while 1000 is refused. A value
  // above the hardware limit is lowered to it without an error.
  max_discard >>= 9;
  if (max_discard > q->limits.max_hw_discard_sectors)
    max_discard = q->limits.max_hw_discard_sectors;
  q->limits.max_discard_sectors = static_cast<u32>(max_discard);
  return ret;
}
ssize_t queue_discard_zeroes_data_show(request_queue *, char *page) { return queue_var_show(0, page); }
ssize_t queue_write_same_max_show(request_queue *q, char *page) { return bytes_show(q->limits.max_write_same_sectors, page); }
ssize_t queue_write_zeroes_max_show(request_queue *q, char *page) {
  return bytes_show(q->limits.max_write_zeroes_sectors, page);
}

ssize_t queue_rotational_show(request_queue *q, char *page) { return queue_var_show(!flag(q, QUEUE_FLAG_NONROT), page); }
ssize_t queue_rotational_store(request_queue *q, const char *page, size_t count) {
  unsigned long val;
  const ssize_t ret = queue_var_store(&val, page, count);
  if (ret < 0)
    return ret;
  // The file says rotational and the flag says the opposite, so the value is inverted here as it
  // is in the show.
  set_flag(q, QUEUE_FLAG_NONROT, !val);
  return ret;
}

ssize_t queue_zoned_show(request_queue *q, char *page) {
  switch (q->limits.zoned) {
    case BLK_ZONED_HA: return sprintf(page, "host-aware\n");
    case BLK_ZONED_HM: return sprintf(page, "host-managed\n");
    default: return sprintf(page, "none\n");
  }
}

ssize_t queue_nomerges_show(request_queue *q, char *page) {
  // Reads 2 for NOMERGES, 1 for NOXMERGES and 0 for neither, the same numbers the store takes.
  return queue_var_show((flag(q, QUEUE_FLAG_NOMERGES) << 1) | flag(q, QUEUE_FLAG_NOXMERGES), page);
}
ssize_t queue_nomerges_store(request_queue *q, const char *page, size_t count) {
  unsigned long nm;
  const ssize_t ret = queue_var_store(&nm, page, count);
  if (ret < 0)
    return ret;
  queue_lock_irq(q);
  // Both flags are cleared first so that at most one is set afterwards. 2 sets NOMERGES and any
  // other nonzero value sets NOXMERGES, so writing 3 reads back as 1.
  queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
  queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
  if (nm == 2)
    queue_flag_set(QUEUE_FLAG_NOMERGES, q);
  else if (nm)
    queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
  queue_unlock_irq(q);
  return ret;
}

ssize_t queue_rq_affinity_show(request_queue *q, char *page) {
  // SAME_FORCE only doubles the value: SAME_COMP alone reads 1, both read 2, and without SAME_COMP
  // the result is 0 either way.
  return queue_var_show(static_cast<unsigned long>(flag(q, QUEUE_FLAG_SAME_COMP)) << flag(q, QUEUE_FLAG_SAME_FORCE), page);
}
// One processor: there is no other to complete on.
ssize_t queue_rq_affinity_store(request_queue *, const char *, size_t) { return -EINVAL; }

ssize_t queue_iostats_show(request_queue *q, char *page) { return queue_var_show(flag(q, QUEUE_FLAG_IO_STAT), page); }
ssize_t queue_iostats_store(request_queue *q, const char *page, size_t count) {
  unsigned long val;
  const ssize_t ret = queue_var_store(&val, page, count);
  if (ret < 0)
    return ret;
  set_flag(q, QUEUE_FLAG_IO_STAT, val);
  return ret;
}
ssize_t queue_random_show(request_queue *q, char *page) { return queue_var_show(flag(q, QUEUE_FLAG_ADD_RANDOM), page); }
ssize_t queue_random_store(request_queue *q, const char *page, size_t count) {
  unsigned long val;
  const ssize_t ret = queue_var_store(&val, page, count);
  if (ret < 0)
    return ret;
  set_flag(q, QUEUE_FLAG_ADD_RANDOM, val);
  return ret;
}

ssize_t queue_poll_show(request_queue *q, char *page) { return queue_var_show(flag(q, QUEUE_FLAG_POLL), page); }
// Polling needs a multi-queue driver with a poll operation; none exists here.
ssize_t queue_poll_store(request_queue *, const char *, size_t) { return -EINVAL; }
ssize_t queue_poll_delay_show(request_queue *q, char *page) {
  // -1 is passed through as it is, since dividing it by 1000 would give 0. The value is signed, so
  // it is printed here and not by queue_var_show.
  const int val = q->poll_nsec == -1 ? -1 : q->poll_nsec / 1000;
  return sprintf(page, "%d\n", val);
}
ssize_t queue_poll_delay_store(request_queue *, const char *, size_t) { return -EINVAL; }

ssize_t queue_wc_show(request_queue *q, char *page) {
  return sprintf(page, flag(q, QUEUE_FLAG_WC) ? "write back\n" : "write through\n");
}
ssize_t queue_wc_store(request_queue *q, const char *page, size_t count) {
  int set = -1;
  // Only the prefix is compared, so the newline that echo appends does no harm. "none" means the
  // same as "write through", and the file reads back as the latter.
  if (!strncmp(page, "write back", 10))
    set = 1;
  else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4))
    set = 0;
  if (set == -1)
    return -EINVAL;
  set_flag(q, QUEUE_FLAG_WC, set);
  return full(count);
}

ssize_t queue_dax_show(request_queue *q, char *page) { return queue_var_show(flag(q, QUEUE_FLAG_DAX), page); }

// No write-back throttling record exists here.
ssize_t queue_wb_lat_show(request_queue *, char *) { return -EINVAL; }
ssize_t queue_wb_lat_store(request_queue *, const char *page, size_t) {
  long long val;
  const int ret = kstrtoll(page, 10, &val);
  // Malformed text gets the parser's own error; a well-formed number is still refused below.
  if (ret < 0)
    return ret;
  return -EINVAL;
}

// default_attrs refers to these entries by index. Entries with mode 0444 have a null store, those
// with 0644 have a handler.
queue_sysfs_entry queue_entries[] = {
    {{"nr_requests", 0644}, queue_requests_show, queue_requests_store},
    {{"read_ahead_kb", 0644}, queue_ra_show, queue_ra_store},
    {{"max_hw_sectors_kb", 0444}, queue_max_hw_sectors_show, nullptr},
    {{"max_sectors_kb", 0644}, queue_max_sectors_show, queue_max_sectors_store},
    {{"max_segments", 0444}, queue_max_segments_show, nullptr},
    {{"max_discard_segments", 0444}, queue_max_discard_segments_show, nullptr},
    {{"max_integrity_segments", 0444}, queue_max_integrity_segments_show, nullptr},
    {{"max_segment_size", 0444}, queue_max_segment_size_show, nullptr},
    {{"scheduler", 0644}, queue_scheduler_show, queue_scheduler_store},
    {{"hw_sector_size", 0444}, queue_logical_block_size_show, nullptr},
    {{"logical_block_size", 0444}, queue_logical_block_size_show, nullptr},
    {{"physical_block_size", 0444}, queue_physical_block_size_show, nullptr},
    {{"chunk_sectors", 0444}, queue_chunk_sectors_show, nullptr},
    {{"minimum_io_size", 0444}, queue_io_min_show, nullptr},
    {{"optimal_io_size", 0444}, queue_io_opt_show, nullptr},
    {{"discard_granularity", 0444}, queue_discard_granularity_show, nullptr},
    {{"discard_max_bytes", 0644}, queue_discard_max_show, queue_discard_max_store},
    {{"discard_max_hw_bytes", 0444}, queue_discard_max_hw_show, nullptr},
    {{"discard_zeroes_data", 0444}, queue_discard_zeroes_data_show, nullptr},
    {{"write_same_max_bytes", 0444}, queue_write_same_max_show, nullptr},
    {{"write_zeroes_max_bytes", 0444}, queue_write_zeroes_max_show, nullptr},
    {{"rotational", 0644}, queue_rotational_show, queue_rotational_store},
    {{"zoned", 0444}, queue_zoned_show, nullptr},
    {{"nomerges", 0644}, queue_nomerges_show, queue_nomerges_store},
    {{"rq_affinity", 0644}, queue_rq_affinity_show, queue_rq_affinity_store},
    {{"iostats", 0644}, queue_iostats_show, queue_iostats_store},
    {{"add_random", 0644}, queue_random_show, queue_random_store},
    {{"io_poll", 0644}, queue_poll_show, queue_poll_store},
    {{"write_cache", 0644}, queue_wc_show, queue_wc_store},
    {{"dax", 0444}, queue_dax_show, nullptr},
    {{"wbt_lat_usec", 0644}, queue_wb_lat_show, queue_wb_lat_store},
    {{"io_poll_delay", 0644}, queue_poll_delay_show, queue_poll_delay_store},
};

// sysfs walks this list up to the null pointer. A new entry in queue_entries appears in the
// directory only if its address is added here too.
attribute *default_attrs[] = {
    &queue_entries[0].attr,  &queue_entries[1].attr,  &queue_entries[2].attr,  &queue_entries[3].attr,
    &queue_entries[4].attr,  &queue_entries[5].attr,  &queue_entries[6].attr,  &queue_entries[7].attr,
    &queue_entries[8].attr,  &queue_entries[9].attr,  &queue_entries[10].attr, &queue_entries[11].attr,
    &queue_entries[12].attr, &queue_entries[13].attr, &queue_entries[14].attr, &queue_entries[15].attr,
    &queue_entries[16].attr, &queue_entries[17].attr, &queue_entries[18].attr, &queue_entries[19].attr,
    &queue_entries[20].attr, &queue_entries[21].attr, &queue_entries[22].attr, &queue_entries[23].attr,
    &queue_entries[24].attr, &queue_entries[25].attr, &queue_entries[26].attr, &queue_entries[27].attr,
    &queue_entries[28].attr, &queue_entries[29].attr, &queue_entries[30].attr, &queue_entries[31].attr,
    nullptr,
};
// Counts queue_entries only; the pointers in default_attrs have to be kept in step by hand.
static_assert(sizeof(queue_entries) / sizeof(queue_entries[0]) == 32);

}  // namespace

ssize_t queue_attr_show(kobject *kobj, attribute *attr, char *page) {
  auto *entry = container_of(attr, queue_sysfs_entry, attr);
  request_queue *q = container_of(kobj, request_queue, kobj);
  if (!entry->show)
    return -EIO;
  mutex_lock(&q->sysfs_lock);
  // The dying test is made under sysfs_lock, the same lock the handler runs under. The lock also
  // keeps the handlers of one queue from running at the same time.
  const ssize_t res = blk_queue_dying(q) ? -ENOENT : entry->show(q, page);
  mutex_unlock(&q->sysfs_lock);
  return res;
}

ssize_t queue_attr_store(kobject *kobj, attribute *attr, const char *page, size_t length) {
  auto *entry = container_of(attr, queue_sysfs_entry, attr);
  request_queue *q = container_of(kobj, request_queue, kobj);
  if (!entry->store)
    return -EIO;
  mutex_lock(&q->sysfs_lock);
  const ssize_t res = blk_queue_dying(q) ? -ENOENT : entry->store(q, page, length);
  mutex_unlock(&q->sysfs_lock);
  return res;
}

namespace {

const sysfs_ops queue_sysfs_ops = {.show = queue_attr_show, .store = queue_attr_store};

// Frees what the queue holds and the queue; may sleep.
void __blk_release_queue(work_struct *work) {
  request_queue *q = container_of(work, request_queue, release_work);
  // The poll statistics stop before the queue's statistics go.
  if (q->poll_cb && queue_flag_test(QUEUE_FLAG_POLL_STATS, q))
    blk_stat_remove_callback(q, q->poll_cb);
  blk_stat_free_callback(q->poll_cb);
  q->poll_cb = nullptr;
  bdi_put(q->backing_dev_info);
  blk_free_queue_stats(q->stats);
  if (q->elevator) {
    // The per-task links to the scheduler are cleared while q->elevator still exists;
    // elevator_exit comes after.
    ioc_clear_queue(q);
    elevator_exit(q, q->elevator);
  }
  // blk_queue_free_tags only clears a flag, so the queue's reference to its tag map is dropped
  // here. A map shared with other queues lives on until the last of them lets go.
  if (q->queue_tags)
    __blk_queue_free_tags(q);
  if (q->mq_ops)
    blk_mq_release(q);
  else
    blk_exit_rl(q, &q->root_rl);
  if (q->fq) {
    // The driver's hook is given the flush request, so it must run before the flush queue is
    // freed.
    if (q->exit_rq_fn)
      q->exit_rq_fn(q, q->fq->flush_rq);
    blk_free_flush_queue(q->fq);
  }
  bioset_free(q->bio_split);
  // Reads q->id, so it has to come before the queue itself is freed.
  ida_simple_remove(&blk_queue_ida, static_cast<unsigned int>(q->id));
  // Nothing reads the record under RCU any more once its last reference went.
  kmem_cache_free(blk_requestq_cachep, q);
}

// The last reference may go in atomic context: release from a worker.
void blk_release_queue(kobject *kobj) {
  request_queue *q = container_of(kobj, request_queue, kobj);
  INIT_WORK(&q->release_work, __blk_release_queue);
  // The work item lies inside the queue and its function frees the queue, so q must not be touched
  // after this call.
  schedule_work(&q->release_work);
}

}  // namespace

kobj_type blk_queue_ktype = {.release = blk_release_queue, .sysfs_ops = &queue_sysfs_ops, .default_attrs = default_attrs};

#if defined(ZAVIK_TARGET)

// The "queue" directory under the disk's device, with the scheduler's.
int blk_register_queue(gendisk *disk) {
  request_queue *q = disk->queue;
  if (WARN_ON(!q))
    return -ENXIO;
  device *dev = disk_to_dev(disk);
  WARN_ONCE(queue_flag_test(QUEUE_FLAG_REGISTERED, q), "%s is registering an already registered queue\n",
            kobject_name(&dev->kobj));
  queue_flag_set_unlocked(QUEUE_FLAG_REGISTERED, q);

  // The first registration ends the start-up bypass.
  if (!blk_queue_init_done(q)) {
    // Set once and tested above, so registering the same queue again does not repeat the counter
    // switch or end the bypass twice.
    queue_flag_set_unlocked(QUEUE_FLAG_INIT_DONE, q);
    percpu_ref_switch_to_percpu(&q->q_usage_counter);
    blk_queue_bypass_end(q);
  }

  // The files become visible with kobject_add, but their handlers need this lock, so early readers
  // wait until registration has finished or failed.
  mutex_lock(&q->sysfs_lock);
  // The reference taken on the parent device is dropped on both failure paths here, or by
  // blk_unregister_queue after success.
  int ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
  if (ret < 0) {
    kobject_put(&dev->kobj);
    mutex_unlock(&q->sysfs_lock);
    return ret;
  }
  // A failure to add the "mq" directories leaves the queue without them.
  if (q->mq_ops)
    (void)__blk_mq_register_dev(dev, q);
  kobject_uevent(&q->kobj, KOBJ_ADD);
  if (q->request_fn || (q->mq_ops && q->elevator)) {
    ret = elv_register_queue(q);
    if (ret) {
      // Released before kobject_del: attribute handlers take this lock, and a removal that waits
      // for a running handler would deadlock if it were still held.
      mutex_unlock(&q->sysfs_lock);
      kobject_uevent(&q->kobj, KOBJ_REMOVE);
      kobject_del(&q->kobj);
      kobject_put(&dev->kobj);
      return ret;
    }
  }
  mutex_unlock(&q->sysfs_lock);
  return 0;
}

void blk_unregister_queue(gendisk *disk) {
  request_queue *q = disk->queue;
  if (WARN_ON(!q))
    return;
  mutex_lock(&q->sysfs_lock);
  queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
  // Dropped before the directory is taken down, for the same reason as on the failure path of
  // blk_register_queue.
  mutex_unlock(&q->sysfs_lock);
  // A registration that failed left no directory to take down.
  if (!q->kobj.state_in_sysfs)
    return;
  if (q->mq_ops && q->mq_sysfs_init_done)
    blk_mq_unregister_dev(disk_to_dev(disk), q);
  if (q->request_fn || (q->mq_ops && q->elevator))
    elv_unregister_queue(q);
  // The event is sent while the object still has its place in sysfs; kobject_del then removes it.
  kobject_uevent(&q->kobj, KOBJ_REMOVE);
  kobject_del(&q->kobj);
  // Balances the kobject_get made when the directory was added. The queue's own reference is not
  // dropped here, so the queue outlives its directory.
  kobject_put(&disk_to_dev(disk)->kobj);
}

#endif

}  // namespace zavik
