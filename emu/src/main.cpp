// zavik-emu: boots a board profile with a kernel image, serial console on the
// terminal (or a file or pty), with optional gdb stub and trace.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "flash/nand_board.h"
#include "gdbstub.h"
#include "leds.h"
#include "machine.h"
#include "chips/board_chips.h"
#include "net/switch.h"
#include "pci/host.h"
#include "soc/eth.h"
#include "soc/gpio_wiring.h"
#include "options.h"

using namespace zemu;

namespace {

constexpr double kMaxHangSeconds = 1e9;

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

// The boards with their SoC, core, revision ID, RAM and the clocks their
// PLL values give.
std::string board_list() {
  std::string out;
  char line[256];
  for (const auto& b : board_profiles()) {
    SocClocks c = board_clocks(b);
    std::snprintf(line, sizeof line, "%-18s %s%s\n", b.name, b.description,
                  std::strcmp(b.name, default_board_name()) == 0 ? " [default]" : "");
    out += line;
    std::snprintf(line, sizeof line, "%-18s %s, %s, revision ID 0x%08x, %u MiB RAM; CPU %s, DDR %s, AHB %s, Ref %s\n",
                  "", soc_family_name(b.soc), b.cpu->name, b.revision_id, b.ram_size >> 20, mhz(c.cpu).c_str(),
                  mhz(c.ddr).c_str(), mhz(c.ahb).c_str(), mhz(c.ref).c_str());
    out += line;
  }
  return out;
}

// The console as given, watched for a text (--stop-at-output): once the
// guest has written it the run ends as if the user had left, so that an
// instruction count up to a point on the console is exact.
class StopAtOutput : public SerialBackend {
 public:
  StopAtOutput(std::unique_ptr<SerialBackend> inner, std::string text)
      : inner_(std::move(inner)), text_(std::move(text)) {}
  void put(u8 c) override {
    inner_->put(c);
    recent_.push_back(char(c));
    if (recent_.size() > text_.size())
      recent_.erase(0, 1);
    if (recent_ == text_)
      seen = quit_requested = true;
  }
  int get() override {
    int c = inner_->get();
    quit_requested = quit_requested || inner_->quit_requested;
    return c;
  }
  bool input_live() const override { return inner_->input_live(); }
  int input_fd() const override { return inner_->input_fd(); }
  void flush() override { inner_->flush(); }
  bool seen = false;

