/* Coprocessor-0 registers and the Status/Config bits used by early code. */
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
#define ST0_BEV 0x00400000
#define ST0_CU0 0x10000000

/* Config: kseg0 cache attribute */
#define CONF_CM_CMASK 7
#define CONF_CM_CACHABLE_NONCOHERENT 3
