/* Socket ioctls beyond the C library's: the bridge requests. */
#ifndef ZAVIK_USER_KERNEL_SOCKIOS_H
#define ZAVIK_USER_KERNEL_SOCKIOS_H

#include <sys/ioctl.h>

#define SIOCBRADDBR 0x89a0 /* create a bridge */
#define SIOCBRDELBR 0x89a1 /* remove a bridge */
#define SIOCBRADDIF 0x89a2 /* add an interface to a bridge */
#define SIOCBRDELIF 0x89a3 /* remove an interface from a bridge */

#endif
