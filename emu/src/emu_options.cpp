// zavik-emu's command line: every option with its check and help text.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "chips/board_chips.h"
#include "emu_main.h"
#include "flash/nand_board.h"
#include "net/switch.h"
#include "options.h"
#include "pci/host.h"
#include "soc/eth.h"
#include "soc/gpio_wiring.h"

namespace zemu {

namespace {

// Upper limit that seconds_up_to gets for --hang-seconds, in virtual seconds; 1e9 seconds is a
// little under 32 years. Zero stays legal and means that no hang is ever reported.
constexpr double kMaxHangSeconds = 1e9;

// "560 MHz", "258.333 MHz"
std::string mhz(u64 hz) {
  char b[32];
  // Whole megahertz print without a fraction. Otherwise three digits follow the point, cut off and
  // not rounded: 258333333 gives 258 and 258333 % 1000 = 333, so "258.333 MHz", and 266666666
  // gives "266.666 MHz". The %03 keeps leading zeros, so 400050000 reads "400.050 MHz" and not
  // "400.50 MHz".
  if (hz % 1000000 == 0)
    std::snprintf(b, sizeof b, "%llu MHz", (unsigned long long)(hz / 1000000));
  else
    std::snprintf(b, sizeof b, "%llu.%03llu MHz", (unsigned long long)(hz / 1000000),
                  (unsigned long long)(hz / 1000 % 1000));
  return b;
}

}  // namespace

// Each board's two lines: its name and description, then the SoC, core,
// revision ID, RAM and the clocks its PLL values give.
std::string board_list() {
  std::string out;
  // One buffer serves both lines of a board. snprintf cuts a longer line at 255 characters, which
  // would also lose its newline, so a long description has to fit in what the name column leaves.
  char line[256];
  for (const auto& b : board_profiles()) {
    SocClocks c = board_clocks(b);
    // The default is found by comparing names, so the mark follows default_board_name() without a
    // flag in the profile.
    std::snprintf(line, sizeof line, "%-18s %s%s\n", b.name, b.description,
                  std::strcmp(b.name, default_board_name()) == 0 ? " [default]" : "");
    out += line;
    // The empty first column lines the details up under the description. The strings that mhz()
    // returns live until the end of this statement, which is why their c_str() pointers can be
    // passed directly. The shift by 20 turns bytes into MiB: 134217728 becomes 128.
    std::snprintf(line, sizeof line, "%-18s %s, %s, revision ID 0x%08x, %u MiB RAM; CPU %s, DDR %s, AHB %s, Ref %s\n",
                  "", soc_family_name(b.soc), b.cpu->name, b.revision_id, b.ram_size >> 20, mhz(c.cpu).c_str(),
                  mhz(c.ddr).c_str(), mhz(c.ahb).c_str(), mhz(c.ref).c_str());
    out += line;
  }
  return out;
}

// Binds each option to a field of o, lets CLI11 convert and check the values, then records which
// of two options were really typed. Fields of options not given keep the defaults of EmuOptions.
// Use o only after a return of -1, because a failed parse may already have written some of its
// fields.
int parse_emu_options(int argc, char** argv, EmuOptions& o) {
  CLI::App app{"zavik-emu: boots a board with a kernel image; serial console on this terminal, a file or a pty."};
  // The footer is built on every start, not just for --help, so board_list() runs on each parse.
  app.footer(
      "exit status: 0 guest powered off or reset (with --on-reset exit), 1 emulator error,\n"
      "             2 guest hang, 3 instruction limit reached, 4 power cut (--power-cut)\n\nboards:\n" +
      board_list());
  // Any name passes here, since no check is attached; the name is only stored.
  app.add_option("--board", o.board_name, "board profile (see --list-boards)")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--kernel", o.boot.kernel, "kernel image: ELF, or raw with the entry at offset 0x400")
      ->type_name("FILE");
  app.add_option("--initrd", o.boot.initrd, "initial RAM disk image, passed as initrd_start/initrd_size")
      ->type_name("FILE");
  app.add_option("--append", o.boot.append, "kernel command line the boot loader passes")
      ->type_name("TEXT");
  // expected(1) makes each --env take a single value, so a following word isn't swallowed as a
  // second variable, and TakeAll gathers the values of repeated options in the order given.
  app.add_option("--env", o.boot.env, "boot loader environment variable (repeatable)")
      ->type_name("NAME=VALUE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(CLI::Validator(
          [](std::string& nv) {
            // An empty string has no '=', so the first test already refuses it and front() is not
            // reached. "=x" is refused for its empty name, while "x=" passes and gives an empty
            // value.
            return nv.find('=') == std::string::npos || nv.front() == '=' ? std::string("needs NAME=VALUE")
                                                                          : std::string();
          },
          ""));
  // The leading '!' makes this a negative flag for CLI11: giving it stores false in
  // default_console, and leaving it out keeps the field's default.
  app.add_flag("!--no-default-console", o.boot.default_console, "do not put console=ttyS0,115200 in front");
  app.add_option("--serial", o.serial, "console: stdio, file:PATH or pty")
      ->type_name("SPEC")
      ->capture_default_str();
  // Port 0 is a legal request, so "no gdb" needs another value: the field starts at -1, which the
  // range check keeps from being typed.
  app.add_option("--gdb", o.gdb_port, "wait for gdb on this TCP port (0: any free port)")
      ->type_name("PORT")
      ->check(count_in(0, 65535));
  // The kind may be left out, so trace_kind alone can't tell a bare --trace from no --trace;
  // trace_given is set after the parse for that reason.
  app.add_option("--trace", o.trace_kind, "print instructions and exceptions (default all)")
      ->type_name("KIND")
      ->expected(0, 1)
      ->check(CLI::IsMember({"insn", "exc", "all"}));
  app.add_flag("--trace-cpld", o.trace_cpld, "report the qvlyn board CPLD's commands and output changes on stderr");
  app.add_option("--trace-file", o.trace_path, "write the trace to this file instead of stderr")
      ->type_name("PATH");
  app.add_option("--profile", o.profile_path,
                 "write instructions per block start address while performance counter 0 runs")
      ->type_name("PATH");
  app.add_flag("--realtime", o.realtime, "tie idle time to the wall clock");
  // Zero is refused here, which leaves the field's default of 0 free to mean that no limit was
  // given.
  app.add_option("--max-insns", o.max_insns, "stop after this many instructions (exit status 3)")
      ->type_name("N")
      ->check(count_in(1));
  app.add_option("--speed", o.speed,
                 "the processor retires N instructions per clock cycle (1 to " + std::to_string(Cpu::kMaxSpeed) +
                     "): timers, Count and devices keep their rates, the guest gets N times as much done per "
                     "virtual second")
      ->type_name("N")
      ->check(count_in(1, Cpu::kMaxSpeed))
      ->capture_default_str();
  app.add_option("--on-reset", o.on_reset, "what a full-chip reset does")
      ->type_name("ACTION")
      ->check(CLI::IsMember({"exit", "restart"}))
      ->capture_default_str();
  app.add_option("--hang-seconds", o.hang, "virtual seconds without progress that count as a hang (0: never)")
      ->type_name("SECONDS")
      ->check(seconds_up_to(kMaxHangSeconds))
      ->capture_default_str();
  app.add_option("--rdhwr-count", o.rdhwr_count,
                 "what RDHWR of the cycle counter (register 2) reads: counts, or frozen (a broken part)")
      ->type_name("MODE")
      ->check(CLI::IsMember({"counts", "frozen"}))
      ->capture_default_str();
  app.add_option("--flash", o.flash_path, "SPI NOR flash on chip select 0, kept in this file (a regular file of at most 16 MiB)")
      ->type_name("FILE");
  app.add_option("--nor-chip", o.nor_chip, "the SPI NOR chip --flash puts on the bus: " + nor_model_names() +
                                             " (default: a chip sized to the image)");
  app.add_option("--nor-stuck-busy", o.nor_stuck_busy, "the NOR chip stays busy from its program or erase N on");
  app.add_flag("--flash-private", o.flash_private,
               "work on private copies of the flash files: programs and erases stay in this run");
  // Joins the model names with ", " for the help text, so a model added to nand_models() shows up
  // there and in the check below without a change here.
  std::string nand_chips;
  for (const auto& nm : nand_models())
    nand_chips += std::string(nand_chips.empty() ? "" : ", ") + nm.name;
  app.add_option("--nand", o.nand_path, "the board's NAND chip in this file (pages with their OOB; made erased "
                 "when missing)")
      ->type_name("FILE");
  app.add_option("--nand-chip", o.nand_chip, "the board's NAND chip: " + nand_chips)
      ->type_name("NAME")
      ->capture_default_str()
      ->check([](const std::string& v) {
        return find_nand_model(v) ? std::string() : std::string("unknown NAND chip");
      });
  app.add_option("--nand-fault", o.nand_faults,
                 "a NAND fault: bad=BLOCK, flip=PAGE:BYTE:BIT, retry=PAGE:MODE, second-id, irq-withheld=N, "
                 "irq-zero=N (N: the controller's DMA operations from 1; repeatable, irq-zero=N twice gives two)")
      ->type_name("FAULT")
      ->check([](const std::string& v) {
        // f only serves the check and is dropped; the text itself is what nand_faults keeps.
        NandFaults f;
        u64 n;
        if (f.parse(v))
          return std::string();
        // These two forms count DMA operations and are accepted here even if NandFaults::parse
        // refuses them. rfind(k, 0) == 0 tests for a prefix: "irq-zero=2" leaves "2", so n is 2
        // and it passes, while "irq-zero=0" fails because operations count from 1.
        for (const char* k : {"irq-withheld=", "irq-zero="})
          if (v.rfind(k, 0) == 0 && parse_count(v.substr(std::strlen(k)), n) && n)
            return std::string();
        return std::string("not a NAND fault");
      });
  app.add_option("--flash-log", o.flash_log, "print one line per flash program and erase to this file")
      ->type_name("FILE");
  app.add_option("--flash-fail", o.flash_fails, "flash operation N fails (repeatable)")
      ->type_name("N")
      ->check(count_in(1));
  app.add_option("--power-cut", o.power_cut, "cut the power during flash operation N (seed for its partial result)")
      ->type_name("N[,SEED]")
      ->check([](const std::string& v) {
        u64 n, s;
        // "12,7" splits at index 2 into N = 12 and seed 7. Without a comma, substr(0, npos) is the
        // whole text and the seed test is skipped by the ||. "0,7" is refused because operations
        // count from 1, and "12," depends on parse_count taking an empty text.
        size_t comma = v.find(',');
        bool ok = parse_count(v.substr(0, comma), n) && n > 0 &&
                  (comma == std::string::npos || parse_count(v.substr(comma + 1), s));
        return ok ? std::string() : std::string("needs N[,SEED], N from 1");
      });
  app.add_option("--gpio-loop", o.gpio_loops, "wire GPIO pin FROM's level to pin TO's board input: FROM:TO (repeatable)")
      ->check(CLI::Validator(
          [](std::string& v) {
            // Like the other wiring checks below, this parses into a local that is thrown away. It
            // makes a typing error end the program during the parse with a message; whoever uses
            // the stored string has to parse it again.
            GpioLoop l;
            return parse_gpio_loop(v, l) ? std::string() : "needs FROM:TO, two different pins below 32";
          },
          ""));
  app.add_option("--gpio-input", o.gpio_inputs, "drive a GPIO pin's board input at a virtual time: PIN=0|1@TIME, "
                 "TIME with ns, us, ms or s (repeatable)")
      ->check(CLI::Validator(
          [](std::string& v) {
            GpioInput in;
            return parse_gpio_input(v, in) ? std::string() : "needs PIN=0|1@TIME, for example 7=0@200ms";
          },
          ""));
  app.add_option("--led-log", o.led_log_path,
                 "write each level change of the board's LED pins to FILE: \"TIME_NS PIN LEVEL [NAME on|off]\"")
      ->type_name("FILE");
  app.add_option("--led-pin", o.led_pins, "watch this SoC pin in the LED log too (repeatable)")
      ->type_name("PIN")
      ->check(CLI::Validator(
          [](std::string& v) {
            unsigned pin;
            return parse_led_pin(v, pin) ? std::string() : "needs a pin number below 32";
          },
          ""));
  // Board chips of the test wiring (chips/board_chips.h).
  app.add_option("--i2c-bus", o.i2c_bus, "an I2C bus on GPIO pins SDA:SCL with a PCF8574 at 0x20 and a PCF8575 at "
                 "0x21, their interrupt outputs on pin INT when given: SDA:SCL[:INT]")
      ->check(CLI::Validator(
          [](std::string& v) {
            I2cBusWiring b;
            return parse_i2c_bus(v, b) ? std::string() : "needs SDA:SCL[:INT], different pins below 32";
          },
          ""));
  app.add_option("--i2c-input", o.i2c_inputs, "an expander line's board level follows a GPIO pin: ADDR:LINE=PIN "
                 "(repeatable; needs --i2c-bus)")
      ->check(CLI::Validator(
          [](std::string& v) {
            I2cInputWiring in;
            return parse_i2c_input(v, in) ? std::string() : "needs ADDR:LINE=PIN, for example 0x20:1=16";
          },
          ""));
  app.add_option("--i2c-stretch", o.i2c_stretch, "the I2C chips hold the clock low this long after each byte: "
                 "TIME with ns, us, ms or s")
      ->check(CLI::Validator(
          [](std::string& v) {
            // Borrows the time syntax of --gpio-input by putting a dummy pin and level in front:
            // "200ms" is checked as "0=0@200ms". Only the bare time is stored, so a reader of
            // i2c_stretch needs the same prefix or its own time parser.
            GpioInput in;
            return parse_gpio_input("0=0@" + v, in) ? std::string() : "needs TIME, for example 200ms";
          },
          ""));
  // The range excludes 0, so the field's default of 0 can only mean that no chain was asked for.
  app.add_option("--74x164", o.shift_registers, "a chain of N 74x164 shift registers on SPI chip select 1 (1 to 8)")
      ->check(CLI::Range(1u, 8u));
  app.add_option("--74hc153", o.mux153, "a 74HC153 on GPIO pins S0:S1:1Y:2Y with eight board inputs: "
                 "S0:S1:1Y:2Y=BITS (bit n is input n)")
      ->check(CLI::Validator(
          [](std::string& v) {
            Mux153Wiring m;
            return parse_mux153(v, m) ? std::string() : "needs S0:S1:1Y:2Y=BITS, four different pins";
          },
          ""));
  // The network options from here to --mdio-gpio, and --pcap further down, carry no check: their
  // text is stored as typed, and configure_network reports what it can't accept.
  app.add_option("--nic", o.nics,
                 "what a cable port leads to: PORT=tap:NAME (an existing tap device), PORT=user[:fwd=tcp|udp:HOST:GUEST[,fwd=...]...] "
                 "(a private subnet with DHCP; forwards from 127.0.0.1), PORT=wire:PATH (zavik-wire); and the far end: "
                 "PORT=partner=MODES (1000full,100half,...), PORT=partner=stall (never completes negotiation), "
                 "PORT=link=down@T,up@T (virtual time) (repeatable); a tap's link follows the tap's up state")
      ->type_name("PORT=SPEC");
  app.add_option("--mdio", o.mdio_chips,
                 "add a PHY on MDIO bus 0, 1 or gpio at address 0-31: BUS:ADDR=CHIP[,SETTING...] (repeatable; "
                 "chips: " + phy_chip_names() + "; settings: sgmii, sgmii-down (AR803x strapped to SGMII, its SGMII "
                 "side without link), reset-stuck (the reset bit never clears), reset=PIN (low on GPIO PIN holds it "
                 "in reset)), or a switch chip at address 0 (" + switch_model_names() +
                     "), its CPU port on the bus's MAC (eth1 for gpio), its ports swNpK")
      ->type_name("BUS:ADDR=CHIP[,SETTING...]");
  app.add_option("--switch-fault", o.switch_faults,
                 "make the switch on MAC ethN fail: ethN=busy (command busy bits stay set), ethN=readfail "
                 "(MDIO reads give all ones) or ethN=reset (its reset never completes) (repeatable)")
      ->type_name("ethN=KIND");
  app.add_option("--eth-fault", o.eth_faults,
                 "make MAC ethN fail once: ethN=tx-hold (the next frame it sends is never completed and its "
                 "transmit engine stalls until TX_DESC is written) or ethN=runt (the next frame it receives is "
                 "stored with a length of 2) (repeatable)")
      ->type_name("ethN=KIND");
  app.add_option("--mdio-gpio", o.mdio_gpio, "an MDIO bus bit-banged on two GPIO pins, the gpio bus of --mdio")
      ->type_name("MDC:MDIO");
  app.add_option("--pci", o.pci_devices,
                 "a PCI function: SLOT[/SLOT...][.FN]=VVVV:DDDD[,SETTING...] or SLOT=bridge[,id=VVVV:DDDD]; "
                 "settings class=, rev=, barN=io|mem|mem64|pmem|pmem64:SIZE, rom=SIZE, pin=, pm[=d1+d2+pme+nsr], "
                 "msi, pcie[=ep|legacy|rciep], mpss=, ext-tag, flr, speed=, width=, vpd=FILE, acs, ari[=NEXT], "
                 "vc[=N] (repeatable; see README)")
      ->type_name("SLOT=SPEC")
      ->check(CLI::Validator(
          [](std::string& v) {
            // Here the parser supplies its own message, so the user learns which setting was
            // refused. The entry is discarded, as in the checks above.
            PciEntry e;
            std::string err;
            return parse_pci_device(v, e, err) ? std::string() : err;
          },
          ""));
  app.add_option("--pci-fault", o.pci_faults,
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
  app.add_option("--pci-log", o.pci_log, "write each PCI configuration cycle and BAR write to FILE, in virtual time")
      ->type_name("FILE");
  app.add_option("--pcie-reset", o.pcie_reset,
                 "the PCIe root complexes at power-on: held in reset (default), or released with the link trained")
      ->check(CLI::IsMember({"held", "released"}));
  app.add_option("--pcap", o.pcaps, "record every frame a port sends and receives, in virtual time: PORT=FILE (repeatable)")
      ->type_name("PORT=FILE");
  app.add_flag("--stats", o.stats, "print instruction counts and speed at the end");
  // An empty text is refused because it would look the same as the field's default, which stands
  // for the option not being given.
  app.add_option("--stop-at-output", o.stop_text, "end the run once the console has shown this text")
      ->type_name("TEXT")
      ->check([](const std::string& t) { return t.empty() ? std::string("the text is empty") : std::string(); });
  app.add_flag("--list-boards", o.list, "list the boards with their SoC, core, RAM and clocks");
  // A result of 0 or more is the exit status to hand back at once; a negative one means the run
  // goes on.
  if (int rc = parse_command_line(app, argc, argv, "zavik-emu"); rc >= 0)
    return rc;
  // Has to follow the parse, since count() tells how often the option appeared on the command
  // line.
  o.trace_given = app.count("--trace") > 0;
  // nand_chip starts out as the first model's name, so its text can't show whether the user chose
  // that chip or got it by default.
  o.nand_chip_given = app.count("--nand-chip") > 0;
  return -1;
}

}  // namespace zemu
