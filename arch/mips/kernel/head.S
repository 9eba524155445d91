/*
 * Image head and kernel entry.
 *
 * The boot loader loads the raw image at 0x80060000 and jumps to offset 0x400.
 * The first 1024 bytes are left zero; behind the entry jump sits the marker
 * "CMDLINE:" and a 1024-byte command-line area that tools/zavik-cmdline may
 * fill after the build.
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>

#define THREAD_SIZE 8192
#define PT_REGS_SIZE 184
/* Initial kernel stack pointer: top of the stack area less 32 bytes and a pt_regs frame. */
#define KSTACK_TOP_OFFSET (THREAD_SIZE - 32 - PT_REGS_SIZE)

	.set noreorder
	.set noat

	.section .head.text, "ax"
	.globl _stext_head
_stext_head:
	.fill 0x400, 1, 0

	.globl __kernel_entry
__kernel_entry:
	j kernel_entry
	 nop

	.ascii "CMDLINE:"

	.globl __image_cmdline
__image_cmdline:
	.fill 1024, 1, 0

	.section .init.text, "ax"
	.globl kernel_entry
	.type kernel_entry, @function
	.ent kernel_entry
kernel_entry:
	/* kseg0: cacheable, non-coherent, write-back. */
	mfc0 t0, CP0_CONFIG
	li t1, ~CONF_CM_CMASK
	and t0, t0, t1
	ori t0, t0, CONF_CM_CACHABLE_NONCOHERENT
	mtc0 t0, CP0_CONFIG

	/* Kernel mode, interrupts off, CU0 on. */
	mfc0 t0, CP0_STATUS
	li t1, ST0_CU0
	or t0, t0, t1
	ori t0, t0, (ST0_IE | ST0_EXL | ST0_ERL | ST0_KSU)
	xori t0, t0, (ST0_IE | ST0_EXL | ST0_ERL | ST0_KSU)
	mtc0 t0, CP0_STATUS
	ehb

	/* Continue at the link address (the loader may have entered elsewhere). */
	la t0, 0f
	jr t0
	 nop
0:
	/* Clear the BSS word by word. */
	la t0, __bss_start
	la t1, __bss_stop
	beq t0, t1, 2f
	 nop
1:	sw zero, 0(t0)
	addiu t0, t0, 4
	bne t0, t1, 1b
	 nop
2:
	/* The boot loader's argument registers. */
	la t0, fw_boot_args
	sw a0, 0(t0)
	sw a1, 4(t0)
	sw a2, 8(t0)
	sw a3, 12(t0)

	mtc0 zero, CP0_CONTEXT

	/* gp: the initial task's thread information at the bottom of its stack. */
	la gp, init_thread_union
	addiu sp, gp, KSTACK_TOP_OFFSET
	la t0, kernelsp
	sw sp, 0(t0)
	addiu sp, sp, -16
	j start_kernel
	 nop
	.end kernel_entry
	.size kernel_entry, . - kernel_entry
