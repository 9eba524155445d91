// The module loader and the module records: init_module and finit_module
// (the checks, the layout of the core and init areas, symbol resolution,
// relocation, arguments, sysfs and the call of the init routine),
// references and usage records, exported-symbol search, the address tests,
// delete_module, /proc/modules, the oops line and the module side of the
// symbol lookups.
#include <zavik/async.h>
#include <zavik/binfmts.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/completion.h>
#include <zavik/ctype.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/extable.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/kallsyms.h>
#include <zavik/kernel.h>
#include <zavik/kernel_extable.h>
#include <zavik/mm_types.h>
#include <zavik/sched/task.h>
#include <zavik/moduleloader.h>
#include <zavik/moduleparam.h>
#include <zavik/notifier.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/sysfs.h>
#include <zavik/uaccess.h>
#include <zavik/vmalloc.h>
#include <zavik/wait.h>
#include <asm/cacheflush.h>

#include "module_layout.h"

// Turns a relocatable object from user space into running kernel code and takes it out again.
// Loading checks the image, places its sections in a core and an init area, copies them, binds
// symbols, patches relocations, and then runs the init routine, after which the init area is
// released. A module's state steers who may see it: lookups pass over it while unformed, and
// others can take references once it is coming or live. The module list changes under
// module_mutex, while address lookups walk it under RCU, so memory is freed only after a grace
// period. Waiters for a state change sleep on module_wq.
ZAVIK_ASM_LINKAGE const zavik::kernel_symbol __start___ksymtab[], __stop___ksymtab[];
ZAVIK_ASM_LINKAGE const zavik::kernel_symbol __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
ZAVIK_ASM_LINKAGE const zavik::kernel_symbol __start___ksymtab_gpl_future[], __stop___ksymtab_gpl_future[];

namespace zavik {

extern char *module_blacklist;
extern int modules_disabled;
extern kset *module_kset;
extern const kobj_type module_ktype;

// Guards changes to the module list, the usage records and the step from unformed to coming. The
// notifier chain and a module's init and exit routines are called without it.
DEFINE_MUTEX(module_mutex);
LIST_HEAD(modules);

namespace {

// Lowest and highest address of any module area, for fast rejection.
unsigned long module_addr_min = ~0ul, module_addr_max;
// Woken when a module has gone live, has been removed or has failed to load. Loads sleep here that
// wait for a module of the same name or for the owner of a symbol they need.
DECLARE_WAIT_QUEUE_HEAD(module_wq);
BLOCKING_NOTIFIER_HEAD(module_notify_list);
char last_unloaded_module[MODULE_NAME_LEN + 1];

// Marks an offset as belonging to the init area. An offset of 0x80000040 in sect_offs means byte
// 0x40 of the init area, while 0x40 means the same byte of the core area.
constexpr unsigned long INIT_OFFSET_MASK = 1ul << 31;
// Has the init mark set as well, so code must compare with UNPLACED before it takes the value for
// an init offset.
constexpr unsigned long UNPLACED = ~0ul;

// A module A's use of module B: a link in B's source list and A's target list.
struct module_use {
  list_head source_list;
  list_head target_list;
  module *source, *target;
};

// What loading keeps while it runs.
struct load_info {
  const char *name;
  elf32_ehdr *hdr;
  unsigned long len;
  elf32_shdr *sechdrs;
  char *secstrings, *strtab;
  unsigned long symoffs, stroffs, init_typeoffs, core_typeoffs;
  unsigned long *sect_offs;  // each section's offset in its area, or UNPLACED
  struct {
    unsigned int sym, str, mod, vers, info;
  } index;
};

// An area of size 0 contains no address. That is how the init area drops out of the tests once
// do_init_module has zeroed its layout.
bool within(unsigned long addr, const void *base, unsigned int size) {
  auto b = reinterpret_cast<unsigned long>(base);
  return addr >= b && addr < b + size;
}
bool within_module_core(unsigned long addr, const module *mod) {
  return within(addr, mod->core_layout.base, mod->core_layout.size);
}
bool within_module_init(unsigned long addr, const module *mod) {
  return within(addr, mod->init_layout.base, mod->init_layout.size);
}
bool within_module(unsigned long addr, const module *mod) {
  return within_module_init(addr, mod) || within_module_core(addr, mod);
}

// ---- Exported symbols -------------------------------------------------------------

struct find_symbol_arg {
  const char *name;
  module *owner;
  const kernel_symbol *sym;
};

// Stops at the first match. A null owner in the result means that the kernel itself exports the
// symbol.
bool find_in_table(const kernel_symbol *start, unsigned int num, module *owner, void *data) {
  auto *fsa = static_cast<find_symbol_arg *>(data);
  for (unsigned int i = 0; i < num; i++) {
    if (!strcmp(start[i].name, fsa->name)) {
      fsa->owner = owner;
      fsa->sym = &start[i];
      return true;
    }
  }
  return false;
}

}  // namespace

// Offers the kernel's own tables first and then those of the modules, until fn returns true, so a
// kernel symbol is found before a module's of the same name. The callers here that search by name
// hold module_mutex, which keeps the list and the owner from changing.
bool each_symbol_section(bool (*fn)(const kernel_symbol *, unsigned int, module *, void *), void *data) {
  auto count = [](const kernel_symbol *a, const kernel_symbol *b) { return static_cast<unsigned int>(b - a); };
  if (fn(__start___ksymtab, count(__start___ksymtab, __stop___ksymtab), nullptr, data) ||
      fn(__start___ksymtab_gpl, count(__start___ksymtab_gpl, __stop___ksymtab_gpl), nullptr, data) ||
      fn(__start___ksymtab_gpl_future, count(__start___ksymtab_gpl_future, __stop___ksymtab_gpl_future), nullptr,
         data))
    return true;
  module *mod;
  list_for_each_entry(mod, &modules, list) {
    // An unformed module's tables may not be set up yet or may be on their way out.
    if (mod->state == MODULE_STATE_UNFORMED)
      continue;
    if (fn(mod->syms, mod->num_syms, mod, data) || fn(mod->gpl_syms, mod->num_gpl_syms, mod, data) ||
        fn(mod->gpl_future_syms, mod->num_gpl_future_syms, mod, data))
      return true;
  }
  return false;
}

// Takes no reference on the owner; a caller that keeps the address has to get one before it lets
// go of module_mutex. The two flags have no effect on the search, and crc is set to null if asked
// for.
const kernel_symbol *find_symbol(const char *name, module **owner, const s32 **crc, bool, bool) {
  find_symbol_arg fsa = {name, nullptr, nullptr};
  if (!each_symbol_section(find_in_table, &fsa))
    return nullptr;
  if (owner)
    *owner = fsa.owner;
  if (crc)
    *crc = nullptr;
  return fsa.sym;
}

// ---- References -------------------------------------------------------------------

bool try_module_get(module *mod) {
  // Null stands for the kernel itself, which cannot be unloaded, so there is nothing to count.
  if (!mod)
    return true;
  if (!module_is_live(mod))
    return false;
  // A count of zero means that unloading has taken the base reference. It must not rise again, or
  // the module's memory would be freed under the new user.
  return atomic_inc_not_zero(&mod->refcnt);
}

void __module_get(module *mod) {
  if (mod)
    atomic_inc(&mod->refcnt);
}

void module_put(module *mod) {
  if (!mod)
    return;
  int old = atomic_read(&mod->refcnt);
  // Guards against a put without a get: the count is left alone instead of going below zero.
  if (old <= 0) {
    WARN_ON_AT("kernel/module.c", __LINE__, true);
    return;
  }
  atomic_dec(&mod->refcnt);
}

// One reference is the module's own from load to unload and is not shown to callers. A live module
// with a count of 3 has 2 users, and one whose base reference is gone gives -1.
int module_refcount(module *mod) { return atomic_read(&mod->refcnt) - 1; }

void __module_put_and_exit(module *mod, long code) {
  module_put(mod);
  do_exit(code);
}

namespace {

// Keeps a pair of modules to one usage record, however many symbols they share.
bool already_uses(module *a, module *b) {
  module_use *use;
  list_for_each_entry(use, &b->source_list, source_list) {
    if (use->source == a)
      return true;
  }
  return false;
}

void module_unload_free(module *mod) {
  mutex_lock(&module_mutex);
  module_use *use, *tmp;
  // The safe form of the walk is needed because each record is freed on the way. The put gives
  // back the reference that ref_module took for it.
  list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
    module *i = use->target;
    list_del(&use->source_list);
    list_del(&use->target_list);
    kfree(use);
    module_put(i);
  }
  mutex_unlock(&module_mutex);
}

}  // namespace

// Makes a the user of b, with one reference for the pair. The caller holds module_mutex. A null b,
// meaning the kernel, and a use already recorded succeed without doing anything.
int ref_module(module *a, module *b) {
  if (!b || already_uses(a, b))
    return 0;
  BUG_ON(b->state == MODULE_STATE_UNFORMED);
  // A module still in its init routine may yet fail and vanish. The error is a request to wait,
  // and resolve_symbol_wait tries again on it.
  if (b->state == MODULE_STATE_COMING)
    return -EBUSY;
  if (!try_module_get(b))
    return -ENOENT;
  auto *use = static_cast<module_use *>(kmalloc(sizeof(module_use), GFP_ATOMIC));
  if (!use) {
    pr_warn("%s: out of memory loading\n", a->name);
    module_put(b);
    return -ENOMEM;
  }
  use->source = a;
  use->target = b;
  list_add(&use->source_list, &b->source_list);
  list_add(&use->target_list, &a->target_list);
  return 0;
}

void *__symbol_get(const char *name) {
  module *owner;
  mutex_lock(&module_mutex);
  const kernel_symbol *sym = find_symbol(name, &owner, nullptr, true, true);
  if (sym && owner) {
    BUG_ON(owner->state == MODULE_STATE_UNFORMED);
    // Here the caller does not wait for an owner that is still initialising: the symbol counts as
    // absent, just as when the reference cannot be had.
    if (owner->state == MODULE_STATE_COMING || !try_module_get(owner))
      sym = nullptr;
  }
  mutex_unlock(&module_mutex);
  return sym ? reinterpret_cast<void *>(sym->value) : nullptr;
}

void __symbol_put(const char *name) {
  module *owner;
  mutex_lock(&module_mutex);
  const kernel_symbol *sym = find_symbol(name, &owner, nullptr, true, false);
  // The symbol must still be there, since the caller is giving back a reference that kept its
  // owner loaded. For a kernel symbol the owner is null and the put does nothing.
  BUG_ON(!sym);
  module_put(owner);
  mutex_unlock(&module_mutex);
}

