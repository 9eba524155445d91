/*
 * Coprocessor-0 registers: numbers for assembly, the Status, Cause and Config
 * bits by name, and (for C++) the accessors of <asm/cp0.h>.
 */
#pragma once

/* CP0 register numbers (select 0 unless given). */
#define CP0_INDEX $0
#define CP0_RANDOM $1
#define CP0_ENTRYLO0 $2
#define CP0_ENTRYLO1 $3
#define CP0_CONTEXT $4
#define CP0_PAGEMASK $5
#define CP0_WIRED $6
#define CP0_HWRENA $7
#define CP0_BADVADDR $8
#define CP0_COUNT $9
#define CP0_ENTRYHI $10
#define CP0_COMPARE $11
#define CP0_STATUS $12
#define CP0_CAUSE $13
#define CP0_EPC $14
#define CP0_PRID $15
#define CP0_CONFIG $16
#define CP0_LLADDR $17
#define CP0_WATCHLO $18
#define CP0_WATCHHI $19
#define CP0_DEBUG $23
#define CP0_DEPC $24
#define CP0_ERRCTL $26
#define CP0_CACHEERR $27
#define CP0_TAGLO $28
#define CP0_ERROREPC $30
#define CP0_DESAVE $31

/* Status */
#define ST0_IE 0x00000001
#define ST0_EXL 0x00000002
#define ST0_ERL 0x00000004
#define ST0_KSU 0x00000018
#define KSU_USER 0x00000010
#define ST0_UM 0x00000010
#define ST0_IM 0x0000ff00
#define STATUSB_IP0 8
#define ST0_DE 0x00010000
#define ST0_MX 0x01000000
#define ST0_BEV 0x00400000
#define ST0_FR 0x04000000
#define ST0_CU0 0x10000000
#define ST0_CU1 0x20000000
#define ST0_CU2 0x40000000
#define ST0_CU3 0x80000000
/* The low Status bits the entry code clears: IE, EXL, ERL, KSU. */
#define STATMASK 0x1f

/* Cause */
#define CAUSEF_IP0 0x00000100
#define CAUSEF_IP1 0x00000200
#define CAUSEF_IP 0x0000ff00
#define CAUSEF_EXCCODE 0x0000007c
#define CAUSEF_WP 0x00400000
#define CAUSEF_IV 0x00800000
#define CAUSEF_TI 0x40000000
#define CAUSEF_BD 0x80000000

/* Config: kseg0 cache attribute */
#define CONF_CM_CMASK 7
#define CONF_CM_UNCACHED 2
#define CONF_CM_CACHABLE_NONCOHERENT 3

/* Config0 */
#define MIPS_CONF_M 0x80000000
#define MIPS_CONF_ISP 0x01000000
#define MIPS_CONF_DSP 0x00800000
#define MIPS_CONF_MT_SHIFT 7
#define MIPS_CONF_MT 0x00000380
#define MIPS_CONF_AR_SHIFT 10
#define MIPS_CONF_AR 0x00001c00
#define MIPS_CONF_AT_SHIFT 13
#define MIPS_CONF_AT 0x00006000
#define MIPS_CONF_BE 0x00008000

/* ErrCtl */
#define ERRCTL_PE 0x80000000
#define ERRCTL_L2P 0x00800000
#define ERRCTL_SPRAM 0x10000000

/* EBase */
#define MIPS_EBASE_WG 0x00000800
#define MIPS_EBASE_CPUNUM 0x000003ff
#define MIPS_EBASE_BASE 0x3ffff000

#if !defined(__ASSEMBLER__)
#include <asm/cp0.h>
#endif
