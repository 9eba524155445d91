// TCP's socket options at level 6 and the records they exchange with user
// space, in the processor's byte order.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct sock;
struct skbuff;

inline constexpr int SOL_TCP = 6;
inline constexpr int TCP_NODELAY = 1, TCP_MAXSEG = 2, TCP_CORK = 3, TCP_KEEPIDLE = 4, TCP_KEEPINTVL = 5,
                     TCP_KEEPCNT = 6, TCP_SYNCNT = 7, TCP_LINGER2 = 8, TCP_DEFER_ACCEPT = 9, TCP_WINDOW_CLAMP = 10,
                     TCP_INFO = 11, TCP_QUICKACK = 12, TCP_CONGESTION = 13, TCP_THIN_LINEAR_TIMEOUTS = 16,
                     TCP_THIN_DUPACK = 17, TCP_USER_TIMEOUT = 18, TCP_REPAIR = 19, TCP_REPAIR_QUEUE = 20,
                     TCP_QUEUE_SEQ = 21, TCP_REPAIR_OPTIONS = 22, TCP_FASTOPEN = 23, TCP_TIMESTAMP = 24,
                     TCP_NOTSENT_LOWAT = 25, TCP_CC_INFO = 26, TCP_SAVE_SYN = 27, TCP_SAVED_SYN = 28,
                     TCP_REPAIR_WINDOW = 29, TCP_FASTOPEN_CONNECT = 30, TCP_ULP = 31;

// The queues a socket in repair mode reads and sets (`repair_queue`).
inline constexpr u8 TCP_NO_QUEUE = 0, TCP_RECV_QUEUE = 1, TCP_SEND_QUEUE = 2;

// `options` bits of tcp_conn_info.
inline constexpr u8 TCPI_OPT_TIMESTAMPS = 0x01, TCPI_OPT_SACK = 0x02, TCPI_OPT_WSCALE = 0x04, TCPI_OPT_ECN = 0x08,
                    TCPI_OPT_ECN_SEEN = 0x10, TCPI_OPT_SYN_DATA = 0x20;
inline constexpr u8 TCPI_FLAG_APP_LIMITED = 0x80;

struct tcp_conn_info {
  u8 state, ca_state, retransmits, probes, backoff, options, wscale, flags;
  u32 rto, ato, snd_mss, rcv_mss;
  u32 unacked, sacked, lost, retrans, fackets;
  u32 last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
  u32 pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering;
  u32 rcv_rtt, rcv_space, total_retrans;
  u64 pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  u32 segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
  u64 delivery_rate, busy_time, rwnd_limited, sndbuf_limited;
};
static_assert(sizeof(tcp_conn_info) == 192, "tcp_conn_info is 192 bytes");
static_assert(__builtin_offsetof(tcp_conn_info, pacing_rate) == 104 &&
                  __builtin_offsetof(tcp_conn_info, segs_out) == 136 &&
                  __builtin_offsetof(tcp_conn_info, delivery_rate) == 160,
              "tcp_conn_info fields at their offsets");

// One record of tcp_opt_repair_options.
struct tcp_repair_opt {
  u32 opt_code;
  u32 opt_val;
};

// tcp_opt_repair_window's record.
struct tcp_repair_window {
  u32 snd_wl1, snd_wnd, max_window, rcv_wnd, rcv_wup;
};
static_assert(sizeof(tcp_repair_window) == 20, "the repair window record is 20 bytes");

// The timestamping statistics' attribute types.
inline constexpr int TCP_NLA_PAD = 0, TCP_NLA_BUSY = 1, TCP_NLA_RWND_LIMITED = 2, TCP_NLA_SNDBUF_LIMITED = 3,
                     TCP_NLA_DATA_SEGS_OUT = 4, TCP_NLA_TOTAL_RETRANS = 5, TCP_NLA_PACING_RATE = 6,
                     TCP_NLA_DELIVERY_RATE = 7, TCP_NLA_SND_CWND = 8, TCP_NLA_REORDERING = 9, TCP_NLA_MIN_RTT = 10,
                     TCP_NLA_RECUR_RETRANS = 11, TCP_NLA_DELIVERY_RATE_APP_LMT = 12;

struct tcp_sock;
void tcp_get_info(struct sock *sk, tcp_conn_info *info);
void tcp_get_info_chrono_stats(const tcp_sock *tp, tcp_conn_info *info);
u64 tcp_compute_delivery_rate(const tcp_sock *tp);
// The statistics a transmit timestamp carries, or null when out of memory.
skbuff *tcp_get_timestamping_opt_stats(const struct sock *sk);
// tcp_opt_defer_accept's seconds as SYN-ACK retransmissions and back.
u8 tcp_secs_to_retrans(int seconds, int timeout, int rto_max);
int tcp_retrans_to_secs(u8 retrans, int timeout, int rto_max);

}  // namespace zavik
