/*
 * Exception vectors and the general exception handlers.
 *
 * The vector templates (general, interrupt placeholder, cache error) are
 * copied to the exception base by trap_init. The handlers save a register
 * frame, apply their Status mode and call their C function with the frame;
 * all of them leave through ret_from_exception, interrupts through
 * ret_from_irq.
 */
#include <asm/stackframe.h>

#define _IRQ_STACK_START (_THREAD_SIZE - 16)

	.set noreorder

/* General exception vector: dispatch on the cause code, saving nothing. */
	.align 5
LEAF(except_vec3_generic)
	.set push
	.set noat
	mfc0 k1, CP0_CAUSE
	andi k1, k1, CAUSEF_EXCCODE
	lui k0, %hi(exception_handlers)
	addu k0, k0, k1
	lw k0, %lo(exception_handlers)(k0)
	jr k0
	 nop
	.set pop
END(except_vec3_generic)

/* Interrupt vector placeholder until set_except_vector(0) writes the jump. */
LEAF(except_vec4)
1:	j 1b
	 nop
END(except_vec4)

/* Cache error vector (runs uncached): make kseg0 uncached and report. */
	.align 5
LEAF(except_vec2_generic)
	.set push
	.set noat
	mfc0 k0, CP0_CONFIG
	li k1, ~CONF_CM_CMASK
	and k0, k0, k1
	ori k0, k0, CONF_CM_UNCACHED
	mtc0 k0, CP0_CONFIG
	ehb
	lui k0, %hi(cache_parity_error)
	addiu k0, k0, %lo(cache_parity_error)
	jr k0
	 nop
	.set pop
END(except_vec2_generic)

/*
 * The idle wait: eight words, 32-byte aligned, WAIT last. An interrupt whose
 * EPC lies in the region restarts it (rollback_handle_int), so a reschedule
 * requested by that interrupt is seen before sleeping.
 */
/*
 * The idle step: a jump to the chosen wait routine, which returns to the
 * caller with interrupts enabled; without one, interrupts are only enabled.
 */
LEAF(arch_cpu_idle)
	lui t9, %hi(cpu_wait)
	lw t9, %lo(cpu_wait)(t9)
	beqz t9, 1f
	 nop
	jr t9
	 nop
1:	ei
	jr ra
	 ehb
END(arch_cpu_idle)

/* Interrupts on, then the wait region (rollback_handle_int guards it). */
LEAF(r4k_wait)
	ei
	j __r4k_wait
	 ehb
END(r4k_wait)

	.align 5
LEAF(__r4k_wait)
	.set push
	.set noreorder
	lw t0, TI_FLAGS($28)
	nop
	andi t0, t0, (1 << TIF_NEED_RESCHED)
	bnez t0, 1f
	 nop
	nop
	nop
	wait
1:	jr ra
	 nop
	.set pop
END(__r4k_wait)

	.align 5
LEAF(rollback_handle_int)
	.set push
	.set noat
	lui k1, %hi(__r4k_wait)
	mfc0 k0, CP0_EPC
	addiu k1, k1, %lo(__r4k_wait)
	ins k0, zero, 0, 5		/* EPC AND NOT 0x1f */
	beql k0, k1, 1f			/* the slot runs only when taken */
	 mtc0 k0, CP0_EPC
1:	.set pop
	/* falls into handle_int */
END(rollback_handle_int)

/*
 * Interrupt entry: save everything, make the frame current, move to the
 * interrupt stack unless already on it, and dispatch.
 */
LEAF(handle_int)
	.set push
	.set noat
	SAVE_ALL
	CLI
	.set at
	lw s0, TI_REGS($28)
	sw sp, TI_REGS($28)
	move s1, sp
	mfc0 t0, CP0_CONTEXT
	srl t0, t0, 23			/* processor number, as a byte offset */
	lui t1, %hi(irq_stack)
	addu t1, t1, t0
	lw t1, %lo(irq_stack)(t1)
	beqz t1, 2f			/* no interrupt stack yet: stay */
	 li t2, ~_THREAD_MASK
	and t2, t2, sp
	beq t2, t1, 2f			/* already on it */
	 move t2, sp
	addiu sp, t1, _IRQ_STACK_START
	sw t2, 0(sp)			/* the interrupted stack, for unwinding */
2:	jal plat_irq_dispatch
	 nop
	j ret_from_irq
	 move sp, s1
	.set pop
END(handle_int)

/*
 * RDHWR $29 (user thread pointer) answered on k0/k1 alone, both cleared
 * again before the return (k0 holds the thread_info); any other reserved
 * instruction goes to handle_ri.
 */
	.align 5
LEAF(handle_ri_rdhwr_tlbp)
	.set push
	.set noat
	mfc0 k1, CP0_ENTRYHI
	andi k1, k1, 0x3ff
	mfc0 k0, CP0_EPC
	srl k0, k0, 13
	sll k0, k0, 13
	or k1, k1, k0
	mtc0 k1, CP0_ENTRYHI
	ehb
	tlbp
	ehb
	mfc0 k1, CP0_INDEX
	bltz k1, handle_ri		/* the instruction's page is not mapped */
	 nop
	.set pop
END(handle_ri_rdhwr_tlbp)

LEAF(handle_ri_rdhwr)
	.set push
	.set noat
	mfc0 k1, CP0_EPC
	andi k0, k1, 1
	beqz k0, 1f
	 xor k1, k1, k0			/* microMIPS: clear the ISA bit */
	lhu k0, 0(k1)
	lhu k1, 2(k1)
	sll k0, k0, 16
	or k0, k0, k1			/* first halfword high */
	lui k1, 0x007d
	b 2f
	 ori k1, k1, 0x6b3c		/* RDHWR v1, $29 in microMIPS */
