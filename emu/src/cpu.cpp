// Coprocessor 0, the TLB and its software front, exceptions and interrupts.
#include "cpu.h"

#include <cstdio>

namespace zemu {

namespace {

// Implements the privileged side of the emulated MIPS core: traps, address translation, guest
// loads and stores, and the CP0 registers. A load or store that misses the soft TLB goes through
// translate, which either raises an exception or yields a physical address and caches the RAM page
// in the soft-TLB set of the current mode. Whatever changes a mapping, the ASID, the mode or the
// watch registers must therefore drop the cached entries it makes stale. Stores also check for
// decoded code in the target page and discard it. Time is passed in as a cycle value, from which
// Count, Random and the performance counters are computed when needed.
constexpr u32 kStatusWritable = 0x1878FF1Fu;  // CU0 RP BEV TS SR NMI IM KSU ERL EXL IE
constexpr u32 kCauseWritable = 0x08C00300u;   // DC IV WP IP1..0
constexpr u32 kEntryLoWritable = 0x03FFFFFFu;  // PFN (32-bit physical) C D V G
constexpr u32 kEntryHiWritable = 0xFFFFE0FFu;
constexpr u32 kWatchHiWritable = 0x40FF0FF8u;  // G ASID mask

// Privilege levels index the soft-TLB sets.
enum { kKernel = 0, kSuper = 1, kUser = 2 };

}  // namespace

// Sizes the tables from the profile and the bus before reset() runs, since reset flushes the soft
// TLB and picks the mode. The code tables hold one slot per RAM page, indexed by canonical
// physical address >> 12.
Cpu::Cpu(const CpuProfile& p, Bus& b) : prof(p), bus(b) {
  tlb.resize(prof.tlb_entries);
  ram_code_.assign(bus.ram_size() / Bus::kPageSize, nullptr);
  ram_code_flag_.assign(bus.ram_size() / Bus::kPageSize, 0);
  std::memset(r, 0, sizeof r);
  flush_stlb_all();
  reset();
}

// Blocks come from malloc and pages from new, so they are released differently. A dropped block
// sits only in the deferred list, as drop_code_page empties the page's own list, so nothing is
// freed twice.
Cpu::~Cpu() {
  free_deferred();
  for (CodePage* cp : ram_code_) {
    if (!cp)
      continue;
    for (Block* b : cp->blocks)
      std::free(b);
    delete cp;
  }
}

// Also callable on a running machine: cycles is not rewound, so each time base restarts from its
// present value. update_mode comes last because it reads the status and debug values set here.
void Cpu::reset() {
  std::memset(r, 0, sizeof r);
  hi = lo = 0;
  std::memset(dsp_hi, 0, sizeof dsp_hi);
  std::memset(dsp_lo, 0, sizeof dsp_lo);
  dspcontrol = 0;
  pc = 0xBFC00000;
  waiting = in_delay = btaken = llbit = false;
  // ERL puts the core in kernel mode with kuseg unmapped, and BEV selects the boot vectors at
  // 0xBFC00200.
  status = st::BEV | st::ERL;
  cause = 0;
  config0 = prof.config0;
  config7 = prof.config7;
  intctl = prof.intctl;
  ebase = 0x80000000;
  // No retired count can plausibly equal this, so the first exception after reset is not mistaken
  // for a double fault.
  vector_retired = ~0ull;
  wired = 0;
  random_epoch = cycles;
  pagemask = 0;
  entryhi = 0;
  debug = 0;
  errctl = 0;
  hwrena = 0;
  for (unsigned i = 0; i < 8; ++i) {
    watchlo[i] = 0;
    // Bit 31 says another watch pair follows. With four pairs, registers 0 to 2 have it set and
    // register 3 does not.
    watchhi[i] = (i + 1 < prof.watch_pairs) ? 0x80000000u : 0;
  }
  update_watch();
  perfctl[0] = 0x80000000u;  // another counter pair follows
  perfctl[1] = 0;
  set_count(0, cycles);
  compare = 0;
  timer_checked = cycles;
  schedule_timer(cycles);
  flush_stlb_all();
  update_mode();
}

// ---------------------------------------------------------------- timer

void Cpu::set_speed(unsigned n) {
  u32 count = count_at(cycles);
  speed_ = n;
  count_ticks_ = 2ull * n;
  set_count(count, cycles);
}

// Count is not stored as a running value: it is this base plus the whole ticks since the epoch.
// Moving either one moves the next Compare match, hence the reschedule.
void Cpu::set_count(u32 value, u64 when) {
  count_base = value;
  count_epoch = when;
  timer_checked = when;
  schedule_timer(when);
}

// Next tick after `when` at which Count increments to equal Compare.
void Cpu::schedule_timer(u64 when) {
  // Whole ticks only, so the result falls on a tick boundary. With base 5, epoch 100, 2 cycles per
  // tick and Compare 10, a call at 107 gives 3 ticks and Count 8; the delta is 2 and the match is
  // due at 100 + 2 * 5 = 110.
  u64 m_now = (when - count_epoch) / count_ticks_;
  u32 now_count = count_base + u32(m_now);
  // The 32-bit subtraction wraps, so a Compare below Count means a match after Count overflows.
  // Equality means a full 2^32 ticks, because only an increment to the value counts as a match.
  u64 delta = u32(compare - now_count);
  if (delta == 0)
    delta = 1ull << 32;
  timer_next = count_epoch + count_ticks_ * (m_now + delta);
  // The deadline is only ever pulled in here, so an earlier one set for another reason survives.
  if (timer_next < run_deadline)
    run_deadline = timer_next;
}

// Latches a match that has been reached by `when`. TI stays set until Compare is written; the
// following match is one full wrap of Count later.
void Cpu::update_timer(u64 when) {
  if (when >= timer_next) {
    cause |= ca::TI;
    u64 from = timer_next;
    timer_next = from + (count_ticks_ << 32);
    (void)from;
  }
  timer_checked = when;
}

// ---------------------------------------------------------------- interrupts

static inline u32 ip_bits(const Cpu& c) {
  u32 ip = (c.cause & ca::IP_SW) | c.hw_lines;
  if (c.cause & ca::TI)
    ip |= 0x100u << (c.intctl >> 29);
  return ip;
}

void Cpu::set_irq_line(unsigned line, bool level) {
  u32 bit = 0x100u << line;
  if (level)
    hw_lines |= bit;
  else
    hw_lines &= ~bit;
}

// Refuses in a delay slot, since the interrupt is raised with pc as a plain restart address and
// returning there would lose the branch. The caller can try again once the slot has run.
bool Cpu::take_interrupt_if_pending() {
  if (in_delay || !interrupt_pending())
    return false;
  waiting = false;
  ++progress;
  raise(EXC_INT, pc, false);
  return true;
}

// ---------------------------------------------------------------- exceptions

void Cpu::raise(u32 code, u32 fault_pc, bool bd, bool refill, u32 ce) {
  exc_pc = fault_pc;
  // A hook that returns true has dealt with the event: no time passes and no guest state is
  // changed here beyond exc_pc.
  if (exception_hook && exception_hook(*this, code))
    return;
  ++cycles;  // exception entry takes a cycle, so a fault loop still advances time
  waiting = false;
  in_delay = false;
  if (debug & (1u << 30)) {
    halted = true;
    halt_reason = "exception in debug mode";
    return;
  }
  // The vector itself cannot be fetched (no boot ROM behind the BEV vectors,
  // or an exception base outside memory): entering it again would fail the
  // same way forever.
  if (code == EXC_IBE && fault_pc == vector_pc && retired == vector_retired) {
    halted = true;
    halt_reason = "double fault: the exception vector cannot be fetched";
    return;
  }
  bool exl = status & st::EXL;
  // A nested exception keeps the EPC and BD of the first one, so the outer handler can still
  // return. For a delay slot EPC names the branch, 4 bytes back, because the branch has to run
  // again.
  if (!exl) {
    epc = bd ? fault_pc - 4 : fault_pc;
    if (bd)
      cause |= ca::BD;
    else
      cause &= ~ca::BD;
  }
  cause = (cause & ~(ca::EXC | ca::CE)) | (code << 2) | ((ce & 3) << 28);
  status |= st::EXL;
  u32 base, off;
  if (status & st::BEV) {
    base = 0xBFC00200;
    // A refill uses the short vector only from outside exception level. A refill miss inside a
    // handler goes to 0x180, like other faults.
    off = (refill && !exl) ? 0 : (code == EXC_INT && (cause & ca::IV)) ? 0x200 : 0x180;
  } else {
    base = ebase & 0xFFFFF000u;
    if (refill && !exl)
      off = 0;
    else if (code == EXC_INT && (cause & ca::IV)) {
      u32 vs = (intctl >> 5) & 0x1F;
      off = 0x200;
      if (vs) {
        u32 pend = ip_bits(*this) & status & st::IM;
        unsigned n = 31 - __builtin_clz(pend >> 8);
        off += n * (vs << 5);
      }
    } else
      off = 0x180;
  }
  if (trace_exceptions && trace_file)
    std::fprintf(trace_file, "exception %u at pc %08x%s badvaddr %08x -> %08x\n", code, fault_pc, bd ? " (delay slot)" : "",
                 badvaddr, base + off);
  pc = base + off;
  vector_pc = pc;
  vector_retired = retired;
  // Has to follow the change to EXL: the handler's accesses must use the kernel soft-TLB set.
  update_mode();
}

void Cpu::raise_addr(u32 code, u32 fault_pc, bool bd, u32 va) {
  badvaddr = va;
  raise(code, fault_pc, bd);
}

// Prepares the registers a refill handler reads. For va 0x00403000, Context's low part becomes
// 0x2010 (the page pair number times 16) and EntryHi holds 0x00402000 with the current ASID, ready
// for a TLB write.
void Cpu::raise_tlb(u32 code, u32 fault_pc, bool bd, u32 va, bool refill) {
  badvaddr = va;
  context = (context & 0xFF800000u) | ((va >> 9) & 0x007FFFF0u);
  entryhi = (va & 0xFFFFE000u) | (entryhi & 0xFFu);
  raise(code, fault_pc, bd, refill);
}

int Cpu::fault(const Op& o, u32 code) {
  raise(code, op_pc(o), op_bd(o));
  return not_done(o);
}

// ---------------------------------------------------------------- privilege and soft TLB

void Cpu::update_mode() {
  int mode;
  if ((status & (st::EXL | st::ERL)) || (debug & (1u << 30)))
    mode = kKernel;
  else
    mode = ((status >> 3) & 3) == 0 ? kKernel : ((status >> 3) & 3) == 1 ? kSuper : kUser;
  bool erl = status & st::ERL;
  if (erl != erl_mapped_) {
    // With ERL set, kuseg is unmapped in kernel mode: the kernel set's kuseg
    // entries change meaning.
    StlbSet& k = sets_[kKernel];
    for (unsigned i = 0; i < kStlbSize; ++i)
      k.rd[i].tag = k.wr[i].tag = k.fx[i].tag = kStlbEmpty;
    erl_mapped_ = erl;
    ++fetch_gen;
  }
  if (cur != &sets_[mode])
    ++fetch_gen;
  cur = &sets_[mode];
}

// Empties the three sets. The list of ASID-bound slots can be dropped too, as each slot it names
// is now empty.
void Cpu::flush_stlb_all() {
  ++fetch_gen;
  for (auto& s : sets_)
    for (unsigned i = 0; i < kStlbSize; ++i)
      s.rd[i].tag = s.wr[i].tag = s.fx[i].tag = kStlbEmpty;
  asid_slots_.clear();
}

// Drops only entries that came from non-global TLB entries, so kernel segments and global pages
// stay cached over an address space switch. A listed slot may have been refilled with a global
// page since; clearing it costs one more refill and nothing else.
void Cpu::flush_stlb_asid() {
  ++fetch_gen;
  for (u32* t : asid_slots_)
    *t = kStlbEmpty;
  asid_slots_.clear();
}

// Removes the cached pages of a virtual range from all modes. Above 64 pages (256 KiB) a full
// flush replaces the page-by-page walk.
void Cpu::invalidate_stlb_range(u32 va, u32 size) {
  ++fetch_gen;
  if (size > 64 * Bus::kPageSize) {
    flush_stlb_all();
    return;
  }
  for (u32 off = 0; off < size; off += Bus::kPageSize) {
    u32 page = (va + off) & 0xFFFFF000u;
    // The cache is direct-mapped by page number, so a page can be in only one slot per table; the
    // tag check spares another page that shares the slot.
    unsigned i = (page >> 12) & (kStlbSize - 1);
    for (auto& s : sets_) {
      if (s.rd[i].tag == page)
        s.rd[i].tag = kStlbEmpty;
      if (s.wr[i].tag == page)
        s.wr[i].tag = kStlbEmpty;
      if (s.fx[i].tag == page)
        s.fx[i].tag = kStlbEmpty;
    }
  }
}

// Searches by host address, not by tag, so it finds the page under any virtual address. Tag plus
// addend gives back the host page that fill_stlb stored.
void Cpu::flush_write_entries_for(u32 pa_page) {
  uintptr_t host = reinterpret_cast<uintptr_t>(bus.ram_ptr(pa_page));
  for (auto& s : sets_)
    for (unsigned i = 0; i < kStlbSize; ++i)
      if (s.wr[i].tag != kStlbEmpty && s.wr[i].addend + s.wr[i].tag == host)
        s.wr[i].tag = kStlbEmpty;
}

// Caches a translation only if later accesses may skip every check. Device addresses have no host
// pointer and stay on the slow path, and so does everything while a watch is active, so that
// watch_hit sees each access.
void Cpu::fill_stlb(u32 va, u32 pa, Access kind, bool from_tlb, bool global, bool dirty) {
  if (watch_active())
    return;
  u8* host = bus.ram_ptr(pa & 0xFFFFF000u);
  if (!host)
    return;
  u32 page = va & 0xFFFFF000u;
  unsigned i = (page >> 12) & (kStlbSize - 1);
  StlbEntry* e;
  if (kind == Access::Read) {
    e = &cur->rd[i];
  } else {
    // A clean TLB page must keep faulting with Modified on a store, and a page with decoded code
    // must keep reaching write_phys, so neither gets a write entry.
    if ((from_tlb && !dirty) || ram_code_flag_[bus.ram_canon(pa) >> 12])
      return;
    e = &cur->wr[i];
  }
  // Done before the tag is written: a full list makes track_asid_slot flush, which could otherwise
  // wipe the entry being filled.
  if (from_tlb && !global)
    track_asid_slot(&e->tag);
  e->tag = page;
  // Stored as a difference, so the fast path gets the host address by adding the full guest
  // address.
  e->addend = reinterpret_cast<uintptr_t>(host) - page;
}

// The list is bounded. When full, the ASID-bound entries are flushed, which empties it; the same
// slot may appear more than once.
void Cpu::track_asid_slot(u32* tag) {
  if (asid_slots_.size() >= kMaxAsidSlots)
    flush_stlb_asid();
  asid_slots_.push_back(tag);
}

// Keeps one flag for "some pair watches something", so that accesses need not scan the pairs. Call
// it after any change to watchlo.
void Cpu::update_watch() {
  watch_on_ = false;
  for (unsigned i = 0; i < prof.watch_pairs; ++i)
    if (watchlo[i] & 7)
      watch_on_ = true;
}

// ---------------------------------------------------------------- translation

bool Cpu::tlb_lookup(u32 va, Access kind, u32& pa, u32& exc, bool& refill, bool& global, bool& dirty) {
  u8 asid = entryhi & 0xFF;
  for (const TlbEntry& e : tlb) {
    u32 vmask = ~(e.pagemask | 0x1FFFu);
    if ((va & vmask) != e.vpn2 || !(e.g || e.asid == asid))
      continue;
    // Each entry maps an even and an odd page, and the bit just above the page offset selects one.
    // PageMask 0 gives span 0xFFF and tests va bit 12; PageMask 0x6000 (16 KiB pages) gives 0x3FFF
    // and tests bit 14.
    u32 span = (e.pagemask >> 1) | 0xFFFu;  // bytes of one page, minus one
    u32 lo = e.lo[(va & (span + 1)) ? 1 : 0];
    global = e.g;
    if (!(lo & 2)) {
      exc = kind == Access::Write ? EXC_TLBS : EXC_TLBL;
      refill = false;
      return false;
    }
    dirty = lo & 4;
    if (kind == Access::Write && !dirty) {
      exc = EXC_MOD;
      refill = false;
      return false;
    }
    // Frame bits below the page size are cleared, so for large pages those address bits come from
    // va alone.
    pa = (((lo >> 6) & 0xFFFFFu) << 12 & ~span) | (va & span);
    return true;
  }
  exc = kind == Access::Write ? EXC_TLBS : EXC_TLBL;
  refill = true;
  return false;
}

// Turns a virtual address into a physical one for the current mode, or raises the exception and
// returns false. With `o` set, the fault address and delay-slot flag are taken from that op;
// otherwise the caller supplies them.
bool Cpu::translate(u32 va, Access kind, u32& pa, const Op* o, u32 fault_pc, bool fault_bd) {
  if (o) {
    fault_pc = op_pc(*o);
    fault_bd = op_bd(*o);
  }
  bool kernel = cur == &sets_[kKernel];
  bool user = cur == &sets_[kUser];
  bool from_tlb = false, global = false, dirty = false;
  if (va >= 0x80000000u) {
    // User mode may not touch the upper half at all; supervisor mode reaches only 0xC0000000 to
    // 0xDFFFFFFF there.
    if (user || (!kernel && (va < 0xC0000000u || va >= 0xE0000000u))) {
      raise_addr(kind == Access::Write ? EXC_ADES : EXC_ADEL, fault_pc, fault_bd, va);
      return false;
    }
    if (va < 0xC0000000u) {
      // Both unmapped segments drop the top three bits: 0x80001234 and 0xA0001234 give physical
      // 0x00001234.
      pa = va & 0x1FFFFFFFu;
      goto done;
    }
  } else if (flat_user || (kernel && (status & st::ERL))) {
    pa = va;
    goto done;
  }
  {
    u32 exc;
    bool refill;
    if (!tlb_lookup(va, kind, pa, exc, refill, global, dirty)) {
      raise_tlb(exc, fault_pc, fault_bd, va, refill);
      return false;
    }
    from_tlb = true;
  }
done:
  if (kind != Access::Fetch)
    fill_stlb(va, pa, kind, from_tlb, global, dirty);
  else
    fetch_asid_bound_ = from_tlb && !global;
  return true;
}

// Tests the watch pairs for an access of type `bit` (1 store, 2 load). True means the caller must
// raise the watch exception before doing the access.
bool Cpu::watch_hit(u32 va, unsigned bit) {
  for (unsigned i = 0; i < prof.watch_pairs; ++i) {
    if (!(watchlo[i] & bit))
      continue;
    // Bits set in WatchHi's mask field are ignored in the compare, and the low three bits always
    // are, so the smallest watched unit is 8 bytes.
    u32 mask = ~(watchhi[i] & 0xFF8u) & ~7u;
    if ((va & mask) != (watchlo[i] & mask))
      continue;
    if (!(watchhi[i] & (1u << 30)) && ((watchhi[i] >> 16) & 0xFF) != (entryhi & 0xFF))
      continue;
    watchhi[i] |= bit;
    // At exception level the hit is only noted in WP and the access goes on, as a watch exception
    // there would disturb the running handler.
    if (status & st::EXL) {
      cause |= ca::WP;
      return false;
    }
    return true;
  }
  return false;
}

// A data watch takes priority over the access's address, TLB and bus errors.
bool Cpu::mem_read(const Op& o, u32 va, unsigned size, u32& value, bool piece) {
  access_pc = op_pc(o);
  access_time = cycles + o.idx;
  if (ZEMU_UNLIKELY(watch_active()) && watch_hit(va, 2)) {
    raise(EXC_WATCH, op_pc(o), op_bd(o));
    return false;
  }
  if (!piece && (va & (size - 1))) {
    raise_addr(EXC_ADEL, op_pc(o), op_bd(o), va);
    return false;
  }
  u32 pa;
  if (!translate(va, Access::Read, pa, &o, 0, false))
    return false;
  if (piece)
    pa &= ~3u;
  if (u8* p = bus.ram_ptr(pa)) {
    value = size == 4 ? load_be32(p) : size == 2 ? load_be16(p) : *p;
    return true;
  }
  if (!bus.read(pa, size, value)) {
    if (bus_error_hook)
      bus_error_hook(*this, pa, va, Access::Read, size, op_pc(o));
    raise(EXC_DBE, op_pc(o), op_bd(o));
    return false;
  }
  mmio_touched = true;
  return true;
}

bool Cpu::mem_write(const Op& o, u32 va, unsigned size, u32 value) {
  access_pc = op_pc(o);
  access_time = cycles + o.idx;
  if (ZEMU_UNLIKELY(watch_active()) && watch_hit(va, 1)) {
    raise(EXC_WATCH, op_pc(o), op_bd(o));
    return false;
  }
  if (va & (size - 1)) {
    raise_addr(EXC_ADES, op_pc(o), op_bd(o), va);
    return false;
  }
  u32 pa;
  if (!translate(va, Access::Write, pa, &o, 0, false))
    return false;
  return write_phys(o, va, pa, size, value);
}

// Store of part of a word: the bits in mask are replaced and the rest kept. Translated as a write
// from the start, so a fault is reported as a store even though a read comes first. On a device it
// does both a read and a write of the whole word.
bool Cpu::mem_merge(const Op& o, u32 va, u32 mask, u32 bits) {
  access_pc = op_pc(o);
  access_time = cycles + o.idx;
  if (ZEMU_UNLIKELY(watch_active()) && watch_hit(va, 1)) {
    raise(EXC_WATCH, op_pc(o), op_bd(o));
    return false;
  }
  u32 pa;
  if (!translate(va, Access::Write, pa, &o, 0, false))
    return false;
  pa &= ~3u;
  u32 w;
  if (u8* p = bus.ram_ptr(pa)) {
    w = load_be32(p);
  } else if (bus.read(pa, 4, w)) {
    mmio_touched = true;
  } else {
    if (bus_error_hook)
      bus_error_hook(*this, pa, va, Access::Write, 4, op_pc(o));
    raise(EXC_DBE, op_pc(o), op_bd(o));
    return false;
  }
  return write_phys(o, va, pa, 4, (w & ~mask) | (bits & mask));
}

bool Cpu::write_phys(const Op& o, u32 va, u32 pa, unsigned size, u32 value) {
  if (u8* p = bus.ram_ptr(pa)) {
    u32 canon = bus.ram_canon(pa);
    if (ram_code_flag_[canon >> 12]) {
      CodePage* cp = ram_code_[canon >> 12];
      unsigned line = (canon & 0xFFF) >> 5;
      // Code is tracked in 32-byte lines, 128 to a page, as two 64-bit maps. Data that shares a
      // page with code can be written without losing the decoded blocks unless it hits a marked
      // line.
      if (cp && (cp->lines[line >> 6] >> (line & 63)) & 1) {
        drop_code_page(cp);
        mmio_touched = true;  // the running block may be stale: leave it
      }
    }
    if (size == 4)
      store_be32(p, value);
    else if (size == 2)
      store_be16(p, u16(value));
    else
      *p = u8(value);
    return true;
  }
  if (!bus.write(pa, size, value)) {
    if (bus_error_hook)
      bus_error_hook(*this, pa, va, Access::Write, size, op_pc(o));
    raise(EXC_DBE, op_pc(o), op_bd(o));
    return false;
  }
  mmio_touched = true;
  return true;
}

// Debugger access: translation without side effects (TLB misses fail).
bool Cpu::debug_translate(u32 va, u32& pa) {
  if (va >= 0x80000000u && va < 0xC0000000u) {
    pa = va & 0x1FFFFFFFu;
    return true;
  }
  if (va < 0x80000000u && (flat_user || (status & st::ERL))) {
    pa = va;
    return true;
  }
  u32 exc;
  bool refill, global, dirty;
  return tlb_lookup(va, Access::Read, pa, exc, refill, global, dirty);
}

// Translates each byte on its own, so a range may cross pages that are not adjacent in RAM. On
// failure the bytes before the bad one are already in buf.
bool Cpu::debug_read(u32 va, u8* buf, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    u32 pa;
    if (!debug_translate(va + u32(i), pa))
      return false;
    u8* p = bus.ram_ptr(pa);
    if (!p)
      return false;  // device registers are not read behind the guest's back
    buf[i] = *p;
  }
  return true;
}

