// Hardware watch registers: how many pairs the processor has and which bits
// work, and the loading, read-back and clearing of a thread's settings.
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/watch.h>
#include <zavik/bug.h>

namespace zavik {

namespace {

// The select of a watch register is an immediate: one case per pair.
u32 read_watchlo(unsigned n) {
  switch (n) {
    case 0: return read_c0_watchlo0();
    case 1: return read_c0_watchlo1();
    case 2: return read_c0_watchlo2();
    case 3: return read_c0_watchlo3();
    case 4: return read_c0_watchlo4();
    case 5: return read_c0_watchlo5();
    case 6: return read_c0_watchlo6();
    default: return read_c0_watchlo7();
  }
}

void write_watchlo(unsigned n, u32 v) {
  switch (n) {
    case 0: write_c0_watchlo0(v); break;
    case 1: write_c0_watchlo1(v); break;
    case 2: write_c0_watchlo2(v); break;
    case 3: write_c0_watchlo3(v); break;
    case 4: write_c0_watchlo4(v); break;
    case 5: write_c0_watchlo5(v); break;
    case 6: write_c0_watchlo6(v); break;
    default: write_c0_watchlo7(v); break;
  }
}

u32 read_watchhi(unsigned n) {
  switch (n) {
    case 0: return read_c0_watchhi0();
    case 1: return read_c0_watchhi1();
    case 2: return read_c0_watchhi2();
    case 3: return read_c0_watchhi3();
    case 4: return read_c0_watchhi4();
    case 5: return read_c0_watchhi5();
    case 6: return read_c0_watchhi6();
    default: return read_c0_watchhi7();
  }
}

void write_watchhi(unsigned n, u32 v) {
  switch (n) {
    case 0: write_c0_watchhi0(v); break;
    case 1: write_c0_watchhi1(v); break;
    case 2: write_c0_watchhi2(v); break;
    default: write_c0_watchhi3(v); break;
  }
}

}  // namespace

void mips_probe_watch_registers(cpuinfo_mips *c) {
  if (!(c->options & MIPS_CPU_WATCH))
    return;
  for (unsigned n = 0; n < NUM_WATCH_REGS; n++) {
    // The enables that stick in WatchLo, the mask bits that stick in WatchHi.
    write_watchlo(n, MIPS_WATCHHI_IRW);
    back_to_back_c0_hazard();
    u32 lo = read_watchlo(n);
    write_watchlo(n, 0);
    c->watch_reg_masks[n] = static_cast<u16>(lo & MIPS_WATCHHI_IRW);
    c->watch_reg_count = n + 1;
    c->watch_reg_use_cnt = n + 1;
    write_watchhi(n, read_watchhi(n) | MIPS_WATCHHI_MASK);
    back_to_back_c0_hazard();
    u32 hi = read_watchhi(n);
    c->watch_reg_masks[n] |= static_cast<u16>(hi & MIPS_WATCHHI_MASK);
    if (!(hi & MIPS_WATCHHI_M))
      return;
  }
  // Pairs beyond the fourth are counted, never used: WatchHi3 said a fifth follows.
  c->watch_reg_count = NUM_WATCH_REGS + 1;
  for (unsigned n = NUM_WATCH_REGS; n < 7; n++) {
    if (!(read_watchhi(n) & MIPS_WATCHHI_M))
      return;
    c->watch_reg_count = n + 2;
  }
}

void mips_install_watch_registers_state(const mips3264_watch_reg_state *state) {
  unsigned cnt = current_cpu_data.watch_reg_use_cnt;
  BUG_ON(cnt < 1 || cnt > NUM_WATCH_REGS);
  // G set so that any address space matches; writing the I/R/W bits clears old hits.
  for (unsigned n = cnt; n-- > 0;) {
    write_watchlo(n, state->watchlo[n]);
    write_watchhi(n, MIPS_WATCHHI_G | MIPS_WATCHHI_IRW | state->watchhi[n]);
  }
}

void mips_read_watch_registers_state(mips3264_watch_reg_state *state) {
  unsigned cnt = current_cpu_data.watch_reg_use_cnt;
  BUG_ON(cnt < 1 || cnt > NUM_WATCH_REGS);
  for (unsigned n = cnt; n-- > 0;)
    state->watchhi[n] = static_cast<u16>(read_watchhi(n) & 0xfff);
  // A core that does not report the condition: take it from the enables.
  if (cnt == 1 && (state->watchhi[0] & MIPS_WATCHHI_IRW) == 0)
    state->watchhi[0] |= static_cast<u16>(state->watchlo[0] & MIPS_WATCHHI_IRW);
}

void mips_clear_watch_registers() {
  unsigned cnt = current_cpu_data.watch_reg_count;
  BUG_ON(cnt < 1 || cnt > 8);
  for (unsigned n = cnt; n-- > 0;)
    write_watchlo(n, 0);
}

}  // namespace zavik
