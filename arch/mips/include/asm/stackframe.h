/*
 * Assembly macros that build and unwind the saved register frame (pt_regs)
 * on exception entry and return, and switch the Status mode of a handler.
 * They run with only k0 and k1 free until the frame is saved.
 */
#pragma once

#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/regdef.h>
#include <asm/thread_info.h>

#ifdef __ASSEMBLER__

/*
 * The frame: from kernel mode (Status.CU0 set) below the current stack
 * pointer, from user mode below kernelsp. Saves the registers every handler
 * needs; gp becomes the current thread_info only for an entry from user mode.
 */
	.macro SAVE_SOME
	.set push
	.set noat
	.set noreorder
	mfc0 k0, CP0_STATUS
	sll k0, k0, 3			/* CU0 into the sign bit */
	bltz k0, 8f
	 move k1, sp
	lui k1, %hi(kernelsp)
	lw k1, %lo(kernelsp)(k1)
8:	move k0, sp
	addiu sp, k1, -PT_SIZE
	sw k0, PT_R29(sp)
	sw $3, PT_R3(sp)
	sw zero, PT_R0(sp)
	mfc0 k0, CP0_STATUS
	sw $2, PT_R2(sp)
	sw k0, PT_STATUS(sp)
	sw $4, PT_R4(sp)
	mfc0 v1, CP0_CAUSE
	sw $5, PT_R5(sp)
	sw v1, PT_CAUSE(sp)
	sw $6, PT_R6(sp)
	mfc0 v1, CP0_EPC
	sw $7, PT_R7(sp)
	sw v1, PT_EPC(sp)
	sw $25, PT_R25(sp)
	sw $28, PT_R28(sp)
	sll k0, k0, 3
	bltz k0, 9f			/* kernel entry: gp stays as it was */
	 sw $31, PT_R31(sp)
	ori $28, sp, _THREAD_MASK	/* user entry: gp = this stack's thread_info */
	xori $28, $28, _THREAD_MASK
9:
	.set pop
	.endm

	.macro SAVE_AT
	.set push
	.set noat
	sw $1, PT_R1(sp)
	.set pop
	.endm

	.macro SAVE_TEMP
	mfhi v1
	sw $8, PT_R8(sp)
	sw $9, PT_R9(sp)
	sw v1, PT_HI(sp)
	mflo v1
	sw $10, PT_R10(sp)
	sw $11, PT_R11(sp)
	sw v1, PT_LO(sp)
	sw $12, PT_R12(sp)
	sw $13, PT_R13(sp)
	sw $14, PT_R14(sp)
	sw $15, PT_R15(sp)
	sw $24, PT_R24(sp)
	.endm

	.macro SAVE_STATIC
	sw $16, PT_R16(sp)
	sw $17, PT_R17(sp)
	sw $18, PT_R18(sp)
	sw $19, PT_R19(sp)
	sw $20, PT_R20(sp)
	sw $21, PT_R21(sp)
	sw $22, PT_R22(sp)
	sw $23, PT_R23(sp)
	sw $30, PT_R30(sp)
	.endm

	.macro SAVE_ALL
	SAVE_SOME
	SAVE_AT
	SAVE_TEMP
	SAVE_STATIC
	.endm

	.macro RESTORE_AT
	.set push
	.set noat
	lw $1, PT_R1(sp)
	.set pop
	.endm

	.macro RESTORE_TEMP
	lw $24, PT_LO(sp)
	lw $8, PT_R8(sp)
	lw $9, PT_R9(sp)
	mtlo $24
	lw $24, PT_HI(sp)
	lw $10, PT_R10(sp)
	lw $11, PT_R11(sp)
	mthi $24
	lw $12, PT_R12(sp)
	lw $13, PT_R13(sp)
	lw $14, PT_R14(sp)
	lw $15, PT_R15(sp)
	lw $24, PT_R24(sp)
	.endm

	.macro RESTORE_STATIC
	lw $16, PT_R16(sp)
	lw $17, PT_R17(sp)
	lw $18, PT_R18(sp)
	lw $19, PT_R19(sp)
	lw $20, PT_R20(sp)
	lw $21, PT_R21(sp)
	lw $22, PT_R22(sp)
	lw $23, PT_R23(sp)
	lw $30, PT_R30(sp)
	.endm