// A failure part way leaves the earlier bytes written. Each byte is reported through ram_written,
// so stale decoded code is not run.
bool Cpu::debug_write(u32 va, const u8* buf, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    u32 pa;
    if (!debug_translate(va + u32(i), pa))
      return false;
    u8* p = bus.ram_ptr(pa);
    if (!p)
      return false;
    *p = buf[i];
    ram_written(pa, 1);
  }
  return true;
}

// For writes that bypass write_phys. Drops whole pages without looking at the line maps; a length
// of 0 counts as one byte.
void Cpu::ram_written(u32 pa, size_t len) {
  if (!bus.ram_ptr(pa))
    return;
  u32 first = bus.ram_canon(pa) >> 12;
  u32 last = bus.ram_canon(pa + u32(len ? len - 1 : 0)) >> 12;
  for (u32 p = first; p <= last && p < ram_code_.size(); ++p)
    if (ram_code_[p])
      drop_code_page(ram_code_[p]);
}

void Cpu::invalidate_code_line(u32 pa) {
  if (!bus.ram_ptr(pa))
    return;
  u32 canon = bus.ram_canon(pa);
  CodePage* cp = ram_code_[canon >> 12];
  unsigned line = (canon & 0xFFF) >> 5;
  if (cp && (cp->lines[line >> 6] >> (line & 63)) & 1)
    drop_code_page(cp);
}

