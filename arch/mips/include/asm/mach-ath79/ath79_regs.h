// Register map of the SoC blocks that start-up touches: reset control, PLL and
// clock control (with the AR934x SRIF PLLs), DDR controller, GPIO and UART.
// Offsets are bytes from the block base; every register is a 32-bit word.
#pragma once

#include <zavik/serial_reg.h>
#include <zavik/types.h>

namespace zavik {

// ---- Block bases (physical) -------------------------------------------------

inline constexpr u32 AR71XX_DDR_CTRL_BASE = 0x18000000;
inline constexpr u32 AR71XX_UART_BASE = 0x18020000;
inline constexpr u32 AR71XX_GPIO_BASE = 0x18040000;
inline constexpr u32 AR71XX_PLL_BASE = 0x18050000;
inline constexpr u32 AR71XX_RESET_BASE = 0x18060000;
inline constexpr u32 AR934X_SRIF_BASE = 0x18116000;
inline constexpr u32 AR93XX_WMAC_BASE = 0x18100000;  // wireless MAC window, AR933x and later

inline constexpr u32 AR71XX_DDR_CTRL_SIZE = 0x100;
inline constexpr u32 AR71XX_GPIO_SIZE = 0x100;
inline constexpr u32 AR71XX_PLL_SIZE = 0x100;
inline constexpr u32 AR71XX_RESET_SIZE = 0x100;
inline constexpr u32 AR934X_SRIF_SIZE = 0x1000;

// ---- Reset control ----------------------------------------------------------

inline constexpr u32 AR71XX_RESET_REG_MISC_INT_STATUS = 0x10;  // MISC interrupt status
inline constexpr u32 AR71XX_RESET_REG_MISC_INT_ENABLE = 0x14;  // MISC interrupt enable
inline constexpr u32 AR71XX_RESET_REG_RESET_MODULE = 0x24;     // device reset, AR71xx
inline constexpr u32 AR724X_RESET_REG_RESET_MODULE = 0x1c;     // device reset, AR724x and later
inline constexpr u32 QCA955X_RESET_REG_RESET2 = 0xc4;          // second device reset, QCA9556/9558
inline constexpr u32 AR71XX_RESET_REG_REV_ID = 0x90;           // SoC revision ID
inline constexpr u32 AR933X_RESET_REG_BOOTSTRAP = 0xac;        // bootstrap straps, AR933x
inline constexpr u32 AR934X_RESET_REG_BOOTSTRAP = 0xb0;        // bootstrap straps, AR934x and later
inline constexpr u32 AR934X_RESET_REG_PCIE_WMAC_INT_STATUS = 0xac;  // IP2/IP3 cascade status

inline constexpr u32 AR71XX_RESET_FULL_CHIP = (1u << 24);  // whole-SoC reset

// QCA956x: a MISC enable bit that must be set once the tick runs.
inline constexpr u32 QCA956X_MISC_INT_LATE_TIMER = (1u << 28);

// Bootstrap bits.
inline constexpr u32 AR933X_BOOTSTRAP_REF_CLK_40 = (1u << 0);  // reference clock 40 MHz (else 25)
inline constexpr u32 AR934X_BOOTSTRAP_REF_CLK_40 = (1u << 4);  // reference clock 40 MHz (else 25)
inline constexpr u32 AR934X_BOOTSTRAP_PCIE_RC = (1u << 6);     // PCIe root-complex strap
inline constexpr u32 QCA955X_BOOTSTRAP_REF_CLK_40 = (1u << 4);
inline constexpr u32 QCA956X_BOOTSTRAP_REF_CLK_40 = (1u << 2);  // TP9343 and QCA956x

// Revision ID fields.
inline constexpr u32 REV_ID_MAJOR_MASK = 0xfff0;
inline constexpr u32 REV_ID_MAJOR_AR71XX = 0x00a0;
inline constexpr u32 REV_ID_MAJOR_AR913X = 0x00b0;
inline constexpr u32 REV_ID_MAJOR_AR7240 = 0x00c0;
inline constexpr u32 REV_ID_MAJOR_AR7241 = 0x0100;
inline constexpr u32 REV_ID_MAJOR_AR7242 = 0x1100;
inline constexpr u32 REV_ID_MAJOR_AR9330 = 0x0110;
inline constexpr u32 REV_ID_MAJOR_AR9331 = 0x1110;
inline constexpr u32 REV_ID_MAJOR_AR9341 = 0x0120;
inline constexpr u32 REV_ID_MAJOR_AR9342 = 0x1120;
inline constexpr u32 REV_ID_MAJOR_AR9344 = 0x2120;
inline constexpr u32 REV_ID_MAJOR_QCA9533 = 0x0140;
inline constexpr u32 REV_ID_MAJOR_QCA9533_V2 = 0x0160;
inline constexpr u32 REV_ID_MAJOR_QCA9556 = 0x0130;
inline constexpr u32 REV_ID_MAJOR_QCA9558 = 0x1130;
inline constexpr u32 REV_ID_MAJOR_TP9343 = 0x0150;
inline constexpr u32 REV_ID_MAJOR_QCA956X = 0x1150;

inline constexpr u32 AR71XX_REV_ID_MINOR_MASK = 0x3;  // AR71xx and AR913x chip variant
inline constexpr u32 AR71XX_REV_ID_MINOR_AR7130 = 0x0;
inline constexpr u32 AR71XX_REV_ID_MINOR_AR7141 = 0x1;
inline constexpr u32 AR71XX_REV_ID_MINOR_AR7161 = 0x2;
inline constexpr u32 AR913X_REV_ID_MINOR_AR9130 = 0x0;
inline constexpr u32 AR913X_REV_ID_MINOR_AR9132 = 0x1;
inline constexpr u32 AR71XX_REV_ID_REVISION_SHIFT = 2;  // AR71xx and AR913x revision: bits 2-3
inline constexpr u32 AR71XX_REV_ID_REVISION_MASK = 0x3;
inline constexpr u32 AR724X_REV_ID_REVISION_MASK = 0x3;  // AR724x and AR933x revision: bits 0-1
inline constexpr u32 AR934X_REV_ID_REVISION_MASK = 0xf;  // AR934x and later revision: bits 0-3

// ---- PLL and clock control --------------------------------------------------

// AR71xx: CPU PLL configuration.
inline constexpr u32 AR71XX_PLL_REG_CPU_CONFIG = 0x00;
inline constexpr u32 AR71XX_PLL_FB_SHIFT = 3;  // feedback divider, bits 3-7
inline constexpr u32 AR71XX_PLL_FB_MASK = 0x1f;
inline constexpr u32 AR71XX_CPU_DIV_SHIFT = 16;  // bits 16-17
inline constexpr u32 AR71XX_CPU_DIV_MASK = 0x3;
inline constexpr u32 AR71XX_DDR_DIV_SHIFT = 18;  // bits 18-19
inline constexpr u32 AR71XX_DDR_DIV_MASK = 0x3;
inline constexpr u32 AR71XX_AHB_DIV_SHIFT = 20;  // bits 20-22
inline constexpr u32 AR71XX_AHB_DIV_MASK = 0x7;

// AR724x and AR913x: CPU PLL configuration.
inline constexpr u32 AR724X_PLL_REG_CPU_CONFIG = 0x00;
inline constexpr u32 AR724X_PLL_FB_SHIFT = 0;  // multiplier, bits 0-9
inline constexpr u32 AR724X_PLL_FB_MASK = 0x3ff;
inline constexpr u32 AR724X_PLL_REF_DIV_SHIFT = 10;  // divider / 2, bits 10-13
inline constexpr u32 AR724X_PLL_REF_DIV_MASK = 0xf;
inline constexpr u32 AR724X_AHB_DIV_SHIFT = 19;  // bit 19
inline constexpr u32 AR724X_AHB_DIV_MASK = 0x1;
inline constexpr u32 AR724X_DDR_DIV_SHIFT = 22;  // bits 22-23
inline constexpr u32 AR724X_DDR_DIV_MASK = 0x3;

// AR933x.
inline constexpr u32 AR933X_PLL_REG_CPU_CONFIG = 0x00;
inline constexpr u32 AR933X_PLL_REG_CLOCK_CTRL = 0x08;
inline constexpr u32 AR933X_PLL_CPU_CONFIG_NINT_SHIFT = 10;  // bits 10-15
inline constexpr u32 AR933X_PLL_CPU_CONFIG_NINT_MASK = 0x3f;
inline constexpr u32 AR933X_PLL_CPU_CONFIG_REFDIV_SHIFT = 16;  // bits 16-20
inline constexpr u32 AR933X_PLL_CPU_CONFIG_REFDIV_MASK = 0x1f;
inline constexpr u32 AR933X_PLL_CPU_CONFIG_OUTDIV_SHIFT = 23;  // bits 23-25
inline constexpr u32 AR933X_PLL_CPU_CONFIG_OUTDIV_MASK = 0x7;
inline constexpr u32 AR933X_PLL_CLOCK_CTRL_BYPASS = (1u << 2);
inline constexpr u32 AR933X_PLL_CLOCK_CTRL_CPU_DIV_SHIFT = 5;  // bits 5-6
inline constexpr u32 AR933X_PLL_CLOCK_CTRL_CPU_DIV_MASK = 0x3;
inline constexpr u32 AR933X_PLL_CLOCK_CTRL_DDR_DIV_SHIFT = 10;  // bits 10-11
inline constexpr u32 AR933X_PLL_CLOCK_CTRL_DDR_DIV_MASK = 0x3;
inline constexpr u32 AR933X_PLL_CLOCK_CTRL_AHB_DIV_SHIFT = 15;  // bits 15-17
inline constexpr u32 AR933X_PLL_CLOCK_CTRL_AHB_DIV_MASK = 0x7;

// AR934x.
inline constexpr u32 AR934X_PLL_REG_CPU_CONFIG = 0x00;
inline constexpr u32 AR934X_PLL_REG_DDR_CONFIG = 0x04;
inline constexpr u32 AR934X_PLL_REG_CPU_DDR_CLK_CTRL = 0x08;
inline constexpr u32 AR934X_PLL_CPU_CONFIG_NFRAC_SHIFT = 0;  // bits 0-5
inline constexpr u32 AR934X_PLL_CPU_CONFIG_NFRAC_MASK = 0x3f;
inline constexpr u32 AR934X_PLL_CPU_CONFIG_NINT_SHIFT = 6;  // bits 6-11
inline constexpr u32 AR934X_PLL_CPU_CONFIG_NINT_MASK = 0x3f;
inline constexpr u32 AR934X_PLL_CPU_CONFIG_REFDIV_SHIFT = 12;  // bits 12-16
inline constexpr u32 AR934X_PLL_CPU_CONFIG_REFDIV_MASK = 0x1f;
inline constexpr u32 AR934X_PLL_CPU_CONFIG_OUTDIV_SHIFT = 19;  // bits 19-20
inline constexpr u32 AR934X_PLL_CPU_CONFIG_OUTDIV_MASK = 0x3;
inline constexpr u32 AR934X_PLL_DDR_CONFIG_NFRAC_SHIFT = 0;  // bits 0-9
inline constexpr u32 AR934X_PLL_DDR_CONFIG_NFRAC_MASK = 0x3ff;
inline constexpr u32 AR934X_PLL_DDR_CONFIG_NINT_SHIFT = 10;  // bits 10-15
inline constexpr u32 AR934X_PLL_DDR_CONFIG_NINT_MASK = 0x3f;
inline constexpr u32 AR934X_PLL_DDR_CONFIG_REFDIV_SHIFT = 16;  // bits 16-20
inline constexpr u32 AR934X_PLL_DDR_CONFIG_REFDIV_MASK = 0x1f;
inline constexpr u32 AR934X_PLL_DDR_CONFIG_OUTDIV_SHIFT = 21;  // bits 21-23
inline constexpr u32 AR934X_PLL_DDR_CONFIG_OUTDIV_MASK = 0x7;
// Clock control, shared in layout by AR934x, QCA953x, QCA955x, TP9343 and QCA956x.
inline constexpr u32 AR934X_PLL_CLK_CTRL_CPU_PLL_BYPASS = (1u << 2);  // cpu = ref
inline constexpr u32 AR934X_PLL_CLK_CTRL_DDR_PLL_BYPASS = (1u << 3);  // ddr = ref
inline constexpr u32 AR934X_PLL_CLK_CTRL_AHB_PLL_BYPASS = (1u << 4);  // ahb = ref
inline constexpr u32 AR934X_PLL_CLK_CTRL_CPU_POST_DIV_SHIFT = 5;   // bits 5-9
inline constexpr u32 AR934X_PLL_CLK_CTRL_CPU_POST_DIV_MASK = 0x1f;
inline constexpr u32 AR934X_PLL_CLK_CTRL_DDR_POST_DIV_SHIFT = 10;  // bits 10-14
inline constexpr u32 AR934X_PLL_CLK_CTRL_DDR_POST_DIV_MASK = 0x1f;
inline constexpr u32 AR934X_PLL_CLK_CTRL_AHB_POST_DIV_SHIFT = 15;  // bits 15-19
inline constexpr u32 AR934X_PLL_CLK_CTRL_AHB_POST_DIV_MASK = 0x1f;
inline constexpr u32 AR934X_PLL_CLK_CTRL_CPUCLK_FROM_CPUPLL = (1u << 20);
inline constexpr u32 AR934X_PLL_CLK_CTRL_DDRCLK_FROM_DDRPLL = (1u << 21);
inline constexpr u32 AR934X_PLL_CLK_CTRL_AHBCLK_FROM_DDRPLL = (1u << 24);

// AR934x SRIF digital PLLs.
inline constexpr u32 AR934X_SRIF_CPU_DPLL1_REG = 0x1c0;
inline constexpr u32 AR934X_SRIF_CPU_DPLL2_REG = 0x1c4;
inline constexpr u32 AR934X_SRIF_DDR_DPLL1_REG = 0x240;
inline constexpr u32 AR934X_SRIF_DDR_DPLL2_REG = 0x244;
inline constexpr u32 AR934X_SRIF_DPLL1_NFRAC_SHIFT = 0;  // bits 0-17
inline constexpr u32 AR934X_SRIF_DPLL1_NFRAC_MASK = 0x3ffff;
inline constexpr u32 AR934X_SRIF_DPLL1_NINT_SHIFT = 18;  // bits 18-26
inline constexpr u32 AR934X_SRIF_DPLL1_NINT_MASK = 0x1ff;
inline constexpr u32 AR934X_SRIF_DPLL1_REFDIV_SHIFT = 27;  // bits 27-31
inline constexpr u32 AR934X_SRIF_DPLL1_REFDIV_MASK = 0x1f;
inline constexpr u32 AR934X_SRIF_DPLL2_LOCAL_PLL = (1u << 30);  // take the rate from the SRIF PLL
inline constexpr u32 AR934X_SRIF_DPLL2_OUTDIV_SHIFT = 13;    // bits 13-15
inline constexpr u32 AR934X_SRIF_DPLL2_OUTDIV_MASK = 0x7;

// QCA953x.
inline constexpr u32 QCA953X_PLL_REG_CPU_CONFIG = 0x00;
inline constexpr u32 QCA953X_PLL_REG_DDR_CONFIG = 0x04;
inline constexpr u32 QCA953X_PLL_REG_CLK_CTRL = 0x08;
inline constexpr u32 QCA953X_PLL_CPU_CONFIG_NFRAC_SHIFT = 0;  // bits 0-5
inline constexpr u32 QCA953X_PLL_CPU_CONFIG_NFRAC_MASK = 0x3f;
inline constexpr u32 QCA953X_PLL_CPU_CONFIG_NINT_SHIFT = 6;  // bits 6-11
inline constexpr u32 QCA953X_PLL_CPU_CONFIG_NINT_MASK = 0x3f;
inline constexpr u32 QCA953X_PLL_CPU_CONFIG_REFDIV_SHIFT = 12;  // bits 12-16
inline constexpr u32 QCA953X_PLL_CPU_CONFIG_REFDIV_MASK = 0x1f;
inline constexpr u32 QCA953X_PLL_CPU_CONFIG_OUTDIV_SHIFT = 19;  // bits 19-21
inline constexpr u32 QCA953X_PLL_CPU_CONFIG_OUTDIV_MASK = 0x7;
inline constexpr u32 QCA953X_PLL_DDR_CONFIG_NFRAC_SHIFT = 0;  // bits 0-9
inline constexpr u32 QCA953X_PLL_DDR_CONFIG_NFRAC_MASK = 0x3ff;
inline constexpr u32 QCA953X_PLL_DDR_CONFIG_NINT_SHIFT = 10;  // bits 10-15
inline constexpr u32 QCA953X_PLL_DDR_CONFIG_NINT_MASK = 0x3f;
inline constexpr u32 QCA953X_PLL_DDR_CONFIG_REFDIV_SHIFT = 16;  // bits 16-20
inline constexpr u32 QCA953X_PLL_DDR_CONFIG_REFDIV_MASK = 0x1f;
inline constexpr u32 QCA953X_PLL_DDR_CONFIG_OUTDIV_SHIFT = 23;  // bits 23-25
inline constexpr u32 QCA953X_PLL_DDR_CONFIG_OUTDIV_MASK = 0x7;

// QCA955x: same fields as QCA953x except the CPU output divider (bits 19-20).
inline constexpr u32 QCA955X_PLL_REG_CPU_CONFIG = 0x00;
inline constexpr u32 QCA955X_PLL_REG_DDR_CONFIG = 0x04;
inline constexpr u32 QCA955X_PLL_REG_CLK_CTRL = 0x08;
inline constexpr u32 QCA955X_PLL_CPU_CONFIG_OUTDIV_SHIFT = 19;  // bits 19-20
inline constexpr u32 QCA955X_PLL_CPU_CONFIG_OUTDIV_MASK = 0x3;
// On QCA955x bits 20 and 21 of the clock control pick the other PLL than on AR934x.
inline constexpr u32 QCA955X_PLL_CLK_CTRL_CPUCLK_FROM_DDRPLL = (1u << 20);
inline constexpr u32 QCA955X_PLL_CLK_CTRL_DDRCLK_FROM_CPUPLL = (1u << 21);

// TP9343 and QCA956x.
inline constexpr u32 QCA956X_PLL_REG_CPU_CONFIG = 0x00;
inline constexpr u32 QCA956X_PLL_REG_CPU_CONFIG1 = 0x04;
inline constexpr u32 QCA956X_PLL_REG_DDR_CONFIG = 0x08;
inline constexpr u32 QCA956X_PLL_REG_DDR_CONFIG1 = 0x0c;
inline constexpr u32 QCA956X_PLL_REG_CLK_CTRL = 0x10;
inline constexpr u32 QCA956X_PLL_CPU_CONFIG_REFDIV_SHIFT = 12;  // bits 12-16
inline constexpr u32 QCA956X_PLL_CPU_CONFIG_REFDIV_MASK = 0x1f;
inline constexpr u32 QCA956X_PLL_CPU_CONFIG_OUTDIV_SHIFT = 19;  // bits 19-21
inline constexpr u32 QCA956X_PLL_CPU_CONFIG_OUTDIV_MASK = 0x7;
inline constexpr u32 QCA956X_PLL_CONFIG1_NFRAC_L_SHIFT = 0;  // bits 0-4 (CPU and DDR)
inline constexpr u32 QCA956X_PLL_CONFIG1_NFRAC_L_MASK = 0x1f;
inline constexpr u32 QCA956X_PLL_CONFIG1_NINT_SHIFT = 18;  // bits 18-26 (CPU and DDR)
inline constexpr u32 QCA956X_PLL_CONFIG1_NINT_MASK = 0x1ff;
inline constexpr u32 QCA956X_PLL_DDR_CONFIG_REFDIV_SHIFT = 16;  // bits 16-20
inline constexpr u32 QCA956X_PLL_DDR_CONFIG_REFDIV_MASK = 0x1f;
inline constexpr u32 QCA956X_PLL_DDR_CONFIG_OUTDIV_SHIFT = 23;  // bits 23-25
inline constexpr u32 QCA956X_PLL_DDR_CONFIG_OUTDIV_MASK = 0x7;
inline constexpr u32 QCA956X_PLL_CLK_CTRL_DDRCLK_FROM_CPUPLL = (1u << 20);
inline constexpr u32 QCA956X_PLL_CLK_CTRL_CPUCLK_FROM_DDRPLL = (1u << 21);

// ---- DDR controller ---------------------------------------------------------

inline constexpr u32 AR71XX_DDR_REG_PCI_WIN0 = 0x7c;      // eight PCI windows, AR71xx-style
inline constexpr u32 AR71XX_DDR_REG_FLUSH_BASE = 0x9c;    // write-buffer flush, one word per channel
inline constexpr u32 AR724X_DDR_REG_FLUSH_BASE = 0x7c;    // AR724x, AR913x, AR933x
inline constexpr u32 DDR_FLUSH_BUSY = (1u << 0);             // reads 1 while the flush runs
inline constexpr u32 AR71XX_PCI_WIN_BASE = 0x10000000;    // window n = base + n x step
inline constexpr u32 AR71XX_PCI_WIN_STEP = 0x01000000;
inline constexpr u32 AR71XX_PCI_WIN7_VALUE = 0x07000000;

// ---- GPIO -------------------------------------------------------------------

inline constexpr u32 AR71XX_GPIO_REG_OE = 0x00;        // output enable (sense per SoC)
inline constexpr u32 AR71XX_GPIO_REG_IN = 0x04;
inline constexpr u32 AR71XX_GPIO_REG_OUT = 0x08;
inline constexpr u32 AR71XX_GPIO_REG_SET = 0x0c;
inline constexpr u32 AR71XX_GPIO_REG_CLEAR = 0x10;
inline constexpr u32 AR71XX_GPIO_REG_FUNC = 0x28;      // pin functions, types 1-10
inline constexpr u32 AR934X_GPIO_REG_OUT_FUNC0 = 0x2c; // output selectors, one byte per pin
inline constexpr u32 AR71XX_GPIO_REG_FUNC2 = 0x30;     // second pin-function word, types 1-10
inline constexpr u32 AR934X_GPIO_REG_FUNC = 0x6c;      // pin functions, types 11-18

inline constexpr u32 AR71XX_GPIO_FUNC_UART_EN = (1u << 8);  // AR71xx, AR913x
inline constexpr u32 AR724X_GPIO_FUNC_UART_EN = (1u << 1);  // AR724x, AR933x

// ---- UART -------------------------------------------------------------------

// 8250-type UART, registers 4 bytes apart.
inline constexpr u32 UART_REG_TX = 0x00;   // transmit holding register
inline constexpr u32 UART_REG_LSR = 0x14;  // line status
// Its line-status bits are those of <zavik/serial_reg.h>.

// AR933x's own UART.
inline constexpr u32 AR933X_UART_DATA_REG = 0x00;
inline constexpr u32 AR933X_UART_DATA_TX_CSR = (1u << 9);  // read: ready; write: strobe
inline constexpr u32 AR933X_UART_DATA_TX_RX_MASK = 0xff;

}  // namespace zavik
