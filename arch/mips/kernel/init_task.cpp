// The initial task, its stack and the saved kernel stack pointer. The boot
// context runs as this task from the entry on and becomes the idle task in
// sched_init.
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <zavik/fdtable.h>
#include <zavik/fs_struct.h>
#include <zavik/mm.h>
#include <zavik/sched/mm.h>
#include <zavik/cred.h>
#include <zavik/nsproxy.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>

namespace zavik {

// Builds the first task entirely from static initialisers, because it is already running before an
// allocator could supply one. The thread union and the task refer to each other: .info.task leads
// from the stack to the task, .stack leads back, and aligning the union to THREAD_SIZE lets its
// start be found by masking a stack address. The other resources are static objects too, such as
// init_mm, init_cred, init_files and init_signals, so no pointer set here waits for run-time
// set-up.
extern const sched_class fair_sched_class;

// The boot context runs with kernel addressing and traces no system call.
// Unaligned user accesses are emulated: the threads it starts inherit that.
__section(".data..init_task") __aligned(THREAD_SIZE) thread_union init_thread_union = {
    .info = {.task = &init_task, .flags = 1ul << TIF_FIXADE, .tp_value = 0, .cpu = 0, .preempt_count = 0,
             .addr_limit = 0, .regs = nullptr, .syscall = -1},
};

// Has no initialiser and so starts as zero; nothing here points it at init_thread_union, so it
// names no usable stack until code stores one at run time.
unsigned long kernelsp;

task_struct init_task = {
    .state = TASK_RUNNING,
    .stack = &init_thread_union,
    .usage = ATOMIC_INIT(2),
    .flags = PF_KTHREAD,
    .ptrace = 0,
    .on_rq = 0,
    .prio = DEFAULT_PRIO,
    .static_prio = DEFAULT_PRIO,
    .normal_prio = DEFAULT_PRIO,
    .rt_priority = 0,
    .sched_class = &fair_sched_class,
    .se = {},
    .rt = {.run_list = LIST_HEAD_INIT(init_task.rt.run_list), .time_slice = 10},
    .dl = {},
    .policy = SCHED_NORMAL,
    .sched_reset_on_fork = 0,
    .in_iowait = 0,
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .mm = nullptr,
    .active_mm = &init_mm,
    .exit_state = 0,
    .exit_code = 0,
    .exit_signal = 0,
    .pdeath_signal = 0,
    .pid = 0,
    .tgid = 0,
    .stack_canary = 0,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .group_leader = &init_task,
    .ptraced = LIST_HEAD_INIT(init_task.ptraced),
    .ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
    // The idle task's pid is never hashed: pid 0 cannot be looked up.
    .pids = {{{nullptr, nullptr}, &init_struct_pid},
             {{nullptr, nullptr}, &init_struct_pid},
             {{nullptr, nullptr}, &init_struct_pid}},
    .thread_group = LIST_HEAD_INIT(init_task.thread_group),
    .set_child_tid = nullptr,
    .clear_child_tid = nullptr,
    .nvcsw = 0,
    .nivcsw = 0,
    .ptracer_cred = nullptr,
    .real_cred = &init_cred,
    .cred = &init_cred,
    .comm = "swapper",
    .fs = &init_fs,
    .files = &init_files,
    .nsproxy = &init_nsproxy,
    .pending = {.list = LIST_HEAD_INIT(init_task.pending.list), .signal = {}},
    .blocked = {},
    .real_blocked = {},
    .saved_sigmask = {},
    .signal = &init_signals,
    .sighand = &init_sighand,
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    .sas_ss_sp = 0,
    .sas_ss_size = 0,
    .sas_ss_flags = SS_DISABLE,
    .jobctl = 0,
    .parent_exec_id = 0,
    .self_exec_id = 0,
    .restart_block = {.fn = do_no_restart_syscall, .nanosleep = {}},
    .wake_q = {nullptr},
    .pi_top_task = nullptr,
    .pi_blocked_on = nullptr,
    .pi_waiters = RB_ROOT_CACHED,
    .robust_list = nullptr,
    .pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
    .pi_state_cache = nullptr,
    .futex_state = 0,
    .futex_exit_mutex = {0, LIST_HEAD_INIT(init_task.futex_exit_mutex.wait_list)},
    .min_flt = 0,
    .maj_flt = 0,
    .pagefault_disabled = 0,
    .nr_dirtied_pause = 32,
    .backing_dev_info = nullptr,
    .timer_slack_ns = 50000,
    .default_timer_slack_ns = 50000,
    .cpu_timers = {LIST_HEAD_INIT(init_task.cpu_timers[0]), LIST_HEAD_INIT(init_task.cpu_timers[1]),
                   LIST_HEAD_INIT(init_task.cpu_timers[2])},
    .sysvsem_undo = nullptr,
    .sysvshm_clist = LIST_HEAD_INIT(init_task.sysvshm_clist),
    .thread = {.bd_emu_frame = BD_EMUFRAME_NONE},
};

}  // namespace zavik
