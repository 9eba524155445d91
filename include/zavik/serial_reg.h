// The registers of 16550-compatible UARTs and their bits.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Registers (index; register n lies at n << regshift).
inline constexpr int UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_IIR = 2, UART_FCR = 2,
                     UART_EFR = 2, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6, UART_SCR = 7;

inline constexpr u8 UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08,
                    UART_LSR_BI = 0x10, UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_FIFOE = 0x80,
                    UART_LSR_BRK_ERROR_BITS = 0x1e, BOTH_EMPTY = 0x60;
inline constexpr u8 UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
                    UART_IERX_SLEEP = 0x10, UART_IER_RTOIE = 0x10, UART_IER_UUE = 0x40;
inline constexpr u8 UART_IIR_NO_INT = 0x01, UART_IIR_ID = 0x0e, UART_IIR_THRI = 0x02;
inline constexpr u8 UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08,
                    UART_MCR_LOOP = 0x10, UART_MCR_AFE = 0x20;
inline constexpr u8 UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
                    UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40, UART_MSR_DCD = 0x80,
                    UART_MSR_ANY_DELTA = 0x0f;
inline constexpr u8 UART_LCR_WLEN5 = 0x00, UART_LCR_WLEN6 = 0x01, UART_LCR_WLEN7 = 0x02, UART_LCR_WLEN8 = 0x03,
                    UART_LCR_STOP = 0x04, UART_LCR_PARITY = 0x08, UART_LCR_EPAR = 0x10, UART_LCR_SPAR = 0x20,
                    UART_LCR_SBC = 0x40, UART_LCR_DLAB = 0x80, UART_LCR_CONF_MODE_B = 0xbf;
inline constexpr u8 UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04,
                    UART_FCR_R_TRIG_MASK = 0xc0, UART_FCR7_64BYTE = 0x20;
inline constexpr u8 UART_EFR_ECB = 0x10, UART_EFR_CTS = 0x80;

// The extended control registers of the NatSemi parts (bank LCR 0xe0): the
// probe tells such a part by the MCR loop bit showing in the first; in the
// second, 0x30 is the prescaler field (0x10 divides by one) and 0xb0 the bits
// cleared before setting it.
inline constexpr u8 UART_LCR_CONF_MODE_NS = 0xe0;
inline constexpr int UART_NS_EXCR1 = 2, UART_NS_EXCR2 = 4;
inline constexpr u8 UART_NS_PRESC_MASK = 0x30, UART_NS_PRESC_CLEAR = 0xb0, UART_NS_PRESC_DIV1 = 0x10;

// Other parts' extra registers.
// Power and emulation control: 0x6001 runs the receiver and transmitter free.
inline constexpr int UART_PWREMU = 12;
inline constexpr u16 UART_PWREMU_RUN = 0x6001;
// Receive time-out register: 0xa0 enables the time-out interrupt after 32 character times.
inline constexpr int UART_TIMEOUT_REG = 7;
inline constexpr u8 UART_TIMEOUT_SETTING = 0xa0;
// Enhanced features at register 9 and the fractional divisor beside the
// divisor latch (low nibble of register 2 while DLAB is set).
inline constexpr int UART_XR_EFR = 9, UART_XR_DLD = 2;
// In configuration mode B: register 1 selects the trigger table (0x30) and,
// with bit 7, the transmit side; register 0 then holds the trigger level.
inline constexpr int UART_FCTR = 1, UART_TRG = 0;
inline constexpr u8 UART_FCTR_TRG_TABLE = 0x30, UART_FCTR_TX = 0x80, UART_TRG_96 = 96;
// Transmit FIFO low-water mode: enable register and the threshold.
inline constexpr int UART_TXLOW_EN = 64, UART_TXLOW_LEVEL = 65;

}  // namespace zavik
