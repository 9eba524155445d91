/* The flash character devices (/dev/mtdN, /dev/mtdNro) as user programs see
 * them: the device description and the erase and protection requests. */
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

/* Request numbers: direction in bits 29-31 (1 none, 2 read, 4 write), the
 * argument's size in bits 16-28, 'M' and the number. */
#define MEMGETINFO 0x40204D01u
#define MEMERASE 0x80084D02u
#define MEMLOCK 0x80084D05u
#define MEMUNLOCK 0x80084D06u
#define MEMISLOCKED 0x40084D17u

#endif
