// Registers of PCI configuration space: the standard header (normal, bridge
// and CardBus layouts), capability IDs and the PCI Express capability.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Gives the byte offsets of PCI configuration registers, with the masks and field values used on
// what is read from them. Header offsets count from the start of configuration space, while those
// in the capability groups count from where that capability was found and must be added to its
// position. The three header layouts reuse offsets: 0x18 is a base address, a bridge's primary bus
// or a CardBus bridge's primary bus, so the header type has to be known first. Masks select bits
// in place, so a numeric field still needs shifting down.
inline constexpr int PCI_CFG_SPACE_SIZE = 256;
// Bytes 256 to 4095 hold the extended capabilities, whose list starts at 0x100.
inline constexpr int PCI_CFG_SPACE_EXP_SIZE = 4096;

// The standard header.
inline constexpr int PCI_VENDOR_ID = 0x00;
inline constexpr int PCI_DEVICE_ID = 0x02;
inline constexpr int PCI_COMMAND = 0x04;
inline constexpr u16 PCI_COMMAND_IO = 0x1;             // I/O space decode
inline constexpr u16 PCI_COMMAND_MEMORY = 0x2;         // memory space decode
inline constexpr u16 PCI_COMMAND_MASTER = 0x4;         // bus mastering
inline constexpr u16 PCI_COMMAND_INVALIDATE = 0x10;    // Memory-Write-and-Invalidate
// Setting this bit turns INTx off, whereas setting the decode and mastering bits above turns their
// function on.
inline constexpr u16 PCI_COMMAND_INTX_DISABLE = 0x400;  // INTx emulation off
inline constexpr int PCI_STATUS = 0x06;
inline constexpr u16 PCI_STATUS_INTERRUPT = 0x08;  // INTx pending
// Test this before following the capability pointer, which has no meaning when the bit is clear.
inline constexpr u16 PCI_STATUS_CAP_LIST = 0x10;
// A 32-bit read here returns the revision in the low byte and the class in the upper three, hence
// the offset shared with PCI_REVISION_ID.
inline constexpr int PCI_CLASS_REVISION = 0x08;
inline constexpr int PCI_REVISION_ID = 0x08;
inline constexpr int PCI_CLASS_PROG = 0x09;
// A 16-bit read gives base class and subclass together: a dword of 0x06040001 at 0x08 reads as
// 0x0604 here.
inline constexpr int PCI_CLASS_DEVICE = 0x0a;
inline constexpr int PCI_CACHE_LINE_SIZE = 0x0c;
inline constexpr int PCI_LATENCY_TIMER = 0x0d;
// Bit 7 marks a multifunction device, so mask it off before comparing with the layouts below: 0x81
// & 0x7f is 1, a bridge.
inline constexpr int PCI_HEADER_TYPE = 0x0e;
inline constexpr u8 PCI_HEADER_TYPE_NORMAL = 0;
inline constexpr u8 PCI_HEADER_TYPE_BRIDGE = 1;
inline constexpr u8 PCI_HEADER_TYPE_CARDBUS = 2;
inline constexpr int PCI_BASE_ADDRESS_0 = 0x10;
inline constexpr int PCI_BASE_ADDRESS_1 = 0x14;
// A PCI-to-PCI bridge has only the first two base addresses; from this offset on its header holds
// bus numbers and windows.
inline constexpr int PCI_BASE_ADDRESS_2 = 0x18;
inline constexpr int PCI_BASE_ADDRESS_3 = 0x1c;
inline constexpr int PCI_BASE_ADDRESS_4 = 0x20;
inline constexpr int PCI_BASE_ADDRESS_5 = 0x24;
// Test this first, because the memory type and prefetch bits apply only when it is clear.
inline constexpr u32 PCI_BASE_ADDRESS_SPACE_IO = 0x01;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_MASK = 0x06;
// A 64-bit base address takes its upper half from the next register, so a loop over the registers
// must skip that one.
inline constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x04;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_PREFETCH = 0x08;
// Strips the flag bits before sizing: if writing all ones reads back 0xfff00008, masking leaves
// 0xfff00000 and negating that gives 0x100000, or 1 MiB.
inline constexpr u32 PCI_BASE_ADDRESS_MEM_MASK = 0xfffffff0;
inline constexpr u32 PCI_BASE_ADDRESS_IO_MASK = 0xfffffffc;
inline constexpr int PCI_SUBSYSTEM_VENDOR_ID = 0x2c;
inline constexpr int PCI_SUBSYSTEM_ID = 0x2e;
inline constexpr int PCI_ROM_ADDRESS = 0x30;
// The ROM responds only when PCI_COMMAND_MEMORY is set as well.
inline constexpr u32 PCI_ROM_ADDRESS_ENABLE = 0x01;
inline constexpr u32 PCI_ROM_ADDRESS_MASK = 0xfffff800;
inline constexpr int PCI_CAPABILITY_LIST = 0x34;
// CardBus bridges keep the capability pointer here because 0x34 is an I/O window base in their
// layout.
inline constexpr int PCI_CB_CAPABILITY_LIST = 0x14;
inline constexpr int PCI_INTERRUPT_LINE = 0x3c;
// 0 means the function uses no INTx pin; 1 to 4 stand for INTA to INTD.
inline constexpr int PCI_INTERRUPT_PIN = 0x3d;

