// The processor's half of tracing: the user-area register numbers, the
// register, floating-point and watch blocks, the thread area, and the
// register sets that core dumps and the register-set requests use. The
// tracee is stopped while any of these run, so its frame and thread record
// are read and written without locks.
#include <asm/cpu-features.h>
#include <asm/cpu-info.h>
#include <asm/dsp.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/watch.h>
#include <zavik/bug.h>
#include <zavik/elf.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/ptrace.h>
#include <zavik/regset.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

// The o32 core-dump register layout: 45 words.
inline constexpr unsigned ELF_NGREG = 45;
// The first six words are padding, so general register n is word 6 + n: register 29 is word 35,
// and register 31 is word 37, just before EF_LO.
inline constexpr unsigned EF_R0 = 6;
inline constexpr unsigned EF_R26 = 32;
inline constexpr unsigned EF_R27 = 33;
inline constexpr unsigned EF_LO = 38;
inline constexpr unsigned EF_HI = 39;
inline constexpr unsigned EF_CP0_EPC = 40;
inline constexpr unsigned EF_CP0_BADVADDR = 41;
inline constexpr unsigned EF_CP0_STATUS = 42;
inline constexpr unsigned EF_CP0_CAUSE = 43;

namespace {

// User-area numbers.
constexpr unsigned long FPR_BASE = 32;
constexpr unsigned long PC = 64;
constexpr unsigned long CAUSE = 65;
constexpr unsigned long BADVADDR = 66;
constexpr unsigned long MMHI = 67;
constexpr unsigned long MMLO = 68;
constexpr unsigned long FPC_CSR = 69;
constexpr unsigned long FPC_EIR = 70;
constexpr unsigned long DSP_BASE = 71;
constexpr unsigned long DSP_CONTROL = 77;

// 32 general registers and six more values, each widened to an 8-byte slot: 304 bytes.
constexpr unsigned REGS_BLOCK = 38 * 8;    // PTRACE_GETREGS / SETREGS
// 32 registers of 8 bytes, then one last 8-byte slot shared by two 32-bit words, the FCSR and the
// FPU id.
constexpr unsigned FPREGS_BLOCK = 33 * 8;  // PTRACE_GETFPREGS / SETFPREGS
constexpr unsigned WATCH_BLOCK = 112;      // PTRACE_GET_WATCH_REGS / SET_WATCH_REGS
constexpr unsigned FP_IMAGE = 33 * 8;      // the floating-point register set

// The same bits init_fp_ctx fills in, so a register reads alike just before and just after the
// context is first set up.
constexpr u32 NOT_USED = 0xffffffff;  // a register of a thread that never used floating point

inline bool used_math(const task_struct *t) { return t->flags & PF_USED_MATH; }

// FCSR bits the processor keeps come from the old value, the rest from v.
void ptrace_setfcr31(task_struct *child, u32 value) {
  // A bit set in mask keeps its old value. With mask 0xf0, an old value of 0xa5 and a new one of
  // 0x3c, the result is 0xa0 | 0x0c = 0xac.
  u32 mask = boot_cpu_data.fpu_msk31;
  child->thread.fpu.fcr31 = (child->thread.fpu.fcr31 & mask) | (value & ~mask);
}

// 32-bit register r of a thread's floating-point context.
u32 *fpr32(task_struct *child, unsigned r) {
  u64 *fpr = child->thread.fpu.fpr;
  // With 32-bit registers, an even and an odd register share the 64-bit slot at the even index.
  // Register 4 is the low half of fpr[4] and register 5 its high half; fpr[5] is not used.
  if (test_tsk_thread_flag(child, TIF_32BIT_FPREGS)) {
    // Big-endian: the high half of the 64-bit register comes first.
    u32 *pair = reinterpret_cast<u32 *>(&fpr[r & ~1u]);
    return (r & 1) ? &pair[0] : &pair[1];
  }
  // With 64-bit registers each r has its own slot, and the result is the low half, which is the
  // second word in big-endian order.
  return reinterpret_cast<u32 *>(&fpr[r]) + 1;
}

// addr is a register number, not a byte offset. On -EIO nothing has been stored in *out, so the
// caller must not use it.
int peek_user(task_struct *child, unsigned long addr, u32 *out) {
  pt_regs *regs = task_pt_regs(child);
  if (addr < FPR_BASE) {
    *out = regs->regs[addr];
  } else if (addr < PC) {
    *out = used_math(child) ? *fpr32(child, static_cast<unsigned>(addr - FPR_BASE)) : NOT_USED;
  } else if (addr == PC) {
    *out = regs->cp0_epc;
  } else if (addr == CAUSE) {
    *out = regs->cp0_cause;
  } else if (addr == BADVADDR) {
    *out = regs->cp0_badvaddr;
  } else if (addr == MMHI) {
    *out = regs->hi;
  } else if (addr == MMLO) {
    *out = regs->lo;
  } else if (addr == FPC_CSR) {
    *out = child->thread.fpu.fcr31;
  } else if (addr == FPC_EIR) {
    *out = boot_cpu_data.fpu_id;
  } else if (addr >= DSP_BASE && addr < DSP_CONTROL) {
    if (!cpu_has_dsp())
      return -EIO;
    if (child == current)  // its registers are live, not in the record
      save_dsp_regs(child->thread.dsp);
    *out = child->thread.dsp.dspr[addr - DSP_BASE];
  } else if (addr == DSP_CONTROL) {
    if (!cpu_has_dsp())
      return -EIO;
    if (child == current)
      save_dsp_regs(child->thread.dsp);
    *out = child->thread.dsp.dspcontrol;
  } else {
    return -EIO;
  }
  return 0;
}

int poke_user(task_struct *child, unsigned long addr, u32 data) {
  pt_regs *regs = task_pt_regs(child);
  if (addr < FPR_BASE) {
    regs->regs[addr] = data;
  } else if (addr < PC) {
    // Must come before the store. While PF_USED_MATH is clear, peeks report NOT_USED whatever the
    // record holds, and a later first use would overwrite the new value with the NaN fill.
    init_fp_ctx(child);
    unsigned r = static_cast<unsigned>(addr - FPR_BASE);
    // In 32-bit mode only one half of the shared slot may change, or the partner register would be
    // lost. Otherwise the whole slot is written, with its upper half becoming 0.
    if (test_tsk_thread_flag(child, TIF_32BIT_FPREGS))
      *fpr32(child, r) = data;
    else
      child->thread.fpu.fpr[r] = data;
  } else if (addr == PC) {
    regs->cp0_epc = data;
  } else if (addr == MMHI) {
    regs->hi = data;
  } else if (addr == MMLO) {
    regs->lo = data;
  } else if (addr == FPC_CSR) {
    // This does not mark the context as used. The value still survives a later init_fp_ctx, which
    // fills only the registers and leaves fcr31 alone.
    ptrace_setfcr31(child, data);
  } else if (addr >= DSP_BASE && addr < DSP_CONTROL) {
    if (!cpu_has_dsp())
      return -EIO;
    child->thread.dsp.dspr[addr - DSP_BASE] = data;
  } else if (addr == DSP_CONTROL) {
    if (!cpu_has_dsp())
      return -EIO;
    child->thread.dsp.dspcontrol = data;
  } else {
    return -EIO;  // Cause, BadVAddr, the FPU id and unknown numbers
  }
  return 0;
}

// Stores a sign-extended 32-bit value as a big-endian 64-bit word.
void put_word64(char __user *at, u32 v) {
  // The cast to s32 makes the widening copy the sign: 0x80001000 is stored as 0xffffffff80001000,
  // while 0x00401000 gets a zero upper half.
  s64 w = static_cast<s32>(v);
  (void)copy_to_user(at, &w, sizeof(w));
}

u32 get_word64_low(const char __user *at) {
  u64 w;
  // A word that cannot be read counts as 0, so w is never used without a value.
  if (copy_from_user(&w, at, sizeof(w)))
    return 0;
  // Undoes put_word64: the upper half is dropped without being checked.
  return static_cast<u32>(w);
}

int ptrace_getregs(task_struct *child, char __user *data) {
  if (!access_ok(data, REGS_BLOCK))
    return -EIO;
  pt_regs *regs = task_pt_regs(child);
  for (unsigned i = 0; i < 32; i++)
    put_word64(data + i * 8, regs->regs[i]);
  // The order is part of the block's layout: LO is slot 32, HI 33 and EPC 34, where ptrace_setregs
  // reads them back. It differs from the order of the user-area numbers.
  const u32 tail[] = {regs->lo, regs->hi, regs->cp0_epc, regs->cp0_badvaddr, regs->cp0_status, regs->cp0_cause};
  for (unsigned i = 0; i < 6; i++)
    put_word64(data + (32 + i) * 8, tail[i]);
  return 0;
}

int ptrace_setregs(task_struct *child, const char __user *data) {
  if (!access_ok(data, REGS_BLOCK))
    return -EIO;
  pt_regs *regs = task_pt_regs(child);
  for (unsigned i = 0; i < 32; i++)
    regs->regs[i] = get_word64_low(data + i * 8);
  regs->lo = get_word64_low(data + 32 * 8);
  regs->hi = get_word64_low(data + 33 * 8);
  regs->cp0_epc = get_word64_low(data + 34 * 8);
  // BadVAddr, Status and Cause stay as the processor left them.
  return 0;
}

int ptrace_getfpregs(task_struct *child, char __user *data) {
  if (!access_ok(data, FPREGS_BLOCK))
    return -EIO;
  for (unsigned i = 0; i < 32; i++) {
    // Reading does not set up the context: a thread that never used floating point shows all ones
    // and keeps PF_USED_MATH clear.
    u64 v = used_math(child) ? child->thread.fpu.fpr[i] : ~0ull;
    (void)copy_to_user(data + i * 8, &v, sizeof(v));
  }
  const u32 tail[2] = {child->thread.fpu.fcr31, boot_cpu_data.fpu_id};
  (void)copy_to_user(data + 32 * 8, tail, sizeof(tail));
  return 0;
}

int ptrace_setfpregs(task_struct *child, const char __user *data) {
  if (!access_ok(data, FPREGS_BLOCK))
    return -EIO;
  // Every register is overwritten below, so what matters here is the flag: without it
  // ptrace_getfpregs would go on reporting all ones.
  init_fp_ctx(child);
  for (unsigned i = 0; i < 32; i++) {
    u64 v;
    if (copy_from_user(&v, data + i * 8, sizeof(v)))
      v = 0;
    child->thread.fpu.fpr[i] = v;
  }
  u32 fcr31;
  // Reads only the first half of the last slot. The FPU id in the second half is ignored, so a
  // block from ptrace_getfpregs can be written back as it is.
  if (copy_from_user(&fcr31, data + 32 * 8, sizeof(fcr31)))
    fcr31 = 0;
  ptrace_setfcr31(child, fcr31);
  return 0;
}

// The 112-byte block of the watch requests.
struct pt_watch_regs {
  // Byte offsets: watchlo starts at 8, watchhi at 40, watch_masks at 56 and num_valid at 72. The
  // trailing padding runs from 76 to 112.
  u32 style;
  u32 pad0;
  u32 watchlo[8];
  u16 watchhi[8];
  u16 watch_masks[8];
  u32 num_valid;
  u32 pad1[9];
};
static_assert(sizeof(pt_watch_regs) == WATCH_BLOCK, "watch block is 112 bytes");

int ptrace_get_watch_regs(task_struct *child, void __user *addr) {
  unsigned cnt = boot_cpu_data.watch_reg_use_cnt;
  if (!cnt || !access_ok(addr, WATCH_BLOCK))
    return -EIO;
  pt_watch_regs w;
  // The whole structure is copied out, so the padding and the entries past cnt must be 0 rather
  // than old stack contents.
  memset(&w, 0, sizeof(w));
  w.style = 0;
  w.num_valid = cnt;
  for (unsigned i = 0; i < cnt && i < NUM_WATCH_REGS; i++) {
    w.watchlo[i] = child->thread.watch.watchlo[i];
    w.watchhi[i] = static_cast<u16>(child->thread.watch.watchhi[i] & 0xfff);
    w.watch_masks[i] = boot_cpu_data.watch_reg_masks[i];
  }
  return copy_to_user(addr, &w, sizeof(w)) ? -EIO : 0;
}

int ptrace_set_watch_regs(task_struct *child, const void __user *addr) {
  unsigned cnt = boot_cpu_data.watch_reg_use_cnt;
  if (!cnt || !access_ok(addr, WATCH_BLOCK))
    return -EIO;
  pt_watch_regs w;
  if (copy_from_user(&w, addr, sizeof(w)))
    return -EIO;
  if (cnt > NUM_WATCH_REGS)
    cnt = NUM_WATCH_REGS;
  // Check them all before installing any.
  for (unsigned i = 0; i < cnt; i++) {
    if (w.watchlo[i] & 0x80000000u)
      return -EINVAL;  // a kernel address
    // Only bits 3 to 11 may be set: 0x0ff8 passes, while 0x0001 and 0x1000 are refused. A failure
    // here leaves the child's watch record and flag as they were.
    if (w.watchhi[i] & 0xf007)
      return -EINVAL;
  }
  bool watch_active = false;
  for (unsigned i = 0; i < cnt; i++) {
    // One entry with any of these bits is enough to set TIF_LOAD_WATCH below. A block with none
    // still replaces the stored values but clears the flag.
    if (w.watchlo[i] & MIPS_WATCHHI_IRW)
      watch_active = true;
    child->thread.watch.watchlo[i] = w.watchlo[i];
    child->thread.watch.watchhi[i] = w.watchhi[i];
  }
  if (watch_active)
    set_tsk_thread_flag(child, TIF_LOAD_WATCH);
  else
    clear_tsk_thread_flag(child, TIF_LOAD_WATCH);
  return 0;
}

// Copies [pos, pos + count) of a kernel image out to whichever buffer is given.
int regset_copyout(const void *image, unsigned size, unsigned pos, unsigned count, void *kbuf, void __user *ubuf) {
  // Besides ending a read past the image, this keeps size - pos below from wrapping.
  if (pos >= size)
    return 0;
  // A request that runs over the end is cut short, not refused: with size 180, pos 176 and count
  // 8, four bytes are copied.
  if (count > size - pos)
    count = size - pos;
  const char *src = static_cast<const char *>(image) + pos;
  // A kernel buffer takes precedence; ubuf is used only when kbuf is null.
  if (kbuf) {
    memcpy(kbuf, src, count);
    return 0;
  }
  return copy_to_user(ubuf, src, count) ? -EFAULT : 0;
}

int regset_copyin(void *image, unsigned size, unsigned pos, unsigned count, const void *kbuf,
                  const void __user *ubuf) {
  if (pos >= size)
    return 0;
  if (count > size - pos)
    count = size - pos;
  // The data lands at its own offset in the image, so callers can index the image by register
  // position even for a partial write.
  char *dst = static_cast<char *>(image) + pos;
  if (kbuf) {
    memcpy(dst, kbuf, count);
    return 0;
  }
  return copy_from_user(dst, ubuf, count) ? -EFAULT : 0;
}

int gpr32_get(task_struct *target, const user_regset *, unsigned pos, unsigned count, void *kbuf,
              void __user *ubuf) {
  u32 uregs[ELF_NGREG];
  // mips_dump_regs32 leaves words 0 to 6 and word 44 unwritten; they read as 0 because of this.
  memset(uregs, 0, sizeof(uregs));
  mips_dump_regs32(uregs, task_pt_regs(target));
  return regset_copyout(uregs, sizeof(uregs), pos, count, kbuf, ubuf);
}

int gpr32_set(task_struct *target, const user_regset *, unsigned pos, unsigned count, const void *kbuf,
              const void __user *ubuf) {
  unsigned start = pos / 4;
  unsigned num = count / 4;
  if (start + num > ELF_NGREG)
    return -EIO;
  u32 uregs[ELF_NGREG];
  memset(uregs, 0, sizeof(uregs));
  if (int err = regset_copyin(uregs, sizeof(uregs), pos, count, kbuf, ubuf))
    return err;
  pt_regs *regs = task_pt_regs(target);
  // Only the words the request covers go to the frame, as the rest of uregs is just zeros. A write
  // with pos 140 and count 4 gives start 35 and changes register 29 alone.
  for (unsigned i = start; i < start + num; i++) {
    // Words 7 to 31 are registers 1 to 25, and words 34 to 37 are registers 28 to 31.
    if ((i >= EF_R0 + 1 && i < EF_R26) || (i > EF_R27 && i < EF_LO))
      regs->regs[i - EF_R0] = uregs[i];
    else if (i == EF_LO)
      regs->lo = uregs[i];
    else if (i == EF_HI)
      regs->hi = uregs[i];
    else if (i == EF_CP0_EPC)
      regs->cp0_epc = uregs[i];
    // The padding, register 0, k0, k1, BadVAddr, Status and Cause stay.
  }
  return 0;
}

void fp_image(task_struct *target, u64 *image) {
  memcpy(image, target->thread.fpu.fpr, 32 * sizeof(u64));
  u32 tail[2] = {target->thread.fpu.fcr31, boot_cpu_data.fpu_id};
  memcpy(&image[32], tail, sizeof(tail));
}

int fpr_get(task_struct *target, const user_regset *, unsigned pos, unsigned count, void *kbuf,
            void __user *ubuf) {
  u64 image[33];
  fp_image(target, image);
  return regset_copyout(image, FP_IMAGE, pos, count, kbuf, ubuf);
}

int fpr_set(task_struct *target, const user_regset *, unsigned pos, unsigned count, const void *kbuf,
            const void __user *ubuf) {
  // Callers must pass a count in whole 8-byte units; anything else is treated as a kernel bug, not
  // as an error to return.
  BUG_ON(count % sizeof(u64));
  if (pos + count > FP_IMAGE)
    return -EIO;
  init_fp_ctx(target);
  u64 image[33];
  // Starting from the present contents lets a partial write keep the other registers. As the new
  // data goes into the image first, a failed copy changes no register.
  fp_image(target, image);
  if (int err = regset_copyin(image, FP_IMAGE, pos, count, kbuf, ubuf))
    return err;
  memcpy(target->thread.fpu.fpr, image, 32 * sizeof(u64));
  // The FCSR is touched only if the write goes past byte 256: from pos 0, a count of 256 leaves it
  // alone and 264 updates it.
  if (pos + count > 32 * sizeof(u64)) {
    u32 tail[2];
    memcpy(tail, &image[32], sizeof(tail));
    ptrace_setfcr31(target, tail[0]);  // the FPU id is read-only
  }
  return 0;
}

const user_regset mips_regsets[] = {
    {gpr32_get, gpr32_set, ELF_NGREG, sizeof(u32), sizeof(u32), NT_PRSTATUS},
    {fpr_get, fpr_set, 33, sizeof(u64), sizeof(u64), NT_PRFPREG},
};

// The 2 is the number of entries in mips_regsets and must change with the table.
const user_regset_view user_mips_view = {"mips", mips_regsets, 2, EM_MIPS};

}  // namespace

