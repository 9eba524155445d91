// zavik-emu: boots a board profile with a kernel image, serial console on the
// terminal (or a file or pty), with optional gdb stub and trace. This file is
// the run: the machine built from the options, the run itself, what it leaves
// behind (statistics, profile) and the exit status; the command line, the
// board's set-up and the back ends are in emu_options.cpp, emu_board.cpp and
// emu_backends.cpp.
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include "emu_main.h"
#include "gdbstub.h"

using namespace zemu;

int main(int argc, char** argv) {
  EmuOptions o;
  if (int rc = parse_emu_options(argc, argv, o); rc >= 0)
    return rc;
  if (o.list) {
    std::fputs(board_list().c_str(), stdout);
    return kExitOk;
  }
  bool trace_insn = o.trace_given && o.trace_kind != "exc";
  bool trace_exc = o.trace_given && o.trace_kind != "insn";
  bool reset_exits = o.on_reset == "exit";

  const BoardProfile* board = find_board(o.board_name);
  if (!board) {
    std::fprintf(stderr, "zavik-emu: unknown board '%s'; known boards:\n%s", o.board_name.c_str(),
                 board_list().c_str());
    return kExitError;
  }
  if (board_clocks(*board).cpu == 0) {
    std::fprintf(stderr, "zavik-emu: board '%s': its PLL values give no CPU clock\n", board->name);
    return kExitError;
  }
  if (o.boot.kernel.empty()) {
    std::fprintf(stderr, "zavik-emu: no kernel image given (--kernel FILE)\n");
    return kExitError;
  }

  StopAtOutput* watch = nullptr;
  std::unique_ptr<SerialBackend> console = open_console(o, watch);
  if (!console)
    return kExitError;
  FILE* trace = stderr;
  if (!o.trace_path.empty()) {
    trace = std::fopen(o.trace_path.c_str(), "w");
    if (!trace) {
      std::fprintf(stderr, "zavik-emu: cannot open trace file %s\n", o.trace_path.c_str());
      return kExitError;
    }
  }

  Machine m(*board, console.get(), o.speed);
  m.realtime = o.realtime;
  m.max_insns = o.max_insns;
  m.hang_seconds = o.hang;
  m.reset_exits = reset_exits;
  m.cpu.rdhwr_count_frozen = o.rdhwr_count == "frozen";
  m.cpu.trace_insns = trace_insn;
  m.cpu.trace_exceptions = trace_exc;
  m.cpu.trace_file = trace;
  if (QvlynCpld* cpld = m.cpld())
    cpld->set_trace(o.trace_cpld);
  std::unordered_map<u32, u64> profile;
  if (!o.profile_path.empty())
    m.cpu.profile = &profile;
  GdbStub gdb;
  if (o.gdb_port >= 0) {
    if (!gdb.listen_on(o.gdb_port))
      return kExitError;
    m.gdb = &gdb;
    m.hang_seconds = 0;  // a stopped debugger session is not a guest hang
  }
  if (!attach_storage(m, o, *board) || !configure_network(m, o) || !configure_pci(m, o))
    return kExitError;
  if (!m.boot(o.boot))
    return kExitError;
  BoardWiring wiring;
  if (!wire_board(m, o, *board, wiring))
    return kExitError;

  RunResult r = m.run();
  console->flush();
  if (o.stats)
    m.print_stats(stderr);
  if (trace != stderr)
    std::fclose(trace);
  if (!o.profile_path.empty()) {
    FILE* pf = std::fopen(o.profile_path.c_str(), "w");
    if (!pf) {
      std::fprintf(stderr, "zavik-emu: cannot write profile %s\n", o.profile_path.c_str());
    } else {
      for (const auto& [pc, n] : profile)
        std::fprintf(pf, "%08x %llu\n", pc, static_cast<unsigned long long>(n));
      std::fclose(pf);
    }
  }
  if (r == RunResult::Quit && watch && watch->seen)
    std::fprintf(stderr, "zavik-emu: stopped at the console output \"%s\"\n", o.stop_text.c_str());
  switch (r) {
    case RunResult::PowerOff:
      std::fprintf(stderr, "zavik-emu: guest powered off\n");
      return kExitOk;
    case RunResult::Reset:
      std::fprintf(stderr, "zavik-emu: guest reset the board\n");
      return kExitOk;
    case RunResult::Halted:
      std::fprintf(stderr, "zavik-emu: guest halted: wait with every interrupt masked at pc 0x%08x\n", m.cpu.pc);
      return kExitOk;
    case RunResult::Quit: return kExitOk;
    case RunResult::Hang: return kExitHang;
    case RunResult::InsnLimit: return kExitInsnLimit;
    case RunResult::PowerCut:
      std::fprintf(stderr, "zavik-emu: %s\n", m.flash_ops.cut_line().c_str());
      return kExitPowerCut;
    case RunResult::Error: return kExitError;
  }
  return kExitError;
}
