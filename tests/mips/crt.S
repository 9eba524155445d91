/*
 * Start-up of the freestanding test programs for the processor's library
 * routines, run in user mode by the emulator's harness: gp points at a
 * thread_info whose address limit is the user one, as in a user thread's
 * system call, and the register-interface routines get C-callable shims.
 */
#include <asm/regdef.h>

	.set noreorder
	.text
	.globl _start
_start:
	la gp, test_thread_info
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

	/* unsigned long copy_user(void *dst, const void *src, unsigned long n) */
	.globl copy_user
copy_user:
	addiu sp, sp, -24
	sw ra, 20(sp)
	.set noat
	addu $1, a1, a2			/* source end, as user-copy callers pass it */
	.set at
	jal __copy_user
	 nop
	move v0, a2
	lw ra, 20(sp)
	jr ra
	 addiu sp, sp, 24

	/* unsigned long bzero_user(void *dst, unsigned long fill, unsigned long n) */
	.globl bzero_user
bzero_user:
	addiu sp, sp, -24
	sw ra, 20(sp)
	jal __bzero
	 nop
	move v0, a2
	lw ra, 20(sp)
	jr ra
	 addiu sp, sp, 24

	.data
	.align 3
	.globl test_thread_info
test_thread_info:
	/* task, flags, tp_value, cpu, preempt_count, addr_limit, regs, syscall */
	.word 0, 0, 0, 0, 0, 0x80000000, 0, -1
