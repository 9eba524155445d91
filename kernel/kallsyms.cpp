// The kernel's symbol table (built into the image by scripts/kallsyms-link)
// and the lookups on it and on the loaded modules' tables: address to name,
// name to address, the formatted forms of log messages, and /proc/kallsyms.
#include <asm/sections.h>
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kallsyms.h>
#include <zavik/kallsyms_table.h>
#include <zavik/module.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>

// The table's objects (scripts/kallsyms-link; kernel/kallsyms_empty.S
// gives an image linked without a table empty ones).
ZAVIK_ASM_LINKAGE const zavik::u32 kallsyms_relative_base, kallsyms_num_syms;
ZAVIK_ASM_LINKAGE const zavik::u32 kallsyms_offsets[], kallsyms_markers[];
ZAVIK_ASM_LINKAGE const zavik::u8 kallsyms_names[];

namespace zavik {

namespace {

// Gathers the linked table objects and the section bounds into the one structure the
// kallsyms_table_* helpers take, so every lookup below reads the same table.
const kallsyms_table *kernel_table() {
  static const kallsyms_table t = {
      .relative_base = kallsyms_relative_base,
      .num_syms = kallsyms_num_syms,
      .offsets = kallsyms_offsets,
      .names = kallsyms_names,
      .markers = kallsyms_markers,
      .stext = reinterpret_cast<unsigned long>(_stext),
      .etext = reinterpret_cast<unsigned long>(_etext),
      .sinittext = reinterpret_cast<unsigned long>(_sinittext),
      .einittext = reinterpret_cast<unsigned long>(_einittext),
  };
  return &t;
}

// Module memory comes from the page allocator, which also hands out the
// freed init text: an address there belongs to a module when one holds it.
bool in_kernel_table(unsigned long addr) {
  const kallsyms_table *t = kernel_table();
  // The symbol count is tested first, because an empty table has no entry 0 whose address could be
  // read. Below the first symbol there is nothing an address could be an offset into.
  if (!t->num_syms || !kallsyms_table_covers(t, addr) || addr < kallsyms_sym_address(t, 0))
    return false;
  return addr <= t->etext || !__module_address(addr);
}

}  // namespace

// The name is not wanted here: namebuf is only scratch space that the module lookup needs, and its
// returned pointer is used purely as found or not found.
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset) {
  char namebuf[KSYM_NAME_LEN];
  if (in_kernel_table(addr)) {
    kallsyms_table_pos(kernel_table(), addr, symbolsize, offset);
    return true;
  }
  return module_address_lookup(addr, symbolsize, offset, nullptr, namebuf) != nullptr;
}

// A kernel symbol's name is returned in namebuf, which must hold KSYM_NAME_LEN bytes. Otherwise
// the module lookup's result is passed on, null when no symbol covers the address. modname may be
// null.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
                            char *namebuf) {
  namebuf[KSYM_NAME_LEN - 1] = 0;
  namebuf[0] = 0;
  if (in_kernel_table(addr)) {
    const kallsyms_table *t = kernel_table();
    // Names are reached in two steps: the address gives a symbol index, the seek turns that index
    // into a byte offset in the name stream, and the expansion writes the name found there.
    unsigned int pos = kallsyms_table_pos(t, addr, symbolsize, offset);
    kallsyms_table_expand(t, kallsyms_table_seek(t, pos), namebuf, KSYM_NAME_LEN, nullptr);
    if (modname)
      *modname = nullptr;
    return namebuf;
  }
  // No BPF programs carry symbols in this system.
  return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
}

// The kernel's own table is searched first, so its symbol wins over a module's of the same name.
// Address 0 stands for "not found".
unsigned long kallsyms_lookup_name(const char *name) {
  unsigned long addr = kallsyms_table_lookup_name(kernel_table(), name);
  return addr ? addr : module_kallsyms_lookup_name(name);
}

// A nonzero result from fn ends the walk and is returned, and the modules are then not visited.
// Kernel symbols are passed with a null module. The name lives in a buffer that the next symbol
// overwrites, so fn must copy it to keep it.
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, module *, unsigned long), void *data) {
  const kallsyms_table *t = kernel_table();
  char namebuf[KSYM_NAME_LEN];
  unsigned int off = 0;
  for (unsigned int i = 0; i < t->num_syms; i++) {
    // Each expansion returns the offset of the following name, so a full walk needs no seek per
    // symbol.
    off = kallsyms_table_expand(t, off, namebuf, sizeof namebuf, nullptr);
    int ret = fn(data, namebuf, nullptr, kallsyms_sym_address(t, i));
    if (ret)
      return ret;
  }
  return module_kallsyms_on_each_symbol(fn, data);
}

int lookup_symbol_name(unsigned long addr, char *symname) {
  symname[0] = 0;
  symname[KSYM_NAME_LEN - 1] = 0;
  if (in_kernel_table(addr)) {
    const kallsyms_table *t = kernel_table();
    unsigned int pos = kallsyms_table_pos(t, addr, nullptr, nullptr);
    kallsyms_table_expand(t, kallsyms_table_seek(t, pos), symname, KSYM_NAME_LEN, nullptr);
    return 0;
  }
  return lookup_module_symbol_name(addr, symname);
}

// Returns 0 for a kernel symbol, otherwise the module lookup's result. Unlike in kallsyms_lookup,
// modname must be a real buffer: it is written without a test and left empty for a kernel symbol.
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                        char *name) {
  name[0] = 0;
  name[KSYM_NAME_LEN - 1] = 0;
  if (in_kernel_table(addr)) {
    const kallsyms_table *t = kernel_table();
    unsigned int pos = kallsyms_table_pos(t, addr, size, offset);
    kallsyms_table_expand(t, kallsyms_table_seek(t, pos), name, KSYM_NAME_LEN, nullptr);
    modname[0] = 0;
    return 0;
  }
  return lookup_module_symbol_attrs(addr, size, offset, modname, name);
}

int sprint_symbol(char *buffer, unsigned long address) {
  return kallsyms_format_symbol(buffer, address, 0, true, kallsyms_lookup);
}
int sprint_symbol_no_offset(char *buffer, unsigned long address) {
  return kallsyms_format_symbol(buffer, address, 0, false, kallsyms_lookup);
}
// Passes -1 where the other two pass 0. When a call is the last instruction of a function, its
// return address is already the first byte of the next one, and looking one byte back still names
// the caller.
int sprint_backtrace(char *buffer, unsigned long address) {
  return kallsyms_format_symbol(buffer, address, -1, true, kallsyms_lookup);
}

// fmt must take exactly one string, the formatted symbol.
void __print_symbol(const char *fmt, unsigned long address) {
  char buffer[KSYM_SYMBOL_LEN];
  sprint_symbol(buffer, address);
  printk(fmt, buffer);
}

// ---- /proc/kallsyms ---------------------------------------------------------------

namespace {

// The reading state of one open /proc/kallsyms, kept in the seq_file's private data.
struct kallsym_iter {
  // In the kernel's range this is the index of the next symbol to expand, and nameoff is the
  // offset of that symbol's name. The two must move together.
  loff_t pos;
  // The first position found to lie past the modules' symbols, or 0 while unknown. Later requests
  // at or beyond it end without asking the modules again.
  loff_t pos_mod_end;
  unsigned long value;
  unsigned int nameoff;
  char type;
  char name[KSYM_NAME_LEN];
  char module_name[MODULE_NAME_LEN];
  int exported;
};

void reset_iter(kallsym_iter *iter, loff_t new_pos) {
  iter->name[0] = '\0';
  iter->nameoff = kallsyms_table_seek(kernel_table(), static_cast<unsigned int>(new_pos));
  iter->pos = new_pos;
  if (new_pos == 0)
    iter->pos_mod_end = 0;
}

// The symbol at iter->pos; false past the last one.
bool update_iter(kallsym_iter *iter, loff_t pos) {
  const kallsyms_table *t = kernel_table();
  // Positions past the kernel's symbols continue into the modules': with 1000 kernel symbols,
  // position 1003 asks for module symbol 3.
  if (pos >= t->num_syms) {
    iter->pos = pos;
    if (iter->pos_mod_end > 0 && pos >= iter->pos_mod_end)
      return false;  // no BPF symbols follow the modules' in this system
    iter->module_name[0] = '\0';
    if (module_get_kallsym(static_cast<unsigned int>(pos - t->num_syms), &iter->value, &iter->type, iter->name,
                           iter->module_name, &iter->exported) < 0) {
      iter->pos_mod_end = pos;
      return false;
    }
    return true;
  }
  // Reading in order skips the seek: after symbol 7, iter->pos is 8 and the next request is for 8.
  // Asking for 7 again does not match, so the name offset is worked out afresh.
  if (pos != iter->pos)
    reset_iter(iter, pos);
  iter->module_name[0] = '\0';
  iter->value = kallsyms_sym_address(t, static_cast<unsigned int>(pos));
  iter->nameoff = kallsyms_table_expand(t, iter->nameoff, iter->name, sizeof iter->name, &iter->type);
  iter->pos++;
  return true;
}

// Every element is the same iterator, refilled in place; the pointer only tells seq_file that
// there is something to show.
void *s_next(seq_file *m, void *, loff_t *pos) {
  (*pos)++;
  return update_iter(static_cast<kallsym_iter *>(m->private_data), *pos) ? m->private_data : nullptr;
}

void *s_start(seq_file *m, loff_t *pos) {
  return update_iter(static_cast<kallsym_iter *>(m->private_data), *pos) ? m->private_data : nullptr;
}

// Nothing to undo, since s_start takes no lock.
void s_stop(seq_file *, void *) {}

int s_show(seq_file *m, void *p) {
  auto *iter = static_cast<kallsym_iter *>(p);
  if (!iter->name[0])
    return 0;
  void *value = reinterpret_cast<void *>(iter->value);
  if (iter->module_name[0]) {
    // The case of the letter tells whether a module's symbol is exported: a 't' is printed as 'T'
    // if it is and stays 't' if not.
    char type = iter->exported ? static_cast<char>(toupper(iter->type)) : static_cast<char>(tolower(iter->type));
    seq_printf(m, "%pK %c %s\t[%s]\n", value, type, iter->name, iter->module_name);
  } else {
    seq_printf(m, "%pK %c %s\n", value, iter->type, iter->name);
  }
  return 0;
}

const seq_operations kallsyms_op = {.start = s_start, .stop = s_stop, .next = s_next, .show = s_show};

int kallsyms_open(inode *, file *file) {
  auto *iter = static_cast<kallsym_iter *>(__seq_open_private(file, &kallsyms_op, sizeof(kallsym_iter)));
  if (!iter)
    return -ENOMEM;
  reset_iter(iter, 0);
  return 0;
}

// The release must be seq_release_private, because it frees the iterator that __seq_open_private
// allocated.
const file_operations kallsyms_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = kallsyms_open,
    .release = seq_release_private,
};

__init int kallsyms_init() {
  proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
  return 0;
}
device_initcall(kallsyms_init);

}  // namespace

}  // namespace zavik
