// Program execution: the exec request, the executable formats and the
// helpers the format handlers call.
#pragma once

#include <zavik/compiler.h>
#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct cred;
struct file;
struct filename;
struct mm_struct;
struct module;
struct task_struct;
struct vm_area_struct;
struct coredump_params;

inline constexpr int BINPRM_BUF_SIZE = 128;
// The longest argument or environment string, its NUL included.
inline constexpr unsigned long MAX_ARG_STRLEN = 131072;
// Strings and their pointers may always use this much.
inline constexpr unsigned long ARG_MIN = 131072;
inline constexpr unsigned long ARG_MAX_CAP = 0x600000;
inline constexpr int MAX_ARG_STRINGS = 0x7fffffff;
// Stack room beyond the arguments that the stack region covers at once.
inline constexpr unsigned long STACK_EXPAND_RESERVE = 131072;
// The top of the initial stack region and the first string's end.
inline constexpr unsigned long STACK_TOP = 0x80000000ul;

// Interpreter flags.
inline constexpr unsigned BINPRM_FLAGS_ENFORCE_NONDUMP = 1;
inline constexpr unsigned BINPRM_FLAGS_EXECFD = 2;
inline constexpr unsigned BINPRM_FLAGS_PATH_INACCESSIBLE = 4;

// Why an exec may not raise privileges freely (the unsafe field).
inline constexpr int EXEC_UNSAFE_SHARE = 1;           // file-system context shared outside the group
inline constexpr int EXEC_UNSAFE_PTRACE = 2;          // traced
inline constexpr int EXEC_UNSAFE_NO_NEW_PRIVS = 4;    // the task may gain no privileges

// Personality bits dropped when an exec raises privileges.
inline constexpr u32 PER_CLEAR_ON_SETID = 0x00740000;

// One exec request. The argument strings are staged in kernel memory, laid
// out exactly as they will lie below the top of the new stack, and copied
// there once the new address space is in place.
struct binprm {
  char buf[BINPRM_BUF_SIZE];  // the file's first bytes
  vm_area_struct *vma;        // the new stack region while it is built
  unsigned long vma_pages;    // its pages charged to the old address space
  mm_struct *mm;              // the address space being built (nullptr once installed)
  unsigned long p;            // lowest used byte of the argument area (new-stack address)
  unsigned called_set_creds : 1;  // credentials computed
  unsigned cap_elevated : 1;      // the capability rules raised privileges
  unsigned secureexec : 1;        // run the new program in secure mode
  unsigned recursion_depth;
  ::zavik::file *file;
  ::zavik::cred *cred;  // prepared for the new program; nullptr once committed
  int unsafe;        // EXEC_UNSAFE_* bits
  u32 per_clear;     // personality bits to clear
  int argc, envc;
  const char *filename;
  const char *interp;
  u32 interp_flags;
  u32 interp_data;
  unsigned long loader, exec;
  // The staging area: stage_size bytes that stand for the new-stack range
  // [STACK_TOP - stage_size, STACK_TOP).
  char *stage;
  unsigned long stage_size;
  unsigned long arg_limit;  // the most the strings and their pointers may use
};

struct binfmt {
  list_head lh;
  ::zavik::module *module;
  int (*load_binary)(binprm *bprm);
  int (*load_shlib)(file *f);
  int (*core_dump)(coredump_params *cprm);
  unsigned long min_coredump;
};

void __register_binfmt(binfmt *fmt, int insert);
inline void register_binfmt(binfmt *fmt) { __register_binfmt(fmt, 0); }
void unregister_binfmt(binfmt *fmt);

int do_execve(filename *name, const char __user *const __user *argv, const char __user *const __user *envp);
int do_execveat(int fd, filename *name, const char __user *const __user *argv,
                const char __user *const __user *envp, int flags);
file *open_exec(const char *name);
int prepare_binprm(binprm *bprm);
int copy_strings_kernel(int argc, const char *const *argv, binprm *bprm);
int remove_arg_zero(binprm *bprm);
int bprm_change_interp(const char *interp, binprm *bprm);
int search_binary_handler(binprm *bprm);
int flush_old_exec(binprm *bprm);
void setup_new_exec(binprm *bprm);
void install_exec_creds(binprm *bprm);
int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack);
void set_binfmt(binfmt *new_fmt);
void would_dump(binprm *bprm, file *f);
ssize_t read_code(file *f, unsigned long addr, loff_t pos, size_t len);
void set_dumpable(mm_struct *mm, int value);
void __set_task_comm(task_struct *tsk, const char *from, bool exec);
char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk);
// Where a new stack starts below sp.
unsigned long arch_align_stack(unsigned long sp);

// Executable-stack modes of setup_arg_pages.
inline constexpr int EXSTACK_DEFAULT = 0;
inline constexpr int EXSTACK_DISABLE_X = 1;
inline constexpr int EXSTACK_ENABLE_X = 2;

// Reads a whole regular file into a buffer (vmalloc'ed unless preallocated).
enum kernel_read_file_id { READING_UNKNOWN = 0, READING_FIRMWARE = 1, READING_FIRMWARE_PREALLOC_BUFFER = 2,
                           READING_MODULE = 3 };
int kernel_read_file(file *f, void **buf, loff_t *size, loff_t max_size, kernel_read_file_id id);
int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size, kernel_read_file_id id);
int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size, kernel_read_file_id id);

// The two formats, registered at the core initcall level (scripts first).
int load_script(binprm *bprm);
int load_elf_binary(binprm *bprm);

}  // namespace zavik
