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

// The open, read and release of both files.
extern const file_operations tcp_afinfo_seq_fops;

// What a full socket's line shows beyond its addresses, in both formats.
struct tcp_proc_sock_fields {
  int timer_active;  // 1 retransmit, 4 zero-window probe, 2 keepalive, 0 none
  long timer_ticks;  // until the timer, at least 0
  u32 tx_queue;
  int rx_queue;
  int last;  // a listener's Fast Open limit, else ssthresh (-1 while initial)
};
void tcp_proc_sock_state(struct sock *sk, tcp_proc_sock_fields *f);
long tcp_proc_ticks_until(unsigned long expires);

// 0 or -ENOMEM.
int tcp_proc_register(net *n, tcp_proc_family *afinfo);
void tcp_proc_unregister(net *n, tcp_proc_family *afinfo);

}  // namespace zavik