void symbol_put_addr(void *addr) {
  auto a = reinterpret_cast<unsigned long>(addr);
  // Kernel text belongs to no module, so no reference was counted for it.
  if (core_kernel_text(a))
    return;
  module *m = __module_text_address(a);
  BUG_ON(!m);
  module_put(m);
}

// ---- Address tests ----------------------------------------------------------------

module *__module_address(unsigned long addr) {
  // A quick refusal for the common case of a kernel address. The upper bound is one past the end
  // of an area; an address equal to it gets through here but fails the exact test below.
  if (addr < module_addr_min || addr > module_addr_max)
    return nullptr;
  module *mod;
  list_for_each_entry(mod, &modules, list) {
    if (within_module(addr, mod))
      return mod->state == MODULE_STATE_UNFORMED ? nullptr : mod;
  }
  return nullptr;
}

// Narrows the match to the executable part, which the layout puts at the start of each area. An
// address in a module's data gives null.
module *__module_text_address(unsigned long addr) {
  module *mod = __module_address(addr);
  if (mod && !within(addr, mod->init_layout.base, mod->init_layout.text_size) &&
      !within(addr, mod->core_layout.base, mod->core_layout.text_size))
    mod = nullptr;
  return mod;
}

bool is_module_address(unsigned long addr) { return __module_address(addr) != nullptr; }
bool is_module_text_address(unsigned long addr) { return __module_text_address(addr) != nullptr; }
bool is_module_percpu_address(unsigned long) { return false; }
bool __is_module_percpu_address(unsigned long, unsigned long *) { return false; }

const exception_table_entry *search_module_extables(unsigned long addr) {
  module *mod = __module_address(addr);
  if (!mod || !mod->num_exentries)
    return nullptr;
  return search_extable(mod->extable, mod->num_exentries, addr);
}

const exception_table_entry *search_dbe_tables(unsigned long addr) { return search_module_dbetables(addr); }

// Passes over unformed modules, so that delete_module cannot get hold of one still being built or
// already being torn down. find_module_all is the variant that sees them too.
module *find_module(const char *name) {
  module *mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state != MODULE_STATE_UNFORMED && !strcmp(mod->name, name))
      return mod;
  }
  return nullptr;
}

int register_module_notifier(notifier_block *nb) {
  return blocking_notifier_chain_register(&module_notify_list, nb);
}
int unregister_module_notifier(notifier_block *nb) {
  return blocking_notifier_chain_unregister(&module_notify_list, nb);
}

// ---- Flags and listings -----------------------------------------------------------

namespace {

// The taint bits a module can carry, with their letters.
constexpr struct {
  unsigned bit;
  char letter;
} module_taint_letters[] = {{0, 'G'}, {1, 'F'}, {10, 'C'}, {12, 'O'}, {15, 'K'}};

// Writes the letters without a terminator and returns their number, so a caller can put more
// behind them.
size_t module_flags_taint(const module *mod, char *buf) {
  size_t l = 0;
  for (const auto &t : module_taint_letters)
    if (mod->taints & (1u << t.bit))
      buf[l++] = t.letter;
  return l;
}

// The result is empty for a live module without taints, and otherwise something like (O+) for one
// with taint bit 12 that is still loading. At most five letters, two brackets, one sign and the
// NUL are written, 9 bytes, so the callers' 16 suffice.
char *module_flags(const module *mod, char *buf) {
  size_t bx = 0;
  BUG_ON(mod->state == MODULE_STATE_UNFORMED);
  if (mod->taints || mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING) {
    buf[bx++] = '(';
    bx += module_flags_taint(mod, buf + bx);
    if (mod->state == MODULE_STATE_GOING)
      buf[bx++] = '-';
    if (mod->state == MODULE_STATE_COMING)
      buf[bx++] = '+';
    buf[bx++] = ')';
  }
  buf[bx] = '\0';
  return buf;
}

}  // namespace

void print_modules() {
  char buf[16];
  printk(KERN_DEFAULT "Modules linked in:");
  module *mod;
  // Walks the list without taking module_mutex: this is output for an oops, whose context may not
  // sleep or may already hold the mutex.
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED)
      continue;
    pr_cont(" %s%s", mod->name, module_flags(mod, buf));
  }
  if (last_unloaded_module[0])
    pr_cont(" [last unloaded: %s]", last_unloaded_module);
  pr_cont("\n");
}

namespace {

// The mutex is taken here and released in m_stop, so the list stands still while one batch of
// output is made. Between two batches modules may come and go.
void *m_start(seq_file *, loff_t *pos) {
  mutex_lock(&module_mutex);
  return seq_list_start(&modules, *pos);
}
void *m_next(seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &modules, pos); }
void m_stop(seq_file *, void *) { mutex_unlock(&module_mutex); }

int m_show(seq_file *m, void *p) {
  module *mod = list_entry(static_cast<list_head *>(p), module, list);
  char buf[16];
  if (mod->state == MODULE_STATE_UNFORMED)
    return 0;
  seq_printf(m, "%s %u", mod->name, mod->init_layout.size + mod->core_layout.size);
  seq_printf(m, " %i ", module_refcount(mod));
  bool printed = false;
  module_use *use;
  list_for_each_entry(use, &mod->source_list, source_list) {
    printed = true;
    seq_printf(m, "%s,", use->source->name);
  }
  // An init routine without an exit routine means that the module cannot be unloaded, which
  // sys_delete_module enforces by the same test.
  if (mod->init && !mod->exit) {
    printed = true;
    seq_puts(m, "[permanent],");
  }
  if (!printed)
    seq_puts(m, "-");
  seq_printf(m, " %s", mod->state == MODULE_STATE_GOING    ? "Unloading"
                       : mod->state == MODULE_STATE_COMING ? "Loading"
                                                           : "Live");
  seq_printf(m, " 0x%pK", mod->core_layout.base);
  if (mod->taints)
    seq_printf(m, " %s", module_flags(mod, buf));
  seq_puts(m, "\n");
  return 0;
}

const seq_operations modules_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = m_show};

int modules_open(inode *, file *file) { return seq_open(file, &modules_op); }

const file_operations proc_modules_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = modules_open,
    .release = seq_release,
};

__init int proc_modules_init() {
  proc_create("modules", 0, nullptr, &proc_modules_operations);
  return 0;
}
device_initcall(proc_modules_init);

}  // namespace

// ---- Module symbols for address lookups ----------------------------------------------

namespace {

bool is_arm_mapping_symbol(const char *str) {
  if (str[0] == '.' && str[1] == 'L')
    return true;
  return str[0] == '$' && strchr("axtd", str[1]) && (str[2] == '\0' || str[2] == '.');
}

const char *kallsyms_symbol_name(const mod_kallsyms *ks, unsigned int i) { return ks->strtab + ks->symtab[i].st_name; }

// Finds the symbol with the highest address not above addr. For symbols at 0x100 and 0x180 and an
// address of 0x120 the result is the first, with offset 0x20 and size 0x80. The size is thus the
// distance to the next symbol and not the one recorded in the symbol table.
const char *get_ksymbol(module *mod, unsigned long addr, unsigned long *size, unsigned long *offset) {
  const mod_kallsyms *ks = mod->kallsyms;
  unsigned long nextval;
  // For the last symbol the end of its area's text serves as the upper limit.
  if (within_module_init(addr, mod))
    nextval = reinterpret_cast<unsigned long>(mod->init_layout.base) + mod->init_layout.text_size;
  else
    nextval = reinterpret_cast<unsigned long>(mod->core_layout.base) + mod->core_layout.text_size;
  // Entry 0 is the null symbol, so an index of 0 can stand for nothing found.
  unsigned int best = 0;
  for (unsigned int i = 1; i < ks->num_symtab; i++) {
    const elf32_sym *s = &ks->symtab[i];
    if (s->st_shndx == SHN_UNDEF)
      continue;
    const char *name = kallsyms_symbol_name(ks, i);
    if (!*name || is_arm_mapping_symbol(name))
      continue;
    if (s->st_value <= addr && s->st_value > ks->symtab[best].st_value)
      best = i;
    if (s->st_value > addr && s->st_value < nextval)
      nextval = s->st_value;
  }
  if (!best)
    return nullptr;
  if (size)
    *size = nextval - ks->symtab[best].st_value;
  if (offset)
    *offset = addr - ks->symtab[best].st_value;
  return kallsyms_symbol_name(ks, best);
}

}  // namespace

const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
                                  char *namebuf) {
  const char *ret = nullptr;
  rcu_read_lock();
  module *mod = __module_address(addr);
  if (mod) {
    if (modname)
      *modname = mod->name;
    ret = get_ksymbol(mod, addr, size, offset);
    if (ret) {
      // The name is copied inside the read section, because the string lies in module memory that
      // may be freed after it. modname, in contrast, is handed out as a pointer into the module
      // record.
      strncpy(namebuf, ret, KSYM_NAME_LEN - 1);
      ret = namebuf;
    }
  }
  rcu_read_unlock();
  return ret;
}

int lookup_module_symbol_name(unsigned long addr, char *symname) {
  return lookup_module_symbol_attrs(addr, nullptr, nullptr, nullptr, symname);
}

int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                               char *name) {
  rcu_read_lock();
  module *mod;
  list_for_each_entry(mod, &modules, list) {
    // Areas do not overlap, so the first module that contains addr is the only candidate. If it
    // has no fitting symbol, the search ends with -ERANGE.
    if (mod->state == MODULE_STATE_UNFORMED || !within_module(addr, mod))
      continue;
    const char *sym = get_ksymbol(mod, addr, size, offset);
    if (!sym)
      break;
    if (modname)
      (void)strscpy(modname, mod->name, MODULE_NAME_LEN);
    (void)strscpy(name, sym, KSYM_NAME_LEN);
    rcu_read_unlock();
    return 0;
  }
  rcu_read_unlock();
  return -ERANGE;
}

int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported) {
  rcu_read_lock();
  module *mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED)
      continue;
    const mod_kallsyms *ks = mod->kallsyms;
    // symnum counts through the modules as if their tables were joined together. With tables of 10
    // and 5 entries, number 12 skips the first table and is entry 2 of the second; number 15 is
    // past the end.
    if (symnum < ks->num_symtab) {
      const elf32_sym *s = &ks->symtab[symnum];
      *value = s->st_value;
      *type = static_cast<char>(s->st_info);
      (void)strscpy(name, kallsyms_symbol_name(ks, symnum), KSYM_NAME_LEN);
      (void)strscpy(module_name, mod->name, MODULE_NAME_LEN);
      *exported = 0;
      for (unsigned int i = 0; i < mod->num_syms; i++)
        if (mod->syms[i].value == *value && !strcmp(mod->syms[i].name, name))
          *exported = 1;
      rcu_read_unlock();
      return 0;
    }
    symnum -= ks->num_symtab;
  }
  rcu_read_unlock();
  return -ERANGE;
}

