/*
 * long __strncpy_from_user_asm(char *dst, const char __user *src, long count)
 *
 * Copies bytes from user address src until a terminator (copied too) or
 * count bytes. Returns the bytes copied without the terminator (count when
 * none was met; dst is then not terminated), or -EFAULT when src fails the
 * address-limit test, when src + the result reaches into the other half of
 * the address space, or when a load faults.
 */
#include <asm/regdef.h>
#include <zavik/errno.h>

/* thread_info (at gp): task, flags, tp_value, cpu, preempt_count, addr_limit. */
#define TI_ADDR_LIMIT 20

	.set noreorder

	.text
	.align 2
	.globl __strncpy_from_user_asm
	.type __strncpy_from_user_asm, @function
	.ent __strncpy_from_user_asm
__strncpy_from_user_asm:
	lw v0, TI_ADDR_LIMIT(gp)
	and v0, v0, a1
	bnez v0, .Lfault
	 move t0, zero				/* bytes copied */
	beqz a2, 2f
	 move v1, a1
1:
9:	lbu t1, 0(v1)
	.section __ex_table, "a"
	.align 2
	.word 9b, .Lfault
	.previous
	addiu v1, v1, 1
	sb t1, 0(a0)
	beqz t1, 2f
	 addiu a0, a0, 1
	addiu t0, t0, 1
	bne t0, a2, 1b
	 nop
2:	addu v0, a1, t0
	xor v0, v0, a1
	bltz v0, .Lfault			/* crossed into the other half */
	 move v0, t0
	jr ra
	 nop
/* Fault exit: kept in .text so the branches to it stay in range. */
.Lfault:
	jr ra
	 li v0, -EFAULT
	.end __strncpy_from_user_asm
	.size __strncpy_from_user_asm, . - __strncpy_from_user_asm

