/*
 * Self-test helper: runs a few instructions in user mode and comes back.
 *
 * selftest_enter_user(ctx) saves the kernel's callee-saved registers in ctx,
 * loads the general registers from ctx->in and returns from exception to
 * ctx->pc in user mode. The user code ends with BREAK; selftest_user_exit,
 * installed for that cause code, stores the user's registers, EPC and Cause
 * into ctx->out and resumes the kernel after the call (which returns 0).
 */
#include <asm/stackframe.h>

/* struct user_ctx layout (cpu_selftest.cpp checks it). */
#define CTX_IN 0		/* 32 words: the user's registers at entry */
#define CTX_OUT 128		/* 32 words: the user's registers at BREAK */
#define CTX_PC 256
#define CTX_EPC 260
#define CTX_CAUSE 264
#define CTX_SAVED 268		/* s0-s7, fp, sp, gp, ra, Status */

	.set noreorder
	.set noat
	.text

LEAF(selftest_enter_user)
	lui t0, %hi(selftest_user_ctx)
	sw a0, %lo(selftest_user_ctx)(t0)
	sw s0, CTX_SAVED + 0(a0)
	sw s1, CTX_SAVED + 4(a0)
	sw s2, CTX_SAVED + 8(a0)
	sw s3, CTX_SAVED + 12(a0)
	sw s4, CTX_SAVED + 16(a0)
	sw s5, CTX_SAVED + 20(a0)
	sw s6, CTX_SAVED + 24(a0)
	sw s7, CTX_SAVED + 28(a0)
	sw fp, CTX_SAVED + 32(a0)
	sw sp, CTX_SAVED + 36(a0)
	sw gp, CTX_SAVED + 40(a0)
	sw ra, CTX_SAVED + 44(a0)
	mfc0 t0, CP0_STATUS
	sw t0, CTX_SAVED + 48(a0)
	/* Exception level with user mode and CU0 off: ERET drops into user mode. */
	li t1, ~(ST0_CU0 | STATMASK)
	and t0, t0, t1
	ori t0, t0, (KSU_USER | ST0_EXL)
	mtc0 t0, CP0_STATUS
	ehb
	lw t0, CTX_PC(a0)
	mtc0 t0, CP0_EPC
	move k0, a0
	lw $1, CTX_IN + 4(k0)
	lw $2, CTX_IN + 8(k0)
	lw $3, CTX_IN + 12(k0)
	lw $4, CTX_IN + 16(k0)
	lw $5, CTX_IN + 20(k0)
	lw $6, CTX_IN + 24(k0)
	lw $7, CTX_IN + 28(k0)
	lw $8, CTX_IN + 32(k0)
	lw $9, CTX_IN + 36(k0)
	lw $10, CTX_IN + 40(k0)
	lw $11, CTX_IN + 44(k0)
	lw $12, CTX_IN + 48(k0)
	lw $13, CTX_IN + 52(k0)
	lw $14, CTX_IN + 56(k0)
	lw $15, CTX_IN + 60(k0)
	lw $16, CTX_IN + 64(k0)
	lw $17, CTX_IN + 68(k0)
	lw $18, CTX_IN + 72(k0)
	lw $19, CTX_IN + 76(k0)
	lw $20, CTX_IN + 80(k0)
	lw $21, CTX_IN + 84(k0)
	lw $22, CTX_IN + 88(k0)
	lw $23, CTX_IN + 92(k0)
	lw $24, CTX_IN + 96(k0)
	lw $25, CTX_IN + 100(k0)
	lw $28, CTX_IN + 112(k0)
	lw $29, CTX_IN + 116(k0)
	lw $30, CTX_IN + 120(k0)
	lw $31, CTX_IN + 124(k0)
	eret
END(selftest_enter_user)

LEAF(selftest_user_exit)
	lui k0, %hi(selftest_user_ctx)
	lw k0, %lo(selftest_user_ctx)(k0)
	sw $1, CTX_OUT + 4(k0)
	sw $2, CTX_OUT + 8(k0)
	sw $3, CTX_OUT + 12(k0)
	sw $4, CTX_OUT + 16(k0)
	sw $5, CTX_OUT + 20(k0)
	sw $6, CTX_OUT + 24(k0)
	sw $7, CTX_OUT + 28(k0)
	sw $8, CTX_OUT + 32(k0)
	sw $9, CTX_OUT + 36(k0)
	sw $10, CTX_OUT + 40(k0)
	sw $11, CTX_OUT + 44(k0)
	sw $12, CTX_OUT + 48(k0)
	sw $13, CTX_OUT + 52(k0)
	sw $14, CTX_OUT + 56(k0)
	sw $15, CTX_OUT + 60(k0)
	sw $16, CTX_OUT + 64(k0)
	sw $17, CTX_OUT + 68(k0)
	sw $18, CTX_OUT + 72(k0)
	sw $19, CTX_OUT + 76(k0)
	sw $20, CTX_OUT + 80(k0)
	sw $21, CTX_OUT + 84(k0)
	sw $22, CTX_OUT + 88(k0)
	sw $23, CTX_OUT + 92(k0)
	sw $24, CTX_OUT + 96(k0)
	sw $25, CTX_OUT + 100(k0)
	sw $28, CTX_OUT + 112(k0)
	sw $29, CTX_OUT + 116(k0)
	sw $30, CTX_OUT + 120(k0)
	sw $31, CTX_OUT + 124(k0)
	mfc0 k1, CP0_EPC
	sw k1, CTX_EPC(k0)
	mfc0 k1, CP0_CAUSE
	sw k1, CTX_CAUSE(k0)
	/* Back to the kernel's Status (clears EXL and user mode). */
	lw k1, CTX_SAVED + 48(k0)
	mtc0 k1, CP0_STATUS
	ehb
	lw s0, CTX_SAVED + 0(k0)
	lw s1, CTX_SAVED + 4(k0)
	lw s2, CTX_SAVED + 8(k0)
	lw s3, CTX_SAVED + 12(k0)
	lw s4, CTX_SAVED + 16(k0)
	lw s5, CTX_SAVED + 20(k0)
	lw s6, CTX_SAVED + 24(k0)
	lw s7, CTX_SAVED + 28(k0)
	lw fp, CTX_SAVED + 32(k0)
	lw sp, CTX_SAVED + 36(k0)
	lw gp, CTX_SAVED + 40(k0)
	lw ra, CTX_SAVED + 44(k0)
	jr ra
	 move v0, zero
END(selftest_user_exit)

	.bss
	.align 2
	.globl selftest_user_ctx
selftest_user_ctx:
	.word 0
