// zavik-emu-user: runs a freestanding static MIPS ELF in user mode with the
// o32 write (4004) and exit (4001) system calls serviced by the harness, so
// that instruction tests can be compared with another MIPS emulator.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cpu.h"
#include "loader.h"
#include "machine.h"
#include "options.h"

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

// write(2) of the guest: the whole range must lie in user space; it is
// copied and written in bounded chunks, so a huge length costs no huge host
// buffer. Returns the bytes written or a negative error number.
long sys_write(Cpu& c, u32 fd, u32 buf, u32 len) {
  constexpr long kEfault = 14, kEbadf = 9, kEio = 5;
  if (fd != 1 && fd != 2)
    return -kEbadf;
  if (u64(buf) + len > kUserSpace)
    return -kEfault;
  std::fflush(stdout);
  u8 chunk[65536];
  u32 done = 0;
  while (done < len) {
    u32 n = std::min<u32>(len - done, sizeof chunk);
    if (!c.debug_read(buf + done, chunk, n))
      return done ? long(done) : -kEfault;
    u32 put = 0;
    while (put < n) {
      ssize_t w = write(int(fd), chunk + put, n - put);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return done + put ? long(done + put) : -kEio;
      put += u32(w);
    }
    done += n;
  }
  return long(done);
}

}  // namespace

int main(int argc, char** argv) {
  bool stats = false;
  u64 max_insns = 0;
  std::string path;
  CLI::App app{"zavik-emu-user: runs a freestanding static MIPS ELF in user mode with write and exit."};
  app.add_flag("--stats", stats, "print instruction counts and speed at the end");
  app.add_option("--max-insns", max_insns, "stop after this many instructions (exit status 3)")
      ->type_name("N")
      ->check(count_in(1));
  app.add_option("program", path, "the program (a static big-endian MIPS ELF)")->required();
  if (int rc = parse_command_line(app, argc, argv, "zavik-emu-user"); rc >= 0)
    return rc;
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
        long r = sys_write(c, fd, buf, len);
        c.r[2] = r < 0 ? u32(-r) : u32(r);
        c.r[7] = r < 0 ? 1 : 0;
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
