// TCP: the socket record, the per-packet control block, the states and the
// engines' shared calls (net/ipv4/tcp*.cpp).
#pragma once

#include <net/inet_connection_sock.h>
#include <net/dst.h>
#include <net/inet_hashtables.h>
#include <net/ip_fib.h>
#include <zavik/netdevice.h>
#include <zavik/bug.h>
#include <zavik/byteorder.h>
#include <zavik/hrtimer.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/rbtree.h>
#include <zavik/timekeeping.h>
#include <zavik/win_minmax.h>

namespace zavik {

// ---- The header ---------------------------------------------------------------------

// 2-byte aligned like the IPv4 header in front of it.
struct __attribute__((packed, aligned(2))) tcphdr {
  __be16 source;
  __be16 dest;
  __be32 seq;
  __be32 ack_seq;
  u8 doff_res;  // data offset in the high four bits
  u8 flags;  // TCPHDR_*
  __be16 window;
  u16 check;  // as summed, no byte swap
  __be16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20, "the fixed TCP header");

inline constexpr u8 TCPHDR_FIN = 0x01, TCPHDR_SYN = 0x02, TCPHDR_RST = 0x04, TCPHDR_PSH = 0x08,
                    TCPHDR_ACK = 0x10, TCPHDR_URG = 0x20, TCPHDR_ECE = 0x40, TCPHDR_CWR = 0x80;

inline unsigned int tcp_doff(const tcphdr *th) { return th->doff_res >> 4; }
inline unsigned int __tcp_hdrlen(const tcphdr *th) { return tcp_doff(th) * 4; }
inline tcphdr *tcp_hdr(const skbuff *skb) { return reinterpret_cast<tcphdr *>(skb_transport_header(skb)); }
inline unsigned int tcp_hdrlen(const skbuff *skb) { return __tcp_hdrlen(tcp_hdr(skb)); }

// The fourth header word as received, masked for header prediction: data
// offset, flags less PSH, window.
inline constexpr u32 TCP_HP_BITS = ~(0x0F000000u | (static_cast<u32>(TCPHDR_PSH) << 16));
inline u32 tcp_flag_word(const tcphdr *th) {
  u32 w;
  __builtin_memcpy(&w, reinterpret_cast<const u8 *>(th) + 12, sizeof(w));
  return w;
}

// Option kinds and lengths.
inline constexpr u8 TCPOPT_EOL = 0, TCPOPT_NOP = 1, TCPOPT_MSS = 2, TCPOPT_WINDOW = 3, TCPOPT_SACK_PERM = 4,
                    TCPOPT_SACK = 5, TCPOPT_TIMESTAMP = 8, TCPOPT_FASTOPEN = 34, TCPOPT_EXP = 254;
inline constexpr u8 TCPOLEN_MSS = 4, TCPOLEN_WINDOW = 3, TCPOLEN_SACK_PERM = 2, TCPOLEN_TIMESTAMP = 10,
                    TCPOLEN_SACK_BASE = 2, TCPOLEN_SACK_PERBLOCK = 8, TCPOLEN_EXP_FASTOPEN_BASE = 4,
                    TCPOLEN_FASTOPEN_BASE = 2;
inline constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;
inline constexpr u32 TCPOLEN_TSTAMP_ALIGNED = 12;
inline constexpr u32 TCP_TS_OPTION_WORD = 0x0101080A;  // NOP, NOP, timestamps, 10
inline constexpr unsigned int MAX_TCP_OPTION_SPACE = 40;
inline constexpr unsigned int TCP_MAX_WSCALE = 14;
inline constexpr unsigned int TCP_NUM_SACKS = 4;
inline constexpr unsigned int MAX_TCP_HEADER = 256;  // room reserved in every buffer TCP builds
inline constexpr unsigned int TCP_MSS_DEFAULT = 536;
inline constexpr unsigned int TCP_INIT_CWND = 10;
inline constexpr u32 TCP_INFINITE_SSTHRESH = 0x7FFFFFFF;
inline constexpr int TCP_MIN_SND_MSS = 48;

// Clocks and timeouts, jiffies at 100 per second.
inline constexpr unsigned long TCP_RTO_MAX = 12000, TCP_RTO_MIN = 20, TCP_TIMEOUT_INIT = 100;
inline constexpr unsigned long TCP_DELACK_MIN = 4, TCP_DELACK_MAX = 20, TCP_ATO_MIN = 4;
inline constexpr unsigned long TCP_RESOURCE_PROBE_INTERVAL = 50;
inline constexpr unsigned long TCP_TIMEWAIT_LEN = 6000;
inline constexpr s32 TCP_PAWS_24DAYS = 60 * 60 * 24 * 24;
inline constexpr unsigned int TCP_MAX_QUICKACKS = 16;
// The true size of an unqueued pure ACK: keeps it out of the small-queue accounting.
inline constexpr unsigned int TCP_PURE_ACK_TRUESIZE = 2;

// A listener drops a connection attempt: counted on the socket.
inline void tcp_listendrop(const sock *sk) { atomic_inc(&const_cast<sock *>(sk)->drops); }

// The route metrics TCP reads.
inline constexpr int RTAX_INITCWND = 11, RTAX_INITRWND = 14;
inline constexpr u32 SKB_GSO_TCP_ECN = 1u << 2;
inline constexpr u32 tcp_skb_truesize(u32 size) { return SKB_TRUESIZE(size); }
inline u32 tcp_dst_mtu(const dst_entry *dst) {
  // The route's own answer counts first: it includes a path MTU learned
  // from a fragmentation-needed error.
  if (dst->ops && dst->ops->ipv4_route)
    return ipv4_route_mtu(dst);
  if (dst->ops && dst->ops->mtu)
    return dst->ops->mtu(dst);
  u32 mtu = dst_metric_raw(dst, RTAX_MTU);
  return mtu ? mtu : (dst->dev ? dst->dev->mtu : 0);
}
// The MSS a route advertises: its metric, else what its family derives from the MTU.
inline u32 tcp_dst_advmss(const dst_entry *dst) {
  u32 mss = dst_metric_raw(dst, RTAX_ADVMSS);
  return mss ? mss : dst->ops->default_advmss(dst);
}
inline bool tcp_dst_metric_locked(const dst_entry *dst, int metric) {
  return dst_metric_raw(dst, RTAX_LOCK) & (1u << metric);
}

// ---- Sequence numbers ----------------------------------------------------------------

inline bool before(u32 seq1, u32 seq2) { return static_cast<s32>(seq1 - seq2) < 0; }
inline bool after(u32 seq1, u32 seq2) { return before(seq2, seq1); }
// seq2 <= seq1 <= seq3, modulo 2^32.
inline bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }

