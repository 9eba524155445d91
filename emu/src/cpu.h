// The MIPS32 release 2 big-endian processor: registers, coprocessor 0, the
// JTLB with its software front, exceptions and interrupts, and the
// interpreter over decoded blocks (exec.cpp).
#pragma once
#include <functional>
#include <unordered_map>
#include <vector>

#include "board.h"
#include "bus.h"
#include "common.h"

namespace zemu {

class Cpu;
struct Op;
using OpFn = int (*)(Cpu&, const Op&);

// A decoded instruction. idx is its position in the block, so its address is
// the block's virtual start + 4 * idx.
struct Op {
  OpFn fn;
  u32 imm;
  u32 raw;
  u16 idx;
  u8 rs, rt, rd, sa;
  u8 flags;
};
enum : u8 { kOpDelaySlot = 1, kOpBranch = 2 };

// Handler results. An op that goes on calls the next op of its block as its
// last act (a tail call: the ops of a block run as one chain of jumps). An op
// that leaves the block has set the pc and returns how many of the block's
// ops retired: its own index (it did not retire: an exception, or the
// block's terminal op), or its index plus one (it retired). A lone op run by
// the single-step loop is followed by a sentinel returning kFellThrough.
constexpr int kFellThrough = -1;
inline int done(const Op& o) { return o.idx + 1; }
inline int not_done(const Op& o) { return o.idx; }
inline int next(Cpu& c, const Op& o) {
  const Op& n = (&o)[1];
  return n.fn(c, n);
}

struct Block {
  u32 offset;  // byte offset in its page
  u16 n;       // instructions
  Op ops[1];   // n + 1 (the terminal op)
};

struct CodePage {
  u32 pa;
  Block* entry[1024] = {};
  std::vector<Block*> blocks;
  u64 lines[2] = {0, 0};  // 32-byte lines covered by decoded code
};

struct TlbEntry {
  u32 pagemask = 0;
  u32 vpn2 = 0;  // EntryHi bits 31..13, masked
  u8 asid = 0;
  bool g = false;
  u32 lo[2] = {0, 0};
  u32 entryhi() const { return vpn2 | asid; }
};

// The processor's interrupt lines as Cause.IP numbers them: IP0 and IP1 are
// the software lines, IP2..IP6 the ones devices drive (IP7 is the timer's).
constexpr unsigned kCpuIrqLines = 7, kFirstDeviceIrqLine = 2, kLastDeviceIrqLine = 6;

// CP0 register numbers (register * 8 + select).
constexpr unsigned cp0r(unsigned reg, unsigned sel) { return reg * 8 + sel; }
// Names of the registers the processor model implements.
namespace cp0 {
constexpr unsigned INDEX = cp0r(0, 0);
constexpr unsigned RANDOM = cp0r(1, 0);
constexpr unsigned ENTRYLO0 = cp0r(2, 0);
constexpr unsigned ENTRYLO1 = cp0r(3, 0);
constexpr unsigned CONTEXT = cp0r(4, 0);
constexpr unsigned PAGEMASK = cp0r(5, 0);
constexpr unsigned WIRED = cp0r(6, 0);
constexpr unsigned HWRENA = cp0r(7, 0);
constexpr unsigned BADVADDR = cp0r(8, 0);
constexpr unsigned COUNT = cp0r(9, 0);
constexpr unsigned ENTRYHI = cp0r(10, 0);
constexpr unsigned COMPARE = cp0r(11, 0);
constexpr unsigned STATUS = cp0r(12, 0);
constexpr unsigned INTCTL = cp0r(12, 1);
constexpr unsigned SRSCTL = cp0r(12, 2);
constexpr unsigned SRSMAP = cp0r(12, 3);
constexpr unsigned CAUSE = cp0r(13, 0);
constexpr unsigned EPC = cp0r(14, 0);
constexpr unsigned PRID = cp0r(15, 0);
constexpr unsigned EBASE = cp0r(15, 1);
constexpr unsigned CONFIG0 = cp0r(16, 0);
constexpr unsigned CONFIG1 = cp0r(16, 1);
constexpr unsigned CONFIG2 = cp0r(16, 2);
constexpr unsigned CONFIG3 = cp0r(16, 3);
constexpr unsigned CONFIG7 = cp0r(16, 7);
constexpr unsigned LLADDR = cp0r(17, 0);
constexpr unsigned WATCHLO0 = cp0r(18, 0);
constexpr unsigned WATCHLO1 = cp0r(18, 1);
constexpr unsigned WATCHLO2 = cp0r(18, 2);
constexpr unsigned WATCHLO3 = cp0r(18, 3);
constexpr unsigned WATCHHI0 = cp0r(19, 0);
constexpr unsigned WATCHHI1 = cp0r(19, 1);
constexpr unsigned WATCHHI2 = cp0r(19, 2);
constexpr unsigned WATCHHI3 = cp0r(19, 3);
constexpr unsigned DEBUG = cp0r(23, 0);
constexpr unsigned DEPC = cp0r(24, 0);
constexpr unsigned PERFCTL0 = cp0r(25, 0);
constexpr unsigned PERFCNT0 = cp0r(25, 1);
constexpr unsigned PERFCTL1 = cp0r(25, 2);
constexpr unsigned PERFCNT1 = cp0r(25, 3);
constexpr unsigned ERRCTL = cp0r(26, 0);
constexpr unsigned CACHEERR = cp0r(27, 0);
constexpr unsigned ERROREPC = cp0r(30, 0);
constexpr unsigned DESAVE = cp0r(31, 0);
}  // namespace cp0

namespace st {
constexpr u32 IE = 1u << 0, EXL = 1u << 1, ERL = 1u << 2, KSU = 3u << 3, UM = 1u << 4, IM = 0xFFu << 8,
              NMI = 1u << 19, SR = 1u << 20, TS = 1u << 21, BEV = 1u << 22, MX = 1u << 24, CU0 = 1u << 28;
}

namespace ca {
constexpr u32 BD = 1u << 31, TI = 1u << 30, CE = 3u << 28, IV = 1u << 23, WP = 1u << 22, IP = 0xFFu << 8, IP_SW = 3u << 8,
              EXC = 0x1Fu << 2;
}
enum Exc : u32 {
  EXC_INT = 0, EXC_MOD = 1, EXC_TLBL = 2, EXC_TLBS = 3, EXC_ADEL = 4, EXC_ADES = 5, EXC_IBE = 6,
  EXC_DBE = 7, EXC_SYS = 8, EXC_BP = 9, EXC_RI = 10, EXC_CPU = 11, EXC_OV = 12, EXC_TR = 13,
  EXC_WATCH = 23, EXC_MCHECK = 24, EXC_DSPDIS = 26,
};

enum class Access : u8 { Fetch = 0, Read = 1, Write = 2 };

struct StlbEntry {
  u32 tag;  // virtual page, or kStlbEmpty
  u32 pad;
  uintptr_t addend;  // host address = addend + virtual address
};
struct FetchEntry {
  u32 tag;
  CodePage* page;
};

constexpr unsigned kStlbBits = 10;
constexpr unsigned kStlbSize = 1u << kStlbBits;
constexpr u32 kStlbEmpty = 0xFFFFFFFFu;  // bits 11..2 set: no looked-up tag has them

struct StlbSet {
  StlbEntry rd[kStlbSize];
  StlbEntry wr[kStlbSize];
  FetchEntry fx[kStlbSize];
};

// Why run() returned.
enum class StopReason { None, Deadline, Wait, Halt, Breakpoint, Step };

class Cpu {
 public:
  Cpu(const CpuProfile& prof, Bus& bus);
  ~Cpu();