namespace {

unsigned long mod_find_symname(module *mod, const char *name) {
  const mod_kallsyms *ks = mod->kallsyms;
  // Undefined symbols are passed over, since this module merely refers to them. A result of 0
  // means not found.
  for (unsigned int i = 0; i < ks->num_symtab; i++)
    if (!strcmp(name, kallsyms_symbol_name(ks, i)) && ks->symtab[i].st_shndx != SHN_UNDEF)
      return ks->symtab[i].st_value;
  return 0;
}

}  // namespace

unsigned long module_kallsyms_lookup_name(const char *name) {
  unsigned long ret = 0;
  rcu_read_lock();
  // A name may carry its module in front: for "abc:foo" only the module abc is searched for foo.
  // The length is compared as well as the letters, so that abc does not match a module called
  // abcd.
  const char *colon = strnchr(name, MODULE_NAME_LEN, ':');
  module *mod;
  if (colon) {
    list_for_each_entry(mod, &modules, list) {
      if (mod->state != MODULE_STATE_UNFORMED && strlen(mod->name) == static_cast<size_t>(colon - name) &&
          !strncmp(mod->name, name, colon - name)) {
        ret = mod_find_symname(mod, colon + 1);
        break;
      }
    }
  } else {
    list_for_each_entry(mod, &modules, list) {
      if (mod->state == MODULE_STATE_UNFORMED)
        continue;
      if ((ret = mod_find_symname(mod, name)) != 0)
        break;
    }
  }
  rcu_read_unlock();
  return ret;
}

// The first non-zero result of fn ends the walk and is returned. fn runs with module_mutex held,
// so it must not take that mutex itself.
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, module *, unsigned long), void *data) {
  mutex_lock(&module_mutex);
  int ret = 0;
  module *mod;
  list_for_each_entry(mod, &modules, list) {
    if (mod->state == MODULE_STATE_UNFORMED)
      continue;
    const mod_kallsyms *ks = mod->kallsyms;
    for (unsigned int i = 0; i < ks->num_symtab && !ret; i++)
      ret = fn(data, kallsyms_symbol_name(ks, i), mod, ks->symtab[i].st_value);
    if (ret)
      break;
  }
  mutex_unlock(&module_mutex);
  return ret;
}

// ---- sysfs ------------------------------------------------------------------------

namespace {

ssize_t show_refcnt(module_attribute *, module_kobject *mk, char *buf) {
  return sprintf(buf, "%i\n", module_refcount(mk->mod));
}
ssize_t show_initstate(module_attribute *, module_kobject *mk, char *buf) {
  const char *state = mk->mod->state == MODULE_STATE_LIVE     ? "live"
                      : mk->mod->state == MODULE_STATE_COMING ? "coming"
                                                              : "going";
  return sprintf(buf, "%s\n", state);
}
ssize_t show_coresize(module_attribute *, module_kobject *mk, char *buf) {
  return sprintf(buf, "%u\n", mk->mod->core_layout.size);
}
ssize_t show_initsize(module_attribute *, module_kobject *mk, char *buf) {
  return sprintf(buf, "%u\n", mk->mod->init_layout.size);
}
ssize_t show_taint(module_attribute *, module_kobject *mk, char *buf) {
  size_t l = module_flags_taint(mk->mod, buf);
  buf[l++] = '\n';
  return static_cast<ssize_t>(l);
}
ssize_t store_uevent(module_attribute *, module_kobject *mk, const char *buffer, size_t count) {
  int rc = kobject_synth_uevent(&mk->kobj, buffer, count);
  return rc ? rc : static_cast<ssize_t>(count);
}

// version and srcversion: a copy of the ".modinfo" string.
ssize_t show_version(module_attribute *, module_kobject *mk, char *buf) {
  return sprintf(buf, "%s\n", mk->mod->version);
}
ssize_t show_srcversion(module_attribute *, module_kobject *mk, char *buf) {
  return sprintf(buf, "%s\n", mk->mod->srcversion);
}
// The string is copied because the .modinfo section is not loaded and goes away with the image. A
// missing tag or a failed copy leaves null, and the test function then keeps the file out of
// sysfs.
void setup_version(module *mod, const char *s) { mod->version = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
void setup_srcversion(module *mod, const char *s) { mod->srcversion = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
int test_version(module *mod) { return mod->version != nullptr; }
int test_srcversion(module *mod) { return mod->srcversion != nullptr; }
void free_version(module *mod) {
  kfree(mod->version);
  mod->version = nullptr;
}
void free_srcversion(module *mod) {
  kfree(mod->srcversion);
  mod->srcversion = nullptr;
}

// One table drives the whole life of these files: setup at load time, test before a file is made
// or removed, and free at the end. For version and srcversion the attribute name is also the tag
// looked up in .modinfo.
module_attribute modinfo_attrs[] = {
    {.attr = {"uevent", 0200}, .show = nullptr, .store = store_uevent},
    {.attr = {"version", 0444}, .show = show_version, .setup = setup_version, .test = test_version,
     .free = free_version},
    {.attr = {"srcversion", 0444}, .show = show_srcversion, .setup = setup_srcversion, .test = test_srcversion,
     .free = free_srcversion},
    {.attr = {"initstate", 0444}, .show = show_initstate},
    {.attr = {"coresize", 0444}, .show = show_coresize},
    {.attr = {"initsize", 0444}, .show = show_initsize},
    {.attr = {"taint", 0444}, .show = show_taint},
    {.attr = {"refcnt", 0444}, .show = show_refcnt},
};

int module_add_modinfo_attrs(module *mod) {
  for (auto &a : modinfo_attrs) {
    if (a.test && !a.test(mod))
      continue;
    int err = sysfs_create_file(&mod->mkobj.kobj, &a.attr);
    if (err)
      return err;
  }
  return 0;
}

void module_remove_modinfo_attrs(module *mod) {
  for (auto &a : modinfo_attrs) {
    // The test has to run before the free, since the free clears the field that the test reads.
    if (a.test && !a.test(mod))
      continue;
    sysfs_remove_file(&mod->mkobj.kobj, &a.attr);
    if (a.free)
      a.free(mod);
  }
}

// Puts a link to this module into the holders directory of each module it uses. A link that cannot
// be made is only reported, as the usage record is what protects the other module.
void add_usage_links(module *mod) {
  module_use *use;
  mutex_lock(&module_mutex);
  list_for_each_entry(use, &mod->target_list, target_list) {
    if (sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name))
      pr_warn("%s: holders link in %s not made\n", mod->name, use->target->name);
  }
  mutex_unlock(&module_mutex);
}

void del_usage_links(module *mod) {
  module_use *use;
  mutex_lock(&module_mutex);
  list_for_each_entry(use, &mod->target_list, target_list)
    sysfs_remove_link(use->target->holders_dir, mod->name);
  mutex_unlock(&module_mutex);
}

}  // namespace

// /sys/module/NAME/sections: one file per loaded section with its address.
struct module_sect_attr {
  module_attribute mattr;
  char *name;
  unsigned long address;
};
struct module_sect_attrs {
  attribute_group grp;
  unsigned int nsections;
  module_sect_attr attrs[];
};

// /sys/module/NAME/notes: the bytes of each loaded note section.
struct module_notes_attrs {
  kobject *dir;
  unsigned int notes;
  bin_attribute attrs[];
};

namespace {

// Empty sections are left out. The count and the fill loops of both groups share this test, so
// that they agree on how many entries there are.
bool sect_loaded(const elf32_shdr *s) { return (s->sh_flags & SHF_ALLOC) && s->sh_size; }

ssize_t module_sect_show(module_attribute *mattr, module_kobject *, char *buf) {
  auto *sattr = container_of(mattr, module_sect_attr, mattr);
  return sprintf(buf, "0x%pK\n", reinterpret_cast<void *>(sattr->address));
}

// Also used on a half-built group: nsections counts only entries whose name was allocated, and
// freeing a null attribute array is harmless.
void free_sect_attrs(module_sect_attrs *sect_attrs) {
  for (unsigned int i = 0; i < sect_attrs->nsections; i++)
    kfree(sect_attrs->attrs[i].name);
  kfree(sect_attrs->grp.attrs);
  kfree(sect_attrs);
}

// Failures only leave the group out.
void add_sect_attrs(module *mod, const load_info *info) {
  unsigned int nloaded = 0;
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
    if (sect_loaded(&info->sechdrs[i]))
      nloaded++;
  auto *sect_attrs = static_cast<module_sect_attrs *>(
      kzalloc(sizeof(module_sect_attrs) + nloaded * sizeof(module_sect_attr), GFP_KERNEL));
  if (!sect_attrs)
    return;
  // One slot more than there are sections: the zeroed last one ends the list for sysfs.
  auto **attrs = static_cast<attribute **>(kcalloc(nloaded + 1, sizeof(attribute *), GFP_KERNEL));
  sect_attrs->grp.name = "sections";
  sect_attrs->grp.attrs = attrs;
  if (!attrs)
    goto out;
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
    const elf32_shdr *s = &info->sechdrs[i];
    if (!sect_loaded(s))
      continue;
    module_sect_attr *sattr = &sect_attrs->attrs[sect_attrs->nsections];
    sattr->address = s->sh_addr;
    sattr->name = kstrdup(info->secstrings + s->sh_name, GFP_KERNEL);
    if (!sattr->name)
      goto out;
    // Counted once the name exists and not before, so that free_sect_attrs finds the right number
    // of names after a failure.
    sect_attrs->nsections++;
    sattr->mattr.show = module_sect_show;
    sattr->mattr.attr.name = sattr->name;
    sattr->mattr.attr.mode = 0444;
    attrs[sect_attrs->nsections - 1] = &sattr->mattr.attr;
  }
  if (sysfs_create_group(&mod->mkobj.kobj, &sect_attrs->grp))
    goto out;
  // Set only when the whole group is in place. A null pointer therefore tells remove_sect_attrs
  // and add_notes_attrs that there is no group.
  mod->sect_attrs = sect_attrs;
  return;
out:
  free_sect_attrs(sect_attrs);
}

void remove_sect_attrs(module *mod) {
  if (!mod->sect_attrs)
    return;
  sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
  free_sect_attrs(mod->sect_attrs);
  mod->sect_attrs = nullptr;
}

ssize_t module_notes_read(file *, kobject *, bin_attribute *attr, char *buf, loff_t pos, size_t count) {
  return memory_read_from_buffer(buf, count, &pos, attr->priv, attr->size);
}

// created is the number of files already in sysfs. They are removed from the last to the first,
// before the directory is given up and the array that they point into is freed.
void free_notes_attrs(module_notes_attrs *notes_attrs, unsigned int created) {
  if (notes_attrs->dir) {
    while (created-- > 0)
      sysfs_remove_bin_file(notes_attrs->dir, &notes_attrs->attrs[created]);
    kobject_put(notes_attrs->dir);
  }
  kfree(notes_attrs);
}

void add_notes_attrs(module *mod, const load_info *info) {
  unsigned int notes = 0;
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++)
    if (sect_loaded(&info->sechdrs[i]) && info->sechdrs[i].sh_type == SHT_NOTE)
      notes++;
  if (!notes)
    return;
  auto *notes_attrs = static_cast<module_notes_attrs *>(
      kzalloc(sizeof(module_notes_attrs) + notes * sizeof(bin_attribute), GFP_KERNEL));
  if (!notes_attrs)
    return;
  notes_attrs->notes = notes;
  bin_attribute *nattr = notes_attrs->attrs;
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    const elf32_shdr *s = &info->sechdrs[i];
    if (!sect_loaded(s) || s->sh_type != SHT_NOTE)
      continue;
    // The name is the one of the section file (held by the sections group).
    const char *name = info->secstrings + s->sh_name;
    if (mod->sect_attrs)
      for (unsigned int j = 0; j < mod->sect_attrs->nsections; j++)
        if (mod->sect_attrs->attrs[j].address == s->sh_addr && !strcmp(mod->sect_attrs->attrs[j].name, name))
          name = mod->sect_attrs->attrs[j].name;
    if (name == info->secstrings + s->sh_name) {
      free_notes_attrs(notes_attrs, 0);
      return;  // without the sections group the names would not outlive the load
    }
    nattr->attr.name = name;
    nattr->attr.mode = 0444;
    nattr->size = s->sh_size;
    // By now sh_addr points into the module's own memory, so the file can read the note bytes from
    // there as long as the module stays.
    nattr->priv = reinterpret_cast<void *>(static_cast<uintptr_t>(s->sh_addr));
    nattr->read = module_notes_read;
    ++nattr;
  }
  notes_attrs->dir = kobject_create_and_add("notes", &mod->mkobj.kobj);
  if (!notes_attrs->dir) {
    free_notes_attrs(notes_attrs, 0);
    return;
  }
  for (unsigned int i = 0; i < notes; i++) {
    if (sysfs_create_bin_file(notes_attrs->dir, &notes_attrs->attrs[i])) {
      free_notes_attrs(notes_attrs, i);
      return;
    }
  }
  mod->notes_attrs = notes_attrs;
}