// Forgets all decoded blocks of a page but keeps the CodePage for reuse. The blocks go on the
// deferred list because one of them may be the block now running. Clearing the flag lets stores to
// the page be cached again.
void Cpu::drop_code_page(CodePage* cp) {
  for (Block* b : cp->blocks) {
    cp->entry[b->offset >> 2] = nullptr;
    deferred_free.push_back(b);
  }
  cp->blocks.clear();
  cp->lines[0] = cp->lines[1] = 0;
  ram_code_flag_[cp->pa >> 12] = 0;
}

// Call only when no dropped block can still be executing.
void Cpu::free_deferred() {
  for (Block* b : deferred_free)
    std::free(b);
  deferred_free.clear();
}

// Finds or makes the record for a RAM page and gives its host address; NULL outside RAM. The
// canonical index makes all physical aliases of a page share one record.
CodePage* Cpu::code_page_for(u32 pa, u8*& host) {
  host = bus.ram_ptr(pa & 0xFFFFF000u);
  if (!host)
    return nullptr;
  u32 idx = bus.ram_canon(pa) >> 12;
  CodePage*& cp = ram_code_[idx];
  if (!cp) {
    cp = new CodePage();
    cp->pa = idx << 12;
  }
  return cp;
}

void Cpu::mark_code(CodePage* cp, u32 from, u32 to) {
  for (u32 off = from & ~31u; off < to; off += 32) {
    unsigned line = off >> 5;
    cp->lines[line >> 6] |= 1ull << (line & 63);
  }
  u32 idx = cp->pa >> 12;
  if (!ram_code_flag_[idx]) {
    ram_code_flag_[idx] = 1;
    // Write entries cached before the page held code would let stores skip the check in
    // write_phys, so they are removed when the first block appears.
    flush_write_entries_for(cp->pa);
  }
}