 private:
  std::unique_ptr<SerialBackend> inner_;
  std::string text_, recent_;
};

// --mdio, --nic and --pcap: the PHYs first (they carry the cables), then
// each port's far end and back end, then its capture.
bool configure_network(Machine& m, const std::vector<std::string>& nics, const std::vector<std::string>& mdio,
                       const std::string& mdio_gpio, const std::vector<std::string>& pcaps,
                       const std::vector<std::string>& faults, const std::vector<std::string>& eth_faults) {
  NetBoard& nb = m.net();
  if (!mdio_gpio.empty()) {
    unsigned mdc, dio;
    int used = 0;
    if (std::sscanf(mdio_gpio.c_str(), "%u:%u%n", &mdc, &dio, &used) != 2 || size_t(used) != mdio_gpio.size()) {
      std::fprintf(stderr, "zavik-emu: --mdio-gpio %s: needs MDC:MDIO, two pin numbers\n", mdio_gpio.c_str());
      return false;
    }
    if (!nb.add_gpio_bus(mdc, dio))
      return false;
  }
  for (const std::string& v : mdio) {
    unsigned bus, addr;
    char chip[32];
    int used = 0;
    std::string w = v.rfind("gpio:", 0) == 0 ? std::to_string(NetBoard::kGpioBus) + v.substr(4) : v;
    PhySettings settings;
    size_t comma = w.find(',');
    if (comma != std::string::npos) {
      if (!parse_phy_settings(w.substr(comma + 1), settings)) {
        std::fprintf(stderr, "zavik-emu: --mdio %s: a PHY's settings are sgmii, sgmii-down, reset-stuck and "
                             "reset=PIN, comma-separated\n", v.c_str());
        return false;
      }
      w.resize(comma);
    }
    if (std::sscanf(w.c_str(), "%u:%u=%31[a-z0-9]%n", &bus, &addr, chip, &used) != 3 || size_t(used) != w.size()) {
      std::fprintf(stderr, "zavik-emu: --mdio %s: needs BUS:ADDR=CHIP[,SETTING...] (BUS 0, 1 or gpio)\n", v.c_str());
      return false;
    }
    if (const SwitchModel* sw = find_switch_model(chip)) {
      if (comma != std::string::npos) {
        std::fprintf(stderr, "zavik-emu: --mdio %s: settings are for PHYs, not switch chips\n", v.c_str());
        return false;
      }
      // A switch takes the bus from address 0; its CPU port is the bus's MAC (eth1 for gpio).
      if (addr != 0) {
        std::fprintf(stderr, "zavik-emu: --mdio %s: a switch chip sits at address 0\n", v.c_str());
        return false;
      }
      if (!nb.add_switch(bus, bus == 0 ? 0 : 1, *sw))
        return false;
      continue;
    }
    const PhyChip* c = find_phy_chip(chip);
    if (!c) {
      std::fprintf(stderr, "zavik-emu: --mdio %s: unknown chip '%s'; known: %s, %s\n", v.c_str(), chip,
                   phy_chip_names().c_str(), switch_model_names().c_str());
      return false;
    }
    if (!nb.add_phy(bus, addr, *c, settings))
      return false;
  }
  auto port_of = [&](const std::string& opt, const std::string& v, std::string& rest) -> CablePort* {
    size_t eq = v.find('=');
    CablePort* p = eq == std::string::npos ? nullptr : nb.port(v.substr(0, eq));
    if (!p) {
      std::fprintf(stderr, "zavik-emu: %s %s: needs PORT=..., the ports being %s\n", opt.c_str(), v.c_str(),
                   nb.port_names().c_str());
      return nullptr;
    }
    rest = v.substr(eq + 1);
    return p;
  };
  for (const std::string& v : faults) {
    static const std::pair<const char*, SwitchFault> kinds[] = {
        {"busy", SwitchFault::kBusyStuck}, {"readfail", SwitchFault::kReadFails}, {"reset", SwitchFault::kResetStuck}};
    size_t eq = v.find('=');
    std::string mac = v.substr(0, eq), kind = eq == std::string::npos ? "" : v.substr(eq + 1);
    Switch* sw = mac == "eth0" ? nb.switch_of(0) : mac == "eth1" ? nb.switch_of(1) : nullptr;
    const SwitchFault* f = nullptr;
    for (const auto& [name, k] : kinds)
      if (kind == name)
        f = &k;
    if (!sw || !f) {
      std::fprintf(stderr, "zavik-emu: --switch-fault %s: needs ethN=busy|readfail|reset, ethN a MAC that "
                   "leads to a switch\n", v.c_str());
      return false;
    }
    sw->set_fault(*f);
  }
  for (const std::string& v : eth_faults) {
    size_t eq = v.find('=');
    std::string mac = v.substr(0, eq), kind = eq == std::string::npos ? "" : v.substr(eq + 1);
    int id = mac == "eth0" ? 0 : mac == "eth1" ? 1 : -1;
    if (id < 0 || (kind != "tx-hold" && kind != "runt")) {
      std::fprintf(stderr, "zavik-emu: --eth-fault %s: needs ethN=tx-hold|runt, ethN eth0 or eth1\n", v.c_str());
      return false;
    }
    nb.mac(unsigned(id)).set_fault(kind == "runt" ? EthMac::Fault::kRunt : EthMac::Fault::kTxHold);
  }
  for (const std::string& v : nics) {
    std::string spec;
    CablePort* p = port_of("--nic", v, spec);
    if (!p)
      return false;
    if (p->inside()) {
      std::fprintf(stderr, "zavik-emu: --nic %s: %s leads to a switch inside the board; its ports are the "
                   "cables\n", v.c_str(), p->name().c_str());
      return false;
    }
    if (spec == "partner=stall") {
      p->set_partner_stall();
    } else if (spec.rfind("partner=", 0) == 0) {
      u32 modes;
      if (!parse_link_modes(spec.substr(8), modes)) {
        std::fprintf(stderr, "zavik-emu: --nic %s: partner modes are 10half, 10full, 100half, 100full, 1000half, "
                             "1000full or all, comma-separated\n", v.c_str());
        return false;
      }
      p->set_partner(modes);
    } else if (spec.rfind("link=", 0) == 0) {
      std::vector<LinkEvent> ev;
      if (!parse_link_events(spec.substr(5), ev)) {
        std::fprintf(stderr, "zavik-emu: --nic %s: needs link=down@TIME,up@TIME,... (ns, us, ms or s)\n", v.c_str());
        return false;
      }
      p->schedule_link(ev);
    } else {
      if (p->backend()) {
        std::fprintf(stderr, "zavik-emu: --nic %s: port %s already has a back end\n", v.c_str(), p->name().c_str());
        return false;
      }
      auto b = make_backend(spec);
      if (!b)
        return false;
      p->attach(std::move(b));
    }
  }
  // A port that neither --nic nor --pcap names has no cable plugged in: its
  // link is down (a capture stands for a listener on the cable).
  {
    std::set<std::string> named;
    for (const std::string& v : nics)
      named.insert(v.substr(0, v.find('=')));
    for (const std::string& v : pcaps)
      named.insert(v.substr(0, v.find('=')));
    for (CablePort* p : nb.cable_ports())
      if (!named.count(p->name()))
        p->set_cable(false);
  }
  for (const std::string& v : pcaps) {
    std::string file;
    CablePort* p = port_of("--pcap", v, file);
    if (!p || !p->capture(file))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string board_name = default_board_name();
  BootConfig boot;
  std::string serial = "stdio", trace_path, profile_path, trace_kind, on_reset = "exit", rdhwr_count = "counts";
  int gdb_port = -1;
  bool realtime = false, stats = false, trace_cpld = false;
  std::string stop_text;
  u64 max_insns = 0;
  unsigned speed = 1;
  double hang = 10;

  CLI::App app{"zavik-emu: boots a board with a kernel image; serial console on this terminal, a file or a pty."};
  app.footer(
      "exit status: 0 guest powered off or reset (with --on-reset exit), 1 emulator error,\n"
      "             2 guest hang, 3 instruction limit reached, 4 power cut (--power-cut)\n\nboards:\n" +
      board_list());
  bool list = false;
  app.add_option("--board", board_name, "board profile (see --list-boards)")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--kernel", boot.kernel, "kernel image: ELF, or raw with the entry at offset 0x400")
      ->type_name("FILE");
  app.add_option("--initrd", boot.initrd, "initial RAM disk image, passed as initrd_start/initrd_size")
      ->type_name("FILE");
  app.add_option("--append", boot.append, "kernel command line the boot loader passes")
      ->type_name("TEXT");
  app.add_option("--env", boot.env, "boot loader environment variable (repeatable)")
      ->type_name("NAME=VALUE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(CLI::Validator(
          [](std::string& nv) {
            return nv.find('=') == std::string::npos || nv.front() == '=' ? std::string("needs NAME=VALUE")
                                                                          : std::string();
          },
          ""));
  app.add_flag("!--no-default-console", boot.default_console, "do not put console=ttyS0,115200 in front");
  app.add_option("--serial", serial, "console: stdio, file:PATH or pty")
      ->type_name("SPEC")
      ->capture_default_str();
  app.add_option("--gdb", gdb_port, "wait for gdb on this TCP port (0: any free port)")
      ->type_name("PORT")
      ->check(count_in(0, 65535));
  app.add_option("--trace", trace_kind, "print instructions and exceptions (default all)")
      ->type_name("KIND")
      ->expected(0, 1)
      ->check(CLI::IsMember({"insn", "exc", "all"}));
  app.add_flag("--trace-cpld", trace_cpld, "report the qvlyn board CPLD's commands and output changes on stderr");
  app.add_option("--trace-file", trace_path, "write the trace to this file instead of stderr")
      ->type_name("PATH");
  app.add_option("--profile", profile_path,
                 "write instructions per block start address while performance counter 0 runs")
      ->type_name("PATH");
  app.add_flag("--realtime", realtime, "tie idle time to the wall clock");
  app.add_option("--max-insns", max_insns, "stop after this many instructions (exit status 3)")
      ->type_name("N")
      ->check(count_in(1));
  app.add_option("--speed", speed,
                 "the processor retires N instructions per clock cycle (1 to " + std::to_string(Cpu::kMaxSpeed) +
                     "): timers, Count and devices keep their rates, the guest gets N times as much done per "
                     "virtual second")
      ->type_name("N")
      ->check(count_in(1, Cpu::kMaxSpeed))
      ->capture_default_str();
  app.add_option("--on-reset", on_reset, "what a full-chip reset does")
      ->type_name("ACTION")
      ->check(CLI::IsMember({"exit", "restart"}))
      ->capture_default_str();
  app.add_option("--hang-seconds", hang, "virtual seconds without progress that count as a hang (0: never)")
      ->type_name("SECONDS")
      ->check(seconds_up_to(kMaxHangSeconds))
      ->capture_default_str();
  app.add_option("--rdhwr-count", rdhwr_count,
                 "what RDHWR of the cycle counter (register 2) reads: counts, or frozen (a broken part)")
      ->type_name("MODE")
      ->check(CLI::IsMember({"counts", "frozen"}))
      ->capture_default_str();
  std::string flash_path;
  app.add_option("--flash", flash_path, "SPI NOR flash on chip select 0, kept in this file (a regular file of at most 16 MiB)")
      ->type_name("FILE");
  std::string nor_chip;
  app.add_option("--nor-chip", nor_chip, "the SPI NOR chip --flash puts on the bus: " + nor_model_names() +
                                             " (default: a chip sized to the image)");
  u64 nor_stuck_busy = 0;
  app.add_option("--nor-stuck-busy", nor_stuck_busy, "the NOR chip stays busy from its program or erase N on");
  bool flash_private = false;
  app.add_flag("--flash-private", flash_private,
               "work on private copies of the flash files: programs and erases stay in this run");
  std::string nand_path, nand_chip = nand_models().front().name, flash_log, power_cut;
  std::vector<std::string> nand_faults;
  std::vector<u64> flash_fails;
  std::string nand_chips;
  for (const auto& nm : nand_models())
    nand_chips += std::string(nand_chips.empty() ? "" : ", ") + nm.name;
  app.add_option("--nand", nand_path, "the board's NAND chip in this file (pages with their OOB; made erased "
                 "when missing)")
      ->type_name("FILE");
  app.add_option("--nand-chip", nand_chip, "the board's NAND chip: " + nand_chips)
      ->type_name("NAME")
      ->capture_default_str()
      ->check([](const std::string& v) {
        return find_nand_model(v) ? std::string() : std::string("unknown NAND chip");
      });
  app.add_option("--nand-fault", nand_faults,
                 "a NAND fault: bad=BLOCK, flip=PAGE:BYTE:BIT, retry=PAGE:MODE, second-id, irq-withheld=N, "
                 "irq-zero=N (N: the controller's DMA operations from 1; repeatable, irq-zero=N twice gives two)")
      ->type_name("FAULT")
      ->check([](const std::string& v) {
        NandFaults f;
        u64 n;
        if (f.parse(v))
          return std::string();
        for (const char* k : {"irq-withheld=", "irq-zero="})
          if (v.rfind(k, 0) == 0 && parse_count(v.substr(std::strlen(k)), n) && n)
            return std::string();
        return std::string("not a NAND fault");
      });
  app.add_option("--flash-log", flash_log, "print one line per flash program and erase to this file")
      ->type_name("FILE");
  app.add_option("--flash-fail", flash_fails, "flash operation N fails (repeatable)")
      ->type_name("N")
      ->check(count_in(1));
  app.add_option("--power-cut", power_cut, "cut the power during flash operation N (seed for its partial result)")
      ->type_name("N[,SEED]")
      ->check([](const std::string& v) {
        u64 n, s;
        size_t comma = v.find(',');
        bool ok = parse_count(v.substr(0, comma), n) && n > 0 &&
                  (comma == std::string::npos || parse_count(v.substr(comma + 1), s));
        return ok ? std::string() : std::string("needs N[,SEED], N from 1");
      });
  std::vector<std::string> gpio_loops, gpio_inputs;
  app.add_option("--gpio-loop", gpio_loops, "wire GPIO pin FROM's level to pin TO's board input: FROM:TO (repeatable)")
      ->check(CLI::Validator(
          [](std::string& v) {
            GpioLoop l;
            return parse_gpio_loop(v, l) ? std::string() : "needs FROM:TO, two different pins below 32";
          },
          ""));
  app.add_option("--gpio-input", gpio_inputs, "drive a GPIO pin's board input at a virtual time: PIN=0|1@TIME, "
                 "TIME with ns, us, ms or s (repeatable)")
      ->check(CLI::Validator(
          [](std::string& v) {
            GpioInput in;
            return parse_gpio_input(v, in) ? std::string() : "needs PIN=0|1@TIME, for example 7=0@200ms";
          },
          ""));
  std::string led_log_path;
  std::vector<std::string> led_pins;
  app.add_option("--led-log", led_log_path,
                 "write each level change of the board's LED pins to FILE: \"TIME_NS PIN LEVEL [NAME on|off]\"")
      ->type_name("FILE");
  app.add_option("--led-pin", led_pins, "watch this SoC pin in the LED log too (repeatable)")
      ->type_name("PIN")
      ->check(CLI::Validator(
          [](std::string& v) {
            unsigned pin;
            return parse_led_pin(v, pin) ? std::string() : "needs a pin number below 32";
          },
          ""));
  // Board chips of the test wiring (chips/board_chips.h).
  std::string i2c_bus, i2c_stretch, mux153;
  std::vector<std::string> i2c_inputs;
  unsigned shift_registers = 0;
  app.add_option("--i2c-bus", i2c_bus, "an I2C bus on GPIO pins SDA:SCL with a PCF8574 at 0x20 and a PCF8575 at "
                 "0x21, their interrupt outputs on pin INT when given: SDA:SCL[:INT]")
      ->check(CLI::Validator(
          [](std::string& v) {
            I2cBusWiring b;
            return parse_i2c_bus(v, b) ? std::string() : "needs SDA:SCL[:INT], different pins below 32";
          },
          ""));
  app.add_option("--i2c-input", i2c_inputs, "an expander line's board level follows a GPIO pin: ADDR:LINE=PIN "
                 "(repeatable; needs --i2c-bus)")
      ->check(CLI::Validator(
          [](std::string& v) {
            I2cInputWiring in;
            return parse_i2c_input(v, in) ? std::string() : "needs ADDR:LINE=PIN, for example 0x20:1=16";
          },
          ""));
  app.add_option("--i2c-stretch", i2c_stretch, "the I2C chips hold the clock low this long after each byte: "
                 "TIME with ns, us, ms or s")
      ->check(CLI::Validator(
          [](std::string& v) {
            GpioInput in;
            return parse_gpio_input("0=0@" + v, in) ? std::string() : "needs TIME, for example 200ms";
          },
          ""));
  app.add_option("--74x164", shift_registers, "a chain of N 74x164 shift registers on SPI chip select 1 (1 to 8)")
      ->check(CLI::Range(1u, 8u));
  app.add_option("--74hc153", mux153, "a 74HC153 on GPIO pins S0:S1:1Y:2Y with eight board inputs: "
                 "S0:S1:1Y:2Y=BITS (bit n is input n)")
      ->check(CLI::Validator(
          [](std::string& v) {
            Mux153Wiring m;
            return parse_mux153(v, m) ? std::string() : "needs S0:S1:1Y:2Y=BITS, four different pins";
          },
          ""));
  std::vector<std::string> nics, mdio_chips, pcaps;
  app.add_option("--nic", nics,
                 "what a cable port leads to: PORT=tap:NAME (an existing tap device), PORT=user[:fwd=tcp|udp:HOST:GUEST,...] "
                 "(a private subnet with DHCP; forwards from 127.0.0.1), PORT=wire:PATH (zavik-wire); and the far end: "
                 "PORT=partner=MODES (1000full,100half,...), PORT=partner=stall (never completes negotiation), "
                 "PORT=link=down@T,up@T (virtual time) (repeatable); a tap's link follows the tap's up state")
      ->type_name("PORT=SPEC");
  app.add_option("--mdio", mdio_chips,
                 "add a PHY on MDIO bus 0, 1 or gpio at address 0-31: BUS:ADDR=CHIP[,SETTING...] (repeatable; "
                 "chips: " + phy_chip_names() + "; settings: sgmii, sgmii-down (AR803x strapped to SGMII, its SGMII "
                 "side without link), reset-stuck (the reset bit never clears), reset=PIN (low on GPIO PIN holds it "
                 "in reset)), or a switch chip at address 0 (" + switch_model_names() +
                     "), its CPU port on the bus's MAC (eth1 for gpio), its ports swNpK")
      ->type_name("BUS:ADDR=CHIP[,SETTING...]");
  std::vector<std::string> switch_faults;
  app.add_option("--switch-fault", switch_faults,
                 "make the switch on MAC ethN fail: ethN=busy (command busy bits stay set), ethN=readfail "
                 "(MDIO reads give all ones) or ethN=reset (its reset never completes) (repeatable)")
      ->type_name("ethN=KIND");
  std::vector<std::string> eth_faults;
  app.add_option("--eth-fault", eth_faults,
                 "make MAC ethN fail once: ethN=tx-hold (the next frame it sends is never completed and its "
                 "transmit engine stalls until TX_DESC is written) or ethN=runt (the next frame it receives is "
                 "stored with a length of 2) (repeatable)")
      ->type_name("ethN=KIND");
  std::string mdio_gpio;
  app.add_option("--mdio-gpio", mdio_gpio, "an MDIO bus bit-banged on two GPIO pins, the gpio bus of --mdio")
      ->type_name("MDC:MDIO");
  std::vector<std::string> pci_devices, pci_faults;
  std::string pci_log, pcie_reset = "held";
  app.add_option("--pci", pci_devices,
                 "a PCI function: SLOT[/SLOT...][.FN]=VVVV:DDDD[,SETTING...] or SLOT=bridge[,id=VVVV:DDDD]; "
                 "settings class=, rev=, barN=io|mem|mem64|pmem|pmem64:SIZE, rom=SIZE, pin=, pm[=d1+d2+pme+nsr], "
                 "msi, pcie[=ep|legacy|rciep], mpss=, ext-tag, flr, speed=, width=, vpd=FILE, acs, ari[=NEXT], "
                 "vc[=N] (repeatable; see README)")
      ->type_name("SLOT=SPEC")
      ->check(CLI::Validator(
          [](std::string& v) {
            PciEntry e;
            std::string err;
            return parse_pci_device(v, e, err) ? std::string() : err;
          },
          ""));
  app.add_option("--pci-fault", pci_faults,
                 "make a PCI function fail: SLOT[.FN]=never-ready[:TIME], abort:REG, bar-unsizable:N, vpd-stuck, "
                 "d3hot-refused, flr-dead:TIME, intx-mask-stuck, cap-loop, mirror; link-down on a root complex's "
                 "link (repeatable)")
      ->type_name("SLOT=KIND")
      ->check(CLI::Validator(
          [](std::string& v) {
            PciFaultEntry e;
            std::string err;
            return parse_pci_fault(v, e, err) ? std::string() : err;
          },
          ""));
  app.add_option("--pci-log", pci_log, "write each PCI configuration cycle and BAR write to FILE, in virtual time")
      ->type_name("FILE");
  app.add_option("--pcie-reset", pcie_reset,
                 "the PCIe root complexes at power-on: held in reset (default), or released with the link trained")
      ->check(CLI::IsMember({"held", "released"}));
  app.add_option("--pcap", pcaps, "record every frame a port sends and receives, in virtual time: PORT=FILE (repeatable)")
      ->type_name("PORT=FILE");
  app.add_flag("--stats", stats, "print instruction counts and speed at the end");
  app.add_option("--stop-at-output", stop_text, "end the run once the console has shown this text")
      ->type_name("TEXT")
      ->check([](const std::string& t) { return t.empty() ? std::string("the text is empty") : std::string(); });
  app.add_flag("--list-boards", list, "list the boards with their SoC, core, RAM and clocks");
  if (int rc = parse_command_line(app, argc, argv, "zavik-emu"); rc >= 0)
    return rc;
  if (list) {
    std::fputs(board_list().c_str(), stdout);
    return kExitOk;
  }
  bool trace_insn = app.count("--trace") && trace_kind != "exc";
  bool trace_exc = app.count("--trace") && trace_kind != "insn";
  bool reset_exits = on_reset == "exit";

  const BoardProfile* board = find_board(board_name);
  if (!board) {
    std::fprintf(stderr, "zavik-emu: unknown board '%s'; known boards:\n%s", board_name.c_str(),
                 board_list().c_str());
    return kExitError;
  }
  if (board_clocks(*board).cpu == 0) {
    std::fprintf(stderr, "zavik-emu: board '%s': its PLL values give no CPU clock\n", board->name);
    return kExitError;
  }
  if (boot.kernel.empty()) {
    std::fprintf(stderr, "zavik-emu: no kernel image given (--kernel FILE)\n");
    return kExitError;
  }

  std::unique_ptr<SerialBackend> console = make_serial(serial, serial == "stdio");
  if (!console)
    return kExitError;
  // The boot tests' harness names a directory here and reads every board's
  // console from it after the test, whatever the test did with its output.
  if (const char* dir = std::getenv("ZAVIK_CONSOLE_COPY_DIR"); dir && *dir)
    console = copy_console_to(std::move(console), dir);
  StopAtOutput* watch = nullptr;
  if (!stop_text.empty()) {
    auto w = std::make_unique<StopAtOutput>(std::move(console), stop_text);
    watch = w.get();
    console = std::move(w);
  }
  FILE* trace = stderr;
  if (!trace_path.empty()) {
    trace = std::fopen(trace_path.c_str(), "w");
    if (!trace) {
      std::fprintf(stderr, "zavik-emu: cannot open trace file %s\n", trace_path.c_str());
      return kExitError;
    }
  }

  Machine m(*board, console.get(), speed);
  m.realtime = realtime;
  m.max_insns = max_insns;
  m.hang_seconds = hang;
  m.reset_exits = reset_exits;
  m.cpu.rdhwr_count_frozen = rdhwr_count == "frozen";
  m.cpu.trace_insns = trace_insn;
  m.cpu.trace_exceptions = trace_exc;
  m.cpu.trace_file = trace;
  if (QvlynCpld* cpld = m.cpld())
    cpld->set_trace(trace_cpld);
  std::unordered_map<u32, u64> profile;
  if (!profile_path.empty())
    m.cpu.profile = &profile;
  GdbStub gdb;
  if (gdb_port >= 0) {
    if (!gdb.listen_on(gdb_port))
      return kExitError;
    m.gdb = &gdb;
    m.hang_seconds = 0;  // a stopped debugger session is not a guest hang
  }
  if (!flash_path.empty()) {
    const NorModel* nor_model = find_nor_model(nor_chip);
    if (!nor_model) {
      std::fprintf(stderr, "zavik-emu: unknown NOR chip '%s' (known: %s)\n", nor_chip.c_str(), nor_model_names().c_str());
      return kExitError;
    }
    if (!m.attach_flash_file(flash_path, flash_private, nor_model))
      return kExitError;
    m.flash()->stick_busy_at(nor_stuck_busy);
    // A boot loader board passes its flash's MAC base as "ethaddr".
    bool user_ethaddr = false;
    for (const std::string& nv : boot.env)
      user_ethaddr = user_ethaddr || nv.rfind("ethaddr=", 0) == 0;
    const u8* bytes = m.flash()->data();
    std::string mac = flash_mac_base(std::vector<u8>(bytes, bytes + m.flash()->size()));
    if (board->board_id && !board->ethaddr && !user_ethaddr && !mac.empty())
      boot.env.push_back("ethaddr=" + mac);
  }
  {
    std::string err;
    if (!flash_log.empty() && !m.flash_ops.open_log(flash_log, err)) {
      std::fprintf(stderr, "zavik-emu: %s\n", err.c_str());
      return kExitError;
    }
    for (u64 n : flash_fails)
      m.flash_ops.fail_at(n);
    if (!power_cut.empty()) {
      size_t comma = power_cut.find(',');
      u64 n = 0, seed = 1;
      parse_count(power_cut.substr(0, comma), n);
      if (comma != std::string::npos)
        parse_count(power_cut.substr(comma + 1), seed);
      m.flash_ops.cut_at(n, seed);
    }
    NandSetup ns;
    ns.model = find_nand_model(nand_chip);
    ns.file = nand_path;
    ns.private_copy = flash_private;
    for (const std::string& v : nand_faults) {
      u64 n = 0;
      if (v.rfind("irq-withheld=", 0) == 0 && parse_count(v.substr(13), n))
        ns.nfc.withheld.insert(n);
      else if (v.rfind("irq-zero=", 0) == 0 && parse_count(v.substr(9), n))
        ns.nfc.zero_status.insert(n);
      else
        ns.faults.parse(v);
    }
    const bool asked = !nand_path.empty() || app.count("--nand-chip") || !nand_faults.empty();
    if (board->nand != NandWiring::None || asked) {
      if (!m.attach_nand(ns, err)) {
        std::fprintf(stderr, "zavik-emu: %s\n", err.c_str());
        return kExitError;
      }
    }
  }
  if (!configure_network(m, nics, mdio_chips, mdio_gpio, pcaps, switch_faults, eth_faults))
    return kExitError;
  {
    PciSetup ps;
    std::string err;
    for (const std::string& v : pci_devices) {
      ps.devices.emplace_back();
      parse_pci_device(v, ps.devices.back(), err);
    }
    for (const std::string& v : pci_faults) {
      ps.faults.emplace_back();
      parse_pci_fault(v, ps.faults.back(), err);
    }
    ps.log_path = pci_log;
    ps.released = pcie_reset == "released";
    if (!m.pci().configure(ps, err)) {
      std::fprintf(stderr, "zavik-emu: %s\n", err.c_str());
      return kExitError;
    }
  }
  if (!m.boot(boot))
    return kExitError;
  for (const std::string& v : gpio_loops) {
    GpioLoop l;
    parse_gpio_loop(v, l);
    wire_gpio_loop(m.gpio(), l);
  }
  for (const std::string& v : gpio_inputs) {
    GpioInput in;
    parse_gpio_input(v, in);
    schedule_gpio_input(m.gpio(), m, in);
  }

  std::unique_ptr<FILE, int (*)(FILE*)> led_file(nullptr, std::fclose);
  std::unique_ptr<LedLog> led_log;
  if (!led_log_path.empty()) {
    led_file.reset(std::fopen(led_log_path.c_str(), "w"));
    if (!led_file) {
      std::fprintf(stderr, "zavik-emu: cannot open LED log %s\n", led_log_path.c_str());
      return kExitError;
    }
    std::vector<unsigned> pins;
    for (const std::string& v : led_pins) {
      unsigned pin;
      parse_led_pin(v, pin);
      pins.push_back(pin);
    }
    led_log = std::make_unique<LedLog>(led_file.get(), m.gpio(), m, board->leds, pins);
  }
  BoardChips chips(m, m.gpio());
  if (!i2c_bus.empty()) {
    I2cBusWiring b;
    parse_i2c_bus(i2c_bus, b);
    u64 stretch_ns = 0;
    if (!i2c_stretch.empty()) {
      GpioInput in;
      parse_gpio_input("0=0@" + i2c_stretch, in);
      stretch_ns = in.at_ns;
    }
    chips.attach_i2c(b, stretch_ns);
  }
  for (const std::string& v : i2c_inputs) {
    I2cInputWiring in;
    parse_i2c_input(v, in);
    if (i2c_bus.empty() || !chips.wire_i2c_input(in)) {
      std::fprintf(stderr, "--i2c-input %s: no expander at that address and line\n", v.c_str());
      return kExitError;
    }
  }
  if (shift_registers)
    chips.attach_74x164(m.spi(), shift_registers);
  if (!mux153.empty()) {
    Mux153Wiring wiring;
    parse_mux153(mux153, wiring);
    chips.attach_74hc153(wiring);
  }

  RunResult r = m.run();
  console->flush();
  if (stats)
    m.print_stats(stderr);
  if (trace != stderr)
    std::fclose(trace);
  if (!profile_path.empty()) {
    FILE* pf = std::fopen(profile_path.c_str(), "w");
    if (!pf) {
      std::fprintf(stderr, "zavik-emu: cannot write profile %s\n", profile_path.c_str());
    } else {
      for (const auto& [pc, n] : profile)
        std::fprintf(pf, "%08x %llu\n", pc, static_cast<unsigned long long>(n));
      std::fclose(pf);
    }
  }
  if (r == RunResult::Quit && watch && watch->seen)
    std::fprintf(stderr, "zavik-emu: stopped at the console output \"%s\"\n", stop_text.c_str());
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
