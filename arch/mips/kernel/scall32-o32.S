/*
 * The o32 system-call entry and its table.
 *
 * handle_sys saves the partial frame, fetches arguments 5-8 from the user
 * stack into the frame's argument area, checks the number against the table
 * and turns the handler's result into the o32 convention: -1133..-1 come
 * back as the positive error number with a3 = 1, anything else as it is
 * with a3 = 0.
 */
#include <asm/stackframe.h>
#include <asm/unistd.h>

#define EFAULT 14
#define ENOSYS 89
/* Results above this (unsigned) are errors: -1133 .. -1. */
#define ERRNO_LIMIT (-1134)

	.set noreorder
	.text

	.align 5
LEAF(handle_sys)
	.set push
	.set noat
	SAVE_SOME
	STI
	.set at
	lw t1, PT_EPC(sp)
	lw t0, PT_R29(sp)		/* the user stack pointer */
	addiu t1, t1, 4			/* resume after the syscall instruction */
	sw t1, PT_EPC(sp)
	sw a3, PT_R26(sp)		/* a3 as it came, for restarting */

	/* The 32-byte argument area must be user memory. */
	lw t2, TI_ADDR_LIMIT($28)
	addiu t1, t0, 32
	and t3, t1, t2
	bltz t3, bad_stack
	 sltu t3, t1, t0		/* the end wrapped past zero */
	beqz t2, load_a4
	 nop
	bnez t3, bad_stack
	 nop

	/* A faulting load leaves its argument 0 and goes on with the next. */
load_a4: lw t5, 16(t0)
load_a5: lw t6, 20(t0)
load_a6: lw t7, 24(t0)
load_a7: lw t8, 28(t0)
loads_done:
	.section __ex_table, "a"
	.align 2
	.word load_a4, bad_a4
	.word load_a5, bad_a5
	.word load_a6, bad_a6
	.word load_a7, bad_a7
	.previous
	sw t5, PT_ARG4(sp)
	sw t6, PT_ARG5(sp)
	sw t7, PT_ARG6(sp)
	sw t8, PT_ARG7(sp)

	lw t0, TI_FLAGS($28)
	li t1, _TIF_WORK_SYSCALL_ENTRY
	and t0, t1, t0
	bnez t0, syscall_trace_entry
	 nop

syscall_common:
	addiu v0, v0, -__NR_O32_BASE
	sltiu t0, v0, __NR_O32_COUNT
	beqz t0, illegal_syscall
	 sll t0, v0, 2
	lui t1, %hi(sys_call_table)
	addu t1, t1, t0
	lw t2, %lo(sys_call_table)(t1)
	beqz t2, illegal_syscall
	 nop
	jalr t2
	 nop

	li t0, ERRNO_LIMIT
	sltu t0, t0, v0			/* 1 for an error result */
	beqz t0, 1f
	 sw t0, PT_R7(sp)		/* a3 */
	lw t1, PT_R2(sp)
	negu v0, v0
	sw t1, PT_R0(sp)		/* the number: the call may be restarted */
1:	sw v0, PT_R2(sp)
o32_syscall_exit:
	j syscall_exit_partial
	 nop

bad_stack:
	li v0, EFAULT
	sw v0, PT_R2(sp)
	li t0, 1
	b o32_syscall_exit
	 sw t0, PT_R7(sp)

illegal_syscall:
	li v0, ENOSYS
	sw v0, PT_R2(sp)
	li t0, 1
	b o32_syscall_exit
	 sw t0, PT_R7(sp)

	/* The tracer may change the number and the arguments at the entry stop. */
syscall_trace_entry:
	SAVE_STATIC
	CLEAR_TEMP_FRAME
	move a0, sp
	li t0, __NR_O32_BASE
	bne v0, t0, 1f
	 move a1, v0
	lw a1, PT_R4(sp)		/* indirect call: the real number */
1:	jal syscall_trace_enter
	 nop
	bltz v0, 2f			/* skipped */
	 nop
	RESTORE_STATIC
	lw v0, PT_R2(sp)
	lw a0, PT_R4(sp)
	lw a1, PT_R5(sp)
	lw a2, PT_R6(sp)
	b syscall_common
	 lw a3, PT_R7(sp)
2:	j syscall_exit
	 nop
	.set pop
END(handle_sys)

	.section .fixup, "ax"
bad_a4:	j load_a5
	 move t5, zero
