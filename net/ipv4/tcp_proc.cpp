// /proc/net/tcp: one line per IPv4 TCP endpoint, listeners first (the 32
// listening chains), then the established hash with its request and
// TIME-WAIT records. The iterator remembers where the last read stopped so
// that reading the file page by page stays linear in the number of sockets.
#include <net/tcp.h>

#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/tcp_proc.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/uidgid.h>

namespace zavik {

namespace {

constexpr size_t TCP_LINE_WIDTH = 149;

tcp_iter_state *iter_state(seq_file *seq) { return static_cast<tcp_iter_state *>(seq->private_data); }

sock *sk_of(hlist_node *n) { return container_of(n, sock, node); }

// The first record of the chain from node on that belongs to the reader's
// namespace and family.
sock *first_of_family(tcp_iter_state *st, hlist_node *node) {
  for (; !is_a_nulls(node); node = node->next) {
    sock *sk = sk_of(node);
    if (sk->family == st->family && sock_net(sk) == st->n)
      return sk;
  }
  return nullptr;
}

sock *listening_get_next(seq_file *seq, sock *cur) {
  tcp_iter_state *st = iter_state(seq);
  hlist_node *node;
  if (!cur) {
    node = tcp_hashinfo.listening_hash[st->bucket].first;
  } else {
    st->num++;
    st->offset++;
    node = cur->node.next;
  }
  for (;;) {
    if (sock *sk = first_of_family(st, node))
      return sk;
    st->offset = 0;
    if (++st->bucket >= INET_LHTABLE_SIZE)
      return nullptr;
    node = tcp_hashinfo.listening_hash[st->bucket].first;
  }
}

sock *listening_get_idx(seq_file *seq, loff_t *pos) {
  tcp_iter_state *st = iter_state(seq);
  st->bucket = 0;
  st->offset = 0;
  sock *sk = listening_get_next(seq, nullptr);
  while (sk && *pos) {
    sk = listening_get_next(seq, sk);
    --*pos;
  }
  return sk;
}

bool empty_bucket(const tcp_iter_state *st) { return is_a_nulls(tcp_hashinfo.ehash[st->bucket].first); }

// Bottom halves stay disabled while a bucket's record is handed out.
sock *established_get_first(seq_file *seq) {
  tcp_iter_state *st = iter_state(seq);
  st->offset = 0;
  for (; st->bucket <= tcp_hashinfo.ehash_mask; ++st->bucket) {
    if (empty_bucket(st))
      continue;
    local_bh_disable();
    if (sock *sk = first_of_family(st, tcp_hashinfo.ehash[st->bucket].first))
      return sk;
    local_bh_enable();
  }
  return nullptr;
}

sock *established_get_next(seq_file *seq, sock *cur) {
  tcp_iter_state *st = iter_state(seq);
  st->num++;
  st->offset++;
  if (sock *sk = first_of_family(st, cur->node.next))
    return sk;
  local_bh_enable();
  ++st->bucket;
  return established_get_first(seq);
}

sock *established_get_idx(seq_file *seq, loff_t pos) {
  tcp_iter_state *st = iter_state(seq);
  st->bucket = 0;
  sock *sk = established_get_first(seq);
  while (sk && pos) {
    sk = established_get_next(seq, sk);
    --pos;
  }
  return sk;
}

sock *tcp_get_idx(seq_file *seq, loff_t pos) {
  tcp_iter_state *st = iter_state(seq);
  st->state = TCP_SEQ_STATE_LISTENING;
  sock *sk = listening_get_idx(seq, &pos);
  if (!sk) {
    st->state = TCP_SEQ_STATE_ESTABLISHED;
    sk = established_get_idx(seq, pos);
  }
  return sk;
}

// Resumes at the remembered bucket and offset.
sock *tcp_seek_last_pos(seq_file *seq) {
  tcp_iter_state *st = iter_state(seq);
  u32 offset = st->offset, orig_num = st->num;
  sock *sk = nullptr;
  switch (st->state) {
    case TCP_SEQ_STATE_LISTENING:
      if (st->bucket >= INET_LHTABLE_SIZE)
        break;
      st->state = TCP_SEQ_STATE_LISTENING;
      sk = listening_get_next(seq, nullptr);
      while (offset-- && sk)
        sk = listening_get_next(seq, sk);
      if (sk)
        break;
      st->bucket = 0;
      st->state = TCP_SEQ_STATE_ESTABLISHED;
      [[fallthrough]];
    case TCP_SEQ_STATE_ESTABLISHED:
      if (st->bucket > tcp_hashinfo.ehash_mask)
        break;
      sk = established_get_first(seq);
      while (offset-- && sk)
        sk = established_get_next(seq, sk);
      break;
    default:
      break;
  }
  st->num = orig_num;
  return sk;
}

void *tcp_seq_start(seq_file *seq, loff_t *pos) {
  tcp_iter_state *st = iter_state(seq);
  void *rc = nullptr;
  if (*pos && *pos == st->last_pos) {
    rc = tcp_seek_last_pos(seq);
    if (rc)
      goto out;
  }
  st->state = TCP_SEQ_STATE_LISTENING;
  st->num = 0;
  st->bucket = 0;
  st->offset = 0;
  rc = *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
out:
  st->last_pos = *pos;
  return rc;
}

void *tcp_seq_next(seq_file *seq, void *v, loff_t *pos) {
  tcp_iter_state *st = iter_state(seq);
  sock *rc = nullptr;
  if (v == SEQ_START_TOKEN) {
    rc = tcp_get_idx(seq, 0);
  } else if (st->state == TCP_SEQ_STATE_LISTENING) {
    rc = listening_get_next(seq, static_cast<sock *>(v));
    if (!rc) {
      st->state = TCP_SEQ_STATE_ESTABLISHED;
      st->bucket = 0;
      st->offset = 0;
      rc = established_get_first(seq);
    }
  } else {
    rc = established_get_next(seq, static_cast<sock *>(v));
  }
  ++*pos;
  st->last_pos = *pos;
  return rc;
}

void tcp_seq_stop(seq_file *seq, void *v) {
  tcp_iter_state *st = iter_state(seq);
  if (st->state == TCP_SEQ_STATE_ESTABLISHED && v)
    local_bh_enable();
}

void get_openreq4(const request_sock *req, seq_file *seq, int i) {
  const sock *rs = reinterpret_cast<const sock *>(req);
  sock *listener = req->rsk_listener;
  seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i,
             be32_to_cpu(rs->rcv_saddr), rs->num, be32_to_cpu(rs->daddr), ntohs(rs->dport), TCP_SYN_RECV, 0, 0, 1,
             tcp_proc_ticks_until(req->rsk_timer.expires), req->num_timeout,
             listener ? from_kuid_munged(nullptr, sock_i_uid(listener)) : 0u, 0, 0u, 0, static_cast<const void *>(req));
}

void get_tcp4_sock(sock *sk, seq_file *seq, int i) {
  tcp_proc_sock_fields f;
  tcp_proc_sock_state(sk, &f);
  const tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d", i,
             be32_to_cpu(sk->rcv_saddr), sk->num, be32_to_cpu(sk->daddr), ntohs(sk->dport), sk->state, f.tx_queue,
             f.rx_queue, f.timer_active, f.timer_ticks, icsk->retransmits, from_kuid_munged(nullptr, sock_i_uid(sk)),
             icsk->probes_out, sock_i_ino(sk), atomic_read(&sk->refcnt), static_cast<void *>(sk),
             static_cast<unsigned long>(icsk->rto), static_cast<unsigned long>(icsk->ack.ato),
             (icsk->ack.quick << 1) | icsk->ack.pingpong, tp->snd_cwnd, f.last);
}