// ---- States ----------------------------------------------------------------------------

// ESTABLISHED 1, SYN_SENT 2, SYN_RECV 3, FIN_WAIT1 4, CLOSE_WAIT 8, LAST_ACK 9
// and CLOSING 11, CLOSE 7 and LISTEN 10 come with the socket (net/sock.h).
inline constexpr u8 TCP_FIN_WAIT2 = 5, TCP_TIME_WAIT = 6, TCP_NEW_SYN_RECV = 12;
inline constexpr u32 tcpf(u8 state) { return 1u << state; }

// ---- The per-packet control block -------------------------------------------------------

struct tcp_seg_cb {
  u32 seq;
  u32 end_seq;
  union {
    u32 tcp_tw_isn;  // input
    struct {
      u16 tcp_gso_segs;
      u16 tcp_gso_size;
    };  // output
  };
  u8 tcp_flags;
  u8 sacked;  // TCPCB_*; on input, the offset of a SACK option
  u8 ip_dsfield;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  u8 txstamp_ack : 1, eor : 1, has_rxtstamp : 1, unused : 5;
#else
  u8 unused : 5, has_rxtstamp : 1, eor : 1, txstamp_ack : 1;
#endif
  u32 ack_seq;
  union {
    struct {
      u32 in_flight : 30, is_app_limited : 1, unused2 : 1;
      u32 delivered;
      u64 first_tx_mstamp;
      u64 delivered_mstamp;
    } tx;
    inet_skb_parm h4;
  };
};
static_assert(sizeof(tcp_seg_cb) <= sizeof(skbuff::cb), "the control block fits the packet's control area");

inline tcp_seg_cb *TCP_SKB_CB(const skbuff *skb) {
  return reinterpret_cast<tcp_seg_cb *>(const_cast<char *>(skb->cb));
}

inline constexpr u8 TCPCB_SACKED_ACKED = 0x01, TCPCB_SACKED_RETRANS = 0x02, TCPCB_LOST = 0x04,
                    TCPCB_REPAIRED = 0x10, TCPCB_EVER_RETRANS = 0x80;
inline constexpr u8 TCPCB_RETRANS = TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_REPAIRED;

inline unsigned int tcp_skb_pcount(const skbuff *skb) { return TCP_SKB_CB(skb)->tcp_gso_segs; }
inline void tcp_skb_pcount_set(skbuff *skb, int segs) { TCP_SKB_CB(skb)->tcp_gso_segs = static_cast<u16>(segs); }

// ---- Received options ------------------------------------------------------------------

struct tcp_rx_options {
  s32 ts_recent_stamp;  // seconds clock when ts_recent was stored; 0 = never
  u32 ts_recent;
  u32 rcv_tsval;
  u32 rcv_tsecr;
  u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 4, snd_wscale : 4, rcv_wscale : 4;
  u8 num_sacks;
  u16 user_mss;
  u16 mss_clamp;
};
// `sack_ok` bits.
inline constexpr u8 TCP_SACK_SEEN = 1, TCP_FACK_ENABLED = 2, TCP_DSACK_SEEN = 4;

inline void tcp_clear_options(tcp_rx_options *rx_opt) {
  rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
  rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
}

// A Fast Open cookie as parsed or sent.
struct tcp_fastopen_cookie {
  u8 val[16];
  s8 len;  // -1 none, 0 a request, 4..16 a cookie
  bool exp;  // the experimental option form
};

struct tcp_sack_block {
  u32 start_seq;
  u32 end_seq;
};


// ---- The socket ---------------------------------------------------------------------------

inline constexpr u8 TCP_ECN_OK = 1, TCP_ECN_QUEUE_CWR = 2, TCP_ECN_DEMAND_CWR = 4, TCP_ECN_SEEN = 8;
inline constexpr u8 TCP_NAGLE_OFF = 1, TCP_NAGLE_CORK = 2, TCP_NAGLE_PUSH = 4;

struct tcp_fastopen_request;

