// Lookups on the image's symbol table (see zavik/kallsyms_table.h).
#include <zavik/kallsyms.h>
#include <zavik/kallsyms_table.h>
#include <zavik/kernel.h>
#include <zavik/string.h>

namespace zavik {

bool kallsyms_table_covers(const kallsyms_table *t, unsigned long address) {
  return (address >= t->stext && address <= t->etext) || (address >= t->sinittext && address <= t->einittext);
}

unsigned int kallsyms_table_pos(const kallsyms_table *t, unsigned long address, unsigned long *size,
                                unsigned long *offset) {
  unsigned int low = 0, high = t->num_syms;
  // The last symbol whose address is at or below address.
  while (high - low > 1) {
    unsigned int mid = low + (high - low) / 2;
    if (kallsyms_sym_address(t, mid) <= address)
      low = mid;
    else
      high = mid;
  }
  // The first of its aliases.
  while (low && t->offsets[low - 1] == t->offsets[low])
    --low;
  unsigned long start = kallsyms_sym_address(t, low);
  // The next higher symbol, but no further than the end of the text range
  // holding the address: the last kernel text symbol ends at etext, not at
  // the first init symbol beyond the data.
  unsigned long range_end = (address >= t->sinittext && address <= t->einittext) ? t->einittext : t->etext;
  unsigned long end = range_end;
  for (unsigned int i = low + 1; i < t->num_syms; i++) {
    if (t->offsets[i] > t->offsets[low]) {
      unsigned long next = kallsyms_sym_address(t, i);
      if (next < end)
        end = next;
      break;
    }
  }
  if (size)
    *size = end - start;
  if (offset)
    *offset = address - start;
  return low;
}

unsigned int kallsyms_table_seek(const kallsyms_table *t, unsigned int i) {
  unsigned int off = t->markers[i >> 8];
  const u8 *names = t->names;
  for (unsigned int n = i & 0xFF; n; n--)
    off += names[off] + 1u;
  return off;
}

unsigned int kallsyms_table_expand(const kallsyms_table *t, unsigned int off, char *result, size_t maxlen,
                                   char *type) {
  const u8 *entry = t->names + off;
  unsigned int len = entry[0];
  if (type)
    *type = static_cast<char>(entry[1]);
  size_t n = len ? len - 1 : 0;
  if (n > maxlen - 1)
    n = maxlen - 1;
  memcpy(result, entry + 2, n);
  result[n] = '\0';
  return off + len + 1;
}

unsigned long kallsyms_table_lookup_name(const kallsyms_table *t, const char *name) {
  size_t want = strlen(name);
  unsigned int off = 0;
  for (unsigned int i = 0; i < t->num_syms; i++) {
    const u8 *entry = t->names + off;
    unsigned int len = entry[0];
    if (len && len - 1 == want && !memcmp(entry + 2, name, want))
      return kallsyms_sym_address(t, i);
    off += len + 1;
  }
  return 0;
}

int kallsyms_format_symbol(char *buffer, unsigned long address, int symbol_offset, bool add_offset,
                           kallsyms_lookup_fn lookup) {
  char *modname;
  unsigned long size, offset;
  char namebuf[KSYM_NAME_LEN];
  address += symbol_offset;
  const char *name = lookup(address, &size, &offset, &modname, namebuf);
  if (!name)
    return sprintf(buffer, "0x%lx", address - symbol_offset);
  int len = sprintf(buffer, "%s", name);
  if (add_offset)
    len += sprintf(buffer + len, "+%#lx/%#lx", offset - symbol_offset, size);
  if (modname)
    len += sprintf(buffer + len, " [%s]", modname);
  return len;
}

}  // namespace zavik
