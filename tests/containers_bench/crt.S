/*
 * Start-up of the container benchmark programs, run in user mode by the
 * emulator's harness: call main, exit with its result; write(2) for output.
 */
#include <asm/regdef.h>

	.set noreorder
	.text
	.globl _start
_start:
	jal main
	 nop
	move a0, v0
	li v0, 4001			/* exit */
	syscall
1:	b 1b
	 nop

	/* long sys_write(int fd, const void *buf, long len) */
	.globl sys_write
sys_write:
	li v0, 4004
	syscall
	jr ra
	 nop