struct tcp_sock {
  inet_connection_sock inet_conn;
  u16 tcp_header_len;  // 20, or 32 with timestamps
  u16 gso_segs;
  __be32 pred_flags;  // header-prediction pattern; 0 = fast path off
  u64 bytes_received;
  u32 segs_in;
  u32 data_segs_in;
  u32 rcv_nxt;
  u32 copied_seq;  // next sequence number the application reads
  u32 rcv_wup;  // rcv_nxt at the last window advertisement
  u32 snd_nxt;
  u32 segs_out;
  u32 data_segs_out;
  u64 bytes_acked;
  u32 snd_una;
  u32 snd_sml;  // end of the last segment smaller than the MSS
  u32 rcv_tstamp;  // jiffies of the last ACK received
  u32 lsndtime;  // jiffies of the last data sent
  u32 tsoffset;
  list_head tsq_node;
  u32 snd_wl1;
  u32 snd_wnd;
  u32 max_window;
  u32 mss_cache;
  u32 window_clamp;
  u32 rcv_ssthresh;
  u16 advmss;
  u32 chrono_start;
  u32 chrono_stat[3];
  u8 chrono_type : 2, rate_app_limited : 1, fastopen_connect : 1, is_sack_reneg : 1, unused : 3;
  u8 nonagle : 4, thin_lto : 1, repair : 1, unused1 : 2;
  u8 repair_queue;
  u8 save_syn : 1, syn_data_acked : 1, syn_data : 1, syn_fastopen : 1, syn_fastopen_exp : 1, unused2 : 3;
  u32 srtt_us;
  u32 mdev_us;
  u32 mdev_max_us;
  u32 rttvar_us;
  u32 rtt_seq;
  minmax_sample rtt_min[3];  // a `minmax` filter
  u32 packets_out;
  u32 retrans_out;
  u16 urg_data;
  u8 ecn_flags;
  u8 keepalive_probes;
  u32 reordering;
  u32 snd_up;
  tcp_rx_options rx_opt;
  u32 snd_ssthresh;
  u32 snd_cwnd;
  u32 snd_cwnd_cnt;
  u32 snd_cwnd_clamp;
  u32 snd_cwnd_used;
  u32 snd_cwnd_stamp;
  u32 prior_cwnd;
  u32 prr_delivered;
  u32 prr_out;
  u32 delivered;
  u32 lost;
  u32 app_limited;
  u64 first_tx_mstamp;
  u64 delivered_mstamp;
  u32 rate_delivered;
  u32 rate_interval_us;
  u32 rcv_wnd;
  u32 write_seq;  // just past the last byte the application queued
  u32 notsent_lowat;
  u32 pushed_seq;
  u32 lost_out;
  u32 sacked_out;
  u32 fackets_out;
  hrtimer pacing_timer;
  skbuff *lost_skb_hint;
  skbuff *retransmit_skb_hint;
  rb_root out_of_order_queue;
  skbuff *ooo_last_skb;
  tcp_sack_block duplicate_sack[1];  // directly in front of selective_acks
  tcp_sack_block selective_acks[4];
  tcp_sack_block recv_sack_cache[4];
  skbuff *highest_sack;
  int lost_cnt_hint;
  u32 prior_ssthresh;
  u32 high_seq;  // snd_nxt when recovery started
  u32 retrans_stamp;  // ms clock of the first retransmission (or SYN)
  u32 undo_marker;
  int undo_retrans;
  u32 total_retrans;
  u32 urg_seq;
  unsigned int keepalive_time;
  unsigned int keepalive_intvl;
  int linger2;
  struct {
    u32 rtt_us;
    u32 seq;
    u32 time;
  } rcv_rtt_est;
  struct {
    u32 space;
    u32 seq;
    u32 time;
  } rcvq_space;
  u32 tlp_high_seq;
  u64 tcp_mstamp;  // clock_us, refreshed per segment
  u32 rack_mstamp;
  u32 last_oow_ack_time;  // jiffies of the last reply to an out-of-window segment
  u32 mtu_info;  // next-hop MTU of the last fragmentation-needed error
  // fastopen_active_check: the blackhole period of active Fast Open ended;
  // this connection tells whether the path works again.
  u8 fastopen_no_cookie : 1, fastopen_client_fail : 2, fastopen_active_check : 1, unused3 : 4;
  tcp_fastopen_request *fastopen_req;
  request_sock *fastopen_rsk;
  u32 *saved_syn;
  // Congestion-window validation of the write scheduler and MTU probing:
  // the largest flight of the current window, where that window ends,
  // whether the last flight was limited by the congestion window, and the
  // sequence range of the MTU probe in flight.
  u32 max_segs_unacked;
  u32 max_segs_seq;
  u8 cwnd_limited;
  u32 mtu_probe_seq_start;
  u32 mtu_probe_seq_end;
  // Loss recovery (tcp_sack.cpp, tcp_recovery.cpp, tcp_retrans.cpp): the
  // time-based detector's reference (send time in µs, end sequence and RTT
  // of the most recently sent packet the peer got), whether it moved since
  // the last scan, whether reordering was seen; F-RTO after a timeout;
  // whether the loss probe in flight is a retransmission.
  u64 rack_xmit_us;
  u32 rack_end_seq;
  u32 rack_rtt_us;
  u8 rack_advanced : 1, rack_reord : 1, frto : 1, tlp_retrans : 1, unused4 : 4;
};

// The IPv4 socket object is 1512 bytes: room for what later engines add.
inline constexpr unsigned int TCP_SOCK_SIZE = 1512;

inline tcp_sock *tcp_sk(const struct sock *sk) { return reinterpret_cast<tcp_sock *>(const_cast<struct sock *>(sk)); }

// Whether the record is a full socket (not a request or TIME-WAIT record).
inline bool tcp_fullsock(const struct sock *sk) { return !(tcpf(sk->state) & (tcpf(TCP_TIME_WAIT) | tcpf(TCP_NEW_SYN_RECV))); }

inline u32 tcp_receive_window(const tcp_sock *tp) {
  s32 win = static_cast<s32>(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
  return win < 0 ? 0 : static_cast<u32>(win);
}

inline unsigned int tcp_packets_in_flight(const tcp_sock *tp) {
  return tp->packets_out - tp->sacked_out - tp->lost_out + tp->retrans_out;
}

// The millisecond clock of the timestamp option.
inline u32 tcp_time_stamp(const tcp_sock *tp) { return static_cast<u32>(div_u64(tp->tcp_mstamp, 1000)); }
u64 tcp_clock_us();
// The connection's microsecond clock moves on to now, never back; twice a
// segment on receive, so inline.
__always_inline void tcp_mstamp_refresh(tcp_sock *tp) {
  const u64 now = div_u64_small(ktime_get_ns(), 1000);
  if (now > tp->tcp_mstamp)
    tp->tcp_mstamp = now;
}

inline void __tcp_fast_path_on(tcp_sock *tp, u32 snd_wnd) {
  tp->pred_flags = cpu_to_be32((static_cast<u32>(tp->tcp_header_len) << 26) | (static_cast<u32>(TCPHDR_ACK) << 16) | snd_wnd);
}
inline void tcp_fast_path_on(tcp_sock *tp) { __tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale); }
void tcp_fast_path_check(struct sock *sk);

extern int sysctl_tcp_adv_win_scale;
inline int tcp_win_from_space(int space) {
  const int s = sysctl_tcp_adv_win_scale;
  return s <= 0 ? space >> -s : space - (space >> s);
}
int tcp_full_space(const struct sock *sk);

// Deferred work of a socket owned by a task and the small-queue state (`tsq_flags`).
inline constexpr unsigned long TSQF_THROTTLED = 1ul << 0, TSQF_QUEUED = 1ul << 1, TCPF_TSQ_DEFERRED = 1ul << 2,
                               TCPF_WRITE_TIMER_DEFERRED = 1ul << 3, TCPF_DELACK_TIMER_DEFERRED = 1ul << 4;
inline constexpr unsigned long TCPF_MTU_REDUCED_DEFERRED = 1ul << 5;

// ---- Memory and the protocol record --------------------------------------------------------

extern long tcp_memory_allocated;
extern s64 tcp_sockets_allocated;
extern s64 tcp_orphan_count;
extern int tcp_memory_pressure;
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_rmem[3];
extern int sysctl_tcp_max_orphans;
extern inet_hashinfo tcp_hashinfo;

inline bool tcp_under_memory_pressure() { return tcp_memory_pressure != 0; }

void tcp_init_sock(struct sock *sk);
int tcp_v4_init_sock(struct sock *sk);
void tcp_v4_destroy_sock(struct sock *sk);
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);
void tcp_enter_memory_pressure(struct sock *sk);
void tcp_leave_memory_pressure(struct sock *sk);
bool tcp_stream_memory_free(const struct sock *sk);
bool tcp_check_oom(struct sock *sk, int shift);
skbuff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp, bool force_schedule);
void tcp_write_queue_purge(struct sock *sk);
void sk_forced_mem_schedule(struct sock *sk, int size);
// The charge of what keeps a socket going when the pool refuses it (the
// first segment into an empty receive queue, the first buffer of a send on
// an empty write queue): taken past tcp_mem's hard limit only while the
// pool stays within an eighth beyond it, however many sockets ask; false
// when refused.
bool tcp_mem_schedule_first(struct sock *sk, int size);
// The same for in-order data the pool refused into a non-empty receive
// queue, while the socket is within its receive buffer: a dropped in-order
// segment stalls its connection until the sender's retransmission timer.
bool tcp_mem_schedule_in_order(struct sock *sk, int size);

// ---- Receive entry and replies (tcp_ipv4.cpp) ----------------------------------------------

int tcp_v4_rcv(skbuff *skb);
int tcp_v4_early_demux(skbuff *skb);
int tcp_v4_do_rcv(struct sock *sk, skbuff *skb);
bool tcp_add_backlog(struct sock *sk, skbuff *skb);
int tcp_filter(struct sock *sk, skbuff *skb);
void tcp_v4_send_reset(const struct sock *sk, skbuff *skb);
void tcp_v4_send_ack(const struct sock *sk, skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                     int reply_flags, u8 tos);
void tcp_v4_err(skbuff *icmp_skb, u32 info);
void tcp_v4_mtu_reduced(struct sock *sk);
void inet_sk_rx_dst_set(struct sock *sk, const skbuff *skb);
void tcp_v4_send_check(struct sock *sk, skbuff *skb);
void __tcp_v4_send_check(skbuff *skb, __be32 saddr, __be32 daddr);

// ---- Receive engine (tcp_input.cpp) ------------------------------------------------------

void tcp_parse_options(const net *n, const skbuff *skb, tcp_rx_options *opt_rx, int estab,
                       tcp_fastopen_cookie *foc);
void tcp_parse_fastopen_option(int len, const unsigned char *cookie, bool syn, tcp_fastopen_cookie *foc, bool exp);
bool tcp_validate_incoming(struct sock *sk, skbuff *skb, const tcphdr *th);
void tcp_send_challenge_ack(struct sock *sk);
bool tcp_oow_rate_limited(net *n, const skbuff *skb, u32 *last_oow_ack_time);
void tcp_send_dupack(struct sock *sk, const skbuff *skb);
bool tcp_paws_check(const tcp_rx_options *rx_opt, int paws_win);
void tcp_rcv_established(struct sock *sk, skbuff *skb, const tcphdr *th);
int tcp_rcv_state_process(struct sock *sk, skbuff *skb);
void tcp_fin(struct sock *sk);
void tcp_reset(struct sock *sk);
void tcp_finish_connect(struct sock *sk, skbuff *skb);
void tcp_drop(struct sock *sk, skbuff *skb);

// `tcp_ack` event flags.
inline constexpr int FLAG_DATA = 0x1, FLAG_WIN_UPDATE = 0x2, FLAG_DATA_ACKED = 0x4, FLAG_RETRANS_DATA_ACKED = 0x8,
                     FLAG_SYN_ACKED = 0x10, FLAG_DATA_SACKED = 0x20, FLAG_ECE = 0x40, FLAG_LOST_RETRANS = 0x80,
                     FLAG_SLOWPATH = 0x100, FLAG_ORIG_SACK_ACKED = 0x200, FLAG_SND_UNA_ADVANCED = 0x400,
                     FLAG_DSACKING_ACK = 0x800, FLAG_SET_XMIT_TIMER = 0x1000, FLAG_SACK_RENEGING = 0x2000,
                     FLAG_UPDATE_TS_RECENT = 0x4000, FLAG_NO_CHALLENGE_ACK = 0x8000;
inline constexpr int FLAG_ACKED = FLAG_DATA_ACKED | FLAG_SYN_ACKED;
inline constexpr int FLAG_NOT_DUP = FLAG_DATA | FLAG_WIN_UPDATE | FLAG_ACKED;
inline constexpr int FLAG_FORWARD_PROGRESS = FLAG_ACKED | FLAG_DATA_SACKED;
inline constexpr int FLAG_CA_ALERT = FLAG_DATA_SACKED | FLAG_ECE | FLAG_DSACKING_ACK;

int tcp_ack(struct sock *sk, const skbuff *skb, int flag);
void tcp_rearm_rto(struct sock *sk);
void tcp_check_space(struct sock *sk);
void tcp_sndbuf_expand(struct sock *sk);
u32 tcp_init_cwnd(const tcp_sock *tp, const dst_entry *dst);

// ---- Transmit engine (tcp_output.cpp) ----------------------------------------------------

// The option plan of one segment.
inline constexpr u16 OPTION_SACK_ADVERTISE = 1 << 0, OPTION_TS = 1 << 1, OPTION_WSCALE = 1 << 3,
                     OPTION_FAST_OPEN_COOKIE = 1 << 8;
// Zeroes the first Bytes bytes of a small word-aligned record with one store
// a word, in line: optimizing for size, the compiler calls memset for more
// than four words, which costs several times the stores at these sizes.
template <unsigned int Bytes>
__always_inline void tcp_zero_words(void *p) {
  static_assert(Bytes % 4 == 0 && Bytes <= 64, "a small record of whole words");
  using word = u32 __attribute__((may_alias));
  word *w = static_cast<word *>(p);
#pragma GCC unroll 16
  for (unsigned int i = 0; i < Bytes / 4; ++i)
    w[i] = 0;
}

