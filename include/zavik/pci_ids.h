// PCI class codes the core tests.
#pragma once

namespace zavik {

// Class codes (base class << 8 | subclass), compared with pci_dev.class_ >> 8.
inline constexpr unsigned PCI_CLASS_NOT_DEFINED = 0x0000;
inline constexpr unsigned PCI_CLASS_STORAGE_IDE = 0x0101;
inline constexpr unsigned PCI_CLASS_NETWORK_ETHERNET = 0x0200;
inline constexpr unsigned PCI_CLASS_BRIDGE_HOST = 0x0600;
inline constexpr unsigned PCI_CLASS_BRIDGE_PCI = 0x0604;
inline constexpr unsigned PCI_CLASS_BRIDGE_CARDBUS = 0x0607;
inline constexpr unsigned PCI_CLASS_SYSTEM_PIC = 0x0800;

}  // namespace zavik
