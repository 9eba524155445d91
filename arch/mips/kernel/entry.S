/*
 * The common return path of every exception, interrupt and system call, and
 * the first code of new threads. Before a return to user mode the pending
 * work (reschedule, signals, notify-resume) runs until none is left; a
 * return to kernel mode goes straight to the register restore.
 */
#include <asm/stackframe.h>

	.set noreorder
	.text

	.align 5
LEAF(ret_from_exception)
	local_irq_disable
	b resume_userspace_check
	 nop
END(ret_from_exception)

LEAF(ret_from_irq)
	sw s0, TI_REGS($28)		/* the frame the interrupt displaced */
	.globl resume_userspace_check
resume_userspace_check:
	lw t0, PT_STATUS(sp)
	andi t0, t0, KSU_USER
	beqz t0, restore_all
	 nop
	.globl resume_userspace
resume_userspace:
	local_irq_disable
	lw a2, TI_FLAGS($28)
	andi t0, a2, _TIF_WORK_MASK
	bnez t0, work_pending
	 nop
	b restore_all
	 nop
END(ret_from_irq)

/* A new kernel thread: its function in s0, the argument in s1. */
LEAF(ret_from_kernel_thread)
	jal entry_schedule_tail
	 move a0, v0
	jalr s0
	 move a0, s1
	b syscall_exit			/* it executed a user program */
	 nop
END(ret_from_kernel_thread)

LEAF(ret_from_fork)
	jal entry_schedule_tail
	 move a0, v0
	.globl syscall_exit
syscall_exit:
	local_irq_disable
	lw a2, TI_FLAGS($28)
	li t0, _TIF_WORK_SYSCALL_EXIT
	and t0, a2, t0
	bnez t0, syscall_exit_work
	 nop
	.globl restore_all
restore_all:
	.set push
	.set noat
	RESTORE_TEMP
	RESTORE_AT
	RESTORE_STATIC
	.globl restore_partial
restore_partial:
	RESTORE_SOME
	RESTORE_SP_AND_RET
	.set pop
END(ret_from_fork)

/*
 * After an untraced system call: only the partial frame, with at, the
 * temporaries and HI/LO zero, unless work is pending; then the full frame,
 * whose slots for those read zero as well.
 */
LEAF(syscall_exit_partial)
	local_irq_disable
	lw a2, TI_FLAGS($28)
	li t0, _TIF_WORK_SYSCALL_EXIT
	and t0, a2, t0
	bnez t0, 1f
	 nop
	.set push
	.set noat
	CLEAR_TEMP
	RESTORE_SOME
	RESTORE_SP_AND_RET
	.set pop
1:	SAVE_STATIC
	CLEAR_TEMP_FRAME
	.globl syscall_exit_work
syscall_exit_work:
	lw t0, PT_STATUS(sp)
	andi t0, t0, KSU_USER
	beqz t0, restore_all
	 nop
	li t0, _TIF_SYSCALL_EXIT_TRACE
	and t0, a2, t0
	beqz t0, work_pending
	 nop
	local_irq_enable
	jal syscall_trace_leave
	 move a0, sp
	b resume_userspace
	 nop
END(syscall_exit_partial)

/* The work loop: reschedule while asked to, then signals and notify-resume. */
LEAF(work_pending)
	andi t0, a2, (1 << TIF_NEED_RESCHED)
	beqz t0, work_notifysig
	 nop
work_resched:
	jal entry_schedule
	 nop
	local_irq_disable
	lw a2, TI_FLAGS($28)
	andi t0, a2, _TIF_WORK_MASK
	beqz t0, restore_all
	 andi t0, a2, (1 << TIF_NEED_RESCHED)
	bnez t0, work_resched
	 nop
work_notifysig:
	move a0, sp
	jal do_notify_resume
	 li a1, 0
	b resume_userspace_check
	 nop
END(work_pending)
