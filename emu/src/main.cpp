// zavik-emu: boots a board profile with a kernel image, serial console on the
// terminal (or a file or pty), with optional gdb stub and trace.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gdbstub.h"
#include "machine.h"

using namespace zemu;

namespace {

void usage(FILE* f) {
  std::fprintf(f,
               "usage: zavik-emu [--board NAME] --kernel FILE.elf|FILE.bin [--initrd FILE] [--append TEXT]\n"
               "                 [--env NAME=VALUE]..."
               "\n"
               "                 [--no-default-console] [--serial stdio|file:PATH|pty] [--gdb PORT]\n"
               "                 [--trace[=insn|exc|all]] [--trace-file PATH] [--realtime] [--max-insns N]\n"
               "                 [--on-reset exit|restart] [--hang-seconds N] [--stats] [--list-boards]\n"
               "exit status: 0 guest powered off or reset (with --on-reset exit), 1 emulator error,\n"
               "             2 guest hang, 3 instruction limit reached\n");
}

// "560 MHz", "258.333 MHz"
std::string mhz(u64 hz) {
  char b[32];
  if (hz % 1000000 == 0)
    std::snprintf(b, sizeof b, "%llu MHz", (unsigned long long)(hz / 1000000));
  else
    std::snprintf(b, sizeof b, "%llu.%03llu MHz", (unsigned long long)(hz / 1000000),
                  (unsigned long long)(hz / 1000 % 1000));
  return b;
}

void list_boards(FILE* f) {
  for (const auto& b : board_profiles()) {
    SocClocks c = board_clocks(b);
    std::fprintf(f, "%-18s %s%s\n", b.name, b.description,
                 std::strcmp(b.name, default_board_name()) == 0 ? " [default]" : "");
    std::fprintf(f, "%-18s %s, %s, revision ID 0x%08x, %u MiB RAM; CPU %s, DDR %s, AHB %s, Ref %s\n", "",
                 soc_family_name(b.soc), b.cpu->name, b.revision_id, b.ram_size >> 20, mhz(c.cpu).c_str(),
                 mhz(c.ddr).c_str(), mhz(c.ahb).c_str(), mhz(c.ref).c_str());
  }
}

bool parse_u64(const char* s, u64& out) {
  char* end;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 0);
  if (errno || end == s || *end)
    return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string board_name = default_board_name();
  BootConfig boot;
  std::string serial = "stdio", trace_path;
  int gdb_port = -1;
  bool trace_insn = false, trace_exc = false, realtime = false, stats = false, reset_exits = true;
  u64 max_insns = 0;
  double hang = 10;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* opt) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zavik-emu: %s needs a value\n", opt);
        std::exit(kExitError);
      }
      return argv[++i];
    };
    if (a == "--board") board_name = value("--board");
    else if (a == "--kernel") boot.kernel = value("--kernel");
    else if (a == "--initrd") boot.initrd = value("--initrd");
    else if (a == "--append") boot.append = value("--append");
    else if (a == "--env") {
      std::string nv = value("--env");
      if (nv.find('=') == std::string::npos || nv.front() == '=') {
        std::fprintf(stderr, "zavik-emu: --env needs NAME=VALUE\n");
        return kExitError;
      }
      boot.env.push_back(nv);
    }
    else if (a == "--no-default-console") boot.default_console = false;
    else if (a == "--serial") serial = value("--serial");
    else if (a == "--gdb") {
      u64 p;
      if (!parse_u64(value("--gdb"), p) || p > 65535) {
        std::fprintf(stderr, "zavik-emu: --gdb needs a port number (0: any free port)\n");
        return kExitError;
      }
      gdb_port = int(p);
    } else if (a == "--trace" || a == "--trace=all") trace_insn = trace_exc = true;
    else if (a == "--trace=insn") trace_insn = true;
    else if (a == "--trace=exc") trace_exc = true;
    else if (a == "--trace-file") trace_path = value("--trace-file");
    else if (a == "--realtime") realtime = true;
    else if (a == "--stats") stats = true;
    else if (a == "--max-insns") {
      if (!parse_u64(value("--max-insns"), max_insns) || max_insns == 0) {
        std::fprintf(stderr, "zavik-emu: --max-insns needs a positive number\n");
        return kExitError;
      }
    } else if (a == "--hang-seconds") {
      char* end;
      const char* v = value("--hang-seconds");
      hang = std::strtod(v, &end);
      if (end == v || *end || hang < 0) {
        std::fprintf(stderr, "zavik-emu: --hang-seconds needs a number of seconds (0: never)\n");
        return kExitError;
      }
    } else if (a == "--on-reset") {
      std::string v = value("--on-reset");
      if (v == "exit") reset_exits = true;
      else if (v == "restart") reset_exits = false;
      else {
        std::fprintf(stderr, "zavik-emu: --on-reset takes exit or restart\n");
        return kExitError;
      }
    } else if (a == "--list-boards") {
      list_boards(stdout);
      return kExitOk;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      std::printf("\nboards:\n");
      list_boards(stdout);
      return kExitOk;
    } else {
      std::fprintf(stderr, "zavik-emu: unknown option %s\n", a.c_str());
      usage(stderr);
      return kExitError;
    }
  }
  const BoardProfile* board = find_board(board_name);
  if (!board) {
    std::fprintf(stderr, "zavik-emu: unknown board '%s'; known boards:\n", board_name.c_str());
    list_boards(stderr);
    return kExitError;
  }
  if (board_clocks(*board).cpu == 0) {
    std::fprintf(stderr, "zavik-emu: board '%s': its PLL values give no CPU clock\n", board->name);
    return kExitError;
  }
  if (boot.kernel.empty()) {
    std::fprintf(stderr, "zavik-emu: no kernel image given (--kernel FILE)\n");
    usage(stderr);
    return kExitError;
  }
  if (access(boot.kernel.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "zavik-emu: cannot read kernel image %s\n", boot.kernel.c_str());
    return kExitError;
  }

  auto console = make_serial(serial, serial == "stdio");
  if (!console)
    return kExitError;
  FILE* trace = stderr;
  if (!trace_path.empty()) {
    trace = std::fopen(trace_path.c_str(), "w");
    if (!trace) {
      std::fprintf(stderr, "zavik-emu: cannot open trace file %s\n", trace_path.c_str());
      return kExitError;
    }
  }

  Machine m(*board, console.get());
  m.realtime = realtime;
  m.max_insns = max_insns;
  m.hang_seconds = hang;
  m.reset_exits = reset_exits;
  m.cpu.trace_insns = trace_insn;
  m.cpu.trace_exceptions = trace_exc;
  m.cpu.trace_file = trace;
  GdbStub gdb;
  if (gdb_port >= 0) {
    if (!gdb.listen_on(gdb_port))
      return kExitError;
    m.gdb = &gdb;
    m.hang_seconds = 0;  // a stopped debugger session is not a guest hang
  }
  if (!m.boot(boot))
    return kExitError;

  RunResult r = m.run();
  console->flush();
  if (stats)
    m.print_stats(stderr);
  if (trace != stderr)
    std::fclose(trace);
  switch (r) {
    case RunResult::PowerOff:
      std::fprintf(stderr, "zavik-emu: guest powered off\n");
      return kExitOk;
    case RunResult::Reset:
      std::fprintf(stderr, "zavik-emu: guest reset the board\n");
      return kExitOk;
    case RunResult::Quit: return kExitOk;
    case RunResult::Hang: return kExitHang;
    case RunResult::InsnLimit: return kExitInsnLimit;
    case RunResult::Error: return kExitError;
  }
  return kExitError;
}
