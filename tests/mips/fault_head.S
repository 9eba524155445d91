/*
 * Kernel-mode image for the fault test of the copy and fill routines: one
 * TLB entry maps the user page 0x00400000 (readable and writable) while the
 * page after it is invalid; the exception vectors play the page-fault
 * handler's part for a fault with a fix-up: find the faulting instruction
 * (EPC, or EPC + 4 in a branch delay slot) in __ex_table and resume at its
 * fix-up. Any other exception fails the test.
 * Loaded like a kernel: linked at 0x80060000, entered at offset 0x400.
 */
#include <asm/regdef.h>

	.set noreorder
	.set noat

#define UART 0xb8020000

	.section .head.text, "ax"
	.globl _start
_start:
	.fill 0x400, 1, 0
entry:
	li t0, 0x10000000		/* CU0; kernel mode, EXL, ERL and BEV clear, interrupts off */
	mtc0 t0, $12
	ehb
	la sp, stack_top
	la gp, test_thread_info
	la t0, __bss_start
	la t1, __bss_end
1:	beq t0, t1, 2f
	 nop
	sw zero, 0(t0)
	b 1b
	 addiu t0, t0, 4
2:
	/* 115200 baud from the 40 MHz UART clock, 8n1, FIFOs on. */
	li t0, UART
	li t1, 0x83
	sw t1, 12(t0)
	li t1, 22
	sw t1, 0(t0)
	sw zero, 4(t0)
	li t1, 0x03
	sw t1, 12(t0)
	li t1, 0x07
	sw t1, 8(t0)

	/* Vectors at EBase 0x80000000: TLB refill at +0, general at +0x180. */
	li t0, 0x80000000
	mtc0 t0, $15, 1
	mtc0 zero, $13
	la a0, vector
	la a1, vector_end
	li a2, 0x80000000
	jal copy_words
	 nop
	la a0, vector
	la a1, vector_end
	li a2, 0x80000180
	jal copy_words
	 nop

	/* TLB entry 0: 0x00400000 -> physical 0x00200000 (cached, dirty, valid,
	 * global); its odd page 0x00401000 is invalid. */
	mtc0 zero, $5			/* 4 KiB pages */
	li t0, 0x00400000
	mtc0 t0, $10			/* VPN2, ASID 0 */
	li t0, ((0x00200000 >> 12) << 6) | (3 << 3) | 7
	mtc0 t0, $2
	li t0, 1			/* global, not valid */
	mtc0 t0, $3
	mtc0 zero, $0
	ehb
	tlbwi
	ehb

	jal test_main
	 nop
3:	b 3b				/* the run ends at the instruction limit */
	 nop

/* copy_words(a0 from, a1 end, a2 to) */
copy_words:
1:	lw t0, 0(a0)
	sw t0, 0(a2)
	addiu a0, a0, 4
	bne a0, a1, 1b
	 addiu a2, a2, 4
	jr ra
	 nop

vector:
	la k0, fault_handler
	jr k0
	 nop
vector_end:

fault_handler:
	la k1, save_area
	sw t0, 0(k1)
	sw t1, 4(k1)
	mfc0 k0, $14			/* EPC */
	mfc0 t0, $13			/* Cause */
	bgez t0, 1f			/* BD clear */
	 nop
	addiu k0, k0, 4
1:	la t0, __start___ex_table
	la t1, __stop___ex_table
2:	beq t0, t1, 4f
	 nop
	lw k1, 0(t0)
	beq k1, k0, 3f
	 nop
	b 2b
	 addiu t0, t0, 8
3:	lw k0, 4(t0)
	mtc0 k0, $14			/* resume at the fix-up */
	la k1, save_area
	lw t0, 0(k1)
	lw t1, 4(k1)
	ehb
	eret
4:	la a0, msg_unexpected
	jal uart_puts
	 nop
5:	b 5b
	 nop

/* uart_puts(a0): polls LSR.THRE before each byte. */
	.globl uart_puts
uart_puts:
	li t0, UART
1:	lbu t1, 0(a0)
	beqz t1, 3f
	 nop
2:	lw t2, 20(t0)
	andi t2, t2, 0x20
	beqz t2, 2b
	 nop
	sw t1, 0(t0)
	b 1b
	 addiu a0, a0, 1
3:	jr ra
	 nop

	.section .rodata
msg_unexpected:
	.asciz "FAIL unexpected exception\n"

	.data
	.align 3
save_area:
	.word 0, 0

	.bss
	.align 3
stack:
	.space 16384
stack_top:
