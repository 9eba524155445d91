// NAND wiring of the boards.
#include "flash/nand_board.h"

#include "chips/qvlyn_cpld.h"
#include "soc/gpio.h"
#include "soc/layout.h"
#include "soc/reset.h"

namespace zemu {

namespace {

// qvpim (AR7240): data bits 0-7 on GPIO 1-8, ready on 12, CLE 14, ALE 15,
// nRE 16, nWE 17, chip enable on GPIO 11. The pins reach the chip while
// GPIO function bit 0x1 is set; with bit 0x40000 the LED latch has them and
// follows GPIO 12-17 while its enable (GPIO 0) is high.
void wire_qvpim(const NandContext& c, BoardNand& n) {
  n.ready_pin = std::make_unique<NandReadyPin>(c.dev, c.gpio, n.chip_ptr, 12);
  Gpio& g = c.gpio;
  g.watch([&n, &g](unsigned pin, bool level) {
    NandChip* chip = n.chip_ptr;
    const u32 func = g.function();
    if ((func & 0x40000) && g.level(0) && pin >= 12 && pin <= 17)
      n.led_latch.set(pin, level);
    if (pin == 0 && level && (func & 0x40000))
      for (unsigned p = 12; p <= 17; ++p)
        n.led_latch.set(p, g.level(p));
    if (!chip || !(func & 0x1) || g.level(11))
      return;
    if (pin == 17 && level) {
      u8 b = 0;
      for (unsigned i = 0; i < 8; ++i)
        b |= u8(g.level(1 + i) << i);
      if (g.level(14))
        chip->command(b);
      else if (g.level(15))
        chip->address(b);
      else
        chip->write(b);
      n.ready_pin->refresh();
    } else if (pin == 16 && !level) {
      u8 b = chip->read();
      for (unsigned i = 0; i < 8; ++i)
        g.drive_input(1 + i, (b >> i) & 1);
    }
  });
}

// qvtama (AR934x): data bits 0-4 on GPIO 0-4 and 5-7 on GPIO 13-15, the
// strobe on GPIO 12; the latch lines of the board's GPIO latch: READ (line
// 3) on GPIO 16, RDY (4) on 17, nLE (11) on 11, nRW (12) on 18, nCE (13) on
// 19, CLE (14) on 20, ALE (15) on 21. The bus reaches the chip while nLE
// and nCE are low: with READ low a rising strobe latches the data pins as a
// command (CLE), address (ALE) or data cycle; with READ high a falling
// strobe puts the chip's next byte on them. The boot loader leaves the
// strobe an output, high.
void wire_qvtama(const NandContext& c, BoardNand& n) {
  n.ready_pin = std::make_unique<NandReadyPin>(c.dev, c.gpio, n.chip_ptr, 17);
  Gpio& g = c.gpio;
  static constexpr unsigned kData[8] = {0, 1, 2, 3, 4, 13, 14, 15};
  g.watch([&n, &g](unsigned pin, bool level) {
    NandChip* chip = n.chip_ptr;
    if (pin != 12 || !chip || g.level(11) || g.level(19))
      return;
    if (g.level(16)) {
      if (!level) {
        const u8 b = chip->read();
        for (unsigned i = 0; i < 8; ++i)
          g.drive_input(kData[i], (b >> i) & 1);
      }
      return;
    }
    if (!level)
      return;
    u8 b = 0;
    for (unsigned i = 0; i < 8; ++i)
      b |= u8(g.level(kData[i]) << i);
    if (g.level(20))
      chip->command(b);
    else if (g.level(21))
      chip->address(b);
    else
      chip->write(b);
    n.ready_pin->refresh();
  });
}

// qvlyn: the CPLD passes the bytes; ALE, CLE and nCE are its outputs 5-7,
// the ready line is GPIO 5.
void wire_qvlyn(const NandContext& c, BoardNand& n) {
  n.ready_pin = std::make_unique<NandReadyPin>(c.dev, c.gpio, n.chip_ptr, 5);
  if (QvlynCpld* cpld = c.cpld)
    cpld->connect_nand(n.chip_ptr, [&n] { n.ready_pin->refresh(); });
}

}  // namespace

void NandReadyPin::refresh() {
  NandChip* chip = chip_;
  const bool ready = !chip || chip->ready();
  gpio_.drive_input(pin_, ready);
  if (!ready && !event_)
    event_ = ctx_.schedule(ctx_.now() + chip->busy_for(), [this](u64) {
      event_ = 0;
      refresh();
    });
}

NandBusDevice wire_board_nand(const NandContext& c, BoardNand& n) {
  switch (c.wiring) {
    case NandWiring::None:
      break;
    case NandWiring::Ar934xNfc:
    case NandWiring::Qca955xNfc: {
      const bool ar934x = c.wiring == NandWiring::Ar934xNfc;
      // Held in reset by device-reset bit 0x4000, and on AR934x also 0x1000.
      auto nfc = std::make_unique<Ar934xNfc>(c.dev, c.dma, c.reset, n.chip_ptr, ar934x ? 0x5000u : 0x4000u,
                                             NfcFaults{});
      n.nfc = nfc.get();
      return {"ar934x-nfc", ar934x ? Ar934xNfc::kAr934xBase : Ar934xNfc::kQca955xBase, Ar934xNfc::kSize,
              std::move(nfc)};
    }
    case NandWiring::QvpimGpio: wire_qvpim(c, n); break;
    case NandWiring::QvtamaGpio: wire_qvtama(c, n); break;
    case NandWiring::QvlynCpld: wire_qvlyn(c, n); break;
  }
  return {};
}

void boot_board_nand(Bus& bus, NandWiring wiring) {
  if (wiring == NandWiring::QvpimGpio) {
    // The LED latch open with the LEDs dark, the word the kernel starts
    // from (0x3f001): GPIO 0 and 12-17 outputs, high, handed to the latch.
    u32 oe = 0, func = 0;
    bus.read(kGpioBase + 0x00, 4, oe);
    bus.write(kGpioBase + 0x00, 4, oe | 0x3f001u);
    bus.write(kGpioBase + 0x0c, 4, 0x3f001);
    bus.read(kGpioBase + 0x28, 4, func);
    bus.write(kGpioBase + 0x28, 4, func | 0x40000u);
  }
  if (wiring == NandWiring::QvtamaGpio) {
    u32 oe = 0;
    bus.read(kGpioBase + 0x00, 4, oe);
    bus.write(kGpioBase + 0x00, 4, oe & ~0x1000u);
    bus.write(kGpioBase + 0x0c, 4, 0x1000);
  }
}

bool make_board_nand(const NandContext& c, BoardNand& n, const NandSetup& s, std::string& err) {
  const NandModel& model = s.model ? *s.model : nand_models().front();
  const size_t size = model.absent ? 0 : size_t(model.raw_bytes());
  if (size) {
    bool ok = s.file.empty() ? n.store.open_memory(size, err) : n.store.open_file(s.file, size, s.private_copy, err);
    if (!ok)
      return false;
  }
  n.chip = std::make_unique<NandChip>(c.dev, &c.ops, model, n.store, s.faults);
  n.chip_ptr = n.chip.get();
  if (n.nfc)
    n.nfc->set_faults(s.nfc);
  if (n.ready_pin)
    n.ready_pin->refresh();
  return true;
}

}  // namespace zemu