// A TIME-WAIT record's line: its wait state (TIME-WAIT or FIN-WAIT-2) and
// the ticks left on its timer.
void get_timewait4_sock(const tcp_timewait_sock *tw, seq_file *seq, int i) {
  const sock *s = reinterpret_cast<const sock *>(tw);
  seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i,
             be32_to_cpu(s->rcv_saddr), s->num, be32_to_cpu(s->daddr), ntohs(s->dport), tw->tw_substate, 0, 0, 3,
             tcp_proc_ticks_until(tw->tw_timer.expires), 0, 0, 0, 0, atomic_read(&s->refcnt), static_cast<const void *>(tw));
}

int tcp4_seq_show(seq_file *seq, void *v) {
  seq->pad_until = seq->count + TCP_LINE_WIDTH;
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
  } else {
    auto *sk = static_cast<sock *>(v);
    int num = static_cast<int>(iter_state(seq)->num);
    if (sk->state == TCP_TIME_WAIT)
      get_timewait4_sock(tcp_twsk(sk), seq, num);
    else if (sk->state == TCP_NEW_SYN_RECV)
      get_openreq4(inet_reqsk(sk), seq, num);
    else
      get_tcp4_sock(sk, seq, num);
  }
  seq_pad(seq, '\n');
  return 0;
}