// ---------------------------------------------------------------- TLB instructions

unsigned Cpu::random_index(u64 when) const {
  unsigned n = unsigned(tlb.size());
  unsigned w = wired;
  if (w >= n)
    return n - 1;
  unsigned span = n - w;
  return n - 1 - unsigned((when - random_epoch) % span);
}

void Cpu::tlb_write(unsigned i) {
  TlbEntry& e = tlb[i % tlb.size()];
  // The replaced entry may back soft-TLB entries.
  invalidate_stlb_range(e.vpn2, ((e.pagemask | 0x1FFFu) + 1));
  e.pagemask = pagemask & prof.pagemask_mask;
  // The bits under the mask are cleared here, which the compares in tlb_lookup and tlb_probe rely
  // on.
  e.vpn2 = entryhi & ~(e.pagemask | 0x1FFFu);
  e.asid = entryhi & 0xFF;
  // The entry is global only if both halves say so. G is then kept apart from the two words, and
  // tlb_read puts it back into both.
  e.g = (entrylo0 & entrylo1 & 1) != 0;
  e.lo[0] = entrylo0 & ~1u;
  e.lo[1] = entrylo1 & ~1u;
  invalidate_stlb_range(e.vpn2, ((e.pagemask | 0x1FFFu) + 1));
  // Two entries that match one address: the core signals a machine check.
  for (unsigned j = 0; j < tlb.size(); ++j) {
    if (j == i % tlb.size())
      continue;
    const TlbEntry& f = tlb[j];
    // Compares at the larger of the two page sizes, so a small page inside a large one counts as
    // an overlap. Entries with neither half valid are left out, and the new entry stays written
    // even when a conflict is flagged.
    u32 mask = ~(e.pagemask | f.pagemask | 0x1FFFu);
    if ((e.vpn2 & mask) == (f.vpn2 & mask) && (e.g || f.g || e.asid == f.asid) &&
        ((e.lo[0] | e.lo[1]) & 2) && ((f.lo[0] | f.lo[1]) & 2)) {
      status |= st::TS;
      machine_check = true;
      return;
    }
  }
}