void remove_notes_attrs(module *mod) {
  if (mod->notes_attrs)
    free_notes_attrs(mod->notes_attrs, mod->notes_attrs->notes);
  mod->notes_attrs = nullptr;
}

int mod_sysfs_setup(module *mod) {
  if (!module_kset) {
    pr_err("%s: module sysfs not initialized\n", mod->name);
    return -EINVAL;
  }
  kobject *kobj = kset_find_obj(module_kset, mod->name);
  // The lookup took a reference on the object that it found, which has to be given back before the
  // refusal.
  if (kobj) {
    pr_err("%s: module is already loaded\n", mod->name);
    kobject_put(kobj);
    return -EINVAL;
  }
  mod->mkobj.mod = mod;
  memset(&mod->mkobj.kobj, 0, sizeof(mod->mkobj.kobj));
  mod->mkobj.kobj.kset = module_kset;
  int err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
  if (err) {
    kobject_put(&mod->mkobj.kobj);
    return err;
  }
  mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
  if (!mod->holders_dir) {
    err = -ENOMEM;
    goto out_unreg;
  }
  err = module_param_sysfs_setup(mod, mod->kp, mod->num_kp);
  if (err)
    goto out_holders;
  err = module_add_modinfo_attrs(mod);
  if (err)
    goto out_params;
  add_usage_links(mod);
  return 0;
out_params:
  module_param_sysfs_remove(mod);
out_holders:
  kobject_put(mod->holders_dir);
out_unreg:
  {
    // The kobject is embedded in the module record. Its last reference may be held elsewhere for a
    // while, so the function waits for the release before the caller frees that record.
    completion done;
    init_completion(&done);
    mod->mkobj.kobj_completion = &done;
    kobject_put(&mod->mkobj.kobj);
    wait_for_completion(&done);
  }
  return err;
}

void mod_sysfs_teardown(module *mod) {
  // Notes go before sections because their file names are borrowed from the section entries, which
  // free_sect_attrs releases.
  remove_notes_attrs(mod);
  remove_sect_attrs(mod);
  del_usage_links(mod);
  module_remove_modinfo_attrs(mod);
  module_param_sysfs_remove(mod);
  kobject_put(mod->mkobj.drivers_dir);
  kobject_put(mod->holders_dir);
  completion done;
  init_completion(&done);
  mod->mkobj.kobj_completion = &done;
  kobject_put(&mod->mkobj.kobj);
  // The module record, which contains the kobject, is freed soon after this. Returning earlier
  // could leave a sysfs user with a pointer into freed memory.
  wait_for_completion(&done);
}

}  // namespace

// ---- Unloading --------------------------------------------------------------------

namespace {

void free_module(module *mod) {
  mod_sysfs_teardown(mod);
  mutex_lock(&module_mutex);
  // From here on lookups pass over the module, although it stays on the list until its records are
  // cleaned up. Its name remains visible to find_module_all, so a new load of the same name has to
  // wait.
  mod->state = MODULE_STATE_UNFORMED;
  mutex_unlock(&module_mutex);
  module_arch_cleanup(mod);
  // Must run without module_mutex, which it takes itself.
  module_unload_free(mod);
  destroy_params(mod->kp, mod->num_kp);
  mutex_lock(&module_mutex);
  list_del(&mod->list);
  mutex_unlock(&module_mutex);
  // Address lookups walk the list under RCU. Once the grace period is over, none of them can still
  // be looking at the module, and its memory may go.
  synchronize_rcu();
  module_arch_freeing_init(mod);
  module_memfree(mod->init_layout.base);
  kfree(mod->args);
  // This has to come last: the module record itself lies in the core area, so mod is invalid
  // afterwards.
  module_memfree(mod->core_layout.base);
}

// Removes the base reference when nothing else holds one.
int try_stop_module(module *mod) {
  // With no users the count goes from 1 to 0, and new references are refused from then on. With
  // users, say at 3, it drops to 2 and is raised again for -EAGAIN. If the last user left in
  // between, the second step finds 0 and the stop succeeds after all.
  if (atomic_dec_and_test(&mod->refcnt))
    return 0;
  if (atomic_inc_not_zero(&mod->refcnt))
    return -EAGAIN;
  return 0;
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_delete_module(const char __user *name_user, unsigned int) {
  char name[MODULE_NAME_LEN];
  if (!capable(CAP_SYS_MODULE) || modules_disabled)
    return -EPERM;
  long n = __strncpy_from_user_asm(name, name_user, MODULE_NAME_LEN - 1);
  if (n < 0)
    return -EFAULT;
  name[n] = '\0';
  if (mutex_lock_interruptible(&module_mutex) != 0)
    return -EINTR;
  module *mod = find_module(name);
  int ret;
  if (!mod) {
    ret = -ENOENT;
    goto out;
  }
  // Modules that use this one hold its symbols' addresses in their code, so they have to be
  // unloaded first.
  if (!list_empty(&mod->source_list)) {
    ret = -EAGAIN;
    goto out;
  }
  // A module whose init or exit is still running cannot be removed, and neither can one that has
  // an init routine but no exit routine.
  if (mod->state != MODULE_STATE_LIVE || (mod->init && !mod->exit)) {
    ret = -EBUSY;
    goto out;
  }
  ret = try_stop_module(mod);
  if (ret)
    goto out;
  mod->state = MODULE_STATE_GOING;
  mutex_unlock(&module_mutex);
  // Runs without the mutex, so that the exit routine may sleep or call functions that take it. The
  // state set above already keeps others from getting references or unloading the module again.
  if (mod->exit)
    mod->exit();
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
  async_synchronize_full();
  (void)strscpy(last_unloaded_module, mod->name, sizeof last_unloaded_module);
  free_module(mod);
  // A load of the same name may be waiting in add_unformed_module for this one to disappear.
  wake_up_all(&module_wq);
  return 0;
out:
  mutex_unlock(&module_mutex);
  return ret;
}

// ---- Loading ----------------------------------------------------------------------

namespace {

// Returns a pointer into the section, so the value must be copied if it is to outlive the image.
// For the tag "name" and the entry "name=foo", the byte at index 4 is the equals sign and the
// result points at "foo".
const char *get_modinfo(const load_info *info, const char *tag) {
  if (!info->index.info)
    return nullptr;
  const elf32_shdr *s = &info->sechdrs[info->index.info];
  auto *p = reinterpret_cast<const char *>(s->sh_addr);
  unsigned long size = s->sh_size;
  size_t taglen = strlen(tag);
  // Entries are "tag=value" strings with NULs between them.
  for (unsigned long i = 0; i < size;) {
    const char *e = p + i;
    size_t len = strnlen(e, size - i);
    if (len == size - i)
      break;  // unterminated
    if (len > taglen && !strncmp(e, tag, taglen) && e[taglen] == '=')
      return e + taglen + 1;
    i += len + 1;
  }
  return nullptr;
}

// Section 0 is the null section, so 0 can mean not found. Sections without SHF_ALLOC are passed
// over, which includes .modinfo once its flag has been cleared.
unsigned int find_sec(const load_info *info, const char *name) {
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    const elf32_shdr *s = &info->sechdrs[i];
    if ((s->sh_flags & SHF_ALLOC) && !strcmp(info->secstrings + s->sh_name, name))
      return i;
  }
  return 0;
}

template <typename T>
T *section_objs(const load_info *info, const char *name, size_t object_size, unsigned int *num) {
  unsigned int sec = find_sec(info, name);
  *num = sec ? info->sechdrs[sec].sh_size / object_size : 0;
  return sec ? reinterpret_cast<T *>(info->sechdrs[sec].sh_addr) : nullptr;
}

bool strstarts(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }

int elf_header_check(load_info *info) {
  if (info->len < sizeof(elf32_ehdr))
    return -ENOEXEC;
  const elf32_ehdr *h = info->hdr;
  if (memcmp(h->e_ident, "\177ELF", 4) || h->e_type != 1 || h->e_ident[4] != 1 || h->e_machine != 8 ||
      (h->e_flags & 0x20) || ((h->e_flags & 0xf000) != 0 && (h->e_flags & 0xf000) != 0x1000) ||
      (h->e_flags & 0x200) || h->e_shentsize != sizeof(elf32_shdr))
    return -ENOEXEC;
  // The offset is tested first, so that the subtraction cannot wrap. What remains after it must
  // hold the whole header table.
  if (h->e_shoff >= info->len || h->e_shnum * sizeof(elf32_shdr) > info->len - h->e_shoff)
    return -ENOEXEC;
  return 0;
}

// Section checks, the names and indexes the load uses, the record's copy
// in the object (returned).
module *setup_load_info(load_info *info, int flags) {
  info->sechdrs = reinterpret_cast<elf32_shdr *>(reinterpret_cast<u8 *>(info->hdr) + info->hdr->e_shoff);
  auto base = reinterpret_cast<uintptr_t>(info->hdr);
  if (info->hdr->e_shstrndx >= info->hdr->e_shnum)
    return static_cast<module *>(ERR_PTR(-ENOEXEC));
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    elf32_shdr *s = &info->sechdrs[i];
    // Same order as for the header table: the offset is known to be inside before it is
    // subtracted. A section without file contents has no bytes to check.
    if (s->sh_type != SHT_NOBITS && (s->sh_offset > info->len || s->sh_size > info->len - s->sh_offset)) {
      pr_err("Module len %lu truncated\n", info->len);
      return static_cast<module *>(ERR_PTR(-ENOEXEC));
    }
    // Points each section at its bytes in the temporary image. move_module later redirects the
    // loaded ones, so code that uses sh_addr has to know on which side of that step it runs.
    s->sh_addr = static_cast<u32>(base + s->sh_offset);
  }
  info->sechdrs[0].sh_addr = 0;
  const elf32_shdr *strsec = &info->sechdrs[info->hdr->e_shstrndx];
  info->secstrings = reinterpret_cast<char *>(strsec->sh_addr);
  // With a NUL as the last byte, a name offset below the section size leads to a terminated
  // string. The checks below rely on that when they compare names.
  if (!strsec->sh_size || info->secstrings[strsec->sh_size - 1])
    return static_cast<module *>(ERR_PTR(-ENOEXEC));
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    elf32_shdr *s = &info->sechdrs[i];
    if (s->sh_name >= strsec->sh_size)
      return static_cast<module *>(ERR_PTR(-ENOEXEC));
    const char *n = info->secstrings + s->sh_name;
    if (!strcmp(n, ".modinfo")) {
      info->index.info = i;
      // Without the flag the section is neither placed nor copied. It is read from the image while
      // the load runs.
      s->sh_flags &= ~SHF_ALLOC;
    } else if (!strcmp(n, "__versions")) {
      info->index.vers = (flags & 1) ? 0 : i;
      s->sh_flags &= ~SHF_ALLOC;
    }
  }
  // A .modinfo that does not end in a NUL is read only up to its last one.
  info->name = get_modinfo(info, "name");
  if (!info->name)
    info->name = "(missing .modinfo section)";
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
      info->index.sym = i;
      info->index.str = info->sechdrs[i].sh_link;
      break;
    }
  }
  // sh_link comes from the object, so it is checked before it is used as an index. The string
  // table must also end in a NUL, for the same reason as the section names.
  if (info->index.sym && info->index.str >= info->hdr->e_shnum)
    return static_cast<module *>(ERR_PTR(-ENOEXEC));
  if (info->index.sym) {
    const elf32_shdr *ss = &info->sechdrs[info->index.str];
    info->strtab = reinterpret_cast<char *>(ss->sh_addr);
    if (!ss->sh_size || info->strtab[ss->sh_size - 1])
      return static_cast<module *>(ERR_PTR(-ENOEXEC));
  }
  info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
  if (!info->index.mod) {
    pr_warn("%s: No module found in object\n",
            info->index.info && get_modinfo(info, "name") ? info->name : "(missing .modinfo name field)");
    return static_cast<module *>(ERR_PTR(-ENOEXEC));
  }
  // The record's section must hold exactly one record.
  if (info->sechdrs[info->index.mod].sh_size != sizeof(module) ||
      info->sechdrs[info->index.mod].sh_type == SHT_NOBITS)
    return static_cast<module *>(ERR_PTR(-ENOEXEC));
  auto *mod = reinterpret_cast<module *>(info->sechdrs[info->index.mod].sh_addr);
  // The record comes from the object too. Its name is cut off here, since later code treats it as
  // a string.
  mod->name[MODULE_NAME_LEN - 1] = '\0';
  mod->taints = 0;
  if (!get_modinfo(info, "name"))
    info->name = mod->name;
  if (!info->index.sym) {
    pr_warn("%s: module has no symbols (stripped?)\n", info->name);
    return static_cast<module *>(ERR_PTR(-ENOEXEC));
  }
  // Every symbol and its name must lie inside the object.
  const elf32_shdr *symsec = &info->sechdrs[info->index.sym];
  auto *syms = reinterpret_cast<elf32_sym *>(symsec->sh_addr);
  for (unsigned int i = 0; i < symsec->sh_size / sizeof(elf32_sym); i++)
    if (syms[i].st_name >= info->sechdrs[info->index.str].sh_size)
      return static_cast<module *>(ERR_PTR(-ENOEXEC));
  return mod;
}

