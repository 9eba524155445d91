/*
 * The return trampolines of signal handlers: signal delivery puts their
 * address in ra, and the handler's return lands here to undo the frame.
 * The kernel finds them by the offsets of these two symbols.
 */
	.set noreorder
	.text
	.align 3
	.globl __vdso_rt_sigreturn
	.type __vdso_rt_sigreturn, @function
__vdso_rt_sigreturn:
	li	$2, 4193		/* rt_sigreturn */
	syscall
	.size __vdso_rt_sigreturn, . - __vdso_rt_sigreturn

	.globl __vdso_sigreturn
	.type __vdso_sigreturn, @function
__vdso_sigreturn:
	li	$2, 4119		/* sigreturn */
	syscall
	.size __vdso_sigreturn, . - __vdso_sigreturn