  // Processor reset: reset vector, BEV and ERL set, TLB and caches of decoded
  // code kept (they are not architectural).
  void reset();

  // Runs until the cycle counter reaches deadline, or the processor waits, or
  // a stop is requested. One instruction is one tick of virtual time.
  StopReason run(u64 deadline);
  // Executes exactly one instruction (or takes a pending interrupt).
  StopReason step();

  // --- state ---
  u32 r[34];  // r[32] absorbs writes to $0; r[33] unused
  u32 hi = 0, lo = 0;
  // The DSP extension's accumulators ac1-ac3 (ac0 is hi/lo) and DSPControl.
  u32 dsp_hi[3] = {}, dsp_lo[3] = {};
  u32 dspcontrol = 0;
  u32 pc = 0;
  // Virtual time in ticks: retired instructions plus idle ticks. A processor
  // clock cycle lasts speed() ticks (1 unless the board runs faster, so
  // ticks are cycles), and Count, the timer and every device follow cycles.
  u64 cycles = 0;
  u64 retired = 0;    // retired instructions only
  bool waiting = false;  // in `wait`, until an interrupt is pending

  // Single-step state across a branch and its delay slot.
  bool in_delay = false;
  bool btaken = false;
  u32 btarget = 0;
  u32 block_pc = 0;  // virtual address of the running block (op addresses derive from it)
  bool llbit = false;

