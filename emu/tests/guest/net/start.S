/*
 * Start-up of the network test program: a stack, the exception vector at
 * EBase + 0x180 (EBase = the image's first page) calling net_irq, then main
 * from the entry at offset 0x400;
 * when main returns the program waits with every interrupt off (a halt).
 */
#include <asm/regdef.h>
	.set noreorder
	.set noat
	.section .text
	.globl _start
_start:
	j	entry
	 nop

	.org 0x180
	/* Any exception: save what C code may change, call net_irq, return. */
	addiu	sp, sp, -80
	sw	AT, 0(sp)
	sw	v0, 4(sp)
	sw	v1, 8(sp)
	sw	a0, 12(sp)
	sw	a1, 16(sp)
	sw	a2, 20(sp)
	sw	a3, 24(sp)
	sw	t0, 28(sp)
	sw	t1, 32(sp)
	sw	t2, 36(sp)
	sw	t3, 40(sp)
	sw	t4, 44(sp)
	sw	t5, 48(sp)
	sw	t6, 52(sp)
	sw	t7, 56(sp)
	sw	t8, 60(sp)
	sw	t9, 64(sp)
	sw	ra, 68(sp)
	mfhi	k0
	sw	k0, 72(sp)
	mflo	k0
	sw	k0, 76(sp)
	jal	net_irq
	 nop
	lw	k0, 72(sp)
	mthi	k0
	lw	k0, 76(sp)
	mtlo	k0
	lw	AT, 0(sp)
	lw	v0, 4(sp)
	lw	v1, 8(sp)
	lw	a0, 12(sp)
	lw	a1, 16(sp)
	lw	a2, 20(sp)
	lw	a3, 24(sp)
	lw	t0, 28(sp)
	lw	t1, 32(sp)
	lw	t2, 36(sp)
	lw	t3, 40(sp)
	lw	t4, 44(sp)
	lw	t5, 48(sp)
	lw	t6, 52(sp)
	lw	t7, 56(sp)
	lw	t8, 60(sp)
	lw	t9, 64(sp)
	lw	ra, 68(sp)
	addiu	sp, sp, 80
	eret

	/* The boot loader enters the image at offset 0x400. */
	.org 0x400
entry:
	la	sp, stack_top
	li	t0, 0x10000000		/* CU0, BEV clear, interrupts off */
	mtc0	t0, $12
	mtc0	zero, $13		/* Cause.IV clear: interrupts at +0x180 */
	la	t0, _start
	mtc0	t0, $15, 1		/* EBase */
	ehb
	jal	main
	 nop
	mtc0	zero, $12
	ehb
1:	wait
	b	1b
	 nop

	.section .bss
	.balign 16
	.space 16384
stack_top:
