/*
 * The reserved text areas the TLB handler generator writes into (each a jump
 * to itself until then), and the slow paths the generated load, store and
 * modify handlers leave to: a full register frame, kernel mode with the
 * interrupt enable as it was, and do_page_fault(frame, write, BadVAddr).
 */
#include <asm/stackframe.h>

	.set noreorder

	.macro tlb_area name, bytes
	.align 5
	.globl \name
	.type \name, @function
\name:
1:	j 1b
	 nop
	.fill (\bytes - 8) / 4, 4, 0
	.globl \name\()_end
\name\()_end:
	.endm

	.text
	tlb_area handle_tlbm, 512
	tlb_area handle_tlbs, 512
	tlb_area handle_tlbl, 512
	.align 5
	.globl tlbmiss_handler_setup_pgd_start
tlbmiss_handler_setup_pgd_start:
	tlb_area tlbmiss_handler_setup_pgd, 72

	.macro tlb_do_page_fault write
	.align 5
LEAF(tlb_do_page_fault_\write)
	.set push
	.set noat
	SAVE_ALL
	mfc0 a2, CP0_BADVADDR
	KMODE
	.set at
	sw a2, PT_BVADDR(sp)
	move a0, sp
	jal do_page_fault
	 li a1, \write
	j ret_from_exception
	 nop
	.set pop
END(tlb_do_page_fault_\write)
	.endm

	tlb_do_page_fault 0
	tlb_do_page_fault 1
