// The TIME-WAIT record as far as a new connect reads it when it takes over
// the record's four-tuple.
#pragma once

#include <net/request_sock.h>

namespace zavik {

struct tcp_timewait_sock {
  ZAVIK_SOCK_COMMON_FIELDS(tw_refcnt);
  u32 tw_snd_nxt;
  u32 tw_ts_recent;
  s32 tw_ts_recent_stamp;  // seconds clock when tw_ts_recent was stored; 0 = never
};

inline tcp_timewait_sock *tcp_twsk(const struct sock *sk) {
  return reinterpret_cast<tcp_timewait_sock *>(const_cast<struct sock *>(sk));
}

}  // namespace zavik