1:	lw k0, 0(k1)
	lui k1, 0x7c03
	ori k1, k1, 0xe83b		/* RDHWR v1, $29 */
2:	bne k0, k1, handle_ri
	 nop
	mfc0 k1, CP0_EPC
	lui k0, %hi(kernelsp)
	lw k0, %lo(kernelsp)(k0)
	addiu k1, k1, 4
	mtc0 k1, CP0_EPC
	ori k0, k0, _THREAD_MASK
	xori k0, k0, _THREAD_MASK
	lw v1, TI_TP_VALUE(k0)
	move k0, zero
	move k1, zero
	eret
	.set pop
END(handle_ri_rdhwr)

/*
 * The saving handlers. clear: the Status mode (cli, kmode, or ade: kmode
 * after saving BadVAddr); extra: what goes into a1; verbose: report the
 * exception and its EPC first.
 */
	.macro __BUILD_clear_cli
	CLI
	.endm
	.macro __BUILD_clear_kmode
	KMODE
	.endm
	.macro __BUILD_clear_ade
	mfc0 t0, CP0_BADVADDR
	sw t0, PT_BVADDR(sp)
	KMODE
	.endm
	.macro __BUILD_clear_none
	.endm

	.macro __BUILD_arg_none
	.endm
	.macro __BUILD_arg_fcsr
	.set push
	.set hardfloat
	cfc1 a1, $31
	.set pop
	.endm
	.macro __BUILD_arg_msacsr
	.word 0x787e0959		/* cfcmsa a1, MSACSR */
	.endm

	.macro __BUILD_report_silent name
	.endm
	.macro __BUILD_report_verbose name
	.section .rodata.str1.1, "aMS", @progbits, 1
77:	.asciz "\name"
	.previous
	lui a0, %hi(77b)
	addiu a0, a0, %lo(77b)
	jal trap_report_exception
	 lw a1, PT_EPC(sp)
	.endm

	.macro BUILD_HANDLER exception handler clear arg report
	.align 5
LEAF(handle_\exception)
	.set push
	.set noat
	SAVE_ALL
	__BUILD_clear_\clear
	.set at
	__BUILD_report_\report \exception
	__BUILD_arg_\arg
	jal do_\handler
	 move a0, sp
	j ret_from_exception
	 nop
	.set pop
END(handle_\exception)
	.endm

	BUILD_HANDLER adel ade ade none silent		/* #4 */
	BUILD_HANDLER ades ade ade none silent		/* #5 */
	BUILD_HANDLER ibe be cli none silent		/* #6 */
	BUILD_HANDLER dbe be cli none silent		/* #7 */
	BUILD_HANDLER bp bp cli none silent		/* #9 */
	BUILD_HANDLER ri ri cli none silent		/* #10 */
	BUILD_HANDLER cpu cpu cli none silent		/* #11 */
	BUILD_HANDLER ov ov cli none silent		/* #12 */
	BUILD_HANDLER tr tr cli none silent		/* #13 */
	BUILD_HANDLER msa_fpe msa_fpe cli msacsr silent	/* #14 */
	BUILD_HANDLER fpe fpe cli fcsr silent		/* #15 (never installed) */
	BUILD_HANDLER ftlb ftlb none none silent	/* #16 */
	BUILD_HANDLER msa msa cli none silent		/* #21 */
	BUILD_HANDLER mdmx mdmx cli none silent		/* #22 */
	BUILD_HANDLER watch watch cli none silent	/* #23 */
	BUILD_HANDLER mcheck mcheck cli none verbose	/* #24 */
	BUILD_HANDLER mt mt cli none silent		/* #25 (never installed) */
	BUILD_HANDLER dsp dsp cli none silent		/* #26 */
	BUILD_HANDLER reserved reserved cli none verbose /* others */

/*
 * EJTAG debug entry: only software breakpoints (SDBBP) are reported; every
 * other debug exception returns at once.
 */
	.align 5
LEAF(except_vec_ejtag_debug)
	j ejtag_debug_handler
	 nop
END(except_vec_ejtag_debug)

LEAF(ejtag_debug_handler)
	.set push
	.set noat
	mtc0 k0, CP0_DESAVE
	mfc0 k0, CP0_DEBUG
	sll k0, k0, 30			/* Debug bit 1 (DBp) into the sign bit */
	bgez k0, ejtag_return
	 nop
	lui k0, %hi(ejtag_debug_buffer)
	sw k1, %lo(ejtag_debug_buffer)(k0)
	SAVE_ALL
	jal ejtag_exception_handler
	 move a0, sp
	RESTORE_TEMP
	RESTORE_STATIC
	RESTORE_AT
	RESTORE_SOME
	lw sp, PT_R29(sp)
	lui k0, %hi(ejtag_debug_buffer)
	lw k1, %lo(ejtag_debug_buffer)(k0)
ejtag_return:
	mfc0 k0, CP0_DESAVE
	.set push
	.set mips32r2
	deret
	.set pop
	.set pop
END(ejtag_debug_handler)

/* Non-maskable interrupt: into exception level, off the boot vectors, report. */
	.align 5
LEAF(except_vec_nmi)
	j nmi_handler
	 nop
END(except_vec_nmi)

LEAF(nmi_handler)
	.set push
	.set noat
	mfc0 k0, CP0_STATUS
	ori k0, k0, ST0_EXL
	li k1, ~(ST0_BEV | ST0_ERL)
	and k0, k0, k1
	mtc0 k0, CP0_STATUS
	ehb
	SAVE_ALL
	jal nmi_exception_handler
	 move a0, sp
1:	b 1b				/* the report does not return */
	 nop
	.set pop
END(nmi_handler)
