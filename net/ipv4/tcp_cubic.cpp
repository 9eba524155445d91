// CUBIC: after a loss the window follows a cubic curve of the time since
// the loss, flat around the window at which it happened; it never grows more
// slowly than standard TCP would, and hybrid slow start leaves slow start
// early when the ACK train stretches or the delay rises. Integer arithmetic
// only; times in jiffies and in wall-clock milliseconds.
#include <net/tcp_cong.h>
#include <zavik/bitops.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/moduleparam.h>
#include <zavik/timekeeping.h>

namespace zavik {

namespace {

constexpr int BICTCP_BETA_SCALE = 1024;
constexpr int BICTCP_HZ = 10;  // 1/1024 s units
constexpr u8 HYSTART_ACK_TRAIN = 1, HYSTART_DELAY = 2;
constexpr u32 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4 << 3, HYSTART_DELAY_MAX = 16 << 3;

// Fixed when the algorithm is registered.
u32 cube_rtt_scale, beta_scale;
u64 cube_factor;

struct bictcp {
  u32 cnt;  // grow by one segment per this many acknowledged
  u32 last_max_cwnd;  // window before the last reduction
  u32 last_cwnd;
  u32 last_time;  // jiffies of the last curve update
  u32 bic_origin_point;
  u32 bic_K;  // epoch start to plateau, 1/1024 s
  u32 delay_min;  // ms << 3
  u32 epoch_start;  // jiffies; 0 = no epoch
  u32 ack_cnt;
  u32 tcp_cwnd;  // standard TCP's window now
  u8 sample_cnt;
  u8 found;
  u32 round_start;
  u32 end_seq;
  u32 last_ack;
  u32 curr_rtt;
};
static_assert(sizeof(bictcp) <= sizeof(inet_connection_sock::ca_priv), "the state fits the private area");

bictcp *ca_of(struct sock *sk) { return static_cast<bictcp *>(inet_csk_ca(sk)); }

void bictcp_reset(bictcp *ca) {
  ca->cnt = 0;
  ca->last_max_cwnd = 0;
  ca->last_cwnd = 0;
  ca->last_time = 0;
  ca->bic_origin_point = 0;
  ca->bic_K = 0;
  ca->delay_min = 0;
  ca->epoch_start = 0;
  ca->ack_cnt = 0;
  ca->tcp_cwnd = 0;
  ca->found = 0;
}

u32 bictcp_clock_ms() { return static_cast<u32>(div_u64(ktime_get_real_ns(), 1000000)); }

void bictcp_hystart_reset(struct sock *sk) {
  bictcp *ca = ca_of(sk);
  ca->round_start = ca->last_ack = bictcp_clock_ms();
  ca->end_seq = tcp_sk(sk)->snd_nxt;
  ca->curr_rtt = 0;
  ca->sample_cnt = 0;
}

u32 now_jiffies() { return static_cast<u32>(jiffies); }

void bictcp_init(struct sock *sk) {
  bictcp *ca = ca_of(sk);
  bictcp_reset(ca);
  if (cubic_hystart) {
    bictcp_hystart_reset(sk);
    return;
  }
  if (cubic_initial_ssthresh)
    tcp_sk(sk)->snd_ssthresh = static_cast<u32>(cubic_initial_ssthresh);
}

void bictcp_cwnd_event(struct sock *sk, tcp_ca_event_t event) {
  if (event != CC_EVENT_TX_START)
    return;
  bictcp *ca = ca_of(sk);
  u32 now = now_jiffies();
  s32 delta = static_cast<s32>(now - tcp_sk(sk)->lsndtime);
  // The idle time does not count on the curve.
  if (ca->epoch_start && delta > 0) {
    ca->epoch_start += static_cast<u32>(delta);
    if (after(ca->epoch_start, now))
      ca->epoch_start = now;
  }
}

void bictcp_update(bictcp *ca, u32 cwnd, u32 acked) {
  ca->ack_cnt += acked;
  u32 now = now_jiffies();
  if (ca->last_cwnd == cwnd && static_cast<s32>(now - ca->last_time) <= static_cast<s32>(HZ / 32))
    return;
  // At most one curve evaluation per jiffy.
  if (!(ca->epoch_start && now == ca->last_time)) {
    ca->last_cwnd = cwnd;
    ca->last_time = now;
    if (ca->epoch_start == 0) {
      ca->epoch_start = now;
      ca->ack_cnt = acked;
      ca->tcp_cwnd = cwnd;
      if (ca->last_max_cwnd <= cwnd) {
        ca->bic_K = 0;
        ca->bic_origin_point = cwnd;
      } else {
        ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
        ca->bic_origin_point = ca->last_max_cwnd;
      }
    }
    // The curve runs one minimum RTT ahead.
    u64 t = static_cast<u32>(static_cast<s32>(now - ca->epoch_start));
    t += msecs_to_jiffies(ca->delay_min >> 3);
    t = div_u64(t << BICTCP_HZ, HZ);
    u64 offs = t < ca->bic_K ? ca->bic_K - t : t - ca->bic_K;
    u32 delta = static_cast<u32>((cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
    u32 target = t < ca->bic_K ? ca->bic_origin_point - delta : ca->bic_origin_point + delta;
    ca->cnt = target > cwnd ? cwnd / (target - cwnd) : 100 * cwnd;
    // Before the first loss, at least 5 % growth per RTT.
    if (ca->last_max_cwnd == 0 && ca->cnt > 20)
      ca->cnt = 20;
  }
  if (cubic_tcp_friendliness) {
    u32 d = (cwnd * beta_scale) >> 3;
    while (ca->ack_cnt > d) {
      ca->ack_cnt -= d;
      ca->tcp_cwnd++;
    }
    if (ca->tcp_cwnd > cwnd) {
      u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
      if (ca->cnt > max_cnt)
        ca->cnt = max_cnt;
    }
  }
  if (ca->cnt < 2)
    ca->cnt = 2;
}

// The window's growth, out of line from its test.
noinline void bictcp_grow(struct sock *sk, u32 ack, u32 acked) {
  tcp_sock *tp = tcp_sk(sk);
  bictcp *ca = ca_of(sk);
  if (tcp_in_slow_start(tp)) {
    if (cubic_hystart && after(ack, ca->end_seq))
      bictcp_hystart_reset(sk);
    acked = tcp_slow_start(tp, acked);
    if (!acked)
      return;
  }
  bictcp_update(ca, tp->snd_cwnd, acked);
  tcp_cong_avoid_ai(tp, ca->cnt, acked);
}

// A sender that does not use its whole window (the usual one under the
// small-queue limit) returns at the test, in a frame that saves only the
// return address.
void bictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked) {
  if (tcp_is_cwnd_limited(sk))
    bictcp_grow(sk, ack, acked);
}

u32 bictcp_recalc_ssthresh(struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  bictcp *ca = ca_of(sk);
  ca->epoch_start = 0;
  // Below the previous maximum, release bandwidth to newer flows.
  if (tp->snd_cwnd < ca->last_max_cwnd && cubic_fast_convergence)
    ca->last_max_cwnd = (tp->snd_cwnd * (BICTCP_BETA_SCALE + static_cast<u32>(cubic_beta))) / (2 * BICTCP_BETA_SCALE);
  else
    ca->last_max_cwnd = tp->snd_cwnd;
  u32 ss = (tp->snd_cwnd * static_cast<u32>(cubic_beta)) / BICTCP_BETA_SCALE;
  return ss > 2 ? ss : 2;
}

void bictcp_state(struct sock *sk, u8 new_state) {
  if (new_state == TCP_CA_Loss) {
    bictcp_reset(ca_of(sk));
    bictcp_hystart_reset(sk);
  }
}

void hystart_update(struct sock *sk, u32 delay) {
  tcp_sock *tp = tcp_sk(sk);
  bictcp *ca = ca_of(sk);
  if (ca->found & static_cast<u8>(cubic_hystart_detect))
    return;
  if (cubic_hystart_detect & HYSTART_ACK_TRAIN) {
    u32 now = bictcp_clock_ms();
    if (static_cast<s32>(now - ca->last_ack) <= cubic_hystart_ack_delta) {
      ca->last_ack = now;
      if (static_cast<s32>(now - ca->round_start) > static_cast<s32>(ca->delay_min >> 4)) {
        ca->found |= HYSTART_ACK_TRAIN;
        tp->snd_ssthresh = tp->snd_cwnd;
      }
    }
  }
  if (cubic_hystart_detect & HYSTART_DELAY) {
    if (ca->curr_rtt > delay || (ca->curr_rtt == 0 && ca->sample_cnt < HYSTART_MIN_SAMPLES))
      ca->curr_rtt = delay;
    if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
      ca->sample_cnt++;
    } else {
      u32 rise = ca->delay_min >> 3;
      rise = rise < HYSTART_DELAY_MIN ? HYSTART_DELAY_MIN : rise > HYSTART_DELAY_MAX ? HYSTART_DELAY_MAX : rise;
      if (ca->curr_rtt > ca->delay_min + rise) {
        ca->found |= HYSTART_DELAY;
        tp->snd_ssthresh = tp->snd_cwnd;
      }
    }
  }
}

// An RTT sample (µs) for the minimum delay and hybrid slow start.
noinline void bictcp_take_sample(struct sock *sk, u32 rtt_us) {
  const tcp_sock *tp = tcp_sk(sk);
  bictcp *ca = ca_of(sk);
  u32 delay = static_cast<u32>((static_cast<u64>(rtt_us) << 3) / 1000);
  if (delay == 0)
    delay = 1;
  if (ca->delay_min == 0 || ca->delay_min > delay)
    ca->delay_min = delay;
  if (cubic_hystart && tcp_in_slow_start(tp) && tp->snd_cwnd >= static_cast<u32>(cubic_hystart_low_window))
    hystart_update(sk, delay);
}

// The tests that skip a sample, in a frame that saves only the return address.
void bictcp_acked(struct sock *sk, const ack_sample *sample) {
  const bictcp *ca = ca_of(sk);
  if (sample->rtt_us < 0)
    return;
  // Samples just after a reduction are skipped.
  if (ca->epoch_start && static_cast<s32>(now_jiffies() - ca->epoch_start) < static_cast<s32>(HZ))
    return;
  bictcp_take_sample(sk, static_cast<u32>(sample->rtt_us));
}

tcp_congestion_ops cubictcp = {
    .list = {},
    .key = 0,
    .flags = 0,
    .init = bictcp_init,
    .release = nullptr,
    .ssthresh = bictcp_recalc_ssthresh,
    .cong_avoid = bictcp_cong_avoid,
    .on_state_change = bictcp_state,
    .cwnd_event = bictcp_cwnd_event,
    .ack_event = nullptr,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .on_acked = bictcp_acked,
    .tso_segs_target = nullptr,
    .buf_factor = nullptr,
    .rate_control = nullptr,
    .info_fill = nullptr,
    .name = "cubic",
    .owner = nullptr,
};

constexpr u8 cube_root_table[64] = {
    0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156, 157, 161, 164, 168, 170, 173,
    176, 179, 181, 185, 187, 190, 192, 194, 197, 199, 200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222,
    224, 225, 227, 229, 231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

}  // namespace

// A table estimate refined by one Newton-Raphson step (about 0.2 % off).
u32 cubic_root(u64 a) {
  u32 b = static_cast<u32>(fls64(a));
  if (b < 7)
    return (static_cast<u32>(cube_root_table[static_cast<u32>(a)]) + 35) >> 6;
  b = ((b * 84) >> 8) - 1;
  u32 shift = static_cast<u32>(a >> (b * 3));
  u32 x = (static_cast<u32>(cube_root_table[shift]) + 10) << b >> 6;
  x = 2 * x + static_cast<u32>(div64_u64(a, static_cast<u64>(x) * static_cast<u64>(x - 1)));
  return (x * 341) >> 10;
}

int cubictcp_register() {
  beta_scale = 8 * (BICTCP_BETA_SCALE + static_cast<u32>(cubic_beta)) / 3 /
               (BICTCP_BETA_SCALE - static_cast<u32>(cubic_beta));
  cube_rtt_scale = static_cast<u32>(cubic_bic_scale) * 10;
  // 2^40 / (bic_scale * 10): the curve's time unit is 1/1024 s.
  cube_factor = div64_u64(1ull << (10 + 3 * BICTCP_HZ), cube_rtt_scale);
  return tcp_register_congestion_control(&cubictcp);
}
device_initcall(cubictcp_register);

}  // namespace zavik