  // --- coprocessor 0 ---
  const CpuProfile& prof;
  bool has_dsp() const { return prof.config3 & kConfig3Dsp; }
  u32 index = 0, entrylo0 = 0, entrylo1 = 0, context = 0, pagemask = 0, wired = 0, hwrena = 0;
  u32 badvaddr = 0, entryhi = 0, compare = 0, status = 0, intctl = 0, cause = 0, epc = 0;
  u32 ebase = 0x80000000, config0 = 0, config7 = 0, lladdr = 0, errorepc = 0;
  u32 watchlo[8] = {}, watchhi[8] = {};
  u32 debug = 0, depc = 0, desave = 0, errctl = 0, taglo[4] = {}, taghi[4] = {};
  u32 perfctl[2] = {}, perfcnt[2] = {};
  u64 perf_base_cycles[2] = {}, perf_base_retired[2] = {};
  u32 hw_lines = 0;  // IP2..IP6 levels from devices, in Cause bit positions
  std::vector<TlbEntry> tlb;

  // A broken part: RDHWR of hardware register 2 (the cycle counter, in any
  // mode) reads this constant instead of Count.
  bool rdhwr_count_frozen = false;
  static constexpr u32 kFrozenRdhwrCount = 0x12345678;

  // The processor retires n instructions a clock cycle (1 to kMaxSpeed), so
  // the guest gets n times as much done per virtual second while its clocks
  // keep their rates. Set before the board runs.
  static constexpr unsigned kMaxSpeed = 16;
  void set_speed(unsigned n);
  unsigned speed() const { return speed_; }

  // Count advances every other cycle.
  u32 count_at(u64 when) const { return count_base + u32((when - count_epoch) / count_ticks_); }
  void set_count(u32 value, u64 when);
  // Re-evaluates the timer at time `when`: sets TI/IP7 when Count has reached
  // Compare since the last evaluation. Returns the cycle of the next match.
  void update_timer(u64 when);
  u64 timer_deadline() const { return timer_next; }

  u32 read_cp0(unsigned regsel, u64 when);
  // Returns true when the write may change translation or interrupt state.
  void write_cp0(unsigned regsel, u32 value, u64 when);

  // Interrupt lines IP2..IP6 (line = 2..6) from devices.
  void set_irq_line(unsigned line, bool level);
  // An interrupt would be taken now.
  bool interrupt_pending() const {
    if (ZEMU_LIKELY((status & (st::IE | st::EXL | st::ERL)) != st::IE) || (debug & (1u << 30)))
      return false;
    return wake_pending();
  }
  // A pending, unmasked interrupt (ends `wait`, IE ignored).
  bool wake_pending() const {
    u32 ip = (cause & ca::IP_SW) | hw_lines;
    if (cause & ca::TI)
      ip |= 0x100u << (intctl >> 29);
    return (ip & status & st::IM) != 0;
  }
  bool take_interrupt_if_pending();  // at an instruction boundary

