// zavik-emu-user: runs a freestanding static MIPS ELF in user mode with the
// o32 write (4004) and exit (4001) system calls serviced by the harness, so
// that instruction tests can be compared with another MIPS emulator.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cpu.h"
#include "loader.h"
#include "machine.h"

using namespace zemu;

namespace {

constexpr u32 kUserSpace = 0x80000000u;  // flat kuseg, backed lazily
constexpr u32 kStackTop = 0x7FFF0000u;

const char* exc_name(u32 code) {
  switch (code) {
    case EXC_TLBL: case EXC_TLBS: case EXC_ADEL: case EXC_ADES: return "segmentation fault";
    case EXC_IBE: case EXC_DBE: return "bus error";
    case EXC_BP: return "breakpoint";
    case EXC_RI: case EXC_CPU: return "illegal instruction";
    case EXC_OV: return "arithmetic overflow";
    case EXC_TR: return "trap";
    default: return "exception";
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool stats = false;
  u64 max_insns = 0;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stats") stats = true;
    else if (a == "--max-insns" && i + 1 < argc) max_insns = std::strtoull(argv[++i], nullptr, 0);
    else if (path.empty()) path = a;
    else {
      std::fprintf(stderr, "usage: zavik-emu-user [--stats] [--max-insns N] PROGRAM.elf\n");
      return 1;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: zavik-emu-user [--stats] [--max-insns N] PROGRAM.elf\n");
    return 1;
  }
  Bus bus(kUserSpace, true);
  Cpu cpu(kCpu74Kc, bus);
  cpu.flat_user = true;
  LoadedImage img;
  std::string err;
  auto to_phys = [](u32 va, u32& pa) {
    if (va >= kStackTop - 0x100000u)
      return false;
    pa = va;
    return true;
  };
  if (!load_elf(bus, path, to_phys, img, err)) {
    std::fprintf(stderr, "zavik-emu-user: %s\n", err.c_str());
    return 1;
  }
  cpu.ram_written(img.low, img.high - img.low);
  cpu.status = 0x10u;  // user mode (KSU = 2), interrupts off
  cpu.update_mode();
  cpu.pc = img.entry;
  cpu.r[29] = kStackTop - 64;

  bool done = false;
  int status = 0;
  cpu.exception_hook = [&](Cpu& c, u32 code) {
    if (code == EXC_SYS) {
      u32 nr = c.r[2];
      if (nr == 4004) {
        u32 fd = c.r[4], buf = c.r[5], len = c.r[6];
        std::string data(len, '\0');
        if (len && !c.debug_read(buf, reinterpret_cast<u8*>(data.data()), len)) {
          c.r[2] = 14;  // EFAULT
          c.r[7] = 1;
        } else if (fd != 1 && fd != 2) {
          c.r[2] = 9;  // EBADF
          c.r[7] = 1;
        } else {
          std::fflush(stdout);
          ssize_t n = write(int(fd), data.data(), len);
          c.r[2] = n < 0 ? 5 : u32(n);
          c.r[7] = n < 0 ? 1 : 0;
        }
      } else if (nr == 4001 || nr == 4246) {
        status = int(c.r[4] & 0xFF);
        done = true;
        c.stop_request = true;
      } else {
        c.r[2] = 89;  // ENOSYS
        c.r[7] = 1;
      }
      c.pc = c.exc_pc + 4;
      return true;
    }
    std::fprintf(stderr, "zavik-emu-user: %s (exception %u) at pc 0x%08x, address 0x%08x\n", exc_name(code), code,
                 c.exc_pc, c.badvaddr);
    done = true;
    status = 128 + int(code);
    c.stop_request = true;
    return true;
  };
  double t0 = wall_seconds();
  while (!done) {
    u64 limit = max_insns ? max_insns : ~0ull;
    if (cpu.retired >= limit) {
      std::fprintf(stderr, "zavik-emu-user: instruction limit reached at pc 0x%08x\n", cpu.pc);
      status = 3;
      break;
    }
    cpu.run(std::min<u64>(limit - cpu.retired + cpu.cycles, cpu.cycles + 100000000ull));
    cpu.stop_request = false;
  }
  double t1 = wall_seconds();
  std::fflush(stdout);
  if (stats)
    std::fprintf(stderr, "zavik-emu-user: instructions retired: %llu, wall time %.3f s, %.1f M instructions/s\n",
                 (unsigned long long)cpu.retired, t1 - t0, double(cpu.retired) / (t1 - t0) / 1e6);
  return status;
}
