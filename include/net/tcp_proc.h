// /proc/net/tcp and /proc/net/tcp6: the iterator over TCP's hash tables
// shared by both families, each supplying its own line format.
#pragma once

#include <zavik/seq_file.h>
#include <zavik/types.h>

namespace zavik {

struct net;
struct file_operations;

inline constexpr u16 TCP_SEQ_STATE_LISTENING = 0, TCP_SEQ_STATE_ESTABLISHED = 1;

struct tcp_proc_family {
  const char *name;
  u16 family;
  const file_operations *seq_fops;
  seq_operations seq_ops;  // show from the family; start, next and stop filled at registration
};

// One open file's place in the tables.
struct tcp_iter_state {
  net *n;
  u16 family;
  u16 state;  // TCP_SEQ_STATE_*
  u32 bucket;
  u32 offset;  // records of the bucket already shown
  u32 num;     // the line number
  loff_t last_pos;
};

// 0 or -ENOMEM.
int tcp_proc_register(net *n, tcp_proc_family *afinfo);
void tcp_proc_unregister(net *n, tcp_proc_family *afinfo);

}  // namespace zavik
