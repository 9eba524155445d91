/*
 * long __strnlen_user_asm(const char __user *s, long n)
 *
 * The size of the user string including its terminator when one lies within
 * n bytes; n + 1 when none does; 0 when s fails the address-limit test or a
 * load faults.
 */
#include <asm/regdef.h>

/* thread_info (at gp): task, flags, tp_value, cpu, preempt_count, addr_limit. */
#define TI_ADDR_LIMIT 20

	.set noreorder

	.text
	.align 2
	.globl __strnlen_user_asm
	.type __strnlen_user_asm, @function
	.ent __strnlen_user_asm
__strnlen_user_asm:
	lw v0, TI_ADDR_LIMIT(gp)
	and v0, v0, a0
	bnez v0, .Lfault
	 move v0, a0
	addu a1, a0, a1				/* end of the scan */
1:	beq v0, a1, 2f
	 nop
9:	lbu t0, 0(v0)
	.section __ex_table, "a"
	.align 2
	.word 9b, .Lfault
	.previous
	bnez t0, 1b
	 addiu v0, v0, 1
	jr ra
	 subu v0, v0, a0			/* length with the terminator */
2:	subu v0, v0, a0
	jr ra
	 addiu v0, v0, 1			/* no terminator: n + 1 */
/* Fault exit: kept in .text so the branches to it stay in range. */
.Lfault:
	jr ra
	 move v0, zero
	.end __strnlen_user_asm
	.size __strnlen_user_asm, . - __strnlen_user_asm

