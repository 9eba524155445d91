// /proc/net/wireless: one line of link quality and discard counters for
// each device of the namespace that has statistics or a handler table.
#include <net/net_namespace.h>
#include <net/wext.h>
#include <zavik/fs.h>
#include <zavik/proc_fs.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include "wext_internal.h"

namespace zavik {

namespace {

net *seq_net_of(seq_file *seq) { return *static_cast<net **>(seq->private_data); }

void *wireless_seq_start(seq_file *seq, loff_t *pos) {
  rtnl_lock();
  if (*pos == 0)
    return SEQ_START_TOKEN;
  loff_t i = 1;
  net_device *dev;
  list_for_each_entry(dev, &seq_net_of(seq)->dev_base_head, dev_list) {
    if (i++ == *pos)
      return dev;
  }
  return nullptr;
}

void *wireless_seq_next(seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  list_head *head = &seq_net_of(seq)->dev_base_head;
  list_head *next = v == SEQ_START_TOKEN ? head->next : static_cast<net_device *>(v)->dev_list.next;
  return next == head ? nullptr : list_entry(next, net_device, dev_list);
}

void wireless_seq_stop(seq_file *, void *) { rtnl_unlock(); }

char mark(const wext_quality &q, u8 bit) { return (q.updated & bit) ? '.' : ' '; }
int dbm(const wext_quality &q, u8 v) { return (q.updated & WE_QUAL_DBM) ? v - 256 : v; }

int wireless_seq_show(seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_printf(seq,
               "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
               " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
               WE_VERSION);
    return 0;
  }
  auto *dev = static_cast<net_device *>(v);
  wext_stats *stats = get_wireless_stats(dev);
  wext_stats none = {};
  if (!stats && dev->wireless_handlers)
    stats = &none;
  if (!stats)
    return 0;
  const wext_quality &q = stats->qual;
  seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, stats->status, q.qual,
             mark(q, WE_QUAL_QUAL_UPDATED), dbm(q, q.level), mark(q, WE_QUAL_LEVEL_UPDATED), dbm(q, q.noise),
             mark(q, WE_QUAL_NOISE_UPDATED), stats->discard.nwid, stats->discard.code, stats->discard.fragment,
             stats->discard.retries, stats->discard.misc, stats->miss_beacon);
  stats->qual.updated &= static_cast<u8>(~WE_QUAL_ALL_UPDATED);
  return 0;
}

const seq_operations wireless_seq_ops = {
    .start = wireless_seq_start,
    .stop = wireless_seq_stop,
    .next = wireless_seq_next,
    .show = wireless_seq_show,
};

int wireless_seq_open(inode *ino, file *f) {
  int err = seq_open_net(ino, f, &wireless_seq_ops, sizeof(net *));
  if (err)
    return err;
  auto *seq = static_cast<seq_file *>(f->private_data);
  *static_cast<net **>(seq->private_data) = static_cast<net *>(proc_get_parent_data(ino));
  return 0;
}

const file_operations wireless_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = wireless_seq_open,
    .release = seq_release_net,
};

}  // namespace

int wext_proc_init(net *n) { return proc_create("wireless", 0444, n->proc_net, &wireless_seq_fops) ? 0 : -ENOMEM; }

void wext_proc_exit(net *n) { remove_proc_entry("wireless", n->proc_net); }

}  // namespace zavik