// The PCI-to-PCI bridge header.
inline constexpr int PCI_PRIMARY_BUS = 0x18;
inline constexpr int PCI_SECONDARY_BUS = 0x19;
// The highest bus number below the bridge. Configuration cycles are forwarded only for buses from
// secondary to subordinate, so it must cover every bus behind the bridge.
inline constexpr int PCI_SUBORDINATE_BUS = 0x1a;
inline constexpr int PCI_SEC_LATENCY_TIMER = 0x1b;
inline constexpr int PCI_IO_BASE = 0x1c;
inline constexpr int PCI_IO_LIMIT = 0x1d;
inline constexpr u32 PCI_IO_RANGE_TYPE_MASK = 0x0f;
inline constexpr u32 PCI_IO_RANGE_TYPE_32 = 0x01;
// Bits 4-7 of the register are address bits 12-15: a base of 0x21 gives 0x20 << 8 = 0x2000, and a
// limit of 0x31 ends the window at 0x3fff.
inline constexpr u32 PCI_IO_RANGE_MASK = ~0x0fu;
inline constexpr u32 PCI_IO_1K_RANGE_MASK = ~0x03u;
inline constexpr int PCI_SEC_STATUS = 0x1e;
inline constexpr int PCI_MEMORY_BASE = 0x20;
inline constexpr int PCI_MEMORY_LIMIT = 0x22;
// The upper 12 bits are address bits 20-31, so 0xe010 means 0xe0100000. A base above the limit
// closes the window.
inline constexpr u32 PCI_MEMORY_RANGE_MASK = ~0x0fu;
inline constexpr int PCI_PREF_MEMORY_BASE = 0x24;
inline constexpr int PCI_PREF_MEMORY_LIMIT = 0x26;
inline constexpr u32 PCI_PREF_RANGE_TYPE_MASK = 0x0f;
// Only with this type do the two UPPER32 registers supply address bits 32-63.
inline constexpr u32 PCI_PREF_RANGE_TYPE_64 = 0x01;
inline constexpr u32 PCI_PREF_RANGE_MASK = ~0x0fu;
inline constexpr int PCI_PREF_BASE_UPPER32 = 0x28;
inline constexpr int PCI_PREF_LIMIT_UPPER32 = 0x2c;
inline constexpr int PCI_IO_BASE_UPPER16 = 0x30;
inline constexpr int PCI_IO_LIMIT_UPPER16 = 0x32;
inline constexpr int PCI_ROM_ADDRESS1 = 0x38;
inline constexpr int PCI_BRIDGE_CONTROL = 0x3e;
inline constexpr u16 PCI_BRIDGE_CTL_MASTER_ABORT = 0x20;  // report master aborts
inline constexpr u16 PCI_BRIDGE_CTL_VGA = 0x08;           // forward VGA addresses
// The secondary bus stays in reset for as long as this bit is set, so software must clear it
// again.
inline constexpr u16 PCI_BRIDGE_CTL_BUS_RESET = 0x40;     // secondary bus reset

