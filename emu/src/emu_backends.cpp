// zavik-emu's back ends: the console with its copy and watcher, and the
// network: PHYs and switch chips on the MDIO buses, their faults, what each
// cable port leads to and its capture.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "emu_main.h"
#include "net/switch.h"
#include "soc/eth.h"

namespace zemu {

// Builds the console chain and fills the NetBoard from option strings. Each console wrapper owns
// the one inside it, so a byte passes from the outermost wrapper inwards. configure_network works
// in passes whose order matters: chips go onto the buses first, and the later passes look up the
// switches and ports by name. The first option that fails ends the set-up with false, and whatever
// earlier options configured stays applied.
void StopAtOutput::put(u8 c) {
  inner_->put(c);
  // recent_ is a sliding window of the last text_.size() bytes. With the text "ok>" and the output
  // "ook>", it goes "o", "oo", "ook", then "ook>" is trimmed to "ok>" and matches, so a false
  // start does not hide a real match.
  recent_.push_back(char(c));
  if (recent_.size() > text_.size())
    recent_.erase(0, 1);
  if (recent_ == text_)
    seen = quit_requested = true;
}

// The inner back end may ask to quit during its own get(), so its flag is read after the call. The
// OR keeps a request already made by put() from being cleared.
int StopAtOutput::get() {
  int c = inner_->get();
  quit_requested = quit_requested || inner_->quit_requested;
  return c;
}

// Returns null when the serial back end cannot be made. watch does not own its object: it points
// into the returned console, is valid only while that lives, and stays null without a stop text.
std::unique_ptr<SerialBackend> open_console(const EmuOptions& o, StopAtOutput*& watch) {
  watch = nullptr;
  std::unique_ptr<SerialBackend> console = make_serial(o.serial, o.serial == "stdio");
  if (!console)
    return nullptr;
  // The boot tests' harness names a directory here and reads every board's
  // console from it after the test, whatever the test did with its output.
  if (const char* dir = std::getenv("ZAVIK_CONSOLE_COPY_DIR"); dir && *dir)
    console = copy_console_to(std::move(console), dir);
  // An empty text must not get a watcher: the window would be trimmed back to empty on the first
  // byte, equal the text and quit at once.
  if (!o.stop_text.empty()) {
    auto w = std::make_unique<StopAtOutput>(std::move(console), o.stop_text);
    // Taken before the move below, which leaves w null.
    watch = w.get();
    console = std::move(w);
  }
  return console;
}

// The PHYs first (they carry the cables), then the faults, then each port's
// far end and back end, then its capture.
bool configure_network(Machine& m, const EmuOptions& o) {
  NetBoard& nb = m.net();
  if (!o.mdio_gpio.empty()) {
    unsigned mdc, dio;
    int used = 0;
    // %n stores the characters consumed and does not count as a conversion, so 2 means both
    // numbers were read. The length test then rejects trailing text: "4:5x" converts two numbers
    // but uses 3 of 4 characters.
    if (std::sscanf(o.mdio_gpio.c_str(), "%u:%u%n", &mdc, &dio, &used) != 2 || size_t(used) != o.mdio_gpio.size()) {
      std::fprintf(stderr, "zavik-emu: --mdio-gpio %s: needs MDC:MDIO, two pin numbers\n", o.mdio_gpio.c_str());
      return false;
    }
    if (!nb.add_gpio_bus(mdc, dio))
      return false;
  }
  for (const std::string& v : o.mdio_chips) {
    unsigned bus, addr;
    char chip[32];
    int used = 0;
    // Only the word gpio is replaced: substr(4) keeps the colon, so "gpio:3=chip" becomes the bus
    // number followed by ":3=chip" and the same scan serves both forms.
    std::string w = v.rfind("gpio:", 0) == 0 ? std::to_string(NetBoard::kGpioBus) + v.substr(4) : v;
    PhySettings settings;
    size_t comma = w.find(',');
    if (comma != std::string::npos) {
      if (!parse_phy_settings(w.substr(comma + 1), settings)) {
        std::fprintf(stderr, "zavik-emu: --mdio %s: a PHY's settings are sgmii, sgmii-down, reset-stuck and "
                             "reset=PIN, comma-separated\n", v.c_str());
        return false;
      }
      // The settings are cut off so that the full-length test of the scan below sees only
      // BUS:ADDR=CHIP.
      w.resize(comma);
    }
    // The width 31 leaves room for the terminator in chip. A longer name, or one with a character
    // outside a-z and 0-9, leaves text unread and fails one of the two tests.
    if (std::sscanf(w.c_str(), "%u:%u=%31[a-z0-9]%n", &bus, &addr, chip, &used) != 3 || size_t(used) != w.size()) {
      std::fprintf(stderr, "zavik-emu: --mdio %s: needs BUS:ADDR=CHIP[,SETTING...] (BUS 0, 1 or gpio)\n", v.c_str());
      return false;
    }
    // Switch names are tried before PHY names, and a match never reaches the PHY code below.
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
  // Splits at the first '=' only, so for a port P, "P=partner=stall" leaves "partner=stall" in
  // rest. On null the message has already been printed and rest is untouched.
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
  for (const std::string& v : o.switch_faults) {
    static const std::pair<const char*, SwitchFault> kinds[] = {
        {"busy", SwitchFault::kBusyStuck}, {"readfail", SwitchFault::kReadFails}, {"reset", SwitchFault::kResetStuck}};
    size_t eq = v.find('=');
    // Without the npos test, eq + 1 would wrap to 0 and the whole string would become the kind. An
    // empty kind matches no table entry and is rejected.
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
  for (const std::string& v : o.eth_faults) {
    size_t eq = v.find('=');
    std::string mac = v.substr(0, eq), kind = eq == std::string::npos ? "" : v.substr(eq + 1);
    // -1 marks an unknown MAC and is rejected before the cast to unsigned below.
    int id = mac == "eth0" ? 0 : mac == "eth1" ? 1 : -1;
    if (id < 0 || (kind != "tx-hold" && kind != "runt")) {
      std::fprintf(stderr, "zavik-emu: --eth-fault %s: needs ethN=tx-hold|runt, ethN eth0 or eth1\n", v.c_str());
      return false;
    }
    nb.mac(unsigned(id)).set_fault(kind == "runt" ? EthMac::Fault::kRunt : EthMac::Fault::kTxHold);
  }
  // Several entries may name the same port and add up, for instance one for the partner, one for
  // link events and one for the back end.
  for (const std::string& v : o.nics) {
    std::string spec;
    CablePort* p = port_of("--nic", v, spec);
    if (!p)
      return false;
    if (p->inside()) {
      std::fprintf(stderr, "zavik-emu: --nic %s: %s leads to a switch inside the board; its ports are the "
                   "cables\n", v.c_str(), p->name().c_str());
      return false;
    }
    // The exact match has to come before the prefix test, which would otherwise hand "stall" to
    // the link mode parser.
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
      // A port takes one back end at most, so a second one is refused rather than replacing the
      // first.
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
    // A port given only partner or link settings counts as named too, and keeps its cable.
    std::set<std::string> named;
    for (const std::string& v : o.nics)
      named.insert(v.substr(0, v.find('=')));
    for (const std::string& v : o.pcaps)
      named.insert(v.substr(0, v.find('=')));
    for (CablePort* p : nb.cable_ports())
      if (!named.count(p->name()))
        p->set_cable(false);
  }
  for (const std::string& v : o.pcaps) {
    std::string file;
    CablePort* p = port_of("--pcap", v, file);
    // The null test comes first, so capture() is called only on a port that was found, with file
    // already set.
    if (!p || !p->capture(file))
      return false;
  }
  return true;
}

}  // namespace zemu
