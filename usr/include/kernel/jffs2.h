/* The JFFS2 node header of the clean marker that the erase tools write into
 * each erased block. */
#ifndef ZAVIK_USER_KERNEL_JFFS2_H
#define ZAVIK_USER_KERNEL_JFFS2_H

#include <stdint.h>

#define JFFS2_MAGIC_BITMASK 0x1985
#define JFFS2_NODE_ACCURATE 0x2000
#define JFFS2_FEATURE_RWCOMPAT_DELETE 0x0000
#define JFFS2_NODETYPE_CLEANMARKER (JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE | 3)

/* Fields in the file system's byte order, here the processor's. */
typedef struct { uint16_t v16; } jint16_t;
typedef struct { uint32_t v32; } jint32_t;

struct jffs2_unknown_node {
	jint16_t magic;
	jint16_t nodetype;
	jint32_t totlen;
	jint32_t hdr_crc;
};

#endif