// The CardBus bridge header.
inline constexpr int PCI_CB_PRIMARY_BUS = 0x18;
inline constexpr int PCI_CB_MEMORY_BASE_0 = 0x1c;
inline constexpr int PCI_CB_MEMORY_LIMIT_0 = 0x20;
inline constexpr int PCI_CB_MEMORY_BASE_1 = 0x24;
inline constexpr int PCI_CB_MEMORY_LIMIT_1 = 0x28;
inline constexpr int PCI_CB_IO_BASE_0 = 0x2c;
inline constexpr int PCI_CB_IO_LIMIT_0 = 0x30;
inline constexpr int PCI_CB_IO_BASE_1 = 0x34;
inline constexpr int PCI_CB_IO_LIMIT_1 = 0x38;
inline constexpr int PCI_CB_BRIDGE_CONTROL = 0x3e;
inline constexpr u16 PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 = 0x100;
inline constexpr u16 PCI_CB_BRIDGE_CTL_PREFETCH_MEM1 = 0x200;
inline constexpr int PCI_CB_SUBSYSTEM_VENDOR_ID = 0x40;
inline constexpr int PCI_CB_SUBSYSTEM_ID = 0x42;

// Capability IDs.
inline constexpr int PCI_CAP_ID_PM = 0x01;
inline constexpr int PCI_CAP_ID_AGP = 0x02;
inline constexpr int PCI_CAP_ID_VPD = 0x03;
inline constexpr int PCI_CAP_ID_MSI = 0x05;
inline constexpr int PCI_CAP_ID_PCIX = 0x07;
inline constexpr int PCI_CAP_ID_SSVID = 0x0d;
inline constexpr int PCI_CAP_ID_AGP3 = 0x0e;
inline constexpr int PCI_CAP_ID_HT = 0x08;
inline constexpr int PCI_CAP_ID_EXP = 0x10;
inline constexpr int PCI_CAP_ID_MSIX = 0x11;
inline constexpr int PCI_CAP_ID_AF = 0x13;
inline constexpr int PCI_CAP_ID_EA = 0x14;
inline constexpr int PCI_CAP_LIST_ID = 0;
// A next pointer of 0 ends the list.
inline constexpr int PCI_CAP_LIST_NEXT = 1;

// The power-management capability.
inline constexpr int PCI_PM_PMC = 2;
inline constexpr u16 PCI_PM_CAP_VER_MASK = 0x0007;
inline constexpr u16 PCI_PM_CAP_D1 = 0x0200;
inline constexpr u16 PCI_PM_CAP_D2 = 0x0400;
inline constexpr u16 PCI_PM_CAP_PME_MASK = 0xf800;  // PME# from D0, D1, D2, D3hot, D3cold
inline constexpr int PCI_PM_CTRL = 4;
inline constexpr u16 PCI_PM_CTRL_STATE_MASK = 0x0003;
inline constexpr u16 PCI_PM_CTRL_NO_SOFT_RESET = 0x0008;  // keeps its state across D3hot
inline constexpr u16 PCI_PM_CTRL_PME_ENABLE = 0x0100;
// Writing back a value read with this bit set clears the event, so a read-modify-write that should
// keep it must mask the bit out.
inline constexpr u16 PCI_PM_CTRL_PME_STATUS = 0x8000;     // write 1 to clear

// The PCI-X capability.
inline constexpr int PCI_X_CMD = 2;
// The field encodes 512 << n bytes: 0x0008 >> 2 is 2, giving 2048.
inline constexpr u16 PCI_X_CMD_MAX_READ = 0x000c;  // maximum memory read byte count
inline constexpr u32 PCI_X_STATUS_MAX_READ = 0x00600000;