struct tcp_out_options {
  u16 options;
  u16 mss;
  u8 ws;
  u8 num_sack_blocks;
  u32 tsval, tsecr;
  tcp_fastopen_cookie *fastopen_cookie;
};

int __tcp_transmit_skb(struct sock *sk, skbuff *skb, int clone_it, gfp_t gfp_mask, u32 rcv_nxt);
void tcp_options_write(__be32 *ptr, tcp_sock *tp, tcp_out_options *opts);
unsigned int tcp_syn_options(struct sock *sk, skbuff *skb, tcp_out_options *opts);
// Plans a Fast Open cookie (none when foc is null or its length negative)
// into what is left of the option room; whether it fitted.
bool tcp_plan_fastopen_cookie(tcp_out_options *opts, tcp_fastopen_cookie *foc, unsigned int *remaining);
unsigned int tcp_established_options(struct sock *sk, skbuff *skb, tcp_out_options *opts);
// The option bytes an established segment sent now carries: the timestamps
// when in use, then the SACK blocks due (a pending D-SACK first) that fit.
// *blocks, when given, gets the number of blocks.
__always_inline unsigned int tcp_established_options_size(const tcp_sock *tp, u8 *blocks = nullptr) {
  unsigned int size = tp->rx_opt.tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0;
  unsigned int eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
  if (eff_sacks) {
    unsigned int fit = (MAX_TCP_OPTION_SPACE - size - TCPOLEN_SACK_BASE - 2) / TCPOLEN_SACK_PERBLOCK;
    unsigned int n = eff_sacks < fit ? eff_sacks : fit;
    if (blocks)
      *blocks = static_cast<u8>(n);
    size += TCPOLEN_SACK_BASE + 2 + n * TCPOLEN_SACK_PERBLOCK;
  }
  return size;
}
u32 __tcp_select_window(struct sock *sk);
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok, u8 *rcv_wscale,
                               u32 init_rcv_wnd);
u32 tcp_default_init_rwnd(u32 mss);
void tcp_event_new_data_sent(struct sock *sk, skbuff *skb);
// tcp_event_new_data_sent without its timer step: whether the retransmission
// timer wants re-arming, which the caller does (or a loss probe it schedules
// takes the timer's place). Inline: it runs for every packet sent.
inline bool tcp_new_data_sent(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  u32 prior_packets = tp->packets_out;
  skbuff *next = skb->next;
  sk->send_head = next == reinterpret_cast<skbuff *>(&sk->write_queue) ? nullptr : next;
  tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
  tp->packets_out += tcp_skb_pcount(skb);
  return !prior_packets || inet_csk(sk)->pending_timer == ICSK_TIME_LOSS_PROBE;
}
int tcp_connect(struct sock *sk);
void tcp_connect_queue_skb(struct sock *sk, skbuff *skb);
int tcp_send_synack(struct sock *sk);
void tcp_send_fin(struct sock *sk);
void tcp_send_active_reset(struct sock *sk, gfp_t priority);
void tcp_send_ack(struct sock *sk);
void __tcp_send_ack(struct sock *sk, u32 rcv_nxt);
void tcp_send_delayed_ack(struct sock *sk);
int tcp_write_wakeup(struct sock *sk, int mib);
void tcp_send_probe0(struct sock *sk);
void tcp_send_window_probe(struct sock *sk);
u32 tcp_acceptable_seq(const struct sock *sk);
void tcp_init_nondata_skb(skbuff *skb, u32 seq, u8 flags);

// ---- Calls into the timers, congestion control, recovery and the other engines ---------------

