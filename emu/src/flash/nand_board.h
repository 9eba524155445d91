// The board's NAND chip and how it is wired: behind the SoC's NAND
// controller, on GPIO pins (qvpim, qvtama), or behind the qvlyn CPLD.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "device.h"
#include "flash/nand_chip.h"
#include "flash/ops.h"
#include "flash/store.h"
#include "leds.h"
#include "soc/nand_nfc.h"

namespace zemu {

class Gpio;
class QvlynCpld;
class ResetControl;

// What the NAND wiring reaches of its board.
struct NandContext {
  DeviceContext& dev;
  NandWiring wiring;  // the board profile's
  Gpio& gpio;
  ResetControl& reset;  // the controller's interrupt and reset bits
  DmaContext dma;       // the controller's DMA
  QvlynCpld* cpld;      // the qvlyn CPLD, or null
  FlashOps& ops;        // the chip's programs and erases
};

// What the command line chose for the chip.
struct NandSetup {
  const NandModel* model = nullptr;  // null: the default chip
  std::string file;                  // empty: erased memory, kept by no file
  bool private_copy = false;
  NandFaults faults;
  NfcFaults nfc;
};

// Drives a GPIO pin with the chip's ready/busy line, following it in time.
class NandReadyPin {
 public:
  NandReadyPin(DeviceContext& ctx, Gpio& gpio, NandChip* const& chip, unsigned pin)
      : ctx_(ctx), gpio_(gpio), chip_(chip), pin_(pin) {}
  void refresh();

 private:
  DeviceContext& ctx_;
  Gpio& gpio_;
  NandChip* const& chip_;
  unsigned pin_;
  u64 event_ = 0;
};

struct BoardNand {
  FlashStore store;
  std::unique_ptr<NandChip> chip;
  NandChip* chip_ptr = nullptr;  // what the controller and the pins reach
  Ar934xNfc* nfc = nullptr;
  std::unique_ptr<NandReadyPin> ready_pin;
  // qvpim: the LED latch on GPIO 12-17 (the latch word's LED bits), what
  // the LEDs show.
  LedLatch led_latch{0x3f000};
};

// A register block for the machine's bus.
struct NandBusDevice {
  const char* name;
  u32 base, size;
  std::unique_ptr<MmioDevice> dev;
};

// Called while the board's devices are wired: the controller or the pin
// watchers, all reaching the chip through BoardNand::chip_ptr. The
// controller, on boards that have one, is returned for the bus.
NandBusDevice wire_board_nand(const NandContext& c, BoardNand& nand);
// What the boot loader leaves of the wiring at the hand-off, through the
// registers on the bus.
void boot_board_nand(Bus& bus, NandWiring wiring);
// Makes the chip (before the boot); false with a message.
bool make_board_nand(const NandContext& c, BoardNand& nand, const NandSetup& s, std::string& err);

}  // namespace zemu
