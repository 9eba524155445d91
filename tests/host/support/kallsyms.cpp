// Host half of the symbol lookup: a small table the tests fill, printed in
// the kernel's formats through the kernel's own formatter.
#include <host/kallsyms.h>
#include <zavik/kallsyms.h>
#include <zavik/kernel.h>

namespace zavik {

namespace {

struct host_symbol {
  const char *name;
  unsigned long addr, size;
  const char *module;
};
host_symbol symbols[32];
int nr_symbols;

const host_symbol *lookup(unsigned long addr) {
  for (int i = 0; i < nr_symbols; i++)
    if (addr >= symbols[i].addr && addr - symbols[i].addr < symbols[i].size)
      return &symbols[i];
  return nullptr;
}

// symbol_offset is 0 or -1 (backtrace: look up address - 1, print offset + 1).
int format_symbol(char *buffer, unsigned long address, int symbol_offset, bool add_offset) {
  address += symbol_offset;
  const host_symbol *sym = lookup(address);
  if (!sym)
    return sprintf(buffer, "0x%lx", address - symbol_offset);
  int len = sprintf(buffer, "%s", sym->name);
  if (add_offset)
    len += sprintf(buffer + len, "+%#lx/%#lx", address - sym->addr - symbol_offset, sym->size);
  if (sym->module)
    len += sprintf(buffer + len, " [%s]", sym->module);
  return len;
}

}  // namespace

void host::kallsyms_add(const char *name, unsigned long addr, unsigned long size,
                        const char *module) {
  if (nr_symbols < static_cast<int>(ARRAY_SIZE(symbols)))
    symbols[nr_symbols++] = {name, addr, size, module};
}

void host::kallsyms_reset() { nr_symbols = 0; }

int sprint_symbol(char *buffer, unsigned long address) {
  return format_symbol(buffer, address, 0, true);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address) {
  return format_symbol(buffer, address, 0, false);
}

int sprint_backtrace(char *buffer, unsigned long address) {
  return format_symbol(buffer, address, -1, true);
}

}  // namespace zavik