void tcp_init_xmit_timers(struct sock *sk);
void tcp_assign_congestion_control(struct sock *sk);
void tcp_init_congestion_control(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
void tcp_cleanup_ulp(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
unsigned int tcp_current_mss(struct sock *sk);
// tcp_current_mss inline, for the sending runs of every ACK and completion.
__always_inline unsigned int __tcp_current_mss(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  const dst_entry *dst = sk->dst_cache;
  u32 mss_now = tp->mss_cache;
  if (dst) {
    u32 mtu = tcp_dst_mtu(dst);
    if (mtu != inet_csk(sk)->last_pmtu)
      mss_now = tcp_sync_mss(sk, mtu);
  }
  // Options due now (pending SACK blocks) shrink the payload: only their
  // size matters here, not their values.
  u32 header_len = tcp_established_options_size(tp) + sizeof(tcphdr);
  if (header_len != tp->tcp_header_len)
    mss_now -= header_len - tp->tcp_header_len;
  return mss_now;
}
void tcp_mtup_init(struct sock *sk);
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_init_buffer_space(struct sock *sk);
void tcp_data_queue(struct sock *sk, skbuff *skb);
void tcp_urg(struct sock *sk, skbuff *skb, const tcphdr *th);
void tcp_event_data_recv(struct sock *sk, skbuff *skb);
void __tcp_ack_snd_check(struct sock *sk, int ofo_possible);
void tcp_push_pending_frames(struct sock *sk);
// The same after an incoming segment whose entry refreshed clock_us, with
// the writers woken for the space it freed.
void tcp_push_and_check(struct sock *sk);
void tcp_enter_quickack_mode(struct sock *sk, unsigned int max_quickacks);
void tcp_enter_cwr(struct sock *sk);
void tcp_time_wait(struct sock *sk, int state, int timeo);
int tcp_conn_request_v4(struct sock *sk, skbuff *skb);
void tcp_init_metrics(struct sock *sk);
void tcp_update_metrics(struct sock *sk);
void tcp_retransmit_timer(struct sock *sk);
void tcp_simple_retransmit(struct sock *sk);
// Retransmission and loss recovery, called by the timers.
void tcp_enter_loss(struct sock *sk);
int tcp_retransmit_skb(struct sock *sk, skbuff *skb, int segs);
void tcp_xmit_retransmit_queue(struct sock *sk);
bool __tcp_schedule_loss_probe(struct sock *sk, bool advancing_rto);
// Arms the loss probe's timer when a probe is due; true when armed. A probe
// is refused while new data can still go out, the usual case after an ACK
// or a sending run: that test is inline, the others out of line.
inline bool tcp_schedule_loss_probe(struct sock *sk, bool advancing_rto) {
  const tcp_sock *tp = tcp_sk(sk);
  if (tp->snd_cwnd > tcp_packets_in_flight(tp) && sk->send_head)
    return false;
  return __tcp_schedule_loss_probe(sk, advancing_rto);
}
void tcp_send_loss_probe(struct sock *sk);
void tcp_rack_reo_timeout(struct sock *sk);
// The Fast Open part of the metrics cache, fed by the handshake and its timer.
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, tcp_fastopen_cookie *cookie, bool syn_lost, u16 try_exp);
// The delivery state a packet sent now carries for its rate sample (inline:
// it runs for every packet sent).
inline void tcp_rate_skb_sent(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  // The first packet after an idle period starts the send and delivery clocks.
  if (!tp->packets_out)
    tp->first_tx_mstamp = tp->delivered_mstamp = static_cast<u64>(skb->tstamp);
  tcp_seg_cb *scb = TCP_SKB_CB(skb);
  scb->tx.first_tx_mstamp = tp->first_tx_mstamp;
  scb->tx.delivered_mstamp = tp->delivered_mstamp;
  scb->tx.delivered = tp->delivered;
  scb->tx.is_app_limited = tp->app_limited ? 1 : 0;
}
void tcp_update_pacing_rate(struct sock *sk);
int tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us);
// Socket calls (TCP II).
void tcp_close(struct sock *sk, long timeout);
int tcp_v4_connect(struct sock *sk, sockaddr *uaddr, int addr_len);
int tcp_disconnect(struct sock *sk, int flags);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err, bool kern);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);
void tcp_shutdown(struct sock *sk, int how);
// Moves the state as a close does; whether a FIN is due (tcp_close.cpp).
int tcp_close_state(struct sock *sk);
int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
void tcp_set_keepalive(struct sock *sk, int val);
int tcp_sendmsg(struct sock *sk, msghdr *msg, size_t size);
int tcp_recvmsg(struct sock *sk, msghdr *msg, size_t len, int nonblock, int flags, int *addr_len);
int tcp_sendpage(struct sock *sk, page *pg, int offset, size_t size, int flags);
void tcp_release_cb(struct sock *sk);
int tcp_abort(struct sock *sk, int err);
extern request_sock_ops tcp_request_sock_ops;
extern inet_connection_sock_af_ops ipv4_specific;
int ip_queue_xmit(struct sock *sk, skbuff *skb, flowi4 *fl4);
int tcp_v4_conn_request(struct sock *sk, skbuff *skb);
// Listeners, requests, children and cookies (TCP II, TCP V).
void inet_csk_destroy_sock(struct sock *sk);
dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long timeout);
struct sock *cookie_v4_check(struct sock *sk, skbuff *skb);
bool tcp_peer_is_proven(request_sock *req, dst_entry *dst);
int tcp_child_process(struct sock *parent, struct sock *child, skbuff *skb);
int tcp_v4_reqsk_rcv(struct sock *req, skbuff *skb);
void tcp_req_err(struct sock *req, u32 seq, bool abort);
u32 tcp_rsk_snt_isn(const request_sock *req);
struct sock *tcp_check_req(struct sock *sk, skbuff *skb, request_sock *req, bool fastopen);
void tcp_synack_rtt_meas(struct sock *sk, request_sock *req);
void tcp_v4_redirect(struct sock *sk, skbuff *icmp_skb);
// Listener SYN handling, requests and children (tcp_ipv4.cpp, tcp_conn_request.cpp, tcp_minisocks.cpp).
enum tcp_synack_type { TCP_SYNACK_NORMAL, TCP_SYNACK_FASTOPEN, TCP_SYNACK_COOKIE };
struct tcp_request_sock_af_ops {
  u16 mss_clamp;
  void (*init_req)(request_sock *req, const struct sock *sk, skbuff *skb);
  u32 (*cookie_init_seq)(const skbuff *skb, u16 *mss);
  dst_entry *(*route_req)(const struct sock *sk, flowi *fl, const request_sock *req);
  u32 (*init_seq)(const skbuff *skb);
  u32 (*init_ts_off)(const net *n, const skbuff *skb);
  int (*send_synack)(const struct sock *sk, dst_entry *dst, flowi *fl, request_sock *req,
                     tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type);
};
extern const tcp_request_sock_af_ops tcp_request_sock_ipv4_ops;
int tcp_conn_request(request_sock_ops *rsk_ops, const tcp_request_sock_af_ops *af_ops, struct sock *sk, skbuff *skb);
request_sock *inet_reqsk_alloc(const request_sock_ops *ops, struct sock *sk_listener, bool attach_listener);
skbuff *tcp_make_synack(const struct sock *sk, dst_entry *dst, request_sock *req, tcp_fastopen_cookie *foc,
                        enum tcp_synack_type synack_type);
int tcp_rtx_synack(const struct sock *sk, request_sock *req);
void tcp_syn_ack_timeout(const request_sock *req);
void tcp_openreq_init_rwin(request_sock *req, const struct sock *sk_listener, const dst_entry *dst);
struct sock *tcp_create_openreq_child(const struct sock *sk, request_sock *req, skbuff *skb);
void tcp_ca_openreq_child(struct sock *sk, const dst_entry *dst);
struct sock *tcp_v4_syn_recv_sock(const struct sock *sk, skbuff *skb, request_sock *req, dst_entry *dst,
                                  request_sock *req_unhash, bool *own_req);