// The list is separated by commas. With "foo,bar" the name bar matches the second entry, while
// foobar matches none, because the lengths must agree as well.
bool blacklisted(const char *module_name) {
  if (!module_blacklist)
    return false;
  size_t len = strlen(module_name);
  for (const char *p = module_blacklist; *p;) {
    size_t l = strcspn(p, ",");
    if (l == len && !strncmp(module_name, p, l))
      return true;
    p += l;
    if (*p == ',')
      p++;
  }
  return false;
}

int check_modinfo(module *mod, load_info *info) {
  // The staging tag only taints the kernel and the module; the load goes on.
  if (get_modinfo(info, "staging")) {
    add_taint(TAINT_CRAP, LOCKDEP_STILL_OK);
    mod->taints |= 1u << TAINT_CRAP;
    pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n", mod->name);
  }
  if (get_modinfo(info, "livepatch")) {
    pr_err("%s: module is marked as livepatch module, but livepatch support is disabled", mod->name);
    return -ENOEXEC;
  }
  return 0;
}

// The most an area may hold: what memory could give at all, and below the
// mark that tells init offsets from core ones.
unsigned long long max_area_size() {
  unsigned long long ram = static_cast<unsigned long long>(totalram_pages) << PAGE_SHIFT;
  return ram < INIT_OFFSET_MASK ? ram : INIT_OFFSET_MASK - 1;
}

static_assert(MODULE_MAX_ALIGN == PAGE_SIZE, "module memory is page aligned");

bool grow_area(unsigned int *size, unsigned long long n) { return module_area_grow(size, n, max_area_size()); }

// The section's offset in its area, the area grown past it; UNPLACED when
// its alignment or size cannot be honoured (module_layout.h).
unsigned long get_offset(unsigned int *size, const elf32_shdr *s) {
  unsigned int off;
  return module_area_place(size, s->sh_addralign, s->sh_size, max_area_size(), &off) ? off : UNPLACED;
}

// Works out where each loaded section will go, without moving anything: the core area in the first
// round, sections whose names begin with .init in the second. Within an area, sections with like
// access rights end up next to each other.
int layout_sections(module *mod, load_info *info) {
  // In each pair the first mask must be set in full and the second must be clear. The order yields
  // code, read-only data, data that becomes read-only after init, writable data, and then whatever
  // is left.
  static const u32 masks[][2] = {
      {SHF_EXECINSTR | SHF_ALLOC, 0},
      {SHF_ALLOC, SHF_WRITE},
      {SHF_RO_AFTER_INIT | SHF_ALLOC, 0},
      {SHF_WRITE | SHF_ALLOC, 0},
      {SHF_ALLOC, 0},
  };
  unsigned int n = info->hdr->e_shnum;
  for (unsigned int i = 0; i < n; i++)
    info->sect_offs[i] = UNPLACED;
  for (int round = 0; round < 2; round++) {
    module_layout *l = round ? &mod->init_layout : &mod->core_layout;
    for (unsigned int m = 0; m < 5; m++) {
      for (unsigned int i = 0; i < n; i++) {
        elf32_shdr *s = &info->sechdrs[i];
        const char *sname = info->secstrings + s->sh_name;
        // A section that fits several rows goes to the first of them, since a placed section is
        // not looked at again.
        if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
            info->sect_offs[i] != UNPLACED || strstarts(sname, ".init") != (round == 1))
          continue;
        unsigned long off = get_offset(&l->size, s);
        if (off == UNPLACED)
          return -ENOEXEC;
        info->sect_offs[i] = off | (round ? INIT_OFFSET_MASK : 0);
      }
      // The sizes are running ends counted from the start of the area. With 0x1000 bytes of code
      // and 0x200 of read-only data behind it, text_size is 0x1000 and ro_size is 0x1200.
      if (m == 0)
        l->text_size = l->size;
      else if (m == 1)
        l->ro_size = l->size;
      else if (m == 2)
        l->ro_after_init_size = l->size;
    }
    if (round)
      l->ro_after_init_size = l->ro_size;
  }
  return 0;
}

// Selects symbols of code that stays after init. It reads only the section index, the name and the
// section's place, all of which are the same at layout time and in add_kallsyms, so both calls
// pick the same symbols.
bool is_core_symbol(const elf32_sym *src, const elf32_shdr *sechdrs, unsigned int shnum, const load_info *info) {
  if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name)
    return false;
  const elf32_shdr *sec = &sechdrs[src->st_shndx];
  if (!(sec->sh_flags & SHF_ALLOC) || !(sec->sh_flags & SHF_EXECINSTR) ||
      (info->sect_offs[src->st_shndx] & INIT_OFFSET_MASK))
    return false;
  return true;
}