void mips_dump_regs32(u32 *uregs, const pt_regs *regs) {
  for (unsigned i = 1; i < 32; i++)
    uregs[EF_R0 + i] = regs->regs[i];
  // The loop above has just stored registers 26 and 27 in these words, so the clearing has to
  // follow it.
  uregs[EF_R26] = 0;
  uregs[EF_R27] = 0;
  uregs[EF_LO] = regs->lo;
  uregs[EF_HI] = regs->hi;
  uregs[EF_CP0_EPC] = regs->cp0_epc;
  uregs[EF_CP0_BADVADDR] = regs->cp0_badvaddr;
  uregs[EF_CP0_STATUS] = regs->cp0_status;
  uregs[EF_CP0_CAUSE] = regs->cp0_cause;
}

const user_regset_view *task_user_regset_view(task_struct *) { return &user_mips_view; }

// Only the flag is cleared; the watch values stay in the child's thread record.
void ptrace_disable(task_struct *child) { clear_tsk_thread_flag(child, TIF_LOAD_WATCH); }

// The meaning of addr and data depends on the request. Most block requests take the tracer's
// buffer in data, but the two watch requests take it in addr, and PTRACE_POKEUSR takes the new
// value itself in data.
long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data) {
  void __user *datavp = reinterpret_cast<void __user *>(data);
  switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
      return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_PEEKUSR: {
      u32 value;
      if (int err = peek_user(child, addr, &value))
        return err;
      return copy_to_user(datavp, &value, sizeof(value)) ? -EFAULT : 0;
    }
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
      return generic_ptrace_pokedata(child, addr, data);
    case PTRACE_POKEUSR:
      return poke_user(child, addr, static_cast<u32>(data));
    case PTRACE_GETREGS:
      return ptrace_getregs(child, static_cast<char __user *>(datavp));
    case PTRACE_SETREGS:
      return ptrace_setregs(child, static_cast<const char __user *>(datavp));
    case PTRACE_GETFPREGS:
      return ptrace_getfpregs(child, static_cast<char __user *>(datavp));
    case PTRACE_SETFPREGS:
      return ptrace_setfpregs(child, static_cast<const char __user *>(datavp));
    case PTRACE_GET_THREAD_AREA: {
      u32 tp = task_thread_info(child)->tp_value;
      return copy_to_user(datavp, &tp, sizeof(tp)) ? -EFAULT : 0;
    }
    case PTRACE_GET_WATCH_REGS:
      return ptrace_get_watch_regs(child, reinterpret_cast<void __user *>(addr));
    case PTRACE_SET_WATCH_REGS:
      return ptrace_set_watch_regs(child, reinterpret_cast<const void __user *>(addr));
    default:
      return ptrace_request(child, request, addr, data);
  }
}

}  // namespace zavik
