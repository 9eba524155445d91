/*
 * Hand-assembled kernel-mode test image: prints through the UART, takes a TLB
 * refill, a system-call exception and a count/compare interrupt, then powers
 * the board off through the test power latch at physical 0x1d000000.
 * Loaded like a kernel: linked at 0x80060000, entered at offset 0x400.
 */
#include <asm/regdef.h>
	.set noreorder
	.set noat

#define UART	0xb8020000
#define POWER	0xbd000000
#define SAVE	0x80001000	/* handler register save area */
#define REFILLS	0x80001100	/* refill counter */

	.section .text
	.globl _start
_start:
	.fill 0x400, 1, 0
entry:
	/* 115200 baud from the 40 MHz UART clock (divisor 22), 8n1, FIFOs on. */
	li	s0, UART
	li	t0, 0x83
	sw	t0, 12(s0)
	li	t0, 22
	sw	t0, 0(s0)
	sw	zero, 4(s0)
	li	t0, 0x03
	sw	t0, 12(s0)
	li	t0, 0x07
	sw	t0, 8(s0)

	la	a0, msg_boot
	jal	puts
	 nop

	/* Vectors at EBase 0x80000000: refill at +0, general at +0x180, interrupt at +0x200. */
	li	t0, 0x80000000
	mtc0	t0, $15, 1
	la	a0, refill
	la	a1, refill_end
	li	a2, 0x80000000
	jal	copy
	 nop
	la	a0, stub
	la	a1, stub_end
	li	a2, 0x80000180
	jal	copy
	 nop
	la	a0, stub
	la	a1, stub_end
	li	a2, 0x80000200
	jal	copy
	 nop
	li	t0, REFILLS
	sw	zero, 0(t0)
	li	t0, 0x00800000		/* Cause.IV */
	mtc0	t0, $13
	li	t0, 0x10000000		/* CU0, BEV clear, interrupts off */
	mtc0	t0, $12
	mtc0	zero, $10		/* ASID 0 */
	ehb

	/* TLB refill: 0x00400000 is not mapped until the refill handler maps it. */
	li	t1, 0x00400010
	li	t2, 0x12345678
	sw	t2, 0(t1)
	li	t3, 0x80100010		/* the same word through kseg0 */
	lw	t4, 0(t3)
	bne	t4, t2, fail
	 nop
	la	a0, msg_tlb
	jal	puts
	 nop
	li	t0, REFILLS
	lw	a0, 0(t0)
	jal	puthex
	 nop
	la	a0, msg_nl
	jal	puts
	 nop

	/* System call: the handler prints and steps over it. */
	syscall
	la	a0, msg_back
	jal	puts
	 nop

	/* Timer: Compare 1000 counts ahead, IP7 unmasked, wait for it. */
	mfc0	t0, $9
	addiu	t0, t0, 1000
	mtc0	t0, $11
	li	t0, 0x10008001		/* CU0, IM7, IE */
	mtc0	t0, $12
	ehb
	wait
	mtc0	zero, $12		/* wait ended by the interrupt: all off */
	li	t0, 0x10000000
	mtc0	t0, $12
	la	a0, msg_done
	jal	puts
	 nop

	/* Power off. */
	li	t0, POWER
	li	t1, 1
	sw	t1, 0(t0)
1:	b	1b
	 nop

fail:
	la	a0, msg_fail
	jal	puts
	 nop
2:	b	2b
	 nop

/* puts(a0): polls LSR.THRE, writes each byte, then waits for TEMT. */
puts:
	li	t0, UART
1:	lbu	t1, 0(a0)
	beqz	t1, 3f
	 nop
2:	lw	t2, 20(t0)
	andi	t2, t2, 0x20
	beqz	t2, 2b
	 nop
	sw	t1, 0(t0)
	b	1b
	 addiu	a0, a0, 1
3:	lw	t2, 20(t0)
	andi	t2, t2, 0x40
	beqz	t2, 3b
	 nop
	jr	ra
	 nop

/* puthex(a0): eight hex digits. */
puthex:
	move	t3, ra
	move	t4, a0
	li	t5, 8
	la	a0, hexbuf
1:	srl	t6, t4, 28
	sltiu	t7, t6, 10
	bnez	t7, 2f
	 addiu	t6, t6, 0x30
	addiu	t6, t6, 7
2:	sb	t6, 0(a0)
	sll	t4, t4, 4
	addiu	t5, t5, -1
	bnez	t5, 1b
	 addiu	a0, a0, 1
	sb	zero, 0(a0)
	la	a0, hexbuf
	jal	puts
	 nop
	jr	t3
	 nop

/* copy(a0 from, a1 end, a2 to): word copy. */
copy:
1:	lw	t0, 0(a0)
	sw	t0, 0(a2)
	addiu	a0, a0, 4
	bne	a0, a1, 1b
	 addiu	a2, a2, 4
	jr	ra
	 nop

/* TLB refill: map the faulting page pair to physical 0x00100000 (global, dirty, valid). */
refill:
	li	k0, REFILLS
	lw	k1, 0(k0)
	addiu	k1, k1, 1
	sw	k1, 0(k0)
	li	k0, ((0x00100000 >> 12) << 6) | (3 << 3) | 7
	mtc0	k0, $2
	li	k0, ((0x00101000 >> 12) << 6) | (3 << 3) | 7
	mtc0	k0, $3
	ehb
	tlbwr
	eret
refill_end:

/* The general and interrupt vectors jump to the handler in the image. */
stub:
	la	k0, general
	jr	k0
	 nop
stub_end:

/* General exceptions and interrupts: system call or timer. */
general:
	li	k0, SAVE
	sw	t0, 0(k0)
	sw	t1, 4(k0)
	sw	t2, 8(k0)
	sw	a0, 12(k0)
	sw	ra, 16(k0)
	sw	t3, 20(k0)
	mfc0	k1, $13
	andi	k1, k1, 0x7c
	li	t0, 8 << 2
	beq	k1, t0, 1f
	 nop
	beqz	k1, 2f
	 nop
	la	a0, msg_unexpected
	la	k1, puts
	jalr	k1
	 nop
3:	b	3b
	 nop
1:	la	a0, msg_sys
	la	k1, puts
	jalr	k1
	 nop
	mfc0	k1, $14
	addiu	k1, k1, 4
	mtc0	k1, $14
	b	4f
	 nop
2:	la	a0, msg_timer
	la	k1, puts
	jalr	k1
	 nop
	mfc0	k1, $11			/* acknowledge: rewrite Compare */
	mtc0	k1, $11
4:	li	k0, SAVE
	lw	t0, 0(k0)
	lw	t1, 4(k0)
	lw	t2, 8(k0)
	lw	a0, 12(k0)
	lw	ra, 16(k0)
	lw	t3, 20(k0)
	ehb
	eret

	.section .rodata
msg_boot:	.asciz "test image: boot\n"
msg_tlb:	.asciz "tlb refill ok, refills: "
msg_nl:		.asciz "\n"
msg_sys:	.asciz "syscall exception\n"
msg_back:	.asciz "back from syscall\n"
msg_timer:	.asciz "timer interrupt\n"
msg_done:	.asciz "power off\n"
msg_fail:	.asciz "FAIL\n"
msg_unexpected:	.asciz "unexpected exception\n"
	.section .bss
hexbuf:	.space 16