// HyperTransport capability types (byte 3).
inline constexpr int HT_3BIT_CAP_MASK = 0xe0;
inline constexpr int HT_CAPTYPE_SLAVE = 0x00;
inline constexpr int HT_CAPTYPE_HOST = 0x20;
inline constexpr int HT_5BIT_CAP_MASK = 0xf8;

// The Advanced Features capability.
inline constexpr int PCI_AF_CAP = 3;
inline constexpr u8 PCI_AF_CAP_TP = 0x01;
inline constexpr u8 PCI_AF_CAP_FLR = 0x02;
inline constexpr int PCI_AF_CTRL = 4;
inline constexpr u8 PCI_AF_CTRL_FLR = 0x01;
inline constexpr int PCI_AF_STATUS = 5;
// Bit 0 of the status byte at offset 5 becomes bit 8 when the word at offset 4 is read.
inline constexpr u16 PCI_AF_STATUS_TP = 0x0100;  // bit of the word at PCI_AF_CTRL
inline constexpr int PCI_SSVID_VENDOR_ID = 4;
inline constexpr int PCI_SSVID_DEVICE_ID = 6;
inline constexpr int PCI_MSI_FLAGS = 2;
inline constexpr u16 PCI_MSI_FLAGS_ENABLE = 0x0001;
inline constexpr int PCI_MSIX_FLAGS = 2;
inline constexpr u16 PCI_MSIX_FLAGS_ENABLE = 0x8000;
inline constexpr int PCI_AGP_STATUS = 4;
inline constexpr int PCI_AGP_COMMAND = 8;
inline constexpr int PCI_X_STATUS = 4;
inline constexpr u32 PCI_X_STATUS_266MHZ = 0x40000000;
inline constexpr u32 PCI_X_STATUS_533MHZ = 0x80000000;
inline constexpr int PCI_X_BRIDGE_SSTATUS = 2;

// Extended capabilities.
inline constexpr int PCI_EXT_CAP_ID_VC = 0x0002;
inline constexpr int PCI_EXT_CAP_ID_MFVC = 0x0008;
inline constexpr int PCI_EXT_CAP_ID_VC9 = 0x0009;
inline constexpr int PCI_EXT_CAP_ID_VNDR = 0x000b;
inline constexpr int PCI_EXT_CAP_ID_ACS = 0x000d;
inline constexpr int PCI_EXT_CAP_ID_ARI = 0x000e;
inline constexpr int PCI_ARI_CAP = 0x04;

// The ACS extended capability.
inline constexpr int PCI_ACS_CAP = 0x04;
// Uses the same bit positions as PCI_ACS_CAP, so the capability word can be tested with the masks
// below before enabling them.
inline constexpr int PCI_ACS_CTRL = 0x06;
inline constexpr u16 PCI_ACS_SV = 0x0001;  // source validation
inline constexpr u16 PCI_ACS_TB = 0x0002;  // translation blocking
inline constexpr u16 PCI_ACS_RR = 0x0004;  // peer-to-peer request redirect
inline constexpr u16 PCI_ACS_CR = 0x0008;  // peer-to-peer completion redirect
inline constexpr u16 PCI_ACS_UF = 0x0010;  // upstream forwarding
inline constexpr u16 PCI_ACS_EC = 0x0020;  // peer-to-peer egress control
inline constexpr u16 PCI_ACS_DT = 0x0040;  // direct translated peer-to-peer

