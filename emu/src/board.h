// Processor profiles and board profiles: what one emulated board is made of.
// A board profile names its SoC, the revision-ID value the SoC reports, the
// processor profile, RAM, and the bootstrap and PLL register values the SoC
// model presents; the table of profiles is what --board and --list-boards see.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace zemu {

// The identification and configuration registers of one MIPS32r2 core, as the
// kernel's processor probe reads them.
struct CpuProfile {
  const char* name;  // "24Kc", "74Kc"
  u32 prid;
  u32 config0;       // reset value; K0 (bits 2..0) is writable
  u32 config1;
  u32 config2;
  u32 config3;
  u32 config7;
  u32 intctl;        // IPTI/IPPCI as wired on the SoC; VS writable
  unsigned tlb_entries;
  unsigned watch_pairs;
  u8 watch_lo_mask[4];  // I/R/W enables implemented per pair (bits 2..0)
  u32 pagemask_mask;    // writable PageMask bits
};

// Config3 bits of the DSP extension (revision 1 and revision 2).
constexpr u32 kConfig3Dsp = 1u << 10, kConfig3Dsp2 = 1u << 11;

enum class SocFamily { AR71XX, AR724X, AR913X, AR933X, AR934X, QCA953X, QCA955X, TP9343, QCA956X };

// How the board's NAND chip is wired (flash/nand_board.h).
enum class NandWiring { None, Ar934xNfc, Qca955xNfc, QvpimGpio, QvtamaGpio, QvlynCpld };

struct RegisterValue {
  u32 address;  // physical
  u32 value;
};

class DeviceContext;
class MmioDevice;
class ResetControl;
class SerialBackend;
struct SocClocks;

// A LED on one of the SoC's GPIO pins, lit at the given level.
struct BoardLed {
  const char* name;
  unsigned pin;
  bool active_low;  // lit while the pin is low
  // Behind the board's LED latch: lit by the level the latch holds for the
  // pin, not by the pin itself (which may carry other traffic meanwhile).
  bool latched = false;
};

// What a board chip is made with: time and events, the console, the
// clocks, and the reset block's MISC interrupt inputs.
struct ChipContext {
  DeviceContext& dev;
  SerialBackend* console;
  const SocClocks& clocks;
  ResetControl& reset;
};

// A chip on the board beside the SoC's own blocks: its bus range and how it
// is made and wired (interrupt line, console).
struct ChipSpec {
  const char* name;
  u32 base;
  u32 size;
  std::unique_ptr<MmioDevice> (*make)(const ChipContext& c);
};

// The CPU, DDR, AHB and reference rates, and the watchdog and UART clocks,
// follow from the bootstrap and PLL values by the family's clock rules
// (soc/clocks.h); the processor model runs at the CPU rate.
// One interrupt wire of an AR71xx board: pin (1 = INTA) of slot to input.
struct PciIntxRoute {
  u8 slot, pin, input;
};

struct BoardProfile {
  const char* name;         // --board NAME
  const char* description;  // shown by --list-boards
  SocFamily soc;
  u32 revision_id;          // what the reset block's revision-ID register reads
  const CpuProfile* cpu;
  u32 ram_size;             // bytes, a power of two
  u32 bootstrap;            // bootstrap register value: reference-clock and PCIe straps
  std::vector<RegisterValue> pll_regs;  // power-on values of the PLL (and SRIF) registers
  std::vector<const ChipSpec*> chips;   // wired in this order
  const char* bootloader_board;  // "board" variable in the boot environment, or null
  const char* ethaddr;           // "ethaddr" variable, or null
  bool qvlyn_cpld = false;       // the qvlyn board CPLD sits on the SPI bus
  // The board's SPI NOR chip on chip select 0 when no --flash gives one
  // (a model of --nor-chip, erased), or null.
  const char* nor_chip = nullptr;
  // The boot loader's board identifier, passed as "Board=<id>" first on the
  // kernel command line, or null.
  const char* board_id = nullptr;
  // False where the board's own boot loader passes no console option (the
  // kernel names the console for such boards itself): the default console
  // is then left out, so that the command line names it once.
  bool loader_console = true;
  // The LEDs on SoC pins, as the LED log (--led-log) names them.
  std::vector<BoardLed> leds = {};
  NandWiring nand = NandWiring::None;  // the board's NAND chip, if it has one
  // How the AR71xx PCI slots' interrupt pins reach the controller's inputs
  // (reset-block status bits 0-2); empty: INTA of slots 17-19 to bits 0-2.
  std::vector<PciIntxRoute> pci_intx = {};
};

extern const CpuProfile kCpu24Kc;
extern const CpuProfile kCpu74Kc;

const std::vector<BoardProfile>& board_profiles();
const BoardProfile* find_board(const std::string& name);
const char* default_board_name();
const char* soc_family_name(SocFamily f);

}  // namespace zemu
