/* The flash character devices (/dev/mtdN, /dev/mtdNro) as user programs see
 * them: the device description, the erase, protection, bad-block and OOB
 * requests, and the file modes. */
#ifndef ZAVIK_USER_MTD_USER_H
#define ZAVIK_USER_MTD_USER_H

#include <stdint.h>

#define MTD_ABSENT 0
#define MTD_RAM 1
#define MTD_ROM 2
#define MTD_NORFLASH 3
#define MTD_NANDFLASH 4
#define MTD_DATAFLASH 6
#define MTD_UBIVOLUME 7
#define MTD_MLCNANDFLASH 8

#define MTD_WRITEABLE 0x400
#define MTD_BIT_WRITEABLE 0x800
#define MTD_NO_ERASE 0x1000
#define MTD_POWERUP_LOCK 0x2000

struct mtd_info_user {
	uint8_t type;
	uint32_t flags;
	uint32_t size;
	uint32_t erasesize;
	uint32_t writesize;
	uint32_t oobsize;
	uint64_t padding;
};

struct erase_info_user {
	uint32_t start;
	uint32_t length;
};

struct erase_info_user64 {
	uint64_t start;
	uint64_t length;
};

/* The OOB bytes of the page holding start: MEMREADOOB puts the length read
 * into start, MEMWRITEOOB the length written into length. */
struct mtd_oob_buf {
	uint32_t start;
	uint32_t length;
	unsigned char *ptr;
};

struct region_info_user {
	uint32_t offset;
	uint32_t erasesize;
	uint32_t numblocks;
	uint32_t regionindex;
};

/* The OOB layout of MEMGETOOBSEL. */
#define MTD_NANDECC_OFF 0
#define MTD_NANDECC_PLACE 1
#define MTD_NANDECC_AUTOPLACE 2
#define MTD_NANDECC_PLACEONLY 3
#define MTD_NANDECC_AUTOPL_USR 4
struct nand_oobinfo {
	uint32_t useecc;
	uint32_t eccbytes;
	uint32_t oobfree[8][2];
	uint32_t eccpos[32];
};

struct mtd_ecc_stats {
	uint32_t corrected;
	uint32_t failed;
	uint32_t badblocks;
	uint32_t bbtblocks;
};

/* MTDFILEMODE: what reads and writes of the file reach. */
enum mtd_file_modes {
	MTD_FILE_MODE_NORMAL,
	MTD_FILE_MODE_OTP_FACTORY,
	MTD_FILE_MODE_OTP_USER,
	MTD_FILE_MODE_RAW,
};

typedef struct mtd_info_user mtd_info_t;
typedef struct erase_info_user erase_info_t;
typedef struct region_info_user region_info_t;
typedef struct nand_oobinfo nand_oobinfo_t;

/* Request numbers: direction in bits 29-31 (1 none, 2 read, 4 write), the
 * argument's size in bits 16-28, 'M' and the number. */
#define MEMGETINFO 0x40204D01u
#define MEMERASE 0x80084D02u
#define MEMWRITEOOB 0xC00C4D03u
#define MEMREADOOB 0xC00C4D04u
#define MEMLOCK 0x80084D05u
#define MEMUNLOCK 0x80084D06u
#define MEMGETREGIONCOUNT 0x40044D07u
#define MEMGETREGIONINFO 0xC0104D08u
#define MEMGETOOBSEL 0x40C84D0Au
#define MEMGETBADBLOCK 0x80084D0Bu
#define MEMSETBADBLOCK 0x80084D0Cu
#define ECCGETSTATS 0x40104D12u
#define MTDFILEMODE 0x20004D13u
#define MEMERASE64 0x80104D14u
#define MEMISLOCKED 0x40084D17u

#endif
