/*
 * The built-in initial file-system image: the packed run of bytes, zero
 * padding to a word and the run's length. The build names the image file in
 * ZAVIK_INITRAMFS_IMAGE; without one the run is empty.
 */
	.section .init.ramfs, "a"
0:
#ifdef ZAVIK_INITRAMFS_IMAGE
	.incbin ZAVIK_INITRAMFS_IMAGE
#endif
1:
	.balign 4
	.globl __initramfs_size
	.type __initramfs_size, @object
__initramfs_size:
	.long 1b - 0b
	.size __initramfs_size, 4