// Reserves room for two symbol tables: the complete one in the init area, which goes away after
// init, and a smaller one with core symbols at the end of the core area. Must follow
// layout_sections, whose offsets is_core_symbol consults.
int layout_symtab(module *mod, load_info *info) {
  elf32_shdr *symsect = &info->sechdrs[info->index.sym];
  elf32_shdr *strsect = &info->sechdrs[info->index.str];
  symsect->sh_flags |= SHF_ALLOC;
  unsigned long off = get_offset(&mod->init_layout.size, symsect);
  if (off == UNPLACED)
    return -ENOEXEC;
  info->sect_offs[info->index.sym] = off | INIT_OFFSET_MASK;
  const auto *src = reinterpret_cast<const elf32_sym *>(symsect->sh_addr);
  unsigned int nsrc = symsect->sh_size / sizeof(elf32_sym);
  unsigned int ndst = 0, strtab_size = 0;
  for (unsigned int i = 0; i < nsrc; i++) {
    if (i == 0 || is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum, info)) {
      // Names are cut to KSYM_NAME_LEN - 1 bytes and get a NUL each, so a name of 10 letters takes
      // 11. add_kallsyms must cut in the same way, or its copies would run past the space reserved
      // here.
      strtab_size += static_cast<unsigned int>(strnlen(info->strtab + src[i].st_name, KSYM_NAME_LEN - 1)) + 1;
      ndst++;
    }
  }
  // The symbol table's alignment passed get_offset above.
  unsigned int align = symsect->sh_addralign ? symsect->sh_addralign : 1;
  unsigned int core = mod->core_layout.size;
  // The term gives the padding to the next multiple of align. For a size of 0x1003 and an
  // alignment of 4 it is 1, and the table starts at 0x1004.
  if (!grow_area(&core, (-core) & (align - 1)))
    return -ENOEXEC;
  info->symoffs = core;
  if (!grow_area(&core, static_cast<unsigned long long>(ndst) * sizeof(elf32_sym)))
    return -ENOEXEC;
  info->stroffs = core;
  if (!grow_area(&core, strtab_size))
    return -ENOEXEC;
  mod->core_layout.size = core;
  info->core_typeoffs = core;
  strsect->sh_flags |= SHF_ALLOC;
  off = get_offset(&mod->init_layout.size, strsect);
  if (off == UNPLACED)
    return -ENOEXEC;
  info->sect_offs[info->index.str] = off | INIT_OFFSET_MASK;
  unsigned int init = mod->init_layout.size;
  // Room for the table header goes to the end of the init area, padded to 4 bytes. Its offset is
  // then counted back from the new end.
  if (!grow_area(&init, ((-init) & 3u) + sizeof(mod_kallsyms)))
    return -ENOEXEC;
  info->init_typeoffs = init - sizeof(mod_kallsyms);
  mod->init_layout.size = init;
  return 0;
}

// A relocation of a loaded section whose symbol lies in a section that is
// not loaded would leave the section pointing into the object's copy,
// which is freed when the load ends.
int check_relocation_symbols(const load_info *info) {
  unsigned int n = info->hdr->e_shnum;
  const elf32_shdr *symsec = &info->sechdrs[info->index.sym];
  const auto *syms = reinterpret_cast<const elf32_sym *>(symsec->sh_addr);
  unsigned int nsyms = symsec->sh_size / sizeof(elf32_sym);
  for (unsigned int i = 1; i < n; i++) {
    const elf32_shdr *rs = &info->sechdrs[i];
    if (rs->sh_type != SHT_REL || rs->sh_info >= n || !(info->sechdrs[rs->sh_info].sh_flags & SHF_ALLOC))
      continue;
    const auto *rel = reinterpret_cast<const elf32_rel *>(rs->sh_addr);
    for (unsigned int r = 0; r < rs->sh_size / sizeof(elf32_rel); r++) {
      unsigned int sym = elf32_r_sym(rel[r].r_info);
      if (sym >= nsyms)
        continue;  // apply_relocations refuses it
      unsigned int shndx = syms[sym].st_shndx;
      if (shndx != SHN_UNDEF && shndx < SHN_LORESERVE && shndx < n && !(info->sechdrs[shndx].sh_flags & SHF_ALLOC))
        return -ENOEXEC;
    }
  }
  return 0;
}

// Allocates both areas, copies the placed sections and points their headers at the copies. If the
// second allocation fails, the first is undone here, so the caller has no area to free after an
// error.
int move_module(module *mod, load_info *info) {
  void *ptr = module_alloc(mod->core_layout.size);
  if (!ptr)
    return -ENOMEM;
  // Sections without file contents are not copied below, so they rely on this for their zeroes, as
  // do the gaps between sections.
  memset(ptr, 0, mod->core_layout.size);
  mod->core_layout.base = ptr;
  if (mod->init_layout.size) {
    ptr = module_alloc(mod->init_layout.size);
    if (!ptr) {
      module_memfree(mod->core_layout.base);
      return -ENOMEM;
    }
    memset(ptr, 0, mod->init_layout.size);
    mod->init_layout.base = ptr;
  } else {
    mod->init_layout.base = nullptr;
  }
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
    elf32_shdr *s = &info->sechdrs[i];
    if (!(s->sh_flags & SHF_ALLOC) || info->sect_offs[i] == UNPLACED)
      continue;
    u8 *dest = (info->sect_offs[i] & INIT_OFFSET_MASK)
                   ? static_cast<u8 *>(mod->init_layout.base) + (info->sect_offs[i] & ~INIT_OFFSET_MASK)
                   : static_cast<u8 *>(mod->core_layout.base) + info->sect_offs[i];
    if (s->sh_type != SHT_NOBITS)
      memcpy(dest, reinterpret_cast<void *>(static_cast<uintptr_t>(s->sh_addr)), s->sh_size);
    // From here on the symbol, relocation and table code works on the final addresses simply by
    // using sh_addr.
    s->sh_addr = static_cast<u32>(reinterpret_cast<uintptr_t>(dest));
  }
  return 0;
}

// A module of that name in any state, under the mutex.
module *find_module_all(const char *name) {
  module *mod;
  list_for_each_entry(mod, &modules, list) {
    if (!strcmp(mod->name, name))
      return mod;
  }
  return nullptr;
}

bool finished_loading(const char *name) {
  mutex_lock(&module_mutex);
  module *mod = find_module_all(name);
  // True when there is no longer any reason to wait: the other load has either succeeded or
  // disappeared. add_unformed_module then looks again to see which it was.
  bool ret = !mod || mod->state == MODULE_STATE_LIVE;
  mutex_unlock(&module_mutex);
  return ret;
}

void update_bounds(const void *base, unsigned int size) {
  auto min = reinterpret_cast<unsigned long>(base), max = min + size;
  if (min < module_addr_min)
    module_addr_min = min;
  if (max > module_addr_max)
    module_addr_max = max;
}

// Reserves the name by putting the module on the list while it is still unformed. Of two loads of
// the same name the second waits: it gets -EEXIST if the first goes live and takes over the name
// if the first fails.
int add_unformed_module(module *mod) {
  mod->state = MODULE_STATE_UNFORMED;
  for (;;) {
    mutex_lock(&module_mutex);
    module *old = find_module_all(mod->name);
    if (!old)
      break;
    if (old->state == MODULE_STATE_LIVE) {
      mutex_unlock(&module_mutex);
      return -EEXIST;
    }
    mutex_unlock(&module_mutex);
    long err = wait_event_interruptible(module_wq, finished_loading(mod->name));
    if (err)
      return static_cast<int>(err);
  }
  update_bounds(mod->core_layout.base, mod->core_layout.size);
  if (mod->init_layout.base)
    update_bounds(mod->init_layout.base, mod->init_layout.size);
  list_add(&mod->list, &modules);
  mutex_unlock(&module_mutex);
  return 0;
}

int find_module_sections(module *mod, load_info *info) {
  // The sections have already been moved, so these pointers lead into the module's own memory and
  // stay valid after the image is freed. A missing section gives a null pointer and a count of 0.
  mod->kp = section_objs<kernel_param>(info, "__param", sizeof(kernel_param), &mod->num_kp);
  mod->syms = section_objs<const kernel_symbol>(info, "__ksymtab", sizeof(kernel_symbol), &mod->num_syms);
  unsigned int n;
  mod->crcs = section_objs<const s32>(info, "__kcrctab", 4, &n);
  mod->gpl_syms = section_objs<const kernel_symbol>(info, "__ksymtab_gpl", sizeof(kernel_symbol), &mod->num_gpl_syms);
  mod->gpl_crcs = section_objs<const s32>(info, "__kcrctab_gpl", 4, &n);
  mod->gpl_future_syms = section_objs<const kernel_symbol>(info, "__ksymtab_gpl_future", sizeof(kernel_symbol),
                                                           &mod->num_gpl_future_syms);
  mod->gpl_future_crcs = section_objs<const s32>(info, "__kcrctab_gpl_future", 4, &n);
  mod->extable = section_objs<exception_table_entry>(info, "__ex_table", sizeof(exception_table_entry),
                                                     &mod->num_exentries);
  if (find_sec(info, "__obsparm"))
    pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
  return 0;
}

void setup_modinfo(module *mod, load_info *info) {
  for (auto &a : modinfo_attrs)
    if (a.setup)
      a.setup(mod, get_modinfo(info, a.attr.name));
}

void free_modinfo(module *mod) {
  for (auto &a : modinfo_attrs)
    if (a.free)
      a.free(mod);
}

// The exported symbol for a module's undefined one, with a usage reference
// on its owner; ERR_PTR(-EBUSY) while the owner initialises.
const kernel_symbol *resolve_symbol(module *mod, const char *name, char ownername[]) {
  module *owner;
  mutex_lock(&module_mutex);
  const kernel_symbol *sym = find_symbol(name, &owner, nullptr, true, true);
  if (sym) {
    // The reference is taken under the same hold of the mutex as the search, so the owner cannot
    // go away in between.
    int err = ref_module(mod, owner);
    if (err)
      sym = static_cast<const kernel_symbol *>(ERR_PTR(err));
  }
  (void)strscpy(ownername, module_name(owner && sym ? owner : nullptr), MODULE_NAME_LEN);
  mutex_unlock(&module_mutex);
  return sym;
}

// Only -EBUSY is worth another try. Null for an unknown symbol and the other errors go straight
// back, and after a fruitless wait the caller gets the -EBUSY itself.
const kernel_symbol *resolve_symbol_wait(module *mod, const char *name) {
  char owner[MODULE_NAME_LEN];
  long timeout = 30 * HZ;
  const kernel_symbol *ksym;
  for (;;) {
    ksym = resolve_symbol(mod, name, owner);
    if (PTR_ERR(ksym) != -EBUSY)
      return ksym;
    // Wait for the owner to finish initialising, at most 30 s in all.
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    long intr = prepare_to_wait_event(&module_wq, &wait, TASK_INTERRUPTIBLE);
    if (!intr)
      timeout = schedule_timeout(timeout);
    finish_wait(&module_wq, &wait);
    if (intr || !timeout || signal_pending(current)) {
      pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
      return ksym;
    }
  }
}

