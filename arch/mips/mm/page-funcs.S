/*
 * The text areas that build_clear_page and build_copy_page fill at boot;
 * each is a jump to itself until then. The routines run in place.
 */
	.set noreorder
	.text

	.macro page_area name, start, end, bytes
	.align 5
	.globl \name
	.type \name, @function
	.globl \start
\start:
\name:
1:	j 1b
	 nop
	.fill (\bytes - 8) / 4, 4, 0
	.globl \end
\end:
	.endm

	page_area clear_page, __clear_page_start, __clear_page_end, 296
	page_area copy_page, __copy_page_start, __copy_page_end, 1352
