/* The UBI character devices as user programs see them: the control node's
 * attach and detach requests, a UBI device node's volume requests, and a
 * volume node's update request. */
#ifndef ZAVIK_USER_MTD_UBI_USER_H
#define ZAVIK_USER_MTD_UBI_USER_H

#include <stdint.h>

#define UBI_DEV_NUM_AUTO (-1)
#define UBI_VOL_NUM_AUTO (-1)
#define UBI_MAX_VOLUME_NAME 127
#define UBI_MAX_RNVOL 32

enum {
	UBI_DYNAMIC_VOLUME = 3,
	UBI_STATIC_VOLUME = 4,
};

struct ubi_attach_req {
	int32_t ubi_num; /* the device number, or UBI_DEV_NUM_AUTO; the chosen one comes back */
	int32_t mtd_num;
	int32_t vid_hdr_offset; /* 0: the default */
	int16_t max_beb_per1024; /* 0: the default */
	int8_t padding[10];
};

struct ubi_mkvol_req {
	int32_t vol_id; /* or UBI_VOL_NUM_AUTO; the chosen one comes back */
	int32_t alignment;
	int64_t bytes;
	int8_t vol_type;
	int8_t padding1;
	int16_t name_len;
	int8_t padding2[4];
	char name[UBI_MAX_VOLUME_NAME + 1];
} __attribute__((packed));

struct ubi_rsvol_req {
	int64_t bytes;
	int32_t vol_id;
} __attribute__((packed));

struct ubi_rnvol_req {
	int32_t count;
	int8_t padding1[12];
	struct {
		int32_t vol_id;
		int16_t name_len;
		int8_t padding2[2];
		char name[UBI_MAX_VOLUME_NAME + 1];
	} ents[UBI_MAX_RNVOL];
} __attribute__((packed));

/* Request numbers: direction in bits 29-31 (1 none, 2 read, 4 write), the
 * argument's size in bits 16-28, the type ('o' devices, 'O' volumes) and
 * the number. */
#define UBI_IOCMKVOL 0x80986F00u
#define UBI_IOCRMVOL 0x80046F01u
#define UBI_IOCRSVOL 0x800C6F02u
#define UBI_IOCRNVOL 0x91106F03u
#define UBI_IOCATT 0x80186F40u
#define UBI_IOCDET 0x80046F41u
#define UBI_IOCVOLUP 0x80084F00u
#define UBI_IOCEBER 0x80044F01u
#define UBI_IOCEBUNMAP 0x80044F04u
#define UBI_IOCEBISMAP 0x40044F05u

#endif