// The virtual-channel extended capabilities.
inline constexpr int PCI_VC_PORT_CAP1 = 4;
// Counts the channels beyond VC0, so 0 still means one channel.
inline constexpr u32 PCI_VC_CAP1_EVCC = 0x00000007;
inline constexpr u32 PCI_VC_CAP1_LPEVCC = 0x00000070;
inline constexpr u32 PCI_VC_CAP1_ARB_SIZE = 0x00000c00;
inline constexpr int PCI_VC_PORT_CAP2 = 8;
inline constexpr u32 PCI_VC_CAP2_32_PHASE = 0x00000002;
inline constexpr u32 PCI_VC_CAP2_64_PHASE = 0x00000004;
inline constexpr u32 PCI_VC_CAP2_128_PHASE = 0x00000008;
// The table offset is in 16-byte units from the capability: 0x05000000 >> 24 is 5, or 80 bytes. 0
// means no table.
inline constexpr u32 PCI_VC_CAP2_ARB_OFF = 0xff000000;
inline constexpr int PCI_VC_PORT_CTRL = 12;
inline constexpr u16 PCI_VC_PORT_CTRL_LOAD_TABLE = 0x0001;
inline constexpr int PCI_VC_PORT_STATUS = 14;
inline constexpr u16 PCI_VC_PORT_STATUS_TABLE = 0x0001;
// Channel n's registers lie n * 12 bytes past those of VC0, so the control register of VC1 is at
// 20 + 12 = 32.
inline constexpr int PCI_CAP_VC_PER_VC_SIZEOF = 12;  // bytes per VC from PCI_VC_RES_CAP
inline constexpr int PCI_VC_RES_CAP = 16;
inline constexpr u32 PCI_VC_RES_CAP_32_PHASE = 0x00000002;
inline constexpr u32 PCI_VC_RES_CAP_64_PHASE = 0x00000004;
inline constexpr u32 PCI_VC_RES_CAP_128_PHASE = 0x00000008;
inline constexpr u32 PCI_VC_RES_CAP_128_PHASE_TB = 0x00000010;
inline constexpr u32 PCI_VC_RES_CAP_256_PHASE = 0x00000020;
inline constexpr u32 PCI_VC_RES_CAP_ARB_OFF = 0xff000000;
inline constexpr int PCI_VC_RES_CTRL = 20;
inline constexpr u32 PCI_VC_RES_CTRL_LOAD_TABLE = 0x00010000;
// Holds the bit number of the chosen scheme in PCI_VC_RES_CAP: PCI_VC_RES_CAP_128_PHASE_TB is bit
// 4, so the field is 4 << 17 = 0x00080000.
inline constexpr u32 PCI_VC_RES_CTRL_ARB_SELECT = 0x000e0000;
inline constexpr u32 PCI_VC_RES_CTRL_ID = 0x07000000;
inline constexpr u32 PCI_VC_RES_CTRL_ENABLE = 0x80000000;
inline constexpr int PCI_VC_RES_STATUS = 26;
inline constexpr u16 PCI_VC_RES_STATUS_TABLE = 0x0001;
// Stays set while the channel is still negotiating; wait for it to clear before using the channel.
inline constexpr u16 PCI_VC_RES_STATUS_NEGO = 0x0002;

