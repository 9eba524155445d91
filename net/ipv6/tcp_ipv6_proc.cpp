// /proc/net/tcp6: one line per IPv6 TCP endpoint through TCP's shared
// iterator; addresses as four 32-bit words, lines not padded.
#include <net/inet_connection_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/inet6_sock.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <net/tcp_proc.h>
#include <zavik/jiffies.h>
#include <zavik/seq_file.h>
#include <zavik/uidgid.h>

namespace zavik {

namespace {

// The address's words, most significant first: its bytes in order.
struct addr_words {
  // The address is taken as raw bytes and read through ipv6_addr_word, so w[0] holds the first
  // four bytes. Printing the words with %08X from w[0] to w[3] then gives the address in its usual
  // reading order.
  u32 w[4];
  explicit addr_words(const u8 *a) {
    for (int i = 0; i < 4; i++)
      w[i] = ipv6_addr_word(reinterpret_cast<const in6_addr *>(a), i);
  }
};

// Turns an expiry time in jiffies into the time left, in the clock ticks user space reads. With HZ
// at 250 and USER_HZ at 100, 500 jiffies left print as 200.
inline unsigned long clock_ticks_until(unsigned long expires) {
  return jiffies_to_clock_t(static_cast<unsigned long>(tcp_proc_ticks_until(expires)));
}

// A pending handshake is a small request_sock, so only the leading fields it shares with sock may
// be read through rs. Queue sizes and the inode are printed as zeros, and the owner comes from the
// listener, or overflowuid when there is none.
void get_openreq6(seq_file *seq, const request_sock *req, int i) {
  const sock *rs = reinterpret_cast<const sock *>(req);
  const addr_words src(rs->v6_rcv_saddr), dest(rs->v6_daddr);
  sock *listener = req->rsk_listener;
  seq_printf(seq, "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d %pK\n",
             i, src.w[0], src.w[1], src.w[2], src.w[3], rs->num, dest.w[0], dest.w[1], dest.w[2], dest.w[3],
             ntohs(rs->dport), TCP_SYN_RECV, 0, 0, 1, clock_ticks_until(req->rsk_timer.expires), req->num_timeout,
             listener ? from_kuid_munged(nullptr, sock_i_uid(listener)) : overflowuid, 0, 0, 0,
             static_cast<const void *>(req));
}

// Needs a full socket, because tcp_sk and inet_csk reach fields that the smaller request and
// time-wait records do not have. tcp6_seq_show must sort those out first.
void get_tcp6_sock(seq_file *seq, sock *sp, int i) {
  tcp_proc_sock_fields f;
  tcp_proc_sock_state(sp, &f);
  const tcp_sock *tp = tcp_sk(sp);
  const inet_connection_sock *icsk = inet_csk(sp);
  const addr_words src(sp->v6_rcv_saddr), dest(sp->v6_daddr);
  // The delayed-ACK column packs two values: quick shifted left by one, with pingpong in the low
  // bit. A quick count of 8 with pingpong 1 prints as 17.
  seq_printf(seq,
             "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK "
             "%lu %lu %u %u %d\n",
             i, src.w[0], src.w[1], src.w[2], src.w[3], sp->num, dest.w[0], dest.w[1], dest.w[2], dest.w[3],
             ntohs(sp->dport), sp->state, f.tx_queue, f.rx_queue, f.timer_active,
             jiffies_to_clock_t(static_cast<unsigned long>(f.timer_ticks)), icsk->retransmits,
             from_kuid_munged(nullptr, sock_i_uid(sp)), icsk->probes_out, sock_i_ino(sp), atomic_read(&sp->refcnt),
             static_cast<void *>(sp), jiffies_to_clock_t(icsk->rto), jiffies_to_clock_t(icsk->ack.ato),
             (icsk->ack.quick << 1) | icsk->ack.pingpong, tp->snd_cwnd, f.last);
}

// Prints tw_substate, not the state field that brought the entry here. Like a request line it ends
// at the pointer, without the five congestion and timer columns of a full socket.
void get_timewait6_sock(seq_file *seq, const inet_timewait_sock *tw, int i) {
  const sock *s = reinterpret_cast<const sock *>(tw);
  const addr_words src(s->v6_rcv_saddr), dest(s->v6_daddr);
  seq_printf(seq, "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK\n",
             i, src.w[0], src.w[1], src.w[2], src.w[3], s->num, dest.w[0], dest.w[1], dest.w[2], dest.w[3],
             ntohs(s->dport), tw->tw_substate, 0, 0, 3, clock_ticks_until(tw->tw_timer.expires), 0, 0, 0, 0,
             atomic_read(&s->refcnt), static_cast<const void *>(tw));
}

int tcp6_seq_show(seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                  "rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
    return 0;
  }
  auto *sk = static_cast<sock *>(v);
  int num = static_cast<int>(static_cast<tcp_iter_state *>(seq->private_data)->num);
  // Both small kinds are recognised by state before the entry is treated as a full socket; the
  // state field lies in the part all three share.
  if (sk->state == TCP_TIME_WAIT)
    get_timewait6_sock(seq, inet_twsk(sk), num);
  else if (sk->state == TCP_NEW_SYN_RECV)
    get_openreq6(seq, inet_reqsk(sk), num);
  else
    get_tcp6_sock(seq, sk, num);
  return 0;
}

tcp_proc_family tcp6_seq_afinfo = {
    .name = "tcp6",
    .family = AF_INET6,
    .seq_fops = &tcp_afinfo_seq_fops,
    .seq_ops = {.start = nullptr, .stop = nullptr, .next = nullptr, .show = tcp6_seq_show},
};

}  // namespace

// The same record serves each namespace, so tcp6_proc_exit must be given the namespace that was
// registered here.
int tcp6_proc_init(net *n) { return tcp_proc_register(n, &tcp6_seq_afinfo); }
void tcp6_proc_exit(net *n) { tcp_proc_unregister(n, &tcp6_seq_afinfo); }

}  // namespace zavik