// Replaces each symbol's value by its final address, as apply_relocations needs it. An error does
// not end the loop, so that one attempt reports all the symbols that are missing; the last error
// is returned.
int simplify_symbols(module *mod, const load_info *info) {
  elf32_shdr *symsec = &info->sechdrs[info->index.sym];
  auto *sym = reinterpret_cast<elf32_sym *>(symsec->sh_addr);
  int ret = 0;
  for (unsigned int i = 1; i < symsec->sh_size / sizeof(elf32_sym); i++) {
    const char *name = info->strtab + sym[i].st_name;
    switch (sym[i].st_shndx) {
      case SHN_COMMON:
        if (!strncmp(name, "__gnu_lto", 9))
          break;
        pr_warn("%s: please compile with -fno-common\n", mod->name);
        ret = -ENOEXEC;
        break;
      case SHN_ABS:
      case SHN_LIVEPATCH:
        break;
      case SHN_UNDEF: {
        const kernel_symbol *ksym = resolve_symbol_wait(mod, name);
        if (ksym && !IS_ERR(ksym)) {
          sym[i].st_value = static_cast<u32>(ksym->value);
          break;
        }
        // A weak symbol that nobody exports is allowed and keeps its value. One whose owner exists
        // but could not be used is still an error.
        if (!ksym && elf_st_bind(sym[i].st_info) == STB_WEAK)
          break;
        ret = ksym ? PTR_ERR<int>(ksym) : -ENOENT;
        pr_warn("%s: Unknown symbol %s (err %li)\n", mod->name, name, ksym ? PTR_ERR(ksym) : 0L);
        break;
      }
      default:
        if (sym[i].st_shndx >= info->hdr->e_shnum) {
          ret = -ENOEXEC;
          break;
        }
        // The value was an offset in its section: 0x40 in a section now at 0xc0001000 becomes
        // 0xc0001040.
        sym[i].st_value += info->sechdrs[sym[i].st_shndx].sh_addr;
        break;
    }
  }
  return ret;
}

int apply_relocations(module *mod, const load_info *info) {
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    unsigned int infosec = info->sechdrs[i].sh_info;
    if (info->sechdrs[i].sh_type != SHT_REL && info->sechdrs[i].sh_type != SHT_RELA)
      continue;
    // Relocations that name no section of the object, or that only a
    // live-patching core (there is none) would apply, refuse the object:
    // skipped, they would leave the code as compiled, its calls jumping to
    // the base of their segment, where the exception vectors are.
    if (infosec >= info->hdr->e_shnum)
      return -ENOEXEC;
    // Relocations for sections that are not loaded, debugging data for example, have nothing to
    // patch.
    if (!(info->sechdrs[infosec].sh_flags & SHF_ALLOC))
      continue;
    if (info->sechdrs[i].sh_flags & SHF_RELA_LIVEPATCH)
      return -ENOEXEC;
    if (info->sechdrs[i].sh_type == SHT_RELA) {
      pr_err("module %s: REL relocation unsupported\n", mod ? mod->name : "kernel");
      return -ENOEXEC;
    }
    // Every place patched must lie inside its section.
    const elf32_shdr *rs = &info->sechdrs[i];
    const auto *rel = reinterpret_cast<const elf32_rel *>(rs->sh_addr);
    unsigned int nsyms = info->sechdrs[info->index.sym].sh_size / sizeof(elf32_sym);
    // A patch covers 4 bytes, so in a section of 0x10 bytes the highest offset allowed is 0xc. For
    // sections shorter than 4 bytes the subtraction wraps, which is why they are refused by a test
    // of their own.
    for (unsigned int r = 0; r < rs->sh_size / sizeof(elf32_rel); r++)
      if (rel[r].r_offset > info->sechdrs[infosec].sh_size - 4 || info->sechdrs[infosec].sh_size < 4 ||
          elf32_r_sym(rel[r].r_info) >= nsyms)
        return -ENOEXEC;
    int err = apply_relocate(info->sechdrs, info->strtab, info->index.sym, i, mod);
    if (err < 0)
      return err;
  }
  return 0;
}

// Gives the one-letter type shown in symbol listings. The order matters: a weak symbol is reported
// as weak wherever it lives, and the section index is checked for range before it is used.
char elf_type(const elf32_sym *sym, const load_info *info) {
  const elf32_shdr *sechdrs = info->sechdrs;
  if (elf_st_bind(sym->st_info) == STB_WEAK)
    return elf_st_type(sym->st_info) == STT_OBJECT ? 'v' : 'w';
  if (sym->st_shndx == SHN_UNDEF)
    return 'U';
  if (sym->st_shndx == SHN_ABS)
    return 'a';
  if (sym->st_shndx >= SHN_LORESERVE || sym->st_shndx >= info->hdr->e_shnum)
    return '?';
  const elf32_shdr *s = &sechdrs[sym->st_shndx];
  if (s->sh_flags & SHF_EXECINSTR)
    return 't';
  if (s->sh_flags & SHF_ALLOC && s->sh_type != SHT_NOBITS)
    return (s->sh_flags & SHF_WRITE) ? 'd' : 'r';
  if (s->sh_type == SHT_NOBITS)
    return 'b';
  if (strstarts(info->secstrings + s->sh_name, ".debug"))
    return 'n';
  return '?';
}

void add_kallsyms(module *mod, const load_info *info) {
  auto *core = static_cast<u8 *>(mod->core_layout.base);
  // Points at the full table in the init area for as long as init runs. do_init_module switches
  // over to core_kallsyms before that area is freed.
  mod->kallsyms = reinterpret_cast<mod_kallsyms *>(static_cast<u8 *>(mod->init_layout.base) + info->init_typeoffs);
  mod->kallsyms->symtab = reinterpret_cast<elf32_sym *>(info->sechdrs[info->index.sym].sh_addr);
  mod->kallsyms->num_symtab = info->sechdrs[info->index.sym].sh_size / sizeof(elf32_sym);
  mod->kallsyms->strtab = reinterpret_cast<char *>(info->sechdrs[info->index.str].sh_addr);
  // The information byte is overwritten with the type letter, which is where module_get_kallsym
  // reads it. Binding and type can no longer be had from it afterwards, so this must come after
  // simplify_symbols.
  for (unsigned int i = 0; i < mod->kallsyms->num_symtab; i++)
    mod->kallsyms->symtab[i].st_info = static_cast<u8>(elf_type(&mod->kallsyms->symtab[i], info));
  auto *dst = reinterpret_cast<elf32_sym *>(core + info->symoffs);
  auto *s = reinterpret_cast<char *>(core + info->stroffs);
  char *start = s;
  const elf32_sym *src = mod->kallsyms->symtab;
  unsigned int ndst = 0;
  for (unsigned int i = 0; i < mod->kallsyms->num_symtab; i++) {
    // Type letters replaced the information bytes: take the core symbols
    // by their sections, as the layout counted them.
    if (i != 0 && !is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum, info))
      continue;
    dst[ndst] = src[i];
    // The copied symbol gets an offset into the new, smaller string table. If the first name is
    // empty and the second is "foo", their offsets are 0 and 1, and the next name starts at 5.
    dst[ndst].st_name = static_cast<u32>(s - start);
    size_t n = strnlen(mod->kallsyms->strtab + src[i].st_name, KSYM_NAME_LEN - 1);
    memcpy(s, mod->kallsyms->strtab + src[i].st_name, n);
    s[n] = '\0';
    s += n + 1;
    ndst++;
  }
  mod->core_kallsyms.symtab = dst;
  mod->core_kallsyms.strtab = start;
  mod->core_kallsyms.num_symtab = ndst;
}

// The code was written as data, so the instruction cache has to be brought up to date before any
// of it runs. This has to follow the last patch made by the relocations and module_finalize.
void flush_module_icache(const module *mod) {
  if (mod->init_layout.base) {
    auto b = reinterpret_cast<unsigned long>(mod->init_layout.base);
    flush_icache_range(b, b + mod->init_layout.size);
  }
  auto b = reinterpret_cast<unsigned long>(mod->core_layout.base);
  flush_icache_range(b, b + mod->core_layout.size);
}

// A name of the module's export tables already exported elsewhere.
int verify_exported_symbols(module *mod) {
  const struct {
    const kernel_symbol *sym;
    unsigned int num;
  } arr[] = {{mod->syms, mod->num_syms}, {mod->gpl_syms, mod->num_gpl_syms},
             {mod->gpl_future_syms, mod->num_gpl_future_syms}};
  for (const auto &a : arr) {
    for (unsigned int i = 0; i < a.num; i++) {
      module *owner;
      // The module is still unformed at this point, so the search passes over its own tables and a
      // hit comes from the kernel or another module.
      const kernel_symbol *found = find_symbol(a.sym[i].name, &owner, nullptr, true, false);
      if (found && found != &a.sym[i]) {
        pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, a.sym[i].name, module_name(owner));
        return -ENOEXEC;
      }
    }
  }
  return 0;
}

// Called for arguments that match none of the module's parameters. It returns 0 throughout, so a
// mistyped parameter is logged and does not stop the load.
int unknown_module_param_cb(char *param, char *val, const char *modname, void *arg) {
  auto *mod = static_cast<module *>(arg);
  if (!strcmp(param, "async_probe")) {
    mod->async_probe_requested = true;
    return 0;
  }
  if (strstr(param, "dyndbg")) {
    pr_warn("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
    return 0;
  }
  (void)val;
  pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
  return 0;
}

struct mod_initfree {
  rcu_head rcu;
  void *module_init;
};

// Runs after a grace period, when no symbol lookup can still be reading the tables in the init
// area.
void do_free_init(rcu_head *head) {
  auto *m = container_of(head, mod_initfree, rcu);
  module_memfree(m->module_init);
  kfree(m);
}

// Takes over the module in both outcomes: on success it goes live and loses its init area, and on
// failure it is torn down completely. The caller must not touch mod after an error.
int do_init_module(module *mod) {
  int ret = 0;
  // Allocated before the init routine runs. Afterwards the module may already be in use, and a
  // lack of memory could no longer be answered by a clean failure.
  auto *freeinit = static_cast<mod_initfree *>(kmalloc(sizeof(mod_initfree), GFP_KERNEL));
  if (!freeinit) {
    ret = -ENOMEM;
    goto fail;
  }
  freeinit->module_init = mod->init_layout.base;
  // Cleared so that the test after init shows whether this init routine started asynchronous work.
  // If so, and the module did not ask for asynchronous probing, the load waits for that work to
  // finish.
  current->flags &= ~PF_USED_ASYNC;
  if (mod->init)
    ret = do_one_initcall(mod->init);
  if (ret < 0)
    goto fail_free_freeinit;
  // A positive result is against the convention but is taken as success.
  if (ret > 0) {
    pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
            "%s: loading module anyway...\n",
            "do_init_module", mod->name, ret, "do_init_module");
    dump_stack();
  }
  mod->state = MODULE_STATE_LIVE;
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
  kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
  if (!mod->async_probe_requested && (current->flags & PF_USED_ASYNC))
    async_synchronize_full();
  mutex_lock(&module_mutex);
  // Drops the reference that the load held during init. Of the 2 set in load_module, the base
  // reference remains.
  atomic_dec(&mod->refcnt);
  // Init entries leave the exception table (it is sorted by address).
  while (mod->num_exentries &&
         within_module_init(mod->extable[mod->num_exentries - 1].insn, mod))
    mod->num_exentries--;
  // The init area lies entirely below or above the core area, so in the sorted table its entries
  // form a block at one end. Both ends are trimmed, and this must happen while init_layout is
  // still filled in, since the test reads it.
  while (mod->num_exentries && within_module_init(mod->extable[0].insn, mod)) {
    mod->extable++;
    mod->num_exentries--;
  }
  // New lookups see the smaller table from now on. One that has already fetched the old pointer is
  // covered by the grace period before do_free_init.
  rcu_assign_pointer(mod->kallsyms, &mod->core_kallsyms);
  module_arch_freeing_init(mod);
  mod->init_layout.base = nullptr;
  mod->init_layout.size = 0;
  mod->init_layout.ro_size = 0;
  mod->init_layout.ro_after_init_size = 0;
  mod->init_layout.text_size = 0;
  call_rcu(&freeinit->rcu, do_free_init);
  mutex_unlock(&module_mutex);
  wake_up_all(&module_wq);
  return 0;

fail_free_freeinit:
  kfree(freeinit);
fail:
  // The state changes first, so that no new references are given out while the module is being
  // taken apart.
  mod->state = MODULE_STATE_GOING;
  synchronize_rcu();
  module_put(mod);
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
  free_module(mod);
  wake_up_all(&module_wq);
  return ret;
}

