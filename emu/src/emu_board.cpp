// zavik-emu's board set-up: the flash chips with their faults, logs and
// power cut, the PCI functions, and after the boot the GPIO loops and
// inputs, the LED log and the board chips of the test wiring.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emu_main.h"
#include "flash/nand_board.h"
#include "options.h"
#include "pci/host.h"
#include "soc/eth.h"
#include "soc/gpio_wiring.h"

namespace zemu {

// Applies the storage, PCI and wiring options to a Machine, each function stopping with false at
// its first failure and leaving in place what it already attached. attach_storage may append to
// o.boot.env, so it has to run before that environment is used. wire_board keeps the objects it
// creates in the caller's BoardWiring, which therefore decides how long they live.
bool attach_storage(Machine& m, EmuOptions& o, const BoardProfile& board) {
  if (!o.flash_path.empty()) {
    const NorModel* nor_model = find_nor_model(o.nor_chip);
    if (!nor_model) {
      std::fprintf(stderr, "zavik-emu: unknown NOR chip '%s' (known: %s)\n", o.nor_chip.c_str(),
                   nor_model_names().c_str());
      return false;
    }
    if (!m.attach_flash_file(o.flash_path, o.flash_private, nor_model))
      return false;
    m.flash()->stick_busy_at(o.nor_stuck_busy);
    // A boot loader board passes its flash's MAC base as "ethaddr".
    bool user_ethaddr = false;
    // rfind with position 0 can match only at the start, so this is a prefix test. An ethaddr
    // given by the user wins over the one from flash.
    for (const std::string& nv : o.boot.env)
      user_ethaddr = user_ethaddr || nv.rfind("ethaddr=", 0) == 0;
    const u8* bytes = m.flash()->data();
    std::string mac = flash_mac_base(std::vector<u8>(bytes, bytes + m.flash()->size()));
    // The flash's MAC is added only when the board has a board_id, neither the profile nor the
    // user supplies an address, and one was found in the flash.
    if (board.board_id && !board.ethaddr && !user_ethaddr && !mac.empty())
      o.boot.env.push_back("ethaddr=" + mac);
  } else if (board.nor_chip) {
    // Without a flash file, a board whose profile names a NOR chip still gets that chip, with no
    // contents supplied.
    m.attach_flash({}, find_nor_model(board.nor_chip));
  }
  std::string err;
  if (!o.flash_log.empty() && !m.flash_ops.open_log(o.flash_log, err)) {
    std::fprintf(stderr, "zavik-emu: %s\n", err.c_str());
    return false;
  }
  for (u64 n : o.flash_fails)
    m.flash_ops.fail_at(n);
  if (!o.power_cut.empty()) {
    // The form is N or N,SEED. "500,7" gives n = 500 and seed = 7; for "500" the npos length takes
    // the whole string and seed stays 1.
    size_t comma = o.power_cut.find(',');
    u64 n = 0, seed = 1;
    parse_count(o.power_cut.substr(0, comma), n);
    if (comma != std::string::npos)
      parse_count(o.power_cut.substr(comma + 1), seed);
    m.flash_ops.cut_at(n, seed);
  }
  NandSetup ns;
  ns.model = find_nand_model(o.nand_chip);
  ns.file = o.nand_path;
  ns.private_copy = o.flash_private;
  for (const std::string& v : o.nand_faults) {
    u64 n = 0;
    // 13 and 9 are the lengths of the two prefixes. The count is parsed inside the condition, so
    // an entry whose number does not parse falls through to the general fault parser with its full
    // text.
    if (v.rfind("irq-withheld=", 0) == 0 && parse_count(v.substr(13), n))
      ns.nfc.withheld.insert(n);
    else if (v.rfind("irq-zero=", 0) == 0 && parse_count(v.substr(9), n))
      ns.nfc.zero_status.insert(n);
    else
      ns.faults.parse(v);
  }
  // A NAND file, an explicitly given chip or a fault each bring in the NAND even on a board whose
  // profile has none.
  const bool asked = !o.nand_path.empty() || o.nand_chip_given || !o.nand_faults.empty();
  if (board.nand != NandWiring::None || asked) {
    if (!m.attach_nand(ns, err)) {
      std::fprintf(stderr, "zavik-emu: %s\n", err.c_str());
      return false;
    }
  }
  return true;
}

bool configure_pci(Machine& m, const EmuOptions& o) {
  PciSetup ps;
  std::string err;
  for (const std::string& v : o.pci_devices) {
    ps.devices.emplace_back();
    parse_pci_device(v, ps.devices.back(), err);
  }
  for (const std::string& v : o.pci_faults) {
    ps.faults.emplace_back();
    parse_pci_fault(v, ps.faults.back(), err);
  }
  ps.log_path = o.pci_log;
  ps.released = o.pcie_reset == "released";
  // Called even when no PCI option was given, so the log path and reset state are passed on in
  // every case.
  if (!m.pci().configure(ps, err)) {
    std::fprintf(stderr, "zavik-emu: %s\n", err.c_str());
    return false;
  }
  return true;
}

bool wire_board(Machine& m, const EmuOptions& o, const BoardProfile& board, BoardWiring& w) {
  for (const std::string& v : o.gpio_loops) {
    GpioLoop l;
    parse_gpio_loop(v, l);
    wire_gpio_loop(m.gpio(), l);
  }
  for (const std::string& v : o.gpio_inputs) {
    GpioInput in;
    parse_gpio_input(v, in);
    schedule_gpio_input(m.gpio(), m, in);
  }
  if (!o.led_log_path.empty()) {
    // Mode "w" empties an existing log.
    w.led_file.reset(std::fopen(o.led_log_path.c_str(), "w"));
    if (!w.led_file) {
      std::fprintf(stderr, "zavik-emu: cannot open LED log %s\n", o.led_log_path.c_str());
      return false;
    }
    std::vector<unsigned> pins;
    for (const std::string& v : o.led_pins) {
      unsigned pin;
      parse_led_pin(v, pin);
      pins.push_back(pin);
    }
    // Null on a machine without a board NAND; the log then gets no latch and still has the GPIO
    // pins.
    BoardNand* nand = m.board_nand();
    w.led_log = std::make_unique<LedLog>(w.led_file.get(), m.gpio(), nand ? &nand->led_latch : nullptr, m,
                                         board.leds, pins);
  }
  // Created even when no chip option is set, so w.chips is non-null whenever this function returns
  // true.
  w.chips = std::make_unique<BoardChips>(m, m.gpio());
  BoardChips& chips = *w.chips;
  if (!o.i2c_bus.empty()) {
    I2cBusWiring b;
    parse_i2c_bus(o.i2c_bus, b);
    u64 stretch_ns = 0;
    if (!o.i2c_stretch.empty()) {
      GpioInput in;
      // Borrows the GPIO input parser for its time syntax: the pin and level in "0=0@" are
      // dummies, and only at_ns is used.
      parse_gpio_input("0=0@" + o.i2c_stretch, in);
      stretch_ns = in.at_ns;
    }
    chips.attach_i2c(b, stretch_ns);
  }
  for (const std::string& v : o.i2c_inputs) {
    I2cInputWiring in;
    parse_i2c_input(v, in);
    // The bus test comes first: without an I2C bus nothing was attached above, so the input is
    // refused without asking the chips.
    if (o.i2c_bus.empty() || !chips.wire_i2c_input(in)) {
      std::fprintf(stderr, "--i2c-input %s: no expander at that address and line\n", v.c_str());
      return false;
    }
  }
  if (o.shift_registers)
    chips.attach_74x164(m.spi(), o.shift_registers);
  if (!o.mux153.empty()) {
    Mux153Wiring wiring;
    parse_mux153(o.mux153, wiring);
    chips.attach_74hc153(wiring);
  }
  return true;
}

}  // namespace zemu