void tcp_v4_reqsk_send_ack(const struct sock *sk, skbuff *skb, request_sock *req);
// TIME-WAIT records (TCP IV).
bool tcp_v4_timewait_rcv(struct sock *tw, skbuff *skb);
bool tcp_twsk_unique(struct sock *sk, struct sock *sktw, struct sock **twp);
void inet_twsk_deschedule_put(struct sock *tw);
void inet_twsk_bind_unhash(struct sock *tw, inet_hashinfo *hashinfo);
void inet_twsk_free(struct sock *tw);
void inet_twsk_purge(inet_hashinfo *hashinfo, int family);
extern inet_timewait_death_row tcp_death_row;
// Recovery, the scoreboard, congestion control and pacing (TCP III, TCP IV).
struct tcp_sacktag_state;
int tcp_sacktag_write_queue(struct sock *sk, const skbuff *ack_skb, u32 prior_snd_una, tcp_sacktag_state *state);
void tcp_sacktag_old_ack(struct sock *sk, const skbuff *ack_skb, u32 prior_snd_una);
// The recovery step of a dubious ACK; *rexmit asks for a recovery transmission.
void tcp_fastretrans_alert(struct sock *sk, int acked, bool is_dupack, int *flag, int *rexmit);
void tcp_cong_avoid(struct sock *sk, u32 ack, u32 acked);
void tcp_in_ack_event(struct sock *sk, u32 flags);
void tcp_ca_event(struct sock *sk, int event);
bool tcp_ca_needs_ecn(const struct sock *sk);
bool tcp_ca_has_rate_control(const struct sock *sk);
u32 tcp_ca_sndbuf_factor(const struct sock *sk);
void tcp_ca_dst_init(struct sock *sk, const dst_entry *dst);
bool tcp_dst_wants_ecn(const dst_entry *dst);
void tcp_cwnd_restart(struct sock *sk);
void tcp_clear_retrans(tcp_sock *tp);
int tcp_trim_head(struct sock *sk, skbuff *skb, u32 len);
int tcp_fragment(struct sock *sk, skbuff *skb, u32 len, unsigned int mss_now, gfp_t gfp);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_wfree(skbuff *skb);
u16 tcp_advertise_mss(struct sock *sk);
u16 tcp_mss_clamp(const tcp_sock *tp, u32 mss);
// Receive queueing and ACK scheduling (TCP III).
// Queues in-order data (header stripped); true when it was merged into the
// queue's tail, *fragstolen when its data area went with it.
bool tcp_queue_rcv(struct sock *sk, skbuff *skb, unsigned int hdrlen, bool *fragstolen);
void tcp_rcv_rtt_measure_ts(struct sock *sk, const skbuff *skb);
// Fast Open (TCP V).
tcp_fastopen_cookie *tcp_fastopen_send_cookie(tcp_sock *tp);
int tcp_send_syn_data(struct sock *sk, skbuff *syn);
bool tcp_rcv_fastopen_synack(struct sock *sk, skbuff *synack, tcp_fastopen_cookie *cookie);
void tcp_fastopen_active_disable(struct sock *sk);
void tcp_fastopen_active_disable_ofo_check(struct sock *sk);
void tcp_free_fastopen_req(tcp_sock *tp);
// Draws the server Fast Open key on first use; publish installs it.
void tcp_fastopen_init_key_once(bool publish);
// Starts the metrics cache and its netlink family, after the tables.
void tcp_later_init();

// ---- Receive queues, send and receive calls, the write scheduler (TCP II) ------------------

// `urg_data`: the urgent byte in the low eight bits when valid.
inline constexpr u16 TCP_URG_VALID = 0x100, TCP_URG_NOTYET = 0x200, TCP_URG_READ = 0x400;
// Message flags of the stream calls beside those of zavik/socket.h.
inline constexpr unsigned int MSG_WAITALL = 0x100, MSG_SENDPAGE_NOTLAST = 0x20000, MSG_ZEROCOPY = 0x4000000,
                              MSG_FASTOPEN = 0x20000000;
// The receive and send queue ioctls.
inline constexpr int SIOCINQ = 0x467F, SIOCATMARK = 0x40047307, SIOCOUTQ = 0x7472, SIOCOUTQNSD = 0x894B;
// Which kind of limit the sender is in (`chrono_type`).
inline constexpr int TCP_CHRONO_UNSPEC = 0, TCP_CHRONO_BUSY = 1, TCP_CHRONO_RWND_LIMITED = 2,
                     TCP_CHRONO_SNDBUF_LIMITED = 3;

// A Fast Open client's first send: the message the SYN may carry.
struct tcp_fastopen_request {
  tcp_fastopen_cookie cookie;
  msghdr *data;
  size_t size;
  int copied;  // bytes the SYN carried
};

// The reader's record of the in-kernel readers (`tcp_read_sock`).
struct read_descriptor_t {
  size_t written;
  size_t count;  // bytes still wanted
  union {
    char *buf;
    void *data;
  } arg;
  int error;
};
using sk_read_actor_t = int (*)(read_descriptor_t *desc, skbuff *skb, unsigned int offset, size_t len);

int tcp_try_rmem_schedule(struct sock *sk, skbuff *skb, unsigned int size);
bool tcp_prune_ofo_queue(struct sock *sk);
void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq);
int tcp_send_rcvq(struct sock *sk, msghdr *msg, size_t size);
void tcp_cleanup_rbuf(struct sock *sk, int copied);
bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
// Sends the send head alone, which must hold at least mss_now bytes (inline:
// a bulk send calls it for every packet it fills).
inline void tcp_push_one(struct sock *sk, unsigned int mss_now) {
  skbuff *skb = sk->send_head;
  BUG_ON(!skb || skb->len < mss_now);
  tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->allocation);
}
// Closes the running limit period and starts one of type (tcp_write_xmit.cpp).
void tcp_chrono_set(tcp_sock *tp, int type);
// A limit of type begins, when it outranks the running one (inline: these
// run for every packet sent and every ACK).
inline void tcp_chrono_start(struct sock *sk, int type) {
  tcp_sock *tp = tcp_sk(sk);
  if (type > tp->chrono_type)
    tcp_chrono_set(tp, type);
}
// A limit of type ends: the sender is busy again, or idle with nothing queued.
inline void tcp_chrono_stop(struct sock *sk, int type) {
  tcp_sock *tp = tcp_sk(sk);
  if (skb_queue_empty(&sk->write_queue))
    tcp_chrono_set(tp, TCP_CHRONO_UNSPEC);
  else if (type == tp->chrono_type)
    tcp_chrono_set(tp, TCP_CHRONO_BUSY);
}
void tcp_tsq_handler(struct sock *sk);
hrtimer_restart tcp_pace_kick(hrtimer *timer);
// Timer work an owner's release runs (TCP IV).
void tcp_write_timer_handler(struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);
// The timers' give-up rules (tcp_timer.cpp).
void tcp_write_err(struct sock *sk);
int tcp_out_of_resources(struct sock *sk, bool do_reset);
int tcp_orphan_retries(struct sock *sk, bool alive);
// Whether the time `boundary` retransmissions take from the minimum RTO
// (or an explicit `timeout` in ms) has passed since the first one.
bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout);

