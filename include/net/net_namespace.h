// The network namespace record. The system has one, init_net; these are the
// fields the device core keeps in it (the protocols add theirs).
#pragma once

#include <zavik/errno.h>
#include <zavik/idr.h>
#include <zavik/list.h>
#include <zavik/netdevice.h>
#include <zavik/refcount.h>
#include <zavik/sysctl.h>
#include <net/netns_ipv4.h>
#include <net/netns_ipv6.h>

namespace zavik {

struct net {
  refcount_t count;
  list_head list;
  list_head exit_list;
  list_head dev_base_head;                         // devices in registration order
  hlist_head dev_name_head[NETDEV_HASHENTRIES];    // by name hash
  hlist_head dev_index_head[NETDEV_HASHENTRIES];   // by ifindex & 255
  unsigned int dev_base_seq;                       // device-list changes, never 0 once counted
  int ifindex;                                     // the last index handed out
  unsigned int dev_unreg_count;                    // devices waiting on the todo list
  net_device *loopback_dev;
  // The namespace-private blocks of per-namespace operations, and the
  // identifiers this namespace gives its peers.
  struct net_generic *gen;
  idr netns_ids;
  int sysctl_somaxconn;
  // net.ipv4.tcp_timestamps: 1 turns on timestamps with per-connection
  // random offsets.
  int sysctl_tcp_timestamps;
  // The namespace's net.core table ("somaxconn").
  struct ctl_table_header *core_sysctl_hdr;
  // Packet-filter hook arrays of the IPv4 and IPv6 hook points.
  struct nf_hook_entries *nf_hooks_ipv4[5];
  struct nf_hook_entries *nf_hooks_ipv6[5];
  // The /proc/net/netfilter directory, the packet logger bound to each
  // family and the namespace's net.netfilter.nf_log table.
  struct proc_dir_entry *proc_netfilter;
  const struct nf_logger *nf_loggers[13];
  struct ctl_table_header *nf_log_dir_header;
  // The queue handler that takes packets of the queue verdict, or NULL.
  const struct nf_queue_handler *nf_qh;
  // The namespace's /proc "net" directory and its "stat" child.
  struct proc_dir_entry *proc_net;
  struct proc_dir_entry *proc_net_stat;
  // The namespace's /proc/sys/net tables (net/sysctl_net.cpp).
  sysctl_set sysctls;
  // Local sockets: the queue limit new sockets take (net.unix.max_dgram_qlen)
  // and the namespace's copy of that table.
  int unix_max_dgram_qlen;
  struct ctl_table_header *unix_ctl;
  // IPv4 settings and state.
  netns_ipv4 ipv4;
  // IPv6 settings and state.
  netns_ipv6 ipv6;
  // A random value drawn when the namespace is set up and mixed into the
  // socket tables' slot functions and hashes.
  u32 hash_mix;
};
inline u32 net_hash_mix(const net *n) { return n->hash_mix; }

struct inode;
struct file;
struct seq_file;
struct seq_operations;
// Opens of /proc/net files: the namespace is the data of the file's directory.
int seq_open_net(inode *inode, file *file, const seq_operations *ops, int size);
int single_open_net(inode *inode, file *file, int (*show)(seq_file *, void *));
int seq_release_net(inode *inode, file *file);
int single_release_net(inode *inode, file *file);

// The generic-pointer array: the length and an RCU head take the first
// three words, so data identifiers start at 3.
struct net_generic {
  union {
    struct {
      unsigned int len;
      rcu_head rcu;
    } s;
    void *head[3];
  };
  // Word id of the array (the data pointers follow the head).
  void *&slot(unsigned int id) { return reinterpret_cast<void **>(this)[id]; }
};
inline constexpr unsigned int MIN_PERNET_OPS_ID = 3;
inline void *net_generic_ptr(const net *n, unsigned int id) { return n->gen->slot(id); }

struct pernet_operations {
  list_head list;
  int (*init)(net *n);
  void (*exit)(net *n);
  void (*exit_batch)(list_head *net_exit_list);
  unsigned int *id;
  size_t size;
};

int register_pernet_subsys(pernet_operations *ops);
void unregister_pernet_subsys(pernet_operations *ops);
int register_pernet_device(pernet_operations *ops);
void unregister_pernet_device(pernet_operations *ops);
// Sets up init_net and runs the operations registered before it.
int net_ns_init();

int peernet2id(net *n, net *peer);
int peernet2id_alloc(net *n, net *peer);
bool peernet_has_id(net *n, net *peer);
net *get_net_ns_by_id(net *n, int id);
net *get_net_ns_by_pid(int pid);
net *get_net_ns_by_fd(int fd);
inline net *get_net(net *n) {
  refcount_inc(&n->count);
  return n;
}
inline void put_net(net *n) { refcount_dec(&n->count); }

extern net init_net;
inline net *dev_net(const net_device *) { return &init_net; }

#define for_each_netdev(n, d) list_for_each_entry(d, &(n)->dev_base_head, dev_list)
#define for_each_netdev_safe(n, d, nxt) list_for_each_entry_safe(d, nxt, &(n)->dev_base_head, dev_list)
#define for_each_netdev_rcu(n, d) for_each_netdev(n, d)

inline net_device *first_net_device(net *n) {
  return list_empty(&n->dev_base_head) ? nullptr : list_first_entry(&n->dev_base_head, net_device, dev_list);
}

}  // namespace zavik