// Searches for EntryHi's page and ASID. Without a match, bit 31 of Index is set, which is what the
// guest tests.
void Cpu::tlb_probe() {
  u8 asid = entryhi & 0xFF;
  for (unsigned i = 0; i < tlb.size(); ++i) {
    const TlbEntry& e = tlb[i];
    u32 vmask = ~(e.pagemask | 0x1FFFu);
    if ((entryhi & vmask) == e.vpn2 && (e.g || e.asid == asid)) {
      index = i;
      return;
    }
  }
  index = 0x80000000u;
}

void Cpu::tlb_read() {
  const TlbEntry& e = tlb[(index & 0x7FFFFFFFu) % tlb.size()];
  u8 old_asid = entryhi & 0xFF;
  pagemask = e.pagemask;
  entryhi = e.vpn2 | e.asid;
  entrylo0 = e.lo[0] | (e.g ? 1 : 0);
  entrylo1 = e.lo[1] | (e.g ? 1 : 0);
  // Reading an entry overwrites the current ASID, so cached translations of the old one must go.
  if (old_asid != e.asid)
    flush_stlb_asid();
}

// ---------------------------------------------------------------- CP0 access

static u32 perf_value(const Cpu& c, unsigned n, u64 when) {
  u32 ev = (c.perfctl[n] >> 5) & 0x7F;
  bool on = c.perfctl[n] & 0xF;
  if (!on)
    return c.perfcnt[n];
  // Each time is divided before subtracting, so whole processor cycles are counted from a fixed
  // grid: at speed 4, base 6 and time 9 give 2 - 1 = 1.
  if (ev == 0)  // whole processor cycles since the base
    return c.perfcnt[n] + u32(when / c.speed() - c.perf_base_cycles[n] / c.speed());
  if (ev == 1)
    return c.perfcnt[n] + u32(c.retired - c.perf_base_retired[n]);
  return c.perfcnt[n];
}