// Owns the image and sect_offs from the call on and frees both on all paths. The labels at the end
// undo the steps in reverse order, so a new step needs its undoing at the matching place. Up to
// move_module, mod points into the image; after that, into the core area.
int load_module(load_info *info, const char __user *uargs, int flags) {
  module *mod;
  long err = elf_header_check(info);
  if (err)
    goto free_copy;
  info->sect_offs = static_cast<unsigned long *>(kcalloc(info->hdr->e_shnum, sizeof(unsigned long), GFP_KERNEL));
  if (!info->sect_offs) {
    err = -ENOMEM;
    goto free_copy;
  }
  mod = setup_load_info(info, flags);
  if (IS_ERR(mod)) {
    err = PTR_ERR(mod);
    goto free_copy;
  }
  if (blacklisted(info->name)) {
    err = -EPERM;
    goto free_copy;
  }
  err = check_modinfo(mod, info);
  if (err)
    goto free_copy;
  {
    // The flag is added here by name, so that layout_sections can give the section its own range
    // between read-only and writable data.
    unsigned int ro = find_sec(info, ".data..ro_after_init");
    if (ro)
      info->sechdrs[ro].sh_flags |= SHF_RO_AFTER_INIT;
  }
  err = module_frob_arch_sections(info->hdr, info->sechdrs, info->secstrings, mod);
  if (err)
    goto free_copy;
  {
    // Layout and copy work on a local record: the object's copy moves.
    module tmp;
    memcpy(&tmp, mod, sizeof tmp);
    tmp.state = MODULE_STATE_UNFORMED;  // a failed copy frees the trampoline tables
    tmp.core_layout = {};
    tmp.init_layout = {};
    err = check_relocation_symbols(info);
    if (!err)
      err = layout_sections(&tmp, info);
    if (!err)
      err = layout_symtab(&tmp, info);
    if (!err)
      err = move_module(&tmp, info);
    if (err) {
      module_arch_freeing_init(&tmp);
      goto free_copy;
    }
    // The section header now leads to the copy in the core area. The finished layout from the
    // local record is written there, and the copy in the image is not used any more.
    mod = reinterpret_cast<module *>(info->sechdrs[info->index.mod].sh_addr);
    unsigned long taints = mod->taints;
    memcpy(mod, &tmp, sizeof tmp);
    mod->taints = static_cast<u32>(taints);
  }
  // From here on the name is taken and other loads can see the module, though lookups pass it
  // over. If this fails, the module is not on the list, so the error path skips the unlinking.
  err = add_unformed_module(mod);
  if (err)
    goto free_module;
  INIT_LIST_HEAD(&mod->source_list);
  INIT_LIST_HEAD(&mod->target_list);
  // One is the base reference, given up on unloading; the other belongs to the load itself and
  // keeps the module in use until init is done.
  atomic_set(&mod->refcnt, 2);
  mutex_init(&mod->param_lock);
  mod->args = nullptr;
  mod->holders_dir = nullptr;
  mod->mkobj.drivers_dir = nullptr;
  mod->mkobj.mp = nullptr;
  mod->mkobj.kobj_completion = nullptr;
  mod->async_probe_requested = false;
  mod->sect_attrs = nullptr;
  mod->notes_attrs = nullptr;
  mod->arch.dbe_list.next = nullptr;
  find_module_sections(mod, info);
  setup_modinfo(mod, info);
  // Symbols come before relocations, which put the symbols' values into the code. A failure after
  // this point has to give back the references taken on other modules, which module_unload_free
  // does.
  err = simplify_symbols(mod, info);
  if (err < 0)
    goto free_modinfo;
  err = apply_relocations(mod, info);
  if (err < 0)
    goto free_modinfo;
  // The table is searched by address, and the addresses are known only after relocation.
  // do_init_module relies on the order as well.
  if (mod->num_exentries)
    sort_extable(mod->extable, mod->extable + mod->num_exentries);
  add_kallsyms(mod, info);
  err = module_finalize(info->hdr, info->sechdrs, mod);
  if (err < 0)
    goto free_modinfo;
  flush_module_icache(mod);
  mod->args = strndup_user(uargs, ~0ul >> 1);
  if (IS_ERR(mod->args)) {
    err = PTR_ERR(mod->args);
    mod->args = nullptr;
    goto free_arch_cleanup;
  }
  // Check and state change happen under one hold of the mutex. Otherwise two modules exporting the
  // same name could both pass before either one became visible.
  mutex_lock(&module_mutex);
  err = verify_exported_symbols(mod);
  if (err < 0) {
    mutex_unlock(&module_mutex);
    goto free_arch_cleanup;
  }
  mod->state = MODULE_STATE_COMING;
  mutex_unlock(&module_mutex);
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);
  {
    char *after = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, mod,
                             unknown_module_param_cb);
    if (IS_ERR(after)) {
      err = PTR_ERR(after);
      goto coming_cleanup;
    }
    if (after)
      pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after);
  }
  // By now the arguments have been parsed, so the parameter files show the values that were given.
  // The section and note files that follow are optional and cannot fail the load.
  err = mod_sysfs_setup(mod);
  if (err < 0)
    goto coming_cleanup;
  add_sect_attrs(mod, info);
  add_notes_attrs(mod, info);
  // What the module still needs has been copied into its areas, so the image goes before init
  // runs. info must not be used after this.
  kfree(info->sect_offs);
  vfree(info->hdr);
  return do_init_module(mod);

coming_cleanup:
  mod->state = MODULE_STATE_GOING;
  // Needed only after parsing has begun, as the parameters may have allocated memory for their
  // values.
  destroy_params(mod->kp, mod->num_kp);
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
free_arch_cleanup:
  synchronize_rcu();
  kfree(mod->args);
  module_arch_cleanup(mod);
free_modinfo:
  free_modinfo(mod);
  // Gives back the references on the modules whose symbols were resolved. The module then leaves
  // the list, and waiting loads are woken so that they can take the name or give up on its
  // symbols.
  module_unload_free(mod);
  mutex_lock(&module_mutex);
  list_del(&mod->list);
  mutex_unlock(&module_mutex);
  wake_up_all(&module_wq);
  // A lookup may have picked up the module just before it left the list, so its memory is kept for
  // one more grace period.
  synchronize_rcu();
free_module:
  mod->state = MODULE_STATE_GOING;
  module_arch_freeing_init(mod);
  module_memfree(mod->init_layout.base);
  // Last of the two, since mod lies in this area.
  module_memfree(mod->core_layout.base);
free_copy:
  kfree(info->sect_offs);
  vfree(info->hdr);
  return static_cast<int>(err);
}

int may_init_module() {
  if (!capable(CAP_SYS_MODULE) || modules_disabled)
    return -EPERM;
  return 0;
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_init_module(void __user *umod, unsigned long len, const char __user *uargs) {
  int err = may_init_module();
  if (err)
    return err;
  if (len < sizeof(elf32_ehdr))
    return -ENOEXEC;
  load_info info = {};
  info.len = len;
  // The image length is the caller's: a failure is its ENOMEM, not a report.
  info.hdr = static_cast<elf32_ehdr *>(
      __vmalloc_node_flags_caller(len, NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN, __builtin_return_address(0)));
  if (!info.hdr)
    return -ENOMEM;
  // The image is copied in pieces of at most 64 KiB, with a chance to reschedule after each. A
  // length of 150000 gives pieces of 65536, 65536 and 18928 bytes.
  for (unsigned long done = 0; done < len;) {
    unsigned long n = len - done < 65536 ? len - done : 65536;
    if (copy_from_user(reinterpret_cast<u8 *>(info.hdr) + done, static_cast<const u8 __user *>(umod) + done, n)) {
      vfree(info.hdr);
      return -EFAULT;
    }
    done += n;
    cond_resched();
  }
  // load_module frees the image whatever the outcome, so there is nothing left to release here.
  return load_module(&info, uargs, 0);
}

ZAVIK_ASM_LINKAGE long sys_finit_module(int fd, const char __user *uargs, int flags) {
  int err = may_init_module();
  if (err)
    return err;
  // Only the two lowest flag bits are accepted; a value such as 4 is refused before the file is
  // read.
  if (flags & ~3)
    return -EINVAL;
  load_info info = {};
  void *buf = nullptr;
  loff_t size;
  err = kernel_read_file_from_fd(fd, &buf, &size, 0x7fffffff, READING_MODULE);
  if (err)
    return err;
  info.hdr = static_cast<elf32_ehdr *>(buf);
  info.len = static_cast<unsigned long>(size);
  // The header is read first thing in load_module, so a file shorter than that is refused here,
  // and the buffer is freed because load_module has not taken it over yet.
  if (info.len < sizeof(elf32_ehdr)) {
    vfree(buf);
    return -ENOEXEC;
  }
  return load_module(&info, uargs, flags);
}

}  // namespace zavik
