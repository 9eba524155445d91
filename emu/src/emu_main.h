// zavik-emu, the board emulator's program, in four parts: its command line
// (emu_options.cpp), the board's storage, buses and test wiring
// (emu_board.cpp), the console and network back ends (emu_backends.cpp),
// and the run with its exit status (main.cpp).
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "chips/board_chips.h"
#include "flash/nand_chip.h"
#include "leds.h"
#include "loader.h"
#include "machine.h"
#include "serial.h"

namespace zemu {

// Every option as given; defaults are what a bare command line means.
struct EmuOptions {
  std::string board_name = default_board_name();
  BootConfig boot;
  std::string serial = "stdio", trace_path, profile_path, trace_kind, on_reset = "exit", rdhwr_count = "counts";
  int gdb_port = -1;
  bool realtime = false, stats = false, list = false, trace_cpld = false;
  bool trace_given = false, nand_chip_given = false;  // --trace and --nand-chip appeared
  std::string stop_text;
  u64 max_insns = 0;
  unsigned speed = 1;
  double hang = 10;
  // Flash.
  std::string flash_path, nor_chip;
  u64 nor_stuck_busy = 0;
  bool flash_private = false;
  std::string nand_path, nand_chip = nand_models().front().name, flash_log, power_cut;
  std::vector<std::string> nand_faults;
  std::vector<u64> flash_fails;
  // GPIO, LEDs and the board chips of the test wiring.
  std::vector<std::string> gpio_loops, gpio_inputs;
  std::string led_log_path;
  std::vector<std::string> led_pins;
  std::string i2c_bus, i2c_stretch, mux153;
  std::vector<std::string> i2c_inputs;
  unsigned shift_registers = 0;
  // Network.
  std::vector<std::string> nics, mdio_chips, pcaps, switch_faults, eth_faults;
  std::string mdio_gpio;
  // PCI.
  std::vector<std::string> pci_devices, pci_faults;
  std::string pci_log, pcie_reset = "held";
};

// Options.
// The boards with their SoC, core, revision ID, RAM and clocks.
std::string board_list();
// Parses the command line into o. Returns -1 to go on, or the exit status
// (after --help or a message for a bad command line).
int parse_emu_options(int argc, char** argv, EmuOptions& o);

// Back ends.
// The console as given, watched for --stop-at-output's text: once the guest
// has written it the run ends as if the user had left, so that an
// instruction count up to a point on the console is exact.
class StopAtOutput : public SerialBackend {
 public:
  StopAtOutput(std::unique_ptr<SerialBackend> inner, std::string text)
      : inner_(std::move(inner)), text_(std::move(text)) {}
  void put(u8 c) override;
  int get() override;
  bool input_live() const override { return inner_->input_live(); }
  int input_fd() const override { return inner_->input_fd(); }
  void flush() override { inner_->flush(); }
  bool seen = false;

 private:
  std::unique_ptr<SerialBackend> inner_;
  std::string text_, recent_;
};
// The console of --serial, copied for the test harness when it asks and
// watched when --stop-at-output is given (watch then points at the watcher).
// Null after a message.
std::unique_ptr<SerialBackend> open_console(const EmuOptions& o, StopAtOutput*& watch);
// --mdio, --mdio-gpio, --switch-fault, --eth-fault, --nic and --pcap. False
// after a message.
bool configure_network(Machine& m, const EmuOptions& o);

// Board.
// The SPI NOR and NAND flash with their faults, logs and power cut (o.boot
// may gain the flash's "ethaddr"). False after a message.
bool attach_storage(Machine& m, EmuOptions& o, const BoardProfile& board);
// The PCI functions, their faults and log. False after a message.
bool configure_pci(Machine& m, const EmuOptions& o);
// What stays attached to a booted board while it runs.
struct BoardWiring {
  std::unique_ptr<FILE, int (*)(FILE*)> led_file{nullptr, std::fclose};
  std::unique_ptr<LedLog> led_log;
  std::unique_ptr<BoardChips> chips;
};
// After the boot: GPIO loops and inputs, the LED log and the board chips.
// False after a message.
bool wire_board(Machine& m, const EmuOptions& o, const BoardProfile& board, BoardWiring& w);

}  // namespace zemu