// `when` is the time of the reading instruction, so the time-based registers are exact to that
// point.
u32 Cpu::read_cp0(unsigned rs, u64 when) {
  switch (rs) {
    case cp0::INDEX: return index;
    case cp0::RANDOM: return random_index(when);
    case cp0::ENTRYLO0: return entrylo0;
    case cp0::ENTRYLO1: return entrylo1;
    case cp0::CONTEXT: return context;
    case cp0::PAGEMASK: return pagemask;
    case cp0::WIRED: return wired;
    case cp0::HWRENA: return hwrena;
    case cp0::BADVADDR: return badvaddr;
    case cp0::COUNT: return count_at(when);
    case cp0::ENTRYHI: return entryhi;
    case cp0::COMPARE: return compare;
    case cp0::STATUS: return status;
    case cp0::INTCTL: return intctl;
    case cp0::SRSCTL: return 0;  // SRSCtl: one register set
    case cp0::SRSMAP: return 0;
    case cp0::CAUSE:
      // Brings TI up to date first, so a guest polling Cause sees a match that has just passed.
      update_timer(when);
      return (cause & ~ca::IP) | ip_bits(*this);
    case cp0::EPC: return epc;
    case cp0::PRID: return prof.prid;
    case cp0::EBASE: return ebase;
    case cp0::CONFIG0: return config0;
    case cp0::CONFIG1: return prof.config1;
    case cp0::CONFIG2: return prof.config2;
    case cp0::CONFIG3: return prof.config3;
    case cp0::CONFIG7: return config7;
    case cp0::LLADDR: return lladdr;
    case cp0::DEBUG: return debug;
    case cp0::DEPC: return depc;
    case cp0::PERFCTL0: return perfctl[0];
    case cp0::PERFCNT0: return perf_value(*this, 0, when);
    case cp0::PERFCTL1: return perfctl[1];
    case cp0::PERFCNT1: return perf_value(*this, 1, when);
    case cp0::ERRCTL: return errctl;
    case cp0::CACHEERR: return 0;  // CacheErr: no cache errors are modelled
    case cp0::ERROREPC: return errorepc;
    case cp0::DESAVE: return desave;
    default: break;
  }
  unsigned reg = rs >> 3, sel = rs & 7;
  if (reg == 18 && sel < prof.watch_pairs)
    return watchlo[sel];
  if (reg == 19 && sel < prof.watch_pairs)
    return watchhi[sel];
  if (reg == 28 && sel < 4)
    return taglo[sel];
  if (reg == 29 && sel < 4)
    return taghi[sel];
  return 0;  // unimplemented registers read as zero
}