// ---- Estimators, ACK scheduling and segment sizing (tcp_rate, tcp_rcv_tuning, tcp_mss) -------

struct delivery_sample;
int tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
                       delivery_sample *rs);
// The windowed minimum RTT (µs): its filter's best sample.
inline u32 tcp_min_rtt(const tcp_sock *tp) { return tp->rtt_min[0].v; }
// tcp_rate_skb_delivered (a packet's part in the ACK's rate sample) is
// inline in net/tcp_cong.h, with the sample's record.
void tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, delivery_sample *rs);
void tcp_rate_check_app_limited(struct sock *sk);
void tcp_rcv_space_adjust(struct sock *sk);
// Whether an RTT (an eighth of the receiver's estimate) has passed since
// the autotuning's measurement began, on the clock just refreshed; then
// tcp_rcv_space_measure ends the measurement and starts the next.
inline bool tcp_rcv_space_due(const tcp_sock *tp) {
  const u32 time = static_cast<u32>(tp->tcp_mstamp) - tp->rcvq_space.time;
  return tp->rcv_rtt_est.rtt_us != 0 && time >= (tp->rcv_rtt_est.rtt_us >> 3);
}
void tcp_rcv_space_measure(struct sock *sk);
void __tcp_ecn_check_ce(struct sock *sk, const skbuff *skb);
// Raises rcv_ssthresh for a received segment, as its payload per true size earns.
void tcp_grow_window(struct sock *sk, const skbuff *skb);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
// The write scheduler's MTU probe: 1 sent, 0 wait, -1 not now.
int tcp_mtu_probe(struct sock *sk);
// The retransmission timer's reaction to a suspected black hole.
void tcp_mtu_probing(inet_connection_sock *icsk, struct sock *sk);
u32 tcp_tso_autosize(const struct sock *sk, unsigned int mss_now, int min_tso_segs);
u32 tcp_tso_segs(struct sock *sk, unsigned int mss_now);
// Counts the segments of a queued packet at mss_now: one for a packet no
// longer than that or one the device cannot sum (inline: the send calls
// leave every packet to be counted again when it is sent).
inline void tcp_set_skb_tso_segs(skbuff *skb, unsigned int mss_now) {
  tcp_seg_cb *cb = TCP_SKB_CB(skb);
  if (skb->len <= mss_now || skb->ip_summed == CHECKSUM_NONE) {
    tcp_skb_pcount_set(skb, 1);
    cb->tcp_gso_size = 0;
  } else {
    tcp_skb_pcount_set(skb, static_cast<int>((skb->len + mss_now - 1) / mss_now));
    cb->tcp_gso_size = static_cast<u16>(mss_now);
  }
}
// The segments a queued packet stands for at mss_now: counted again only
// when never counted or counted for another MSS (inline: the scheduler asks
// for every packet it looks at).
inline int tcp_init_tso_segs(skbuff *skb, unsigned int mss_now) {
  int segs = static_cast<int>(tcp_skb_pcount(skb));
  if (!segs || (segs > 1 && TCP_SKB_CB(skb)->tcp_gso_size != mss_now)) {
    tcp_set_skb_tso_segs(skb, mss_now);
    segs = static_cast<int>(tcp_skb_pcount(skb));
  }
  return segs;
}
void tcp_adjust_pcount(struct sock *sk, const skbuff *skb, int decr);
void tcp_fragment_tstamp(skbuff *skb, skbuff *skb2);
void tcp_skb_collapse_tstamp(skbuff *skb, const skbuff *next_skb);

// ---- Segmentation offload and receive merging (tcp_offload.cpp) ------------------------------

skbuff *tcp_gso_segment(skbuff *skb, netdev_features_t features);
skbuff *tcp4_gso_segment(skbuff *skb, netdev_features_t features);
skbuff **tcp_gro_receive(skbuff **head, skbuff *skb);
skbuff **tcp4_gro_receive(skbuff **head, skbuff *skb);
int tcp_gro_complete(skbuff *skb);
int tcp4_gro_complete(skbuff *skb, int thoff);

// ---- Settings -------------------------------------------------------------------------------

extern int sysctl_tcp_retrans_collapse, sysctl_tcp_fastopen, sysctl_tcp_fastopen_blackhole_timeout;
extern int sysctl_tcp_abort_on_overflow, sysctl_tcp_stdurg, sysctl_tcp_rfc1337, sysctl_tcp_fack;
extern int sysctl_tcp_recovery, sysctl_tcp_max_reordering, sysctl_tcp_dsack, sysctl_tcp_app_win;
extern int sysctl_tcp_adv_win_scale, sysctl_tcp_frto, sysctl_tcp_min_rtt_wlen, sysctl_tcp_low_latency;
extern int sysctl_tcp_nometrics_save, sysctl_tcp_moderate_rcvbuf, sysctl_tcp_tso_win_divisor;
extern int sysctl_tcp_workaround_signed_windows, sysctl_tcp_limit_output_bytes, sysctl_tcp_challenge_ack_limit;
extern int sysctl_tcp_slow_start_after_idle, sysctl_tcp_thin_linear_timeouts, sysctl_tcp_early_retrans;
extern int sysctl_tcp_min_tso_segs, sysctl_tcp_pacing_ss_ratio, sysctl_tcp_pacing_ca_ratio, sysctl_tcp_autocorking;
extern int sysctl_tcp_invalid_ratelimit;
extern unsigned long thash_entries;

int set_thash_entries(char *str);
// The boot option that sizes the metrics cache (0: by RAM).
extern unsigned int tcpmhash_entries;
int set_tcpmhash_entries(char *str);
void tcp_init();
void tcp_v4_init();
int tcp_sk_init(net *n);
void tcp_sk_exit(net *n);
int tcp_sysctl_register(net *n);

}  // namespace zavik
