// The life of an address space: creation for exec, the fork copy, the two
// reference counts (users and the record), the executable file, and the
// release of a task's hold at exit and exec.
#pragma once

#include <zavik/atomic.h>
#include <zavik/mm_struct.h>

namespace zavik {

struct task_struct;
struct file;

// Core-dump filter bits a new space gets when its creator has none.
extern unsigned long default_dump_filter;

// A new empty address space (exec), or NULL.
[[nodiscard]] mm_struct *mm_alloc();
// The fork copy of the current task's space for tsk, or NULL (ENOMEM).
[[nodiscard]] mm_struct *dup_mm(task_struct *tsk);

// Users: at the last one the mappings go (may sleep).
void mmget(mm_struct *mm);
void mmput(mm_struct *mm);
// References to the record; the last frees it.
void mmgrab(mm_struct *mm);
void mmdrop(mm_struct *mm);
// The same, freeing from the system workqueue.
void mmdrop_async(mm_struct *mm);
void __mmdrop(mm_struct *mm);

// tsk's space with a user reference, or NULL (none, or a kernel thread).
[[nodiscard]] mm_struct *get_task_mm(task_struct *tsk);

// tsk's space with a user reference for access to its memory: NULL when it
// has none, ERR_PTR(-EINTR) on a fatal signal, ERR_PTR(-EACCES) when the
// tracing check in mode refuses another process's space.
[[nodiscard]] mm_struct *mm_access(task_struct *tsk, unsigned int mode);

// The executable file with a reference, or NULL.
[[nodiscard]] file *get_mm_exe_file(mm_struct *mm);
[[nodiscard]] file *get_task_exe_file(task_struct *tsk);
void set_mm_exe_file(mm_struct *mm, file *new_exe_file);

// A task lets go of its space: the clear-child-tid wake-up and the vfork
// completion; at exit and at exec after the futex clean-up.
void mm_release(task_struct *tsk, mm_struct *mm);
void exit_mm_release(task_struct *tsk, mm_struct *mm);
void exec_mm_release(task_struct *tsk, mm_struct *mm);

// Special area names for listings: none in this system.
const char *arch_vma_name(vm_area_struct *vma);

// Start-up: the "mm_struct" and area caches, the anon_vma caches.
void proc_caches_init_mm();
void mmap_init();

}  // namespace zavik
