// The board: devices of the profile, the boot loader's hand-off and the run loop.
#include "machine.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "flash/nand_board.h"
#include "gdbstub.h"
#include "pci/host.h"
#include "soc/ddr.h"
#include "soc/eth.h"
#include "soc/gpio.h"
#include "soc/layout.h"
#include "soc/regfile.h"
#include "soc/reset.h"

namespace zemu {

namespace {

class CpuLine : public IrqLine {
 public:
  CpuLine(Cpu& cpu, unsigned line) : cpu_(cpu), line_(line) {}
  void set(bool level) override { cpu_.set_irq_line(line_, level); }

 private:
  Cpu& cpu_;
  unsigned line_;
};

const char* kind_name(Access k) { return k == Access::Fetch ? "instruction fetch" : k == Access::Read ? "read" : "write"; }

}  // namespace

double wall_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

Machine::Machine(const BoardProfile& b, SerialBackend* console, unsigned speed)
    : board(b), clocks(board_clocks(b)), bus(b.ram_size), cpu(*b.cpu, bus), console_(console) {
  cpu.set_speed(std::clamp(speed, 1u, Cpu::kMaxSpeed));
  for (unsigned i = 0; i < kCpuIrqLines; ++i)
    lines_.push_back(std::make_unique<CpuLine>(cpu, i));
  cpu.bus_error_hook = [this](Cpu& c, u32 pa, u32 va, Access kind, unsigned size, u32 pc) {
    // At most kBusErrorReports reports per virtual second, so a guest that
    // faults in a loop cannot flood stderr.
    if (c.cycles - bus_error_window_ >= cpu_hz()) {
      if (bus_errors_dropped_)
        std::fprintf(stderr, "zavik-emu: %llu further bus errors not reported\n",
                     (unsigned long long)bus_errors_dropped_);
      bus_error_window_ = c.cycles;
      bus_errors_reported_ = 0;
      bus_errors_dropped_ = 0;
    }
    if (bus_errors_reported_ >= kBusErrorReports) {
      ++bus_errors_dropped_;
      return;
    }
    ++bus_errors_reported_;
    std::fprintf(stderr, "zavik-emu: bus error: %s of %u bytes at physical 0x%08x (virtual 0x%08x), pc 0x%08x\n",
                 kind_name(kind), size, pa, va, pc);
  };
  wire_devices();
  wall_start_ = wall_seconds();
}

Machine::~Machine() = default;

void Machine::attach_flash(std::vector<u8> image, const NorModel* model) {
  std::string err;
  if (!flash_store_.open_memory(SpiNor::size_for(image.size(), model), err))
    std::abort();
  std::copy(image.begin(), image.end(), flash_store_.data());
  if (flash_)
    spi_->remove_chip(0, flash_.get());
  flash_ = std::make_unique<SpiNor>(*this, flash_store_, &flash_ops, model);
  spi_->attach(0, flash_.get());
  spi_->set_flash(flash_.get());
}

bool Machine::attach_flash_file(const std::string& path, bool private_copy, const NorModel* model) {
  size_t bytes = 0;
  std::string err;
  if (!check_flash_image(path, bytes, model))
    return false;
  if (!flash_store_.open_file(path, SpiNor::size_for(bytes, model), private_copy, err)) {
    std::fprintf(stderr, "zavik-emu: %s\n", err.c_str());
    return false;
  }
  if (flash_)
    spi_->remove_chip(0, flash_.get());
  flash_ = std::make_unique<SpiNor>(*this, flash_store_, &flash_ops, model);
  spi_->attach(0, flash_.get());
  spi_->set_flash(flash_.get());
  return true;
}

bool Machine::attach_nand(const NandSetup& setup, std::string& err) {
  if (board.nand == NandWiring::None) {
    err = std::string("board '") + board.name + "' has no NAND chip";
    return false;
  }
  return make_board_nand(nand_context(), *nand_, setup, err);
}

NandContext Machine::nand_context() {
  return NandContext{*this, board.nand, *gpio_, *reset_control_, DmaContext{bus, cpu}, cpld_.get(), flash_ops};
}

NandChip* Machine::nand() { return nand_ ? nand_->chip_ptr : nullptr; }

IrqLine* Machine::cpu_irq(unsigned line) {
  return line >= kFirstDeviceIrqLine && line <= kLastDeviceIrqLine ? lines_[line].get() : nullptr;
}

bool Machine::add_device(const std::string& name, u32 base, u32 size, std::unique_ptr<MmioDevice> dev) {
  if (!bus.map(name, base, size, dev.get()))
    return false;
  devices_.push_back(std::move(dev));
  return true;
}

// The power-on values of a block's registers: the family's clock words (0
// unless the profile gives them) and any further words the profile lists.
static std::map<u32, u32> power_on_values(const BoardProfile& b, u32 base, u32 size,
                                          const std::vector<u32>& known) {
  std::map<u32, u32> regs;
  for (u32 off : known)
    regs[off] = 0;
  for (const auto& r : b.pll_regs)
    if (r.address - base < size)
      regs[(r.address - base) & ~3u] = r.value;
  return regs;
}

void Machine::wire_devices() {
  SocLayout layout = soc_layout(board.soc, board.revision_id);
  // The SoC's own blocks never overlap; a failure here is a broken table.
  auto attach = [this](const char* name, u32 base, u32 size, std::unique_ptr<MmioDevice> dev) {
    if (!add_device(name, base, size, std::move(dev)))
      std::abort();
  };

  auto ddr = std::make_unique<DdrController>(*this, layout);
  ddr_ = ddr.get();
  attach("DDR controller", kDdrBase, kDdrBlockSize, std::move(ddr));

  auto pll = std::make_unique<RegisterFile>(*this, "PLL", power_on_values(board, kPllBase, kBlockSize, layout.pll_regs));
  RegisterFile* pll_words = pll.get();
  attach("PLL", kPllBase, kBlockSize, std::move(pll));
  if (!layout.srif_regs.empty())
    attach("SRIF", kSrifBase, kSrifSize,
           std::make_unique<RegisterFile>(*this, "SRIF",
                                          power_on_values(board, kSrifBase, kSrifSize, layout.srif_regs)));

  // The USB configuration words and the MII control / Ethernet configuration
  // words: kept as written, the controllers behind them are not modelled.
  attach("USB config", kUsbConfigBase, kBlockSize,
         std::make_unique<RegisterFile>(*this, "USB config", std::map<u32, u32>{{0x0, 0}, {0x4, 0}}));
  attach("MII", kMiiBase, kBlockSize,
         std::make_unique<RegisterFile>(*this, "MII", std::map<u32, u32>{{0x0, 0}, {0x4, 0}}));

  ResetControlWiring w;
  w.ip2 = cpu_irq(2);
  w.ip3 = cpu_irq(3);
  w.ip6 = cpu_irq(6);
  w.chip_reset = [this] { request_reset(); };
  auto rc = std::make_unique<ResetControl>(*this, board, layout, clocks, std::move(w));
  reset_control_ = rc.get();
  attach("reset control", kResetBase, kBlockSize, std::move(rc));

  auto gpio = std::make_unique<Gpio>(*this, layout);
  gpio_ = gpio.get();
  gpio_->set_irq(reset_control_->misc_input(kMiscGpio));
  attach("GPIO", kGpioBase, kBlockSize, std::move(gpio));

  // The SPI controller and flash window; the qvlyn CPLD answers on the
  // first select line, which the qvlyn controller drives for chip select 1
  // as for 0 (each chip ignores the other's commands).
  auto spi = std::make_unique<SpiController>(*this);
  spi_ = spi.get();
  if (board.qvlyn_cpld) {
    cpld_ = std::make_unique<QvlynCpld>();
    spi_->attach(0, cpld_.get());
  }
  attach("SPI", kSpiBase, kSpiWindowSize, std::move(spi));

  // The Ethernet MACs with their MDIO buses, PHYs and cable ports.
  net_ = std::make_unique<NetBoard>(NetContext{*this, board, clocks, DmaContext{bus, cpu}, *reset_control_, *gpio_,
                                               {cpu_irq(kEthIrq[0]), cpu_irq(kEthIrq[1])}});
  std::array<std::unique_ptr<EthMac>, 2> macs = net_->wire();
  for (unsigned i = 0; i < 2; ++i)
    attach(i ? "GE1" : "GE0", kEthBase[i], kEthSize, std::move(macs[i]));
  if (board.nand != NandWiring::None) {
    nand_ = std::make_unique<BoardNand>();
    NandBusDevice nfc = wire_board_nand(nand_context(), *nand_);
    if (nfc.dev)
      attach(nfc.name, nfc.base, nfc.size, std::move(nfc.dev));
  }
  flash_ops.on_cut = [this] { power_cut(); };

  // The PCI host bridges (their buses empty until configured).
  pci_ = std::make_unique<PciBoard>(PciBoard::Wiring{*this, board, bus, *reset_control_, pll_words, cpu_irq(2)});

  // The board's chips, after the SoC blocks they attach to.
  const ChipContext chip_ctx{*this, console_, clocks, *reset_control_};
  for (const ChipSpec* chip : board.chips)
    attach(chip->name, chip->base, chip->size, chip->make(chip_ctx));
}

u64 Machine::schedule(u64 when, EventQueue::Fn fn) {
  u64 id = events.schedule(when, std::move(fn));
  if (when < cpu.run_deadline)
    cpu.run_deadline = when;  // leave the current slice early enough
  return id;
}

void Machine::unmodelled(const char* device, u32 offset, unsigned size, bool write, u32 value) {
  if (write)
    std::fprintf(stderr, "zavik-emu: unmodelled %s register: write of %u bytes at +0x%x (value 0x%x), pc 0x%08x\n",
                 device, size, offset, value, cpu.access_pc);
  else
    std::fprintf(stderr, "zavik-emu: unmodelled %s register: read of %u bytes at +0x%x, pc 0x%08x\n", device, size,
                 offset, cpu.access_pc);
}

void Machine::power_off() {
  stop_ = true;
  stop_result_ = RunResult::PowerOff;
  cpu.stop_request = true;
}

void Machine::power_cut() {
  flash_store_.sync();
  if (nand_)
    nand_->store.sync();
  stop_ = true;
  stop_result_ = RunResult::PowerCut;
  cpu.stop_request = true;
}

void Machine::request_reset() {
  stop_ = true;
  stop_result_ = RunResult::Reset;
  cpu.stop_request = true;
}

// ---------------------------------------------------------------- boot

bool Machine::boot(const BootConfig& cfg) {
  boot_cfg_ = cfg;
  if (nand_ && !nand_->chip) {
    std::string err;
    if (!attach_nand(NandSetup{}, err)) {
      std::fprintf(stderr, "zavik-emu: %s\n", err.c_str());
      return false;
    }
  }
  BootHandoff h;
  std::string err;
  if (!boot_loader_load(bus, board, cfg, h, err)) {
    std::fprintf(stderr, "zavik-emu: %s\n", err.c_str());
    return false;
  }
  for (const auto& [pa, len] : h.written)
    cpu.ram_written(pa, len);

  // The boot loader leaves the processor in kernel mode with interrupts off,
  // its own (boot ROM) exception vectors selected and kseg0 cached.
  cpu.reset();
  cpu.status = st::CU0 | st::BEV;
  cpu.config0 = (cpu.config0 & ~7u) | 3u;
  cpu.update_mode();
  cpu.r[4] = h.argc;
  cpu.r[5] = h.argv;
  cpu.r[6] = h.envp;
  cpu.r[7] = 0;
  cpu.r[29] = h.sp;
  cpu.pc = h.entry;
  if (nand_)
    boot_board_nand(bus, board.nand);
  return true;
}

bool Machine::reboot() {
  for (auto& d : devices_)
    d->reset();
  pci_->reset();
  net_->reset();
  if (nand_ && nand_->chip)
    nand_->chip->reset();
  return boot(boot_cfg_);
}

// ---------------------------------------------------------------- run loop

bool host_sleep(std::vector<struct pollfd>& fds, double seconds) {
  // To the nanosecond: a wire's peer cuts idle time into stretches of a
  // tenth of a millisecond, which whole milliseconds would stretch tenfold.
  struct timespec ts = {time_t(seconds), long((seconds - std::floor(seconds)) * 1e9)};
  if (fds.empty()) {
    nanosleep(&ts, nullptr);
    return false;
  }
  return ppoll(fds.data(), fds.size(), &ts, nullptr) > 0;
}

void Machine::idle_until(u64 target) {
  // Frames from the host (tap, user-mode network) come in real time: idle
  // time then follows the wall clock, as with --realtime.
  if (realtime || net_->wants_wall_clock()) {
    // Busy stretches that ran slower than real time are not made up by
    // idle time running fast: a host peer would see the board's timers fire
    // early. The wait starts from now, so each idle stretch lasts its
    // length in real time. A wait the run loop cut (at a wire's horizon, to
    // poll the host) and resumed with no instruction run between is one
    // stretch, still ending no earlier than its length after it began:
    // restarting the clock at each cut would add the host's wake-up time
    // once per cut.
    bool resumed = cpu.cycles == rt_idle_end_cycles_ && cpu.retired == rt_idle_end_retired_;
    if (!resumed && rt_base_wall_ + double(cpu.cycles - rt_base_cycles_) / double(cpu_hz()) < host_now()) {
      rt_base_cycles_ = cpu.cycles;
      rt_base_wall_ = host_now();
    }
    // Sleep on the host until the wall clock reaches the target, waking
    // early for console input.
    for (;;) {
      double want = rt_base_wall_ + double(target - rt_base_cycles_) / double(cpu_hz());
      double left = want - host_now();
      if (left <= 0)
        break;
      int fd = console_ ? console_->input_fd() : -1;
      std::vector<int> fds;
      if (fd >= 0)
        fds.push_back(fd);
      net_->idle_fds(fds);
      std::vector<struct pollfd> p;
      for (int f : fds)
        p.push_back({f, POLLIN, 0});
      if (host_wait(p, std::min(left, 0.1))) {
        u64 at = rt_base_cycles_ + u64((host_now() - rt_base_wall_) * cpu_hz());
        target = std::clamp(at, cpu.cycles, target);
        break;
      }
      if (gdb && gdb->interrupt_pending())
        break;
    }
  }
  if (target > cpu.cycles)
    cpu.cycles = target;
  rt_idle_end_cycles_ = cpu.cycles;
  rt_idle_end_retired_ = cpu.retired;
}

RunResult Machine::run() {
  u64 hang_cycles = hang_seconds > 0 ? u64(hang_seconds * double(cpu_hz())) : 0;
  rt_base_cycles_ = cpu.cycles;
  rt_base_wall_ = host_now();
  progress_cycle_ = cpu.cycles;
  last_progress_ = cpu.progress;
  if (gdb && !gdb->serve_until_resume(*this))
    return RunResult::Quit;
  for (;;) {
    u64 now = cpu.cycles;
    cpu.update_timer(now);
    // Frames from the back ends; a wire's peer must have caught up with
    // this instance before its events at `now` may run.
    net_->poll();
    if (!net_->wait_past(now)) {
      std::fprintf(stderr, "zavik-emu: the wire's other end has gone\n");
      return RunResult::Error;
    }
    events.run_due(now);
    if (console_ && console_->quit_requested)
      return RunResult::Quit;
    if (stop_) {
      stop_ = false;
      cpu.stop_request = false;
      if (stop_result_ == RunResult::Reset && !reset_exits) {
        if (!reboot())
          return RunResult::Error;
        progress_cycle_ = cpu.cycles;
        continue;
      }
      if (gdb)
        gdb->report_exit(0);
      return stop_result_;
    }
    if (cpu.halted) {
      std::fprintf(stderr, "zavik-emu: emulator stop: %s\n", cpu.halt_reason ? cpu.halt_reason : "halted");
      dump_state(stderr);
      return RunResult::Error;
    }
    if (cpu.progress != last_progress_) {
      last_progress_ = cpu.progress;
      progress_cycle_ = now;
    }
    if (hang_cycles && now - progress_cycle_ >= hang_cycles) {
      const char* how = !cpu.waiting ? "" : (cpu.status & st::IM) ? " (in wait)" : " (in wait with every interrupt masked)";
      std::fprintf(stderr, "zavik-emu: guest hang: no progress for %.1f s of virtual time%s\n", hang_seconds, how);
      dump_state(stderr);
      return RunResult::Hang;
    }
    if (max_insns && cpu.retired >= max_insns) {
      std::fprintf(stderr, "zavik-emu: instruction limit of %llu reached\n", (unsigned long long)max_insns);
      dump_state(stderr);
      return RunResult::InsnLimit;
    }
    u64 deadline = std::min(events.next_time(), cpu.timer_deadline());
    if (hang_cycles)
      deadline = std::min(deadline, progress_cycle_ + hang_cycles);
    if (max_insns)
      deadline = std::min(deadline, now + (max_insns - cpu.retired));
    if (gdb || realtime)
      deadline = std::min(deadline, now + cpu_hz() / 100);  // poll the host now and then
    deadline = std::min(deadline, net_->limit_cycles());
    if (deadline <= now)
      deadline = now + 1;
    StopReason r = cpu.run(deadline);
    // With every line masked no interrupt can end the wait, and unless the
    // watchdog resets the board the guest has stopped for good (a halt or
    // power-off). Under gdb it stays to be examined.
    if (r == StopReason::Wait && !(cpu.status & st::IM) && !gdb &&
        !(reset_control_ && reset_control_->watchdog_running())) {
      // What the devices still have in flight (the UART's last bytes) goes out first.
      for (u64 end = cpu.cycles + cpu_hz() / 10; events.next_time() <= end;) {
        cpu.cycles = std::max(cpu.cycles, events.next_time());
        events.run_due(cpu.cycles);
      }
      return RunResult::Halted;
    }
    if (r == StopReason::Wait)
      idle_until(cpu.run_deadline);
    else if (r == StopReason::Breakpoint && gdb) {
      if (!gdb->report_stop_and_serve(*this, 5))
        return RunResult::Quit;
    }
    if (gdb && gdb->interrupt_pending()) {
      if (!gdb->report_stop_and_serve(*this, 2))
        return RunResult::Quit;
    }
  }
}

// ---------------------------------------------------------------- reports

void Machine::dump_state(FILE* f) {
  static const char* names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                  "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                  "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
  u64 when = cpu.cycles;
  std::fprintf(f, "  pc %08x%s  cycle %llu  retired %llu\n", cpu.pc, cpu.waiting ? " (in wait)" : "",
               (unsigned long long)when, (unsigned long long)cpu.retired);
  for (int i = 0; i < 32; i += 4)
    std::fprintf(f, "  %-4s %08x  %-4s %08x  %-4s %08x  %-4s %08x\n", names[i], cpu.r[i], names[i + 1], cpu.r[i + 1],
                 names[i + 2], cpu.r[i + 2], names[i + 3], cpu.r[i + 3]);
  std::fprintf(f, "  hi %08x  lo %08x\n", cpu.hi, cpu.lo);
  std::fprintf(f, "  status %08x  cause %08x  epc %08x  badvaddr %08x  errorepc %08x\n", cpu.status,
               cpu.read_cp0(cp0::CAUSE, when), cpu.epc, cpu.badvaddr, cpu.errorepc);
  std::fprintf(f, "  entryhi %08x  count %08x  compare %08x  ebase %08x\n", cpu.entryhi, cpu.count_at(when),
               cpu.compare, cpu.ebase);
  std::fprintf(f, "  last executed (oldest first):");
  unsigned n = 0;
  for (unsigned i = 0; i < Cpu::kPcRing; ++i) {
    u32 pc = cpu.pc_ring[(cpu.pc_ring_pos + i) & (Cpu::kPcRing - 1)];
    if (!pc)
      continue;
    std::fprintf(f, "%s %08x", (n++ % 8) ? "" : "\n   ", pc);
  }
  std::fprintf(f, "\n");
}

void Machine::print_stats(FILE* f) {
  double wall = wall_seconds() - wall_start_;
  std::fprintf(f, "zavik-emu: instructions retired: %llu, virtual time %.6f s, wall time %.3f s, %.1f M instructions/s\n",
               (unsigned long long)cpu.retired, double(cpu.cycles) / double(cpu_hz()), wall,
               wall > 0 ? double(cpu.retired) / wall / 1e6 : 0.0);
}

}  // namespace zemu
