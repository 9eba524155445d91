// Start-up: from the entry code to the first user program. start_kernel
// brings the subsystems up in one fixed order; rest_init creates the first
// threads; the init thread runs the initcalls and starts the init program.
//
// Steps whose subsystem is not part of the build yet are marked at their
// place in the order, naming the call the subsystem adds there.
#include <asm/bootinfo.h>
#include <zavik/buffer_head.h>
#include <asm/cp0.h>
#include <asm/mipsregs.h>
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <zavik/async.h>
#include <zavik/reboot.h>
#include <zavik/binfmts.h>
#include <zavik/bootmem.h>
#include <zavik/bug.h>
#include <zavik/completion.h>
#include <zavik/cpumask.h>
#include <zavik/console.h>
#include <zavik/initrd.h>
#include <zavik/cpuhotplug.h>
#include <zavik/device.h>
#include <zavik/hrtimer.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/irqflags.h>
#include <zavik/jump_label.h>
#include <zavik/kernel_extable.h>
#include <zavik/kthread.h>
#include <zavik/mm.h>
#include <zavik/rmap.h>
#include <zavik/sched/mm.h>
#include <asm/stackprotector.h>
#include <zavik/mmzone.h>
#include <zavik/moduleparam.h>
#include <zavik/mount_root.h>
#include <zavik/namei.h>
#include <zavik/pagemap.h>
#include <zavik/panic.h>
#include <zavik/pid.h>
#include <zavik/shmem_fs.h>
#include <zavik/percpu.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/proc_ns.h>
#include <zavik/radix-tree.h>
#include <zavik/rcupdate.h>
#include <zavik/cred.h>
#include <zavik/nsproxy.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/sched_clock.h>
#include <zavik/umh.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/random.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/tick.h>
#include <zavik/timekeeping.h>
#include <zavik/timer.h>
#include <zavik/elevator.h>
#include <zavik/workqueue.h>
#include <zavik/vmalloc.h>

#include "internal.h"

namespace zavik {

u32 fw_boot_args[4];
system_states system_state;
char *saved_cmdline;

// Initcall levels as the linker script lays them out.
extern "C" initcall_t __initcall_early_start[], __initcall_early_end[];
extern "C" initcall_t __initcall0_start[], __initcall1_start[], __initcall2_start[],
    __initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[],
    __initcall7_start[], __initcall_end[];

// Set by the SoC's interrupt set-up when it needs a hook once the tick runs (QCA956x).
void (*late_time_init_hook)();

// Interrupts stay masked from the entry until start_kernel enables them.
bool early_boot_irqs_disabled;

// The module requests start-up makes once the initial file system is in
// place: the scheduler named by "elevator=" when it is not built in.
void __init load_default_modules() { load_default_elevator_module(); }

namespace {

// The init thread waits for kthreadd to be recorded before it creates threads.
DECLARE_COMPLETION(kthreadd_ready);

char *initcall_cmdline;
char *static_cmdline;


// The copies live in boot memory, just big enough.
__init void setup_command_line(char *command_line) {
  constexpr unsigned long goal = 0x1000000;
  saved_cmdline = static_cast<char *>(__alloc_bootmem(strlen(boot_cmdline) + 1, 32, goal));
  initcall_cmdline = static_cast<char *>(__alloc_bootmem(strlen(boot_cmdline) + 1, 32, goal));
  static_cmdline = static_cast<char *>(__alloc_bootmem(strlen(command_line) + 1, 32, goal));
  strcpy(saved_cmdline, boot_cmdline);
  strcpy(static_cmdline, command_line);
}

initcall_t *const initcall_level_bounds[] __initconst = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

const char *const initcall_level_names[] __initconst = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

__init void do_initcall_level(int level) {
  strcpy(initcall_cmdline, saved_cmdline);
  (void)parse_args(initcall_level_names[level], initcall_cmdline, __start___param, NR_BUILTIN_PARAMS,
                   static_cast<s16>(level), static_cast<s16>(level), nullptr, repair_env_string);
  for (initcall_t *fn = initcall_level_bounds[level]; fn < initcall_level_bounds[level + 1]; fn++)
    (void)do_one_initcall(*fn);
}

__init void do_initcalls() {
  for (int level = 0; level < static_cast<int>(ARRAY_SIZE(initcall_level_bounds)) - 1; level++)
    do_initcall_level(level);
}

__init void do_pre_smp_initcalls() {
  for (initcall_t *fn = __initcall_early_start; fn < __initcall_early_end; fn++)
    (void)do_one_initcall(*fn);
}

__init void kernel_init_freeable() {
  wait_for_completion(&kthreadd_ready);
  gfp_allowed_mask = __GFP_BITS_MASK;
  cad_pid = get_task_pid(current, PIDTYPE_PID);
  workqueue_init();
  init_mm_internals();
  do_pre_smp_initcalls();
  sched_init_smp();
  page_alloc_init_late();
  shmem_init();
  driver_init();
  init_irq_proc();
  usermodehelper_enable();
  do_initcalls();
  selftest_run_stage(selftest_stage::late);
  // The console becomes descriptors 0, 1 and 2 of process 1 and so of the
  // init program.
  if (sys_open("/dev/console", O_RDWR, 0) < 0)
    pr_err("Warning: unable to open an initial console.\n");
  (void)sys_dup(0);
  (void)sys_dup(0);
  // Without an init program in the initial image, the real root is mounted.
  if (!rdinit_program)
    rdinit_program = "/init";
  if (sys_access(rdinit_program, 0) != 0) {
    rdinit_program = nullptr;
    prepare_namespace();
  }
  load_default_modules();
}

// Runs the init program; returns only when it could not be executed.
int run_init_process(const char *path) {
  init_argv[0] = path;
  return do_execve(getname_kernel(path), init_argv, init_envp);
}

int try_to_run_init_process(const char *path) {
  int ret = run_init_process(path);
  if (ret && ret != -ENOENT)
    pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", path, ret);
  return ret;
}

// The task with the pid.
task_struct *find_task(s32 pid) {
  rcu_read_lock();
  task_struct *p = find_task_by_pid_ns(pid, &init_pid_ns);
  rcu_read_unlock();
  BUG_ON(!p);
  return p;
}

// Process 1: the initcalls, then the init program.
int kernel_init(void *) {
  kernel_init_freeable();
  async_synchronize_full();
  free_initmem();
  pr_warn("This architecture does not have kernel memory protection.\n");
  system_state = SYSTEM_RUNNING;

  if (rdinit_program) {
    int ret = run_init_process(rdinit_program);
    if (!ret)
      return 0;
    pr_err("Failed to execute %s (error %d)\n", rdinit_program, ret);
  }
  if (init_program) {
    int ret = run_init_process(init_program);
    if (!ret)
      return 0;
    panic("Requested init %s failed (error %d).", init_program, ret);
  }
  if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
      !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
    return 0;

  panic("No working init found.  Try passing init= option to kernel. "
        "See Zavik Documentation/admin-guide/init.rst for guidance.");
}

// The boot context creates process 1 (kernel_init) and the kernel-thread
// daemon, then becomes the idle task.
__noreturn void rest_init() {
  rcu_scheduler_starting();
  if (kernel_thread(kernel_init, nullptr, CLONE_FS) < 0)
    panic("rest_init: cannot start the init thread");
  s32 pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
  if (pid < 0)
    panic("rest_init: cannot start kthreadd");
  kthreadd_task = find_task(pid);
  system_state = SYSTEM_SCHEDULING;
  complete(&kthreadd_ready);
  schedule_preempt_disabled();
  cpu_startup_entry(CPUHP_ONLINE);
}

}  // namespace

// The entry code jumps here with interrupts masked, on the initial task's stack.
ZAVIK_ASM_LINKAGE __noreturn void start_kernel() {
  char *command_line;

  // The marker at the stack's end, which overflow checks look for.
  set_task_stack_end_magic(&init_task);
  // Interrupts masked for all of early start-up.
  local_irq_disable();
  early_boot_irqs_disabled = true;
  boot_cpu_init();

  // The version banner.
  pr_notice("%s", zavik_banner);

  // Architecture set-up: boot arguments, memory map, SoC and machine.
  setup_arch(&command_line);

  // The command line differs between machines: mix it in.
  add_device_randomness(command_line, static_cast<unsigned int>(strlen(command_line)));
  // The stack-protector guard of the initial task, once the command line has
  // been mixed into the pool. Only frames entered from here on carry it:
  // start_kernel itself never returns to check its own.
  boot_init_stack_canary();
  // The processor mask of the kernel's space starts empty.
  init_mm.cpu_vm_mask = 0;

  // The saved and static copies of the command line.
  setup_command_line(command_line);

  // Per-processor areas and the boot processor's hot-plug state.
  setup_per_cpu_areas();
  boot_cpu_hotplug_init();
  build_all_zonelists(nullptr);
  page_alloc_init();

  // The command line as the boot loader passed it.
  pr_notice("Kernel command line: %s\n", boot_cmdline);
  static_key_initialized = true;

  // 11, 12. Early options, then every boot option.
  parse_early_param();
  parse_boot_args(static_cmdline);

  // The log buffer, the early caches, the traps, the allocators and the scheduler.
  setup_log_buf(0);
  pidhash_init();
  vfs_caches_init_early();
  sort_main_extable();
  trap_init();
  mem_init();
  kmem_cache_init();
  vmalloc_init();
  sched_init();
  selftest_run_stage(selftest_stage::early);

  // This warning and the one before interrupts go on name their fixed source site.
  if (WARN_AT("init/main", 615, !irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
    local_irq_disable();

  // The pool id table needs the radix-tree nodes.
  radix_tree_init();
  workqueue_init_early();
  rcu_init();
  early_irq_init();
  init_IRQ();
  tick_init();
  init_timers();
  hrtimers_init();
  softirq_init();
  timekeeping_init();
  selftest_run_stage(selftest_stage::interrupts);
  time_init();
  sched_clock_postinit();
  printk_safe_init();

  // Interrupts on.
  WARN_AT("init/main", 647, !irqs_disabled(), "Interrupts were enabled early\n");
  early_boot_irqs_disabled = false;
  local_irq_enable();

  // Late slab set-up and the consoles.
  kmem_cache_init_late();
  console_init();
  selftest_run_stage(selftest_stage::irqs_on);

  // Init arguments that did not fit are reported.
  check_init_args_overflow();

  // mem_encrypt_init: nothing on this system.

  // A RAM disk left below the lowest usable page would have been overwritten.
  if (initrd_region.start && !initrd_region.below_start_ok) {
    unsigned long first_pfn = (initrd_region.start & 0x1fffffff) >> PAGE_SHIFT;
    if (first_pfn < min_low_pfn) {
      pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", first_pfn, min_low_pfn);
      initrd_region.start = 0;
      initrd_region.end = 0;
    }
  }

  // The per-processor page lists, then the late timer hook.
  setup_per_cpu_pageset();
  if (late_time_init_hook)
    late_time_init_hook();

  // Delay-loop calibration.
  calibrate_delay();

  // The buffer-head cache, then pids, reverse maps, credentials, tasks and
  // the VFS caches.
  buffer_init();
  pidmap_init();
  anon_vma_init();
  cred_init();
  fork_init();
  proc_caches_init();
  vfs_caches_init();
  pagecache_init();
  nsfs_init();
  signals_init();
  proc_root_init();

  // The delay loop's result for udelay, then the processor checks.
  current_cpu_data.udelay_val = static_cast<u32>(loops_per_jiffy);
  check_bugs32();

  // The first threads; this context becomes the idle task.
  rest_init();
}

// Releases the init-only region; nothing of it may be used afterwards.
void free_initmem() {
  prom_free_prom_memory();
  free_reserved_area(_sinittext, __bss_start, 0xcc, "unused kernel");
}

}  // namespace zavik