// The PCI Express capability.
inline constexpr int PCI_EXP_FLAGS = 0x02;
inline constexpr u16 PCI_EXP_FLAGS_VERS = 0x000f;
// Shift right by 4 to compare with the types below: flags of 0x0142 mean version 2, type 4 (root
// port), with a slot.
inline constexpr u16 PCI_EXP_FLAGS_TYPE = 0x00f0;
inline constexpr u16 PCI_EXP_FLAGS_SLOT = 0x0100;
inline constexpr int PCI_EXP_TYPE_ENDPOINT = 0x0;
inline constexpr int PCI_EXP_TYPE_LEG_END = 0x1;
inline constexpr int PCI_EXP_TYPE_ROOT_PORT = 0x4;
inline constexpr int PCI_EXP_TYPE_UPSTREAM = 0x5;
inline constexpr int PCI_EXP_TYPE_DOWNSTREAM = 0x6;
inline constexpr int PCI_EXP_TYPE_PCI_BRIDGE = 0x7;
inline constexpr int PCI_EXP_TYPE_PCIE_BRIDGE = 0x8;
inline constexpr int PCI_EXP_TYPE_RC_END = 0x9;
inline constexpr int PCI_EXP_TYPE_RC_EC = 0xa;
inline constexpr int PCI_EXP_DEVCAP = 0x04;
inline constexpr u32 PCI_EXP_DEVCAP_PAYLOAD = 0x00000007;
inline constexpr u32 PCI_EXP_DEVCAP_EXT_TAG = 0x00000020;
inline constexpr u32 PCI_EXP_DEVCAP_FLR = 0x10000000;
inline constexpr int PCI_EXP_DEVCTL = 0x08;
inline constexpr u16 PCI_EXP_DEVCTL_RELAX_EN = 0x0010;
inline constexpr u16 PCI_EXP_DEVCTL_PAYLOAD = 0x00e0;
inline constexpr u16 PCI_EXP_DEVCTL_EXT_TAG = 0x0100;
// Encodes 128 << n bytes: 0x2000 >> 12 is 2, giving 512. The payload fields use the same scale.
inline constexpr u16 PCI_EXP_DEVCTL_READRQ = 0x7000;
// On a PCI Express to PCI bridge the same bit enables configuration retry instead, so check
// PCI_EXP_DEVCAP_FLR before using it as a reset.
inline constexpr u16 PCI_EXP_DEVCTL_BCR_FLR = 0x8000;  // initiate function-level reset
inline constexpr int PCI_EXP_DEVSTA = 0x0a;
inline constexpr u16 PCI_EXP_DEVSTA_TRPND = 0x0020;  // transactions pending
inline constexpr int PCI_EXP_LNKCAP = 0x0c;
inline constexpr u32 PCI_EXP_LNKCAP_SLS = 0x0000000f;
inline constexpr int PCI_EXP_LNKCTL = 0x10;
inline constexpr int PCI_EXP_LNKSTA = 0x12;
inline constexpr u16 PCI_EXP_LNKSTA_CLS = 0x000f;
inline constexpr u16 PCI_EXP_LNKSTA_NLW = 0x03f0;
// A link status of 0x1043 gives (0x1043 & 0x03f0) >> 4 = 4 lanes, with speed code 3.
inline constexpr int PCI_EXP_LNKSTA_NLW_SHIFT = 4;
inline constexpr int PCI_EXP_SLTCAP = 0x14;
inline constexpr u32 PCI_EXP_SLTCAP_HPC = 0x00000040;  // hot-plug capable
inline constexpr int PCI_EXP_SLTCTL = 0x18;
inline constexpr int PCI_EXP_SLTSTA = 0x1a;
inline constexpr u16 PCI_EXP_SLTSTA_PDS = 0x0040;  // presence detect state
inline constexpr int PCI_EXP_RTCTL = 0x1c;
// Lets a vendor ID read return 0x0001 while a device is not ready yet; PCI_EXP_RTCAP_CRSVIS says
// whether the port supports it.
inline constexpr u16 PCI_EXP_RTCTL_CRSSVE = 0x0010;
inline constexpr int PCI_EXP_RTCAP = 0x1e;
inline constexpr u16 PCI_EXP_RTCAP_CRSVIS = 0x0001;
inline constexpr int PCI_EXP_RTSTA = 0x20;
// A version 1 capability need not contain this second register set, so check PCI_EXP_FLAGS_VERS
// first.
inline constexpr int PCI_EXP_DEVCAP2 = 0x24;
inline constexpr u32 PCI_EXP_DEVCAP2_ARI = 0x00000020;
inline constexpr int PCI_EXP_DEVCTL2 = 0x28;
inline constexpr u16 PCI_EXP_DEVCTL2_ARI = 0x0020;
inline constexpr int PCI_EXP_LNKCAP2 = 0x2c;
inline constexpr int PCI_EXP_LNKCTL2 = 0x30;
inline constexpr int PCI_EXP_LNKSTA2 = 0x32;
inline constexpr int PCI_EXP_SLTCTL2 = 0x38;

}  // namespace zavik