  // Exceptions. pc/bd: the faulting instruction. Sets EPC, Cause, Status and the pc.
  void raise(u32 code, u32 fault_pc, bool bd, bool refill = false, u32 ce = 0);
  void raise_addr(u32 code, u32 fault_pc, bool bd, u32 va);  // AdEL/AdES: sets BadVAddr
  void raise_tlb(u32 code, u32 fault_pc, bool bd, u32 va, bool refill);
  // Raise from within an op.
  int fault(const Op& o, u32 code);
  u32 op_pc(const Op& o) const { return block_pc + 4u * o.idx; }
  bool op_bd(const Op& o) const { return o.flags & kOpDelaySlot; }

  // Finishes an op that ends its block: the pc moves to the next instruction,
  // or to the branch target when the op sat in a delay slot.
  int exit_after(const Op& o) {
    if (o.flags & kOpDelaySlot)
      pc = btaken ? btarget : op_pc(o) + 4;
    else
      pc = op_pc(o) + 4;
    in_delay = false;
    return done(o);
  }

  // --- memory ---
  // Translates; on failure raises the exception (for the op, or for a fetch
  // at `fault_pc`) and returns false.
  bool translate(u32 va, Access kind, u32& pa, const Op* o, u32 fault_pc, bool fault_bd);
  // Slow paths of the load/store handlers. Return false after raising an exception.
  // piece: the aligned word holding va (lwl/lwr), with faults reported for va.
  bool mem_read(const Op& o, u32 va, unsigned size, u32& value, bool piece = false);
  bool mem_write(const Op& o, u32 va, unsigned size, u32 value);
  // swl/swr: the word holding va, translated as a store, gets bits under mask.
  bool mem_merge(const Op& o, u32 va, u32 mask, u32 bits);
  // Debugger/loader access through the current translation; no exceptions.
  bool debug_read(u32 va, u8* buf, size_t len);
  bool debug_write(u32 va, const u8* buf, size_t len);
  // Physical RAM was written from outside the processor (loader, debugger).
  void ram_written(u32 pa, size_t len);
  // Drop decoded code of the RAM line holding pa (cache hit-invalidate).
  void invalidate_code_line(u32 pa);

  StlbSet* cur = nullptr;  // soft TLB of the current privilege level
  u64 fetch_gen = 0;       // bumped whenever a fetch translation may have been dropped
  bool mmio_touched = false;

  // --- hooks ---
  // Called for every exception before it is taken; returns true when the
  // hook handled it (the user-mode harness services system calls this way).
  std::function<bool(Cpu&, u32 code)> exception_hook;
  u32 exc_pc = 0;  // the instruction the exception being raised belongs to
  // Bus error report (address and access); the exception is raised after it.
  std::function<void(Cpu&, u32 pa, u32 va, Access kind, unsigned size, u32 pc)> bus_error_hook;
  // Where and when the current slow-path memory access happens (for devices).
  u32 access_pc = 0;
  u64 access_time = 0;
  u64 run_deadline = 0;  // run() stops here; lowered when an earlier event appears
  // A block that runs through to its terminal op goes on into the next
  // block itself, doing the run loop's checks, while chain_left lasts (0:
  // never; run() sets it, and leaves it 0 while it profiles or single-steps).
  // The page of the last block looked up: a jump within it needs no soft-TLB
  // look-up while no fetch translation has been dropped (fetch_gen unchanged).
  unsigned chain_left = 0;
  u32 page_va = kStlbEmpty;  // no pc matches: masked pcs have bits 11..2 clear
  CodePage* page_cp = nullptr;
  u64 page_gen = 0;
  // Flat user mode: kuseg translates one-to-one to physical (harness only).
  bool flat_user = false;

