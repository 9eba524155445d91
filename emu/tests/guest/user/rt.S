/*
 * The one start file of the freestanding user programs that the emulator's
 * user-mode harness runs (the emulator's own tests, the processor library
 * tests and the benchmarks): call main, exit with its result; write(2) for
 * output. A program that defines test_thread_info gets gp pointing at it
 * before main, as in a user thread's system call; otherwise gp is 0.
 */
#include <asm/regdef.h>

	.set noreorder
	.weak test_thread_info
	.text
	.globl _start
_start:
	la	gp, test_thread_info
	jal	main
	 nop
	move	a0, v0
	li	v0, 4001		/* exit */
	syscall
1:	b	1b
	 nop

	/* long sys_write(int fd, const void *buf, long len) */
	.globl sys_write
sys_write:
	li	v0, 4004
	syscall
	jr	ra
	 nop