/*
 * The partial restore: the saved Status back (exception level again), except
 * that CU1, FR and the interrupt masks keep their live values; then EPC and
 * the registers the entry saved. RESTORE_SP_AND_RET finishes with the stack
 * pointer and eret.
 */
	.macro RESTORE_SOME
	.set push
	.set noat
	.set noreorder
	mfc0 a0, CP0_STATUS
	ins a0, zero, 0, 5		/* IE, EXL, ERL and KSU cleared */
	mtc0 a0, CP0_STATUS
	lui v1, 0x2400
	ori v1, v1, 0xff00
	lw v0, PT_STATUS(sp)
	xor a0, a0, v0			/* the saved Status, its masked bits from the live one */
	and a0, a0, v1
	xor v0, v0, a0
	mtc0 v0, CP0_STATUS
	lw v1, PT_EPC(sp)
	mtc0 v1, CP0_EPC
	lw $31, PT_R31(sp)
	lw $28, PT_R28(sp)
	lw $25, PT_R25(sp)
	lw $7, PT_R7(sp)
	lw $6, PT_R6(sp)
	lw $5, PT_R5(sp)
	lw $4, PT_R4(sp)
	lw $3, PT_R3(sp)
	lw $2, PT_R2(sp)
	.set pop
	.endm

/*
 * k0 and k1 are cleared on every return: the entry code leaves Status and
 * kernel stack values in them, and nothing of the kernel may reach the
 * program through them.
 */
	.macro RESTORE_SP_AND_RET
	lw sp, PT_R29(sp)
	move k0, zero
	move k1, zero
	eret
	.endm

/*
 * The untraced system call saves neither at, the temporaries t0-t8 nor
 * HI/LO: on its return they hold whatever the handler, or another task run
 * meanwhile, left live. The caller treats them as clobbered, so they are
 * returned zero (CLEAR_TEMP; t0 is left out, the one caller's flag test has
 * just made it 0), and wherever the frame is shown or restored in full
 * (tracer stops, signal frames, cores, a fork child, the full return) its
 * slots for them read zero too (CLEAR_TEMP_FRAME), never words of an older
 * save.
 */
	.macro CLEAR_TEMP
	.set push
	.set noat
	move $1, zero
	move $9, zero
	move $10, zero
	move $11, zero
	move $12, zero
	move $13, zero
	move $14, zero
	move $15, zero
	move $24, zero
	mthi zero
	mtlo zero
	.set pop
	.endm

	.macro CLEAR_TEMP_FRAME
	sw zero, PT_R1(sp)
	sw zero, PT_R8(sp)
	sw zero, PT_R9(sp)
	sw zero, PT_R10(sp)
	sw zero, PT_R11(sp)
	sw zero, PT_R12(sp)
	sw zero, PT_R13(sp)
	sw zero, PT_R14(sp)
	sw zero, PT_R15(sp)
	sw zero, PT_R24(sp)
	sw zero, PT_HI(sp)
	sw zero, PT_LO(sp)
	.endm

/* Status modes of a handler: kernel mode, CU0 on, and the interrupt enable
 * cleared (CLI), kept as interrupted (KMODE) or set (STI). */
	.macro CLI
	mfc0 t0, CP0_STATUS
	lui t1, %hi(ST0_CU0 | STATMASK)
	ori t1, t1, %lo(ST0_CU0 | STATMASK)
	or t0, t0, t1
	xori t0, t0, STATMASK
	mtc0 t0, CP0_STATUS
	ehb
	.endm

	.macro KMODE
	mfc0 t0, CP0_STATUS
	lui t1, %hi(ST0_CU0 | (STATMASK & ~1))
	ori t1, t1, %lo(ST0_CU0 | (STATMASK & ~1))
	or t0, t0, t1
	xori t0, t0, STATMASK & ~1
	mtc0 t0, CP0_STATUS
	ehb
	.endm

	.macro STI
	mfc0 t0, CP0_STATUS
	lui t1, %hi(ST0_CU0 | STATMASK)
	ori t1, t1, %lo(ST0_CU0 | STATMASK)
	or t0, t0, t1
	xori t0, t0, STATMASK & ~1
	mtc0 t0, CP0_STATUS
	ehb
	.endm

/* Interrupts off, staying in kernel mode (the return paths). */
	.macro local_irq_disable
	di
	ehb
	.endm

	.macro local_irq_enable
	ei
	ehb
	.endm

/* Function bracketing for assembly. */
#define LEAF(name) \
	.text; .globl name; .align 2; .type name, @function; .ent name; name:
#define NESTED(name, framesize, rpc) LEAF(name)
#define END(name) \
	.end name; .size name, . - name

#endif /* __ASSEMBLER__ */
