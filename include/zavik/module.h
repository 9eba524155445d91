// Loadable modules: the module record, references that keep a module from
// being unloaded while code or data of it are in use, exported symbols, the
// address tests and the module side of the symbol lookups.
#pragma once

#include <zavik/compiler.h>
#include <zavik/kobject.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/types.h>
#include <zavik/atomic.h>

namespace zavik {

struct module;
struct kernel_param;
struct notifier_block;
struct completion;
struct exception_table_entry;
struct module_param_attrs;
struct module_sect_attrs;
struct module_notes_attrs;

inline constexpr int MODULE_NAME_LEN = 60;

enum module_state : int {
  MODULE_STATE_LIVE = 0,
  MODULE_STATE_COMING = 1,
  MODULE_STATE_GOING = 2,
  MODULE_STATE_UNFORMED = 3,
};

// An exported symbol: its address and name.
struct kernel_symbol {
  unsigned long value;
  const char *name;
};

// An ELF32 symbol as the module's symbol table holds it.
struct elf32_sym {
  u32 st_name;
  u32 st_value;
  u32 st_size;
  u8 st_info;
  u8 st_other;
  u16 st_shndx;
};

struct mod_kallsyms {
  elf32_sym *symtab;
  unsigned int num_symtab;
  char *strtab;
};

// The /sys/module/NAME directory of a module (or of built-in parameters).
struct module_kobject {
  kobject kobj;
  module *mod;
  kobject *drivers_dir;
  module_param_attrs *mp;
  completion *kobj_completion;
};

// The processor code's per-module state (arch/mips/kernel/module.cpp).
struct mips_hi16;
struct mod_arch_specific {
  list_head dbe_list;  // link in the list of module bus-error tables
  const exception_table_entry *dbe_start, *dbe_end;
  mips_hi16 *r_mips_hi16_list;  // HI16 relocations waiting for their LO16
  void *phys_plt_tbl;           // trampolines for code in KSEG0
  void *virt_plt_tbl;           // trampolines for code in the vmalloc area
  unsigned int phys_plt_offset, virt_plt_offset;
};

struct module_layout {
  void *base;
  unsigned int size, text_size, ro_size, ro_after_init_size;
};

// A file of /sys/module/NAME.
struct module_attribute {
  struct attribute attr;
  ssize_t (*show)(module_attribute *, module_kobject *, char *);
  ssize_t (*store)(module_attribute *, module_kobject *, const char *, size_t);
  void (*setup)(module *, const char *);
  int (*test)(module *);
  void (*free)(module *);
};

// The record: the object's ".gnu.linkonce.this_module" section, copied into
// the module's core area. The object supplies the name (byte 12) and the
// init (byte 208) and exit (byte 336) routines; the loader sets the rest.
struct module {
  module_state state;
  list_head list;
  char name[MODULE_NAME_LEN];
  module_kobject mkobj;
  module_attribute *modinfo_attrs;
  const char *version;
  const char *srcversion;
  kobject *holders_dir;
  const kernel_symbol *syms;
  const s32 *crcs;
  unsigned int num_syms;
  mutex param_lock;
  kernel_param *kp;
  unsigned int num_kp;
  unsigned int num_gpl_syms;
  const kernel_symbol *gpl_syms;
  const s32 *gpl_crcs;
  bool async_probe_requested;
  const kernel_symbol *gpl_future_syms;
  const s32 *gpl_future_crcs;
  unsigned int num_gpl_future_syms;
  unsigned int num_exentries;
  exception_table_entry *extable;
  int (*init)();
  module_layout core_layout;
  module_layout init_layout;
  mod_arch_specific arch;
  u32 taints;
  mod_kallsyms *kallsyms;
  mod_kallsyms core_kallsyms;
  module_sect_attrs *sect_attrs;
  module_notes_attrs *notes_attrs;
  char *args;
  list_head source_list;  // usage records of modules that use this one
  list_head target_list;  // usage records of modules this one uses
  void (*exit)();
  atomic_t refcnt;
};
#if defined(ZAVIK_TARGET)
static_assert(__builtin_offsetof(module, name) == 12);
static_assert(__builtin_offsetof(module, init) == 208);
static_assert(__builtin_offsetof(module, exit) == 336);
static_assert(sizeof(module) == 344);
#endif

// Exports sym to modules under its own name (in this namespace, so modules
// declare it extern "C" with that name).
#define EXPORT_SYMBOL(sym)                                                                                    \
  [[gnu::used, gnu::section("__ksymtab_strings")]] static const char __kstrtab_##sym[] = #sym;              \
  [[gnu::used, gnu::section("___ksymtab+" #sym)]] static const ::zavik::kernel_symbol __ksymtab_##sym = { \
      reinterpret_cast<unsigned long>(&sym), __kstrtab_##sym}
#define EXPORT_SYMBOL_GPL(sym)                                                                                \
  [[gnu::used, gnu::section("__ksymtab_strings")]] static const char __kstrtab_##sym[] = #sym;              \
  [[gnu::used, gnu::section("___ksymtab_gpl+" #sym)]] static const ::zavik::kernel_symbol __ksymtab_##sym = { \
      reinterpret_cast<unsigned long>(&sym), __kstrtab_##sym}

// Takes a reference on mod; NULL (built-in code) always succeeds. False when
// the module is going away.
[[nodiscard]] bool try_module_get(module *mod);
// Drops a reference taken with try_module_get; NULL is ignored.
void module_put(module *mod);
void __module_get(module *mod);
int module_refcount(module *mod);
__noreturn void __module_put_and_exit(module *mod, long code);
int ref_module(module *a, module *b);

inline bool module_is_live(const module *mod) { return mod->state != MODULE_STATE_GOING; }
inline const char *module_name(const module *mod) { return mod ? mod->name : "kernel"; }

// The exported symbol named name and its owner (NULL: the kernel).
const kernel_symbol *find_symbol(const char *name, module **owner, const s32 **crc, bool gplok, bool warn);
bool each_symbol_section(bool (*fn)(const kernel_symbol *start, unsigned int num, module *owner, void *data),
                         void *data);
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
void symbol_put_addr(void *addr);

module *__module_address(unsigned long addr);
module *__module_text_address(unsigned long addr);
bool is_module_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
bool is_module_percpu_address(unsigned long addr);
bool __is_module_percpu_address(unsigned long addr, unsigned long *can_addr);
const exception_table_entry *search_module_extables(unsigned long addr);
module *find_module(const char *name);
void print_modules();

int register_module_notifier(notifier_block *nb);
int unregister_module_notifier(notifier_block *nb);

// Module side of the symbol lookups.
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
                                  char *namebuf);
int lookup_module_symbol_name(unsigned long addr, char *symname);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                               char *name);
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported);
unsigned long module_kallsyms_lookup_name(const char *name);
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, module *, unsigned long), void *data);

extern mutex module_mutex;
extern list_head modules;

}  // namespace zavik
