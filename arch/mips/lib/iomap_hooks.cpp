// The byte-lane hooks of byte and 16-bit register accesses; the SoC's PCI
// code sets them when its bus needs the correction.
#include <asm/io.h>

namespace zavik {

unsigned long (*ath79_pci_swizzle_b)(unsigned long addr);
unsigned long (*ath79_pci_swizzle_w)(unsigned long addr);

}  // namespace zavik
