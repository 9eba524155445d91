// Prologue analysis for the unwinder: a function's frame size and where it
// saved its return address, read from its first instructions.
#include <asm/stacktrace.h>

namespace zavik {

namespace {

// The unwinder's instruction tests.
constexpr u32 op(u32 insn) { return insn >> 26; }
constexpr u32 rs(u32 insn) { return (insn >> 21) & 0x1f; }
constexpr u32 rt(u32 insn) { return (insn >> 16) & 0x1f; }
constexpr s16 simm(u32 insn) { return static_cast<s16>(insn & 0xffff); }

bool is_sp_move_ins(u32 insn, int *frame_size) {
  // ADDIU or DADDIU sp, sp, -n
  if ((op(insn) == 0x09 || op(insn) == 0x19) && rs(insn) == 29 && rt(insn) == 29 && simm(insn) <= 0) {
    *frame_size = -simm(insn);
    return true;
  }
  return false;
}

bool is_ra_save_ins(u32 insn, int *poff) {
  // SW or SD ra, off(sp)
  if ((op(insn) == 0x2b || op(insn) == 0x3f) && rs(insn) == 29 && rt(insn) == 31) {
    *poff = simm(insn) / 4;  // in words
    return true;
  }
  return false;
}

bool is_jump_ins(u32 insn) {
  if (op(insn) == 0x02 || op(insn) == 0x03)  // J, JAL
    return true;
  if (op(insn) != 0)
    return false;
  u32 func = insn & 0x3f;
  return func == 0x08 || func == 0x09;  // JR, JALR
}

}  // namespace

int get_frame_info(mips_frame_info *info, const u32 *code) {
  info->pc_offset = -1;
  info->frame_size = 0;
  info->func = info->func & ~1ul;
  if (!code)
    return -1;
  bool saw_jump = false;
  for (int i = 0; i < 128; i++) {
    u32 insn = code[i];
    if (!info->frame_size) {
      is_sp_move_ins(insn, &info->frame_size);
      continue;
    }
    if (!saw_jump && is_jump_ins(insn)) {
      saw_jump = true;
      continue;
    }
    if (is_ra_save_ins(insn, &info->pc_offset))
      return 0;
    if (saw_jump)
      return 1;
  }
  return 1;
}

}  // namespace zavik
