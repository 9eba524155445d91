/*
 * C-callable shims of the register-interface copy routines, and the
 * thread_info (user address limit) that gp points at, for the tests of the
 * processor's library routines: the user-mode ones (the start file sets gp)
 * and the kernel-mode fault images (fault_head.S sets it).
 */
#include <asm/regdef.h>

	.set noreorder
	.text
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