// Each case keeps the read-only bits and then refreshes whatever was derived from the register.
void Cpu::write_cp0(unsigned rs, u32 v, u64 when) {
  u32 n = u32(tlb.size());
  switch (rs) {
    // Masking with n - 1 relies on a TLB size that is a power of two. The probe-failure bit is not
    // writable and is kept.
    case cp0::INDEX: index = (index & 0x80000000u) | (v & (n - 1)); return;
    case cp0::ENTRYLO0: entrylo0 = v & kEntryLoWritable; return;
    case cp0::ENTRYLO1: entrylo1 = v & kEntryLoWritable; return;
    case cp0::CONTEXT: context = (context & 0x007FFFF0u) | (v & 0xFF800000u); return;
    case cp0::PAGEMASK: pagemask = v & prof.pagemask_mask; return;
    case cp0::WIRED:
      wired = v & (n - 1);
      random_epoch = when;
      return;
    case cp0::HWRENA: hwrena = v & 0xFu; return;
    case cp0::COUNT:
      // A match reached under the old Count must be latched before the base moves, or its
      // interrupt would be lost.
      update_timer(when);
      set_count(v, when);
      return;
    case cp0::ENTRYHI: {
      u32 old = entryhi;
      entryhi = v & kEntryHiWritable;
      // Only the ASID affects translation; a new page number in EntryHi needs no flush.
      if ((old ^ entryhi) & 0xFF)
        flush_stlb_asid();
      return;
    }
    case cp0::COMPARE:
      update_timer(when);
      compare = v;
      // Writing Compare acknowledges the timer interrupt, even when the same value is written
      // again.
      cause &= ~ca::TI;
      schedule_timer(when);
      return;
    case cp0::STATUS: {
      // MX (DSP instructions usable) exists only on a core with the extension.
      u32 w = kStatusWritable | (has_dsp() ? st::MX : 0);
      status = (status & ~w) | (v & w);
      update_mode();
      return;
    }
    case cp0::INTCTL: intctl = (intctl & ~0x3E0u) | (v & 0x3E0u); return;
    case cp0::CAUSE: cause = (cause & ~kCauseWritable) | (v & kCauseWritable); return;
    case cp0::EPC: epc = v; return;
    // Bit 31 stays set and bit 30 clear, so the vectors lie in the unmapped segments and fetching
    // them cannot miss the TLB.
    case cp0::EBASE: ebase = 0x80000000u | (v & 0x3FFFF000u); return;
    case cp0::CONFIG0: config0 = (config0 & ~7u) | (v & 7u); return;
    case cp0::DEBUG: return;
    case cp0::DEPC: depc = v; return;
    case cp0::PERFCTL0:
    case cp0::PERFCTL1: {
      unsigned k = (rs & 7) >> 1;
      // Banks the count under the old event before the control changes, then restarts both bases,
      // so the new event adds only what happens from now on.
      perfcnt[k] = perf_value(*this, k, when);
      perf_base_cycles[k] = when;
      perf_base_retired[k] = retired;
      perfctl[k] = (perfctl[k] & 0x80000000u) | (v & 0xFFFu);
      return;
    }
    case cp0::PERFCNT0:
    case cp0::PERFCNT1: {
      unsigned k = (rs & 7) >> 1;
      perfcnt[k] = v;
      perf_base_cycles[k] = when;
      perf_base_retired[k] = retired;
      return;
    }
    case cp0::ERRCTL: errctl = v & 0x30000000u; return;
    case cp0::ERROREPC: errorepc = v; return;
    case cp0::DESAVE: desave = v; return;
    default: break;
  }
  unsigned reg = rs >> 3, sel = rs & 7;
  if (reg == 18 && sel < prof.watch_pairs) {
    bool was = watch_active();
    watchlo[sel] = (v & ~7u) | (v & prof.watch_lo_mask[sel]);
    update_watch();
    if (!was && watch_active()) {
      // Watched accesses must take the slow path, and fetches the
      // single-step loop: the current run of decoded blocks ends.
      flush_stlb_all();
      run_deadline = 0;
    }
    return;
  }
  if (reg == 19 && sel < prof.watch_pairs) {
    // The three hit bits are cleared by writing ones to them; zeros leave them as they are. Bit 31
    // is read-only.
    watchhi[sel] = (watchhi[sel] & 0x80000000u) | (v & kWatchHiWritable) | ((watchhi[sel] & 7u) & ~(v & 7u));
    return;
  }
  if (reg == 28 && sel < 4) {
    taglo[sel] = v;
    return;
  }
  if (reg == 29 && sel < 4) {
    taghi[sel] = v;
    return;
  }
}

}  // namespace zemu