bad_a5:	j load_a6
	 move t6, zero
bad_a6:	j load_a7
	 move t7, zero
bad_a7:	j loads_done
	 move t8, zero
	.previous

/*
 * syscall(number, ...): the handler of number gets the remaining arguments
 * moved down by one and returns through handle_sys.
 */
LEAF(sys_syscall)
	addiu t0, a0, -__NR_O32_BASE
	sltiu v0, t0, __NR_O32_COUNT
	beqz v0, 1f
	 sll t1, t0, 2
	beqz t0, 1f			/* no recursion */
	 lui t2, %hi(sys_call_table)
	addu t2, t2, t1
	lw t2, %lo(sys_call_table)(t2)
	move a0, a1
	move a1, a2
	move a2, a3
	lw a3, 16(sp)
	lw t4, 20(sp)
	lw t5, 24(sp)
	lw t6, 28(sp)
	sw t4, 16(sp)
	sw t5, 20(sp)
	jr t2
	 sw t6, 24(sp)
1:	jr ra
	 li v0, -ENOSYS
END(sys_syscall)

/*
 * Calls that need the callee-saved registers in the frame as well; they may
 * leave through the full return (a fork child always does), so the frame's
 * at, temporaries and HI/LO are made what the call returns: zero.
 */
	.macro SAVE_STATIC_WRAPPER name target
LEAF(\name)
	SAVE_STATIC
	CLEAR_TEMP_FRAME
	j \target
	 nop
END(\name)
	.endm

/*
 * exec: the new program also starts with the callee-saved registers and fp
 * zeroed; an untraced call returns through the partial frame, which leaves
 * them live, so they are cleared here after a successful exec. Argument 5
 * is passed on from the frame's argument area.
 */
	.macro EXEC_WRAPPER name target
LEAF(\name)
	addiu sp, sp, -32
	sw ra, 28(sp)
	lw t0, 48(sp)
	sw t0, 16(sp)
	jal \target
	 nop
	lw ra, 28(sp)
	bnez v0, 1f
	 addiu sp, sp, 32
	move s0, zero
	move s1, zero
	move s2, zero
	move s3, zero
	move s4, zero
	move s5, zero
	move s6, zero
	move s7, zero
	move fp, zero
1:	jr ra
	 nop
END(\name)
	.endm

	EXEC_WRAPPER __sys_execve sys_execve
	EXEC_WRAPPER __sys_execveat sys_execveat
	SAVE_STATIC_WRAPPER __sys_fork sys_fork
	SAVE_STATIC_WRAPPER __sys_clone sys_clone
	SAVE_STATIC_WRAPPER __sys_sysmips sys_sysmips

/*
 * The table, in number order from 4000. SYS: a built handler; UNBUILT: the
 * handler of a subsystem that is not built yet (its issue changes the entry
 * to SYS); NI: a number without an implementation.
 */
#define SYS(name) .word name
#define UNBUILT(name) .word sys_ni_syscall
#define NI .word sys_ni_syscall

	.align 2
	.type sys_call_table, @object
	.globl sys_call_table
