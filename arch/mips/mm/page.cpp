// clear_page and copy_page, generated at boot into their reserved text areas
// so that unrolling, prefetch distances and hints fit the data cache. The
// loops move one cache line per iteration, with the pointer update in the
// middle (second-half offsets are negative) and the last store in the
// branch delay slot; the tail loops stop prefetching before the page ends.
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <asm/r4kcache.h>
#include <asm/uasm.h>
#include <zavik/bug.h>
#include <zavik/panic.h>
#include <zavik/string.h>

// Writes the machine code of the page clear and copy routines into the reserved areas declared
// here. Each builder resets the shared label, relocation and prefetch state, emits a loop bound,
// warm-up prefetches and a series of loops, then has finish check the result and resolve the
// branches. Because that state is shared, the two builds must not overlap. In the generated code
// a0 is the destination, a1 the source and a2 the value of a0 at which the current loop stops.
ZAVIK_ASM_DATA zavik::u32 __clear_page_start[], __clear_page_end[];
ZAVIK_ASM_DATA zavik::u32 __copy_page_start[], __copy_page_end[];

namespace zavik {

namespace {

// MIPS register numbers. T9 is scratch for large constants and T0 to T3 carry the copied words.
constexpr unsigned ZERO = 0, A0 = 4, A1 = 5, A2 = 6, T0 = 8, T1 = 9, T2 = 10, T3 = 11, T9 = 25, RA = 31;
constexpr int label_clear_nopref = 1, label_clear_pref = 2, label_copy_nopref = 3, label_copy_pref_both = 4,
              label_copy_pref_store = 5;

int clear_word_size, copy_word_size;
int cache_line_size;
// How many bytes ahead of the current pointer a loop prefetches.
int pref_bias_clear_store, pref_bias_copy_load, pref_bias_copy_store;
unsigned pref_src_mode, pref_dst_mode;
int half_clear_loop_size, half_copy_loop_size;

uasm_label_entry labels[5];
uasm_reloc_entry relocs[5];

int clear_page_built, copy_page_built;

// Which prefetches the loop being emitted carries.
bool pref_loads, pref_stores;

void set_prefetch_parameters() {
  clear_word_size = 4;
  copy_word_size = 4;
  cache_line_size = 32;  // the data-cache line of this SoC family
  pref_bias_clear_store = 128;
  pref_bias_copy_load = 256;
  pref_bias_copy_store = 128;
  pref_src_mode = 4;                                // load, streamed
  pref_dst_mode = cpu_has_mips_r6() ? 5 : 30;       // store streamed / prepare for store
  // Half a cache line, held between 4 and 16 words. Here that is 16 bytes, so an iteration moves
  // 32 bytes, exactly one line.
  auto half = [](int w) {
    int v = cache_line_size / 2 > 4 * w ? cache_line_size / 2 : 4 * w;
    return v < 16 * w ? v : 16 * w;
  };
  half_clear_loop_size = half(clear_word_size);
  half_copy_loop_size = half(copy_word_size);
}

void pg_addiu(u32 **buf, unsigned reg1, unsigned reg2, int off) {
  // addiu takes a signed 16-bit constant, so larger ones are built in t9. For 0x9000 the high part
  // is 1 and the low part -0x7000, as addiu sign-extends it.
  if (off > 0x7fff) {
    uasm_i_lui(buf, T9, uasm_rel_hi(off));
    uasm_i_addiu(buf, T9, T9, uasm_rel_lo(off));
    uasm_i_addu(buf, reg1, reg2, T9);
  } else {
    uasm_i_addiu(buf, reg1, reg2, off);
  }
}

void pref(u32 **buf, unsigned hint, int off, unsigned base) {
  // The R6 encoding has a 9-bit signed offset. Dropping a prefetch costs speed, not correctness:
  // the copy loop's load prefetch at 256 goes, the store one at 128 stays.
  if (cpu_has_mips_r6() && (off < -256 || off > 255))
    return;
  uasm_i_pref(buf, hint, off, base);
}

// A prefetch (or create-dirty-exclusive) for the store line at off.
void build_store_pref(u32 **buf, int off, int bias, int half) {
  // One prefetch per cache line is enough, so offsets inside a line emit nothing.
  if (off & (cache_line_size - 1) || !pref_stores)
    return;
  if (bias) {
    // Reached with the present bias of 128. The cache operations below are for a bias of 0 and
    // create a line without reading memory, so they need an iteration that overwrites the whole
    // line.
    pref(buf, pref_dst_mode, bias + off, A0);
  } else if (cache_line_size == half * 2) {
    if (current_cpu_data.options & MIPS_CPU_CACHE_CDEX_S)
      uasm_i_cache(buf, Create_Dirty_Excl_SD, off, A0);
    else if (current_cpu_data.options & MIPS_CPU_CACHE_CDEX_P)
      uasm_i_cache(buf, Create_Dirty_Excl_D, off, A0);
  }
}

void build_clear_pref(u32 **buf, int off) { build_store_pref(buf, off, pref_bias_clear_store, half_clear_loop_size); }
void build_copy_store_pref(u32 **buf, int off) {
  build_store_pref(buf, off, pref_bias_copy_store, half_copy_loop_size);
}
void build_copy_load_pref(u32 **buf, int off) {
  if (off & (cache_line_size - 1) || !pref_loads || !pref_bias_copy_load)
    return;
  pref(buf, pref_src_mode, pref_bias_copy_load + off, A1);
}

void build_clear_store(u32 **buf, int off) {
  if (clear_word_size == 8)
    uasm_i_sd(buf, ZERO, off, A0);
  else
    uasm_i_sw(buf, ZERO, off, A0);
}
void build_copy_load(u32 **buf, unsigned reg, int off) {
  if (copy_word_size == 8)
    uasm_i_ld(buf, reg, off, A1);
  else
    uasm_i_lw(buf, reg, off, A1);
}
void build_copy_store(u32 **buf, unsigned reg, int off) {
  if (copy_word_size == 8)
    uasm_i_sd(buf, reg, off, A0);
  else
    uasm_i_sw(buf, reg, off, A0);
}

// a2 = a0 + off; a page-aligned a0 lets small offsets be ORed in.
void build_loop_end(u32 **buf, int off, bool ori_ok) {
  // ori zero-extends its constant, and with a0 page aligned and off below PAGE_SIZE no bits
  // overlap, so OR equals addition. With a bias of 0, off would be PAGE_SIZE, a bit a0 may already
  // have set; hence ori_ok.
  if (ori_ok && off <= 0xffff)
    uasm_i_ori(buf, A2, A0, off);
  else
    pg_addiu(buf, A2, A0, off);
}

// The exit test is a0 == a2 at the bottom, so the distance must be a nonzero multiple of 2 * half
// or the loop runs past its end.
void clear_loop(u32 **buf, uasm_label_entry **l, uasm_reloc_entry **r, int lid) {
  const int w = clear_word_size, half = half_clear_loop_size;
  uasm_build_label(l, *buf, lid);
  for (int off = 0; off < half; off += w) {
    build_clear_pref(buf, off);
    build_clear_store(buf, off);
  }
  pg_addiu(buf, A0, A0, 2 * half);
  for (int off = -half; off < 0; off += w) {
    build_clear_pref(buf, off);
    // Emitted before the last store so that the store lands in the delay slot and runs whether or
    // not the branch is taken.
    if (off == -w)
      uasm_il_bne(buf, r, A0, A2, lid);
    build_clear_store(buf, off);
  }
}

void copy_loop(u32 **buf, uasm_label_entry **l, uasm_reloc_entry **r, int lid) {
  const int w = copy_word_size, half = half_copy_loop_size;
  const unsigned regs[4] = {T0, T1, T2, T3};
  uasm_build_label(l, *buf, lid);
  // Four loads precede four stores, so half must be a multiple of four words; the clamp in
  // set_prefetch_parameters ensures it.
  auto step = [&](int off, bool last) {
    for (int i = 0; i < 4; i++) {
      build_copy_load_pref(buf, off + i * w);
      build_copy_load(buf, regs[i], off + i * w);
    }
    for (int i = 0; i < 4; i++) {
      build_copy_store_pref(buf, off + i * w);
      if (last && i == 3)
        uasm_il_bne(buf, r, A2, A0, lid);
      build_copy_store(buf, regs[i], off + i * w);
    }
  };
  for (int off = 0; off < half; off += 4 * w)
    step(off, false);
  pg_addiu(buf, A1, A1, 2 * half);
  pg_addiu(buf, A0, A0, 2 * half);
  for (int off = -half; off < 0; off += 4 * w)
    step(off, off == -4 * w);
}

// Generated code with a truncated operand would clear or copy the wrong bytes.
void finish(u32 *buf, u32 *end, const char *what) {
  BUG_ON(buf > end);
  if (uasm_failures())
    panic("%s: micro-assembler field overflow", what);
  // The loop branches have no valid target until this has run.
  uasm_resolve_relocs(relocs, labels);
}

void reset_build() {
  memset(labels, 0, sizeof(labels));
  memset(relocs, 0, sizeof(relocs));
  uasm_clear_failures();
  set_prefetch_parameters();
}

}  // namespace

void build_clear_page() {
  if (__atomic_exchange_n(&clear_page_built, 1, __ATOMIC_SEQ_CST))
    return;
  reset_build();
  u32 *buf = __clear_page_start;
  uasm_label_entry *l = labels;
  uasm_reloc_entry *r = relocs;
  const int bias = pref_bias_clear_store;
  BUG_ON(bias % (2 * clear_word_size));
  BUG_ON(bias > static_cast<int>(PAGE_SIZE));
  // A zero word is a MIPS nop, so the unused rest of the area is harmless.
  memset(buf, 0, (__clear_page_end - buf) * sizeof(u32));

  build_loop_end(&buf, static_cast<int>(PAGE_SIZE) - bias, bias > 0);
  // With a bias of 128 the loop's first prefetch is at a0 + 128. These four prefetches cover a0 +
  // 0 to a0 + 96, the lines it would miss.
  int n = cache_line_size ? (bias / cache_line_size < 8 ? bias / cache_line_size : 8) * cache_line_size : 0;
  pref_stores = true;
  for (int off = -n; off < 0; off += cache_line_size)
    build_clear_pref(&buf, off);
  clear_loop(&buf, &l, &r, label_clear_pref);
  // With 4 KiB pages the first loop clears 3968 bytes and has by then prefetched up to the page's
  // last line. Going on would touch the next page, where a prepare-for-store hint may destroy
  // data.
  if (bias) {
    // The last lines without prefetching past the page.
    pg_addiu(&buf, A2, A0, bias);
    pref_stores = false;
    clear_loop(&buf, &l, &r, label_clear_nopref);
  }
  uasm_i_jr(&buf, RA);
  uasm_i_nop(&buf);
  finish(buf, __clear_page_end, "clear_page");
}

void build_copy_page() {
  if (__atomic_exchange_n(&copy_page_built, 1, __ATOMIC_SEQ_CST))
    return;
  reset_build();
  u32 *buf = __copy_page_start;
  uasm_label_entry *l = labels;
  uasm_reloc_entry *r = relocs;
  const int load_bias = pref_bias_copy_load, store_bias = pref_bias_copy_store;
  BUG_ON(load_bias % (8 * copy_word_size));
  BUG_ON(store_bias % (8 * copy_word_size));
  BUG_ON(load_bias > static_cast<int>(PAGE_SIZE));
  // The load prefetch has to stop first, as the loops below drop loads and then stores.
  BUG_ON(store_bias > load_bias);
  memset(buf, 0, (__copy_page_end - buf) * sizeof(u32));

  // With 4 KiB pages the three loops copy 3840, 128 and 128 bytes.
  build_loop_end(&buf, static_cast<int>(PAGE_SIZE) - load_bias, load_bias > 0);
  auto warm = [](int bias) {
    return cache_line_size ? (bias / cache_line_size < 8 ? bias / cache_line_size : 8) * cache_line_size : 0;
  };
  pref_loads = pref_stores = true;
  for (int off = -warm(load_bias); off < 0; off += cache_line_size)
    build_copy_load_pref(&buf, off);
  for (int off = -warm(store_bias); off < 0; off += cache_line_size)
    build_copy_store_pref(&buf, off);
  copy_loop(&buf, &l, &r, label_copy_pref_both);
  // Skipped when the biases are equal, because a loop body runs at least once.
  if (load_bias - store_bias > 0) {
    pg_addiu(&buf, A2, A0, load_bias - store_bias);
    pref_loads = false;
    copy_loop(&buf, &l, &r, label_copy_pref_store);
  }
  if (store_bias > 0) {
    pg_addiu(&buf, A2, A0, store_bias);
    pref_loads = pref_stores = false;
    copy_loop(&buf, &l, &r, label_copy_nopref);
  }
  uasm_i_jr(&buf, RA);
  // Fills the delay slot of the return jump.
  uasm_i_nop(&buf);
  finish(buf, __copy_page_end, "copy_page");
}

}  // namespace zavik
