/*
 * The vdso image as the build linked and checked it: one page, page
 * aligned, mapped into every program as it stands. The build names the file
 * in ZAVIK_VDSO_IMAGE.
 */
	.section .rodata.vdso, "a"
	.balign 4096
	.globl vdso_image_start
	.type vdso_image_start, @object
vdso_image_start:
	.incbin ZAVIK_VDSO_IMAGE
	.balign 4096
	.size vdso_image_start, . - vdso_image_start
