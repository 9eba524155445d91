// The cost of checking a SYN cookie on the processor: the two keyed hashes
// of the final ACK's four-tuple and the MSS class lookup.
#include <net/ip.h>
#include <net/tcp.h>
#include <net/tcp_syncookies.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>

#include <zavik/fs.h>
#include <zavik/namei.h>

#include "user_program.h"

namespace zavik {

ZAVIK_SELFTEST(tcp_cookie_bench, selftest_stage::late) {
  iphdr iph{};
  tcphdr syn{}, ack{};
  iph.saddr = cpu_to_be32(0x0a4f0002);
  iph.daddr = cpu_to_be32(0x0a4f0001);
  syn.source = ack.source = cpu_to_be16(40000);
  syn.dest = ack.dest = cpu_to_be16(80);
  syn.seq = cpu_to_be32(1000);
  ack.seq = cpu_to_be32(1001);
  u16 mss = 1400;
  u32 cookie = __cookie_v4_init_sequence(&iph, &syn, &mss);
  SELFTEST_CHECK_EQ(mss, 1300);
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    local_bh_disable();
    perf_start();
    int got = __cookie_v4_check(&iph, &ack, cookie);
    u32 insns = perf_read();
    local_bh_enable();
    SELFTEST_CHECK_EQ(got, 1300);
    if (insns < best)
      best = insns;
  }
  SELFTEST_CHECK_EQ(__cookie_v4_check(&iph, &ack, cookie ^ 0x100), 0);
  pr_info("tcp bench: __cookie_v4_check %u instructions (budget 2000)\n", best);
  SELFTEST_CHECK(best <= 2000);
  return 0;
}

}  // namespace zavik