int tcp_seq_open(inode *ino, file *f) {
  auto *afinfo = static_cast<tcp_proc_family *>(PDE_DATA(ino));
  int err = seq_open_net(ino, f, &afinfo->seq_ops, sizeof(tcp_iter_state));
  if (err < 0)
    return err;
  tcp_iter_state *st = iter_state(static_cast<seq_file *>(f->private_data));
  st->family = afinfo->family;
  st->n = static_cast<net *>(proc_get_parent_data(ino));
  st->last_pos = 0;
  return 0;
}

}  // namespace

const file_operations tcp_afinfo_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tcp_seq_open,
    .release = seq_release_net,
};

namespace {

tcp_proc_family tcp4_seq_afinfo = {
    .name = "tcp",
    .family = AF_INET,
    .seq_fops = &tcp_afinfo_seq_fops,
    .seq_ops = {.start = nullptr, .stop = nullptr, .next = nullptr, .show = tcp4_seq_show},
};

int tcp4_proc_init_net(net *n) { return tcp_proc_register(n, &tcp4_seq_afinfo); }
void tcp4_proc_exit_net(net *n) { tcp_proc_unregister(n, &tcp4_seq_afinfo); }

pernet_operations tcp4_net_ops = {
    .init = tcp4_proc_init_net,
    .exit = tcp4_proc_exit_net,
};

}  // namespace

long tcp_proc_ticks_until(unsigned long expires) {
  long delta = static_cast<long>(expires - jiffies);
  return delta > 0 ? delta : 0;
}

void tcp_proc_sock_state(sock *sk, tcp_proc_sock_fields *f) {
  const tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  unsigned long timer_expires;
  if (icsk->pending_timer == ICSK_TIME_RETRANS || icsk->pending_timer == ICSK_TIME_REO_TIMEOUT ||
      icsk->pending_timer == ICSK_TIME_LOSS_PROBE) {
    f->timer_active = 1;
    timer_expires = icsk->timeout;
  } else if (icsk->pending_timer == ICSK_TIME_PROBE0) {
    f->timer_active = 4;
    timer_expires = icsk->timeout;
  } else if (timer_pending(&sk->timer)) {
    f->timer_active = 2;
    timer_expires = sk->timer.expires;
  } else {
    f->timer_active = 0;
    timer_expires = jiffies;
  }
  f->timer_ticks = tcp_proc_ticks_until(timer_expires);
  f->tx_queue = tp->write_seq - tp->snd_una;
  if (sk->state == TCP_LISTEN) {
    f->rx_queue = static_cast<int>(sk->ack_backlog);
    f->last = icsk->accept_queue.fastopenq.max_qlen;
  } else {
    s32 unread = static_cast<s32>(tp->rcv_nxt - tp->copied_seq);
    f->rx_queue = unread > 0 ? unread : 0;
    f->last = tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : static_cast<int>(tp->snd_ssthresh);
  }
}

int tcp_proc_register(net *n, tcp_proc_family *afinfo) {
  afinfo->seq_ops.start = tcp_seq_start;
  afinfo->seq_ops.next = tcp_seq_next;
  afinfo->seq_ops.stop = tcp_seq_stop;
  if (!proc_create_data(afinfo->name, 0444, n->proc_net, afinfo->seq_fops, afinfo))
    return -ENOMEM;
  return 0;
}

void tcp_proc_unregister(net *n, tcp_proc_family *afinfo) { remove_proc_entry(afinfo->name, n->proc_net); }

int __init tcp4_proc_init() { return register_pernet_subsys(&tcp4_net_ops); }
void tcp4_proc_exit() { unregister_pernet_subsys(&tcp4_net_ops); }

}  // namespace zavik
