// One emulated board: processor, physical bus, the devices of its profile,
// virtual time, the boot loader's hand-off, and the run loop with hang
// detection, power-off and reset handling.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "bus.h"
#include "chips/qvlyn_cpld.h"
#include "chips/spi_nor.h"
#include "cpu.h"
#include "device.h"
#include "events.h"
#include "flash/ops.h"
#include "flash/store.h"
#include "loader.h"
#include "serial.h"
#include "soc/clocks.h"
#include "soc/spi.h"

struct pollfd;

namespace zemu {

// The host's monotonic clock in seconds.
double wall_seconds();
// Waits on the descriptors (none: a plain sleep) for up to `seconds`; true
// when one became readable.
bool host_sleep(std::vector<struct pollfd>& fds, double seconds);

class GdbStub;
class ResetControl;
class DdrController;
class Gpio;
class NetBoard;
class NandChip;
class PciBoard;
struct BoardNand;
struct NandContext;
struct NandSetup;

// Exit codes of the emulator.
enum ExitCode : int {
  kExitOk = 0,         // guest powered off or halted for good, or reset with --on-reset exit
  kExitError = 1,      // emulator error: bad options, unloadable image, internal stop
  kExitHang = 2,       // guest made no progress for the hang time
  kExitInsnLimit = 3,  // --max-insns reached
  kExitPowerCut = 4,   // --power-cut stopped a flash operation
};

enum class RunResult { PowerOff, Reset, Halted, Hang, InsnLimit, Error, Quit, PowerCut };

class Machine : public DeviceContext {
 public:
  // speed: instructions the processor retires per clock cycle (1 to
  // Cpu::kMaxSpeed); the board's clocks, timers and devices keep their rates.
  Machine(const BoardProfile& board, SerialBackend* console, unsigned speed = 1);
  ~Machine() override;

  const BoardProfile& board;
  const SocClocks clocks;  // from the profile's bootstrap and PLL values
  Bus bus;
  Cpu cpu;
  EventQueue events;

  // Processor interrupt lines IP2..IP6 for device models.
  IrqLine* cpu_irq(unsigned line);

  // The SoC blocks, for board chips and tests: MISC and cascade interrupt
  // inputs, the DDR flush registers, the GPIO pins.
  ResetControl& reset_control() { return *reset_control_; }
  DdrController& ddr() { return *ddr_; }
  Gpio& gpio() { return *gpio_; }
  SpiController& spi() { return *spi_; }
  QvlynCpld* cpld() { return cpld_.get(); }
  // Puts an SPI NOR chip holding the image on chip select 0, kept in memory.
  void attach_flash(std::vector<u8> image, const NorModel* model = nullptr);
  // The same with the chip's bytes in a file (--flash): every program and
  // erase reaches it; with private_copy nothing is written back.
  bool attach_flash_file(const std::string& path, bool private_copy, const NorModel* model = nullptr);
  SpiNor* flash() { return flash_.get(); }
  // The Ethernet MACs, their MDIO buses, PHYs and cable ports.
  NetBoard& net() { return *net_; }
  // The board's NAND chip (boards that have one); made with the default
  // chip in erased memory at the boot unless made before.
  bool attach_nand(const NandSetup& setup, std::string& err);
  NandChip* nand();
  BoardNand* board_nand() { return nand_.get(); }
  // The PCI host bridges and the functions behind them (--pci).
  PciBoard& pci() { return *pci_; }
  // Program and erase operations of every flash chip: log, failures, cut.
  FlashOps flash_ops{*this};

  // Loads the image and lays out the boot loader's arguments; false with a
  // message on stderr when the image or initrd cannot be used.
  bool boot(const BootConfig& cfg);
  // Board reset: processor, devices and the boot loader again (RAM is kept).
  // The revision ID, bootstrap and PLL values are those of the profile again.
  bool reboot();

  // The host's clock and its wait for readable descriptors, up to a time in
  // seconds (true when one became readable), through which real-time mode
  // follows the wall clock; a test may put a clock of its own here.
  std::function<double()> host_now = wall_seconds;
  std::function<bool(std::vector<struct pollfd>&, double)> host_wait = host_sleep;

  // Limits of a run.
  bool realtime = false;
  u64 max_insns = 0;       // 0: no limit
  double hang_seconds = 10;  // 0: no hang detection
  bool reset_exits = true;   // full-chip reset ends the run (else restarts)
  GdbStub* gdb = nullptr;

  RunResult run();

  // Called by device models.
  void power_off();
  void request_reset();
  // A flash operation was cut: the files are written and the run ends.
  void power_cut();

  // DeviceContext.
  u64 now() override { return std::max(cpu.cycles, cpu.access_time); }
  u64 cpu_hz() const override { return clocks.cpu * cpu.speed(); }
  u64 cycle_ticks() const override { return cpu.speed(); }
  u64 schedule(u64 when, EventQueue::Fn fn) override;
  void cancel(u64 event) override { events.cancel(event); }
  void note_progress() override { ++cpu.progress; }
  void unmodelled(const char* device, u32 offset, unsigned size, bool write, u32 value) override;

  void dump_state(FILE* f);
  void print_stats(FILE* f);
  SerialBackend* console() { return console_; }

  // Adds a device on the bus (owned by the machine).
  bool add_device(const std::string& name, u32 base, u32 size, std::unique_ptr<MmioDevice> dev);

 private:
  void wire_devices();
  NandContext nand_context();
  void idle_until(u64 target);

  SerialBackend* console_;
  BootConfig boot_cfg_;
  std::vector<std::unique_ptr<MmioDevice>> devices_;
  std::vector<std::unique_ptr<IrqLine>> lines_;
  ResetControl* reset_control_ = nullptr;
  DdrController* ddr_ = nullptr;
  Gpio* gpio_ = nullptr;
  SpiController* spi_ = nullptr;
  std::unique_ptr<SpiNor> flash_;
  FlashStore flash_store_;
  std::unique_ptr<BoardNand> nand_;
  std::unique_ptr<QvlynCpld> cpld_;
  std::unique_ptr<NetBoard> net_;
  std::unique_ptr<PciBoard> pci_;
  static constexpr unsigned kBusErrorReports = 20;
  u64 bus_error_window_ = 0;       // start of the current second of virtual time
  unsigned bus_errors_reported_ = 0;
  u64 bus_errors_dropped_ = 0;
  bool stop_ = false;
  RunResult stop_result_ = RunResult::PowerOff;
  u64 last_progress_ = 0;
  u64 progress_cycle_ = 0;
  double wall_start_ = 0;
  u64 rt_base_cycles_ = 0;
  double rt_base_wall_ = 0;
  u64 rt_idle_end_cycles_ = ~0ull;  // where the last idle stretch ended
  u64 rt_idle_end_retired_ = 0;
};

}  // namespace zemu