sys_call_table:
	SYS(sys_syscall)		/* 4000 */
	SYS(sys_exit)		/* 4001 */
	SYS(__sys_fork)		/* 4002 */
	SYS(sys_read)		/* 4003 */
	SYS(sys_write)		/* 4004 */
	SYS(sys_open)		/* 4005 */
	SYS(sys_close)		/* 4006 */
	SYS(sys_waitpid)		/* 4007 */
	SYS(sys_creat)		/* 4008 */
	SYS(sys_link)		/* 4009 */
	SYS(sys_unlink)		/* 4010 */
	SYS(__sys_execve)		/* 4011 */
	SYS(sys_chdir)		/* 4012 */
	SYS(sys_time)		/* 4013 */
	SYS(sys_mknod)		/* 4014 */
	SYS(sys_chmod)		/* 4015 */
	SYS(sys_lchown)		/* 4016 */
	NI				/* 4017 */
	NI				/* 4018 */
	SYS(sys_lseek)		/* 4019 */
	SYS(sys_getpid)		/* 4020 */
	SYS(sys_mount)		/* 4021 */
	SYS(sys_oldumount)		/* 4022 */
	SYS(sys_setuid)		/* 4023 */
	SYS(sys_getuid)		/* 4024 */
	SYS(sys_stime)		/* 4025 */
	SYS(sys_ptrace)		/* 4026 */
	SYS(sys_alarm)		/* 4027 */
	NI				/* 4028 */
	SYS(sys_pause)		/* 4029 */
	SYS(sys_utime)		/* 4030 */
	NI				/* 4031 */
	NI				/* 4032 */
	SYS(sys_access)		/* 4033 */
	SYS(sys_nice)		/* 4034 */
	NI				/* 4035 */
	SYS(sys_sync)		/* 4036 */
	SYS(sys_kill)		/* 4037 */
	SYS(sys_rename)		/* 4038 */
	SYS(sys_mkdir)		/* 4039 */
	SYS(sys_rmdir)		/* 4040 */
	SYS(sys_dup)		/* 4041 */
	SYS(sysm_pipe)		/* 4042 */
	SYS(sys_times)		/* 4043 */
	NI				/* 4044 */
	SYS(sys_brk)		/* 4045 */
	SYS(sys_setgid)		/* 4046 */
	SYS(sys_getgid)		/* 4047 */
	NI				/* 4048 */
	SYS(sys_geteuid)		/* 4049 */
	SYS(sys_getegid)		/* 4050 */
	NI				/* 4051 */
	SYS(sys_umount)		/* 4052 */
	NI				/* 4053 */
	SYS(sys_ioctl)		/* 4054 */
	SYS(sys_fcntl)		/* 4055 */
	NI				/* 4056 */
	SYS(sys_setpgid)		/* 4057 */
	NI				/* 4058 */
	SYS(sys_olduname)		/* 4059 */
	SYS(sys_umask)		/* 4060 */
	SYS(sys_chroot)		/* 4061 */
	SYS(sys_ustat)		/* 4062 */
	SYS(sys_dup2)		/* 4063 */
	SYS(sys_getppid)		/* 4064 */
	SYS(sys_getpgrp)		/* 4065 */
	SYS(sys_setsid)		/* 4066 */
	SYS(sys_sigaction)		/* 4067 */
	NI				/* 4068 */
	NI				/* 4069 */
	SYS(sys_setreuid)		/* 4070 */
	SYS(sys_setregid)		/* 4071 */
	SYS(sys_sigsuspend)		/* 4072 */
	SYS(sys_sigpending)		/* 4073 */
	SYS(sys_sethostname)	/* 4074 */
	SYS(sys_setrlimit)		/* 4075 */
	SYS(sys_getrlimit)		/* 4076 */
	SYS(sys_getrusage)		/* 4077 */
	SYS(sys_gettimeofday)	/* 4078 */
	SYS(sys_settimeofday)	/* 4079 */
	SYS(sys_getgroups)		/* 4080 */
	SYS(sys_setgroups)		/* 4081 */
	NI				/* 4082 */
	SYS(sys_symlink)		/* 4083 */
	NI				/* 4084 */
	SYS(sys_readlink)		/* 4085 */
	NI				/* 4086 */
	SYS(sys_swapon)		/* 4087 */
	SYS(sys_reboot)		/* 4088 */
	SYS(sys_old_readdir)	/* 4089 */
	SYS(sys_mips_mmap)		/* 4090 */
	SYS(sys_munmap)		/* 4091 */
	SYS(sys_truncate)		/* 4092 */
	SYS(sys_ftruncate)		/* 4093 */
	SYS(sys_fchmod)		/* 4094 */
	SYS(sys_fchown)		/* 4095 */
	SYS(sys_getpriority)	/* 4096 */
	SYS(sys_setpriority)	/* 4097 */
	NI				/* 4098 */
	SYS(sys_statfs)		/* 4099 */
	SYS(sys_fstatfs)		/* 4100 */
	NI				/* 4101 */
	SYS(sys_socketcall)		/* 4102 */
	SYS(sys_syslog)		/* 4103 */
	SYS(sys_setitimer)		/* 4104 */
	SYS(sys_getitimer)		/* 4105 */
	SYS(sys_newstat)		/* 4106 */
	SYS(sys_newlstat)		/* 4107 */
	SYS(sys_newfstat)		/* 4108 */
	SYS(sys_uname)		/* 4109 */
	NI				/* 4110 */
	SYS(sys_vhangup)		/* 4111 */
	NI				/* 4112 */
	NI				/* 4113 */
	SYS(sys_wait4)		/* 4114 */
	SYS(sys_swapoff)		/* 4115 */
	SYS(sys_sysinfo)		/* 4116 */
	SYS(sys_ipc)		/* 4117 */
	SYS(sys_fsync)		/* 4118 */
	SYS(sys_sigreturn)		/* 4119 */
	SYS(__sys_clone)		/* 4120 */
	SYS(sys_setdomainname)	/* 4121 */
	SYS(sys_newuname)		/* 4122 */
	NI				/* 4123 */
	SYS(sys_adjtimex)		/* 4124 */
	SYS(sys_mprotect)		/* 4125 */
	SYS(sys_sigprocmask)	/* 4126 */
	NI				/* 4127 */
	SYS(sys_init_module)	/* 4128 */
	SYS(sys_delete_module)	/* 4129 */
	NI				/* 4130 */
	NI				/* 4131 */
	SYS(sys_getpgid)		/* 4132 */
	SYS(sys_fchdir)		/* 4133 */
	SYS(sys_bdflush)		/* 4134 */
	NI				/* 4135 */
	SYS(sys_personality)	/* 4136 */
	NI				/* 4137 */
	SYS(sys_setfsuid)		/* 4138 */
	SYS(sys_setfsgid)		/* 4139 */
	SYS(sys_llseek)		/* 4140 */
	SYS(sys_getdents)		/* 4141 */
	SYS(sys_select)		/* 4142 */
	SYS(sys_flock)		/* 4143 */
	SYS(sys_msync)		/* 4144 */
	SYS(sys_readv)		/* 4145 */
	SYS(sys_writev)		/* 4146 */
	SYS(sys_cacheflush)		/* 4147 */
	SYS(sys_cachectl)		/* 4148 */
	SYS(__sys_sysmips)		/* 4149 */
	NI				/* 4150 */
	SYS(sys_getsid)		/* 4151 */
	SYS(sys_fdatasync)		/* 4152 */
	SYS(sys_sysctl)		/* 4153 */
	SYS(sys_mlock)		/* 4154 */
	SYS(sys_munlock)		/* 4155 */
	SYS(sys_mlockall)		/* 4156 */
	SYS(sys_munlockall)		/* 4157 */
	SYS(sys_sched_setparam)	/* 4158 */
	SYS(sys_sched_getparam)	/* 4159 */
	SYS(sys_sched_setscheduler)	/* 4160 */
	SYS(sys_sched_getscheduler)	/* 4161 */
	SYS(sys_sched_yield)	/* 4162 */
	SYS(sys_sched_get_priority_max)	/* 4163 */
	SYS(sys_sched_get_priority_min)	/* 4164 */
	SYS(sys_sched_rr_get_interval)	/* 4165 */
	SYS(sys_nanosleep)		/* 4166 */
	SYS(sys_mremap)		/* 4167 */
	SYS(sys_accept)		/* 4168 */
	SYS(sys_bind)		/* 4169 */
	SYS(sys_connect)		/* 4170 */
	SYS(sys_getpeername)	/* 4171 */
	SYS(sys_getsockname)	/* 4172 */
	SYS(sys_getsockopt)		/* 4173 */
	SYS(sys_listen)		/* 4174 */
	SYS(sys_recv)		/* 4175 */
	SYS(sys_recvfrom)		/* 4176 */
	SYS(sys_recvmsg)		/* 4177 */
	SYS(sys_send)		/* 4178 */
	SYS(sys_sendmsg)		/* 4179 */
	SYS(sys_sendto)		/* 4180 */
	SYS(sys_setsockopt)		/* 4181 */
	SYS(sys_shutdown)		/* 4182 */
	SYS(sys_socket)		/* 4183 */
	SYS(sys_socketpair)		/* 4184 */
	SYS(sys_setresuid)		/* 4185 */
	SYS(sys_getresuid)		/* 4186 */
	NI				/* 4187 */
	SYS(sys_poll)		/* 4188 */
	NI				/* 4189 */
	SYS(sys_setresgid)		/* 4190 */
	SYS(sys_getresgid)		/* 4191 */
	SYS(sys_prctl)		/* 4192 */
	SYS(sys_rt_sigreturn)	/* 4193 */
	SYS(sys_rt_sigaction)	/* 4194 */
	SYS(sys_rt_sigprocmask)	/* 4195 */
	SYS(sys_rt_sigpending)	/* 4196 */
	SYS(sys_rt_sigtimedwait)	/* 4197 */
	SYS(sys_rt_sigqueueinfo)	/* 4198 */
	SYS(sys_rt_sigsuspend)	/* 4199 */
	SYS(sys_pread64)		/* 4200 */
	SYS(sys_pwrite64)		/* 4201 */
	SYS(sys_chown)		/* 4202 */
	SYS(sys_getcwd)		/* 4203 */
	SYS(sys_capget)		/* 4204 */
	SYS(sys_capset)		/* 4205 */
	SYS(sys_sigaltstack)	/* 4206 */
	SYS(sys_sendfile)		/* 4207 */
	NI				/* 4208 */
	NI				/* 4209 */
	SYS(sys_mips_mmap2)		/* 4210 */
	SYS(sys_truncate64)		/* 4211 */
	SYS(sys_ftruncate64)	/* 4212 */
	SYS(sys_stat64)		/* 4213 */
	SYS(sys_lstat64)		/* 4214 */
	SYS(sys_fstat64)		/* 4215 */
	SYS(sys_pivot_root)		/* 4216 */
	SYS(sys_mincore)		/* 4217 */
	SYS(sys_madvise)		/* 4218 */
	SYS(sys_getdents64)		/* 4219 */
	SYS(sys_fcntl64)		/* 4220 */
	NI				/* 4221 */
	SYS(sys_gettid)		/* 4222 */
	SYS(sys_readahead)		/* 4223 */
	SYS(sys_setxattr)		/* 4224 */
	SYS(sys_lsetxattr)		/* 4225 */
	SYS(sys_fsetxattr)		/* 4226 */
	SYS(sys_getxattr)		/* 4227 */
	SYS(sys_lgetxattr)		/* 4228 */
	SYS(sys_fgetxattr)		/* 4229 */
	SYS(sys_listxattr)		/* 4230 */
	SYS(sys_llistxattr)		/* 4231 */
	SYS(sys_flistxattr)		/* 4232 */
	SYS(sys_removexattr)	/* 4233 */
	SYS(sys_lremovexattr)	/* 4234 */
	SYS(sys_fremovexattr)	/* 4235 */
	SYS(sys_tkill)		/* 4236 */
	SYS(sys_sendfile64)		/* 4237 */
	SYS(sys_futex)		/* 4238 */
	SYS(sys_sched_setaffinity)	/* 4239 */
	SYS(sys_sched_getaffinity)	/* 4240 */
	NI				/* 4241 */
	NI				/* 4242 */
	NI				/* 4243 */
	NI				/* 4244 */
	NI				/* 4245 */
	SYS(sys_exit_group)		/* 4246 */
	NI				/* 4247 */
	SYS(sys_epoll_create)	/* 4248 */
	SYS(sys_epoll_ctl)		/* 4249 */
	SYS(sys_epoll_wait)		/* 4250 */
	SYS(sys_remap_file_pages)	/* 4251 */
	SYS(sys_set_tid_address)	/* 4252 */
	SYS(sys_restart_syscall)	/* 4253 */
	SYS(sys_fadvise64_64)	/* 4254 */
	SYS(sys_statfs64)		/* 4255 */
	SYS(sys_fstatfs64)		/* 4256 */
	SYS(sys_timer_create)	/* 4257 */
	SYS(sys_timer_settime)	/* 4258 */
	SYS(sys_timer_gettime)	/* 4259 */
	SYS(sys_timer_getoverrun)	/* 4260 */
	SYS(sys_timer_delete)	/* 4261 */
	SYS(sys_clock_settime)	/* 4262 */
	SYS(sys_clock_gettime)	/* 4263 */
	SYS(sys_clock_getres)	/* 4264 */
	SYS(sys_clock_nanosleep)	/* 4265 */
	SYS(sys_tgkill)		/* 4266 */
	SYS(sys_utimes)		/* 4267 */
	NI				/* 4268 */
	NI				/* 4269 */
	NI				/* 4270 */
	NI				/* 4271 */
	NI				/* 4272 */
	NI				/* 4273 */
	NI				/* 4274 */
	NI				/* 4275 */
	NI				/* 4276 */
	NI				/* 4277 */
	SYS(sys_waitid)		/* 4278 */
	NI				/* 4279 */
	NI				/* 4280 */
	NI				/* 4281 */
	NI				/* 4282 */
	SYS(sys_set_thread_area)	/* 4283 */
	SYS(sys_inotify_init)	/* 4284 */
	SYS(sys_inotify_add_watch)	/* 4285 */
	SYS(sys_inotify_rm_watch)	/* 4286 */
	NI				/* 4287 */
	SYS(sys_openat)		/* 4288 */
	SYS(sys_mkdirat)		/* 4289 */
	SYS(sys_mknodat)		/* 4290 */
	SYS(sys_fchownat)		/* 4291 */
	SYS(sys_futimesat)		/* 4292 */
	SYS(sys_fstatat64)		/* 4293 */
	SYS(sys_unlinkat)		/* 4294 */
	SYS(sys_renameat)		/* 4295 */
	SYS(sys_linkat)		/* 4296 */
	SYS(sys_symlinkat)		/* 4297 */
	SYS(sys_readlinkat)		/* 4298 */
	SYS(sys_fchmodat)		/* 4299 */
	SYS(sys_faccessat)		/* 4300 */
	SYS(sys_pselect6)		/* 4301 */
	SYS(sys_ppoll)		/* 4302 */
	SYS(sys_unshare)		/* 4303 */
	SYS(sys_splice)		/* 4304 */
	SYS(sys_sync_file_range)	/* 4305 */
	SYS(sys_tee)		/* 4306 */
	SYS(sys_vmsplice)		/* 4307 */
	NI				/* 4308 */
	SYS(sys_set_robust_list)	/* 4309 */
	SYS(sys_get_robust_list)	/* 4310 */
	NI				/* 4311 */
	SYS(sys_getcpu)		/* 4312 */
	SYS(sys_epoll_pwait)	/* 4313 */
	SYS(sys_ioprio_set)		/* 4314 */
	SYS(sys_ioprio_get)		/* 4315 */
	SYS(sys_utimensat)		/* 4316 */
	SYS(sys_signalfd)		/* 4317 */
	NI				/* 4318 */
	SYS(sys_eventfd)		/* 4319 */
	SYS(sys_fallocate)		/* 4320 */
	SYS(sys_timerfd_create)	/* 4321 */
	SYS(sys_timerfd_gettime)	/* 4322 */
	SYS(sys_timerfd_settime)	/* 4323 */
	SYS(sys_signalfd4)		/* 4324 */
	SYS(sys_eventfd2)		/* 4325 */
	SYS(sys_epoll_create1)	/* 4326 */
	SYS(sys_dup3)		/* 4327 */
	SYS(sys_pipe2)		/* 4328 */
	SYS(sys_inotify_init1)	/* 4329 */
	SYS(sys_preadv)		/* 4330 */
	SYS(sys_pwritev)		/* 4331 */
	SYS(sys_rt_tgsigqueueinfo)	/* 4332 */
	NI				/* 4333 */
	SYS(sys_accept4)		/* 4334 */
	SYS(sys_recvmmsg)		/* 4335 */
	NI				/* 4336 */
	NI				/* 4337 */
	SYS(sys_prlimit64)		/* 4338 */
	NI				/* 4339 */
	NI				/* 4340 */
	SYS(sys_clock_adjtime)	/* 4341 */
	SYS(sys_syncfs)		/* 4342 */
	SYS(sys_sendmmsg)		/* 4343 */
	SYS(sys_setns)		/* 4344 */
	NI				/* 4345 */
	NI				/* 4346 */
	NI				/* 4347 */
	SYS(sys_finit_module)	/* 4348 */
	SYS(sys_sched_setattr)	/* 4349 */
	SYS(sys_sched_getattr)	/* 4350 */
	SYS(sys_renameat2)		/* 4351 */
	NI				/* 4352 */
	SYS(sys_getrandom)		/* 4353 */
	SYS(sys_memfd_create)	/* 4354 */
	SYS(sys_bpf)		/* 4355 */
	SYS(__sys_execveat)		/* 4356 */
	NI				/* 4357 */
	UNBUILT(sys_membarrier)		/* 4358 */
	SYS(sys_mlock2)		/* 4359 */
	SYS(sys_copy_file_range)	/* 4360 */
	SYS(sys_preadv2)		/* 4361 */
	SYS(sys_pwritev2)		/* 4362 */
	NI				/* 4363 */
	NI				/* 4364 */
	NI				/* 4365 */
	SYS(sys_statx)		/* 4366 */
	.size sys_call_table, . - sys_call_table
	.if (. - sys_call_table) != __NR_O32_COUNT * 4
	.error "the system-call table must have one entry per number"
	.endif
