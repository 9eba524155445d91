/*
 * The vdso's own note: owner "Zavik", type 0, the kernel's version code, so
 * that a debugger or loader can tell which kernel the image came from. The
 * linker adds the build identifier.
 */
#include <zavik/version.h>

	.section .note.Zavik, "a", @note
	.balign 4
	.long 2f - 1f			/* name size */
	.long 4f - 3f			/* descriptor size */
	.long 0				/* type */
1:	.asciz "Zavik"
2:	.balign 4
3:	.long ZAVIK_VERSION_CODE
4:	.balign 4