  // Observability.
  bool trace_insns = false;
  bool trace_exceptions = false;
  FILE* trace_file = nullptr;
  // Instructions retired per block start while performance counter 0 runs
  // (--profile); null when off.
  std::unordered_map<u32, u64>* profile = nullptr;
  static constexpr unsigned kPcRing = 32;
  u32 pc_ring[kPcRing] = {};
  unsigned pc_ring_pos = 0;
  u64 progress = 0;  // bumped by interrupts taken and other forward motion
  std::vector<u32> breakpoints;
  bool step_over_breakpoint = false;  // resume past the breakpoint we stopped at
  bool stop_request = false;
  bool halted = false;  // an unrecoverable emulator-level stop (e.g. debug-mode fault)
  const char* halt_reason = nullptr;
  // The last exception vector entered, and the retired count then: a fetch of
  // that vector failing before any instruction retired is a double fault.
  u32 vector_pc = 0;
  u64 vector_retired = ~0ull;

  // Tells the tables which privilege level is in force (after Status/Debug change).
  void update_mode();
  void flush_stlb_all();

  // Decoded code (exec.cpp).
  Block* lookup_block(u32 va);
  void free_deferred();
  std::vector<Block*> deferred_free;
  void drop_code_page(CodePage* cp);
  // Decode one instruction into an op (exec.cpp).
  static void decode(u32 word, Op& op, bool slot = false);

  // A watch register pair is enabled (kept up to date by every WatchLo write).
  bool watch_active() const { return watch_on_; }
  // A watch pair matches va for the access bit (4 fetch, 2 load, 1 store):
  // true when the watch exception is to be taken now.
  bool watch_hit(u32 va, unsigned bit);
  bool machine_check = false;  // set by a TLB write that created a duplicate
  void mark_code(CodePage* cp, u32 from, u32 to);

  unsigned random_index(u64 when) const;
  void tlb_write(unsigned i);
  void tlb_probe();
  void tlb_read();

  Bus& bus;

 private:
  friend struct Exec;
  u32 count_base = 0;
  u64 count_epoch = 0;
  u64 timer_checked = 0;  // timer evaluated up to this cycle
  u64 timer_next = ~0ull;
  u64 random_epoch = 0;
  unsigned speed_ = 1;
  u64 count_ticks_ = 2;  // ticks per Count increment
  void schedule_timer(u64 when);

  StlbSet sets_[3];  // kernel, supervisor, user
  // Soft entries (data and fetch) filled from non-global TLB entries: dropped
  // when the ASID changes. Bounded: past the limit they are all dropped.
  std::vector<u32*> asid_slots_;
  static constexpr size_t kMaxAsidSlots = 4 * 3 * 3 * kStlbSize;
  bool fetch_asid_bound_ = false;  // the last fetch translation came from a non-global entry
  void track_asid_slot(u32* tag);
  u8 stlb_asid_ = 0;
  bool erl_mapped_ = false;
  bool watch_on_ = false;
  void update_watch();
  void fill_stlb(u32 va, u32 pa, Access kind, bool from_tlb, bool global, bool dirty);
  void invalidate_stlb_range(u32 va, u32 size);
  void flush_stlb_asid();
  void flush_write_entries_for(u32 pa_page);

  // Code pages: RAM pages by index, others by physical page.
  std::vector<CodePage*> ram_code_;
  std::vector<u8> ram_code_flag_;  // page holds decoded code: writes take the slow path
  CodePage* code_page_for(u32 pa, u8*& host);
  bool write_phys(const Op& o, u32 va, u32 pa, unsigned size, u32 value);
  bool tlb_lookup(u32 va, Access kind, u32& pa, u32& exc, bool& refill, bool& global, bool& dirty);
  bool debug_translate(u32 va, u32& pa);
};

}  // namespace zemu
