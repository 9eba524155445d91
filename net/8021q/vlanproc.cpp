// One read-only proc file per VLAN device, named after it. No VLAN directory
// exists, so the files sit at the top of /proc: a name /proc already holds
// makes the device's registration or renaming fail.
#include <net/net_namespace.h>
#include <zavik/fs.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>

#include "vlan.h"

namespace zavik {

namespace {

// Shows a VLAN device's counters, lower device and priority maps as text through a proc file tied
// to that device. vlan_proc_add_dev stores the device pointer in the entry, vlandev_seq_open
// passes it to single_open, and vlandev_seq_show finds it in the seq_file and prints everything in
// one call. The entry is kept in the device's private area so that vlan_proc_rem_dev can remove
// it, which must happen before the device is freed.
int vlandev_seq_show(seq_file *seq, void *) {
  net_device *vlandev = static_cast<net_device *>(seq->private_data);
  if (!is_vlan_dev(vlandev))
    return 0;
  const vlan_dev_priv *vlan = vlan_dev_priv_of(vlandev);
  rtnl_link_stats64 temp = {};
  const rtnl_link_stats64 *stats = dev_get_stats(vlandev, &temp);
  seq_printf(seq, "%s  VID: %d\t REORDER_HDR: %i  dev->priv_flags: %hx\n", vlandev->name, vlan->vlan_id,
             static_cast<int>(vlan->flags & 1), static_cast<unsigned short>(vlandev->priv_flags));
  static const char fmt64[] = "%30s %12llu\n";
  seq_printf(seq, fmt64, "total frames received", static_cast<unsigned long long>(stats->rx_packets));
  seq_printf(seq, fmt64, "total bytes received", static_cast<unsigned long long>(stats->rx_bytes));
  seq_printf(seq, fmt64, "Broadcast/Multicast Rcvd", static_cast<unsigned long long>(stats->multicast));
  seq_puts(seq, "\n");
  seq_printf(seq, fmt64, "total frames transmitted", static_cast<unsigned long long>(stats->tx_packets));
  seq_printf(seq, fmt64, "total bytes transmitted", static_cast<unsigned long long>(stats->tx_bytes));
  seq_printf(seq, "Device: %s", vlan->real_dev->name);
  const u32 *in = vlan->ingress_priority_map;
  seq_printf(seq, "\nINGRESS priority mappings: 0:%u  1:%u  2:%u  3:%u  4:%u  5:%u  6:%u 7:%u\n", in[0], in[1], in[2],
             in[3], in[4], in[5], in[6], in[7]);
  seq_printf(seq, " EGRESS priority mappings: ");
  for (const vlan_priority_tci_mapping *bucket : vlan->egress_priority_map)
    for (const vlan_priority_tci_mapping *mp = bucket; mp; mp = mp->next)
      seq_printf(seq, "%u:%hu ", mp->priority, static_cast<unsigned short>(mp->vlan_qos >> VLAN_PRIO_SHIFT));
  seq_puts(seq, "\n");
  return 0;
}

// PDE_DATA returns the pointer given to proc_create_data, here the net_device.
int vlandev_seq_open(inode *inode, file *file) { return single_open(file, vlandev_seq_show, PDE_DATA(inode)); }

const file_operations vlandev_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = vlandev_seq_open,
    .release = single_release,
};

}  // namespace

int vlan_proc_add_dev(net_device *vlandev) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(vlandev);
  vlan_net *vn = vlan_net_of(dev_net(vlandev));
  // The name "config" is refused before an entry is made, so vlan->dent is not touched on this
  // path.
  if (!strcmp(vlandev->name, "config"))
    return -EINVAL;
  // The device itself is the entry's data, and mode 0600 limits opening to the owner. A null
  // result is reported as -ENOBUFS, whatever the cause.
  vlan->dent = proc_create_data(vlandev->name, 0600, vn->proc_vlan_dir, &vlandev_fops, vlandev);
  if (!vlan->dent)
    return -ENOBUFS;
  return 0;
}

void vlan_proc_rem_dev(net_device *vlandev) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(vlandev);
  proc_remove(vlan->dent);
  // proc_remove ignores null, so clearing the pointer makes a repeated removal harmless.
  vlan->dent = nullptr;
}

// There is no per-namespace directory to create, so this cannot fail and vlan_proc_cleanup has
// nothing to undo.
int vlan_proc_init(net *) { return 0; }

void vlan_proc_cleanup(net *) {}

}  // namespace zavik
