// Lookups on the image's symbol table (see zavik/kallsyms_table.h).
#include <zavik/ctype.h>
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

// ---- Readable names ---------------------------------------------------------------
//
// The table holds the linker's names, so that lookups by name take what the
// object files call a symbol. Messages show the function's qualified name
// without its parameter list: the mangled form's name part is decoded, its
// parameter and template argument types only skipped. A form this reader
// does not know is shown as the linker's name.

namespace {

// The two-letter operator codes and their names.
struct operator_code {
  char code[3];
  const char *name;
};
constexpr operator_code operator_codes[] = {
    {"nw", "new"}, {"na", "new[]"}, {"dl", "delete"}, {"da", "delete[]"}, {"ps", "+"}, {"ng", "-"},
    {"ad", "&"},   {"de", "*"},     {"co", "~"},      {"pl", "+"},        {"mi", "-"}, {"ml", "*"},
    {"dv", "/"},   {"rm", "%"},     {"an", "&"},      {"or", "|"},        {"eo", "^"}, {"aS", "="},
    {"pL", "+="},  {"mI", "-="},    {"mL", "*="},     {"dV", "/="},       {"rM", "%="}, {"aN", "&="},
    {"oR", "|="},  {"eO", "^="},    {"ls", "<<"},     {"rs", ">>"},       {"lS", "<<="}, {"rS", ">>="},
    {"eq", "=="},  {"ne", "!="},    {"lt", "<"},      {"gt", ">"},        {"le", "<="}, {"ge", ">="},
    {"ss", "<=>"}, {"nt", "!"},     {"aa", "&&"},     {"oo", "||"},       {"pp", "++"}, {"mm", "--"},
    {"cm", ","},   {"pm", "->*"},   {"pt", "->"},     {"cl", "()"},       {"ix", "[]"}, {"qu", "?"},
};

// One pass over a mangled name: p walks it, the name goes to out. Any form
// it does not know sets bad; the caller then shows the linker's name.
struct demangler {
  const char *p;
  const char *end;
  char *out;
  size_t cap, len = 0;
  bool bad = false;
  bool cut = false;  // the text was cut at the table's length: it may end anywhere
  int depth = 0;

  bool at_end() const { return p >= end; }
  char peek(size_t i = 0) const { return p + i < end ? p[i] : '\0'; }
  bool eat(char c) {
    if (peek() != c)
      return false;
    p++;
    return true;
  }
  void put(const char *s, size_t n) {
    for (size_t i = 0; i < n && len + 1 < cap; i++)
      out[len++] = s[i];
  }
  void put(const char *s) { put(s, strlen(s)); }
  void fail() { bad = true; }

  // <number>: decimal digits.
  bool number(size_t *v) {
    if (!isdigit(static_cast<unsigned char>(peek())))
      return false;
    size_t n = 0;
    while (isdigit(static_cast<unsigned char>(peek()))) {
      n = n * 10 + static_cast<size_t>(*p++ - '0');
      if (n > 4096)
        return false;
    }
    *v = n;
    return true;
  }

  // <source-name> ::= <length> <identifier>; printed when print is set.
  void source_name(bool print) {
    size_t n;
    if (!number(&n) || n == 0 || n > static_cast<size_t>(end - p))
      return fail();
    if (print) {
      if (n == 12 && !memcmp(p, "_GLOBAL__N_1", 12))
        put("(anonymous namespace)");
      else
        put(p, n);
    }
    p += n;
  }

  // <seq-id> _ after an S or a T: a number in base 36, or nothing for 0.
  bool seq_id(int *v) {
    int n = 0;
    if (eat('_')) {
      *v = 0;
      return true;
    }
    while (isdigit(static_cast<unsigned char>(peek())) || isupper(static_cast<unsigned char>(peek()))) {
      char c = *p++;
      n = n * 36 + (isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10);
      if (n > 4096)
        return false;
    }
    *v = n + 1;
    return eat('_');
  }

  // A substitution where only its length matters: S_, S<n>_, St, Sa, ...
  void skip_substitution() {
    p++;  // S
    if (peek() == 't') {
      p++;
      return unqualified_name(false);
    }
    if (peek() && strchr("absiod", peek())) {
      p++;
      return;
    }
    int v;
    if (!seq_id(&v))
      fail();
  }

  // <template-args> ::= I <template-arg>+ E, skipped.
  void skip_template_args() {
    p++;  // I
    while (!bad && !at_end() && peek() != 'E')
      skip_template_arg();
    if (!eat('E'))
      fail();
  }

  void skip_template_arg() {
    if (eat('L'))
      return skip_literal();
    if (eat('J')) {
      while (!bad && !at_end() && peek() != 'E')
        skip_template_arg();
      if (!eat('E'))
        fail();
      return;
    }
    if (eat('X')) {
      // Of expressions only the address of an entity: X ad L _Z ... E E.
      if (peek() != 'a' || peek(1) != 'd')
        return fail();
      p += 2;
      if (!eat('L'))
        return fail();
      skip_literal();
      if (!eat('E'))
        fail();
      return;
    }
    skip_type();
  }

  // <expr-primary> after its L: a mangled name, or a type and a value, then E.
  void skip_literal() {
    if (peek() == '_' && peek(1) == 'Z') {
      p += 2;
      encoding(false);
    } else {
      skip_type();
      eat('n');
      while (isalnum(static_cast<unsigned char>(peek())) && peek() != 'E')
        p++;
    }
    if (!eat('E'))
      fail();
  }

  // Skips one <type>.
  void skip_type() {
    if (++depth > 32) {
      fail();
      depth--;
      return;
    }
    char c = peek();
    if (c && strchr("vwbcahstijlmxynofdegz", c)) {
      p++;
    } else if (c == 'u') {
      p++;
      source_name(false);
    } else if (c == 'D') {
      char d = peek(1);
      p += 2;
      if (d == 'p')
        skip_type();
      else if (!d || !strchr("nacisufdeh", d))
        fail();
    } else if (c && strchr("PROKVr", c)) {
      p++;
      skip_type();
    } else if (c == 'F') {
      p++;
      eat('Y');
      while (!bad && !at_end() && peek() != 'E') {
        if ((peek() == 'R' || peek() == 'O') && peek(1) == 'E') {
          p++;
          break;
        }
        skip_type();
      }
      if (!eat('E'))
        fail();
    } else if (c == 'A') {
      p++;
      size_t n;
      number(&n);
      if (!eat('_'))
        fail();
      else
        skip_type();
    } else if (c == 'M') {
      p++;
      skip_type();
      skip_type();
    } else if (c == 'N') {
      p++;
      nested_name(false);
    } else if (c == 'Z') {
      p++;
      local_name(false);
    } else if (c == 'S') {
      skip_substitution();
      if (peek() == 'I')
        skip_template_args();
    } else if (c == 'T') {
      p++;
      int v;
      if (!seq_id(&v))
        fail();
      if (peek() == 'I')
        skip_template_args();
    } else if (isdigit(static_cast<unsigned char>(c))) {
      source_name(false);
      if (peek() == 'I')
        skip_template_args();
    } else {
      fail();
    }
    depth--;
  }

  // The separator before a component of a qualified name.
  void separate(bool print, bool first) {
    if (print && !first)
      put("::");
  }

  // <unqualified-name>: a source name, an operator, a constructor or
  // destructor (named for last, the component before it), an unnamed type
  // or a closure.
  void unqualified_name(bool print, const char *last = nullptr, size_t last_len = 0) {
    char c = peek();
    while (c == 'L') {  // internal linkage
      p++;
      c = peek();
    }
    if (isdigit(static_cast<unsigned char>(c))) {
      source_name(print);
    } else if (c == 'C' && (peek(1) == '1' || peek(1) == '2' || peek(1) == '3' || peek(1) == 'I')) {
      p += 2;
      if (c == 'C' && p[-1] == 'I') {
        p++;  // the inheriting constructor's kind digit
        skip_type();
      }
      if (!last)
        return fail();
      if (print)
        put(last, last_len);
    } else if (c == 'D' && (peek(1) == '0' || peek(1) == '1' || peek(1) == '2')) {
      p += 2;
      if (!last)
        return fail();
      if (print) {
        put("~");
        put(last, last_len);
      }
    } else if (c == 'U' && peek(1) == 't') {
      p += 2;
      int v;
      if (!seq_id(&v))
        return fail();
      if (print)
        put("{unnamed type}");
    } else if (c == 'U' && peek(1) == 'l') {
      p += 2;
      while (!bad && !at_end() && peek() != 'E')
        skip_type();
      int v;
      if (!eat('E') || !seq_id(&v))
        return fail();
      if (print)
        put("{lambda}");
    } else if (islower(static_cast<unsigned char>(c))) {
      for (const operator_code &op : operator_codes) {
        if (op.code[0] == c && op.code[1] == peek(1)) {
          p += 2;
          if (print) {
            put("operator");
            put(op.name);
          }
          return;
        }
      }
      fail();
    } else {
      fail();
    }
    // ABI tags: B <source-name>, not shown.
    while (!bad && peek() == 'B') {
      p++;
      source_name(false);
    }
  }

  // <nested-name> after its N, up to and with its E. A name cut short (the
  // table keeps at most 127 bytes) ends where the text does.
  void nested_name(bool print) {
    while (peek() && strchr("rVK", peek()))
      p++;
    if (peek() == 'R' || peek() == 'O')
      p++;
    bool first = true;
    const char *last_src = nullptr;
    size_t last_src_len = 0;
    while (!bad && !at_end() && peek() != 'E') {
      char c = peek();
      if (c == 'I') {
        skip_template_args();
      } else if (c == 'S' && peek(1) == 't' && first) {
        p += 2;
        if (print)
          put("std");
        first = false;
        continue;
      } else if (c == 'S' || c == 'T') {
        // A substitution or template parameter as the prefix: in a type
        // only skipped; in the name shown, what it stands for may lie among
        // the skipped types, so the name is not read.
        if (print)
          return fail();
        if (c == 'S') {
          skip_substitution();
        } else {
          p++;
          int v;
          if (!seq_id(&v))
            return fail();
        }
        first = false;
      } else {
        separate(print, first);
        const char *name_at = p;
        while (peek() == 'L')
          name_at = ++p;
        unqualified_name(print, last_src, last_src_len);
        if (bad)
          return;
        if (isdigit(static_cast<unsigned char>(*name_at))) {
          // The identifier, for a constructor or destructor that follows.
          const char *q = name_at;
          size_t n = 0;
          while (isdigit(static_cast<unsigned char>(*q)))
            n = n * 10 + static_cast<size_t>(*q++ - '0');
          last_src = q;
          last_src_len = n;
        }
        first = false;
      }
    }
    if (!eat('E') && !cut)
      fail();
  }

  // <local-name> after its Z: the enclosing function's name, its skipped
  // parameters, E, then the entity (s: a string literal) and a
  // discriminator.
  void local_name(bool print) {
    encoding(print);
    if (bad || !eat('E'))
      return fail();
    if (eat('s')) {
      if (print)
        put("::{string}");
    } else {
      if (print)
        put("::");
      name(print);
    }
    if (eat('_')) {
      size_t n;
      if (eat('_')) {
        number(&n);
        eat('_');
      } else {
        number(&n);
      }
    }
  }

  // <name>: nested, local, std-qualified or unscoped, with template args.
  void name(bool print) {
    if (eat('N'))
      return nested_name(print);
    if (eat('Z'))
      return local_name(print);
    if (peek() == 'S' && peek(1) == 't') {
      p += 2;
      if (print)
        put("std::");
    }
    unqualified_name(print);
    if (!bad && peek() == 'I')
      skip_template_args();
  }

  // <encoding> after _Z: the name, then the parameter types, which are
  // skipped up to the E of an enclosing local name or the end.
  void encoding(bool print) {
    name(print);
    while (!bad && !at_end() && peek() != 'E')
      skip_type();
  }
};

}  // namespace

size_t kallsyms_readable_name(const char *name, char *out, size_t outlen) {
  if (!outlen)
    return 0;
  size_t n = strlen(name);
  const char *shown = name;
  // Decoded in full first, so that a short buffer gets the start of the
  // readable name.
  char buf[KSYM_NAME_LEN];
  // A clone's suffix (".llvm.123", ".cold") stays after the decoded name.
  const char *suffix = strchr(name, '.');
  size_t body = suffix ? static_cast<size_t>(suffix - name) : n;
  if (body > 2 && name[0] == '_' && name[1] == 'Z') {
    demangler d{.p = name + 2, .end = name + body, .out = buf, .cap = sizeof buf};
    d.cut = n >= KSYM_NAME_LEN - 1;
    d.name(true);
    // The parameters: only their forms are checked, so that a name that
    // merely starts with _Z is shown as it is; a cut name may end inside one.
    bool named = !d.bad;
    while (!d.bad && !d.at_end())
      d.skip_type();
    if (named && (!d.bad || d.cut) && d.len) {
      buf[d.len] = '\0';
      // Every kernel name is in the system's own namespace, and anonymous
      // namespaces say nothing in a message: both go.
      static const char own[] = "zavik::", anon[] = "(anonymous namespace)::";
      if (!strncmp(buf, own, sizeof own - 1))
        memmove(buf, buf + sizeof own - 1, strlen(buf + sizeof own - 1) + 1);
      for (char *a; (a = strstr(buf, anon));)
        memmove(a, a + sizeof anon - 1, strlen(a + sizeof anon - 1) + 1);
      if (suffix)
        strlcat(buf, suffix, sizeof buf);
      shown = buf;
      n = strlen(buf);
    }
  }
  if (n > outlen - 1)
    n = outlen - 1;
  memcpy(out, shown, n);
  out[n] = '\0';
  return n;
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
  int len = static_cast<int>(kallsyms_readable_name(name, buffer, KSYM_NAME_LEN));
  if (add_offset)
    len += sprintf(buffer + len, "+%#lx/%#lx", offset - symbol_offset, size);
  if (modname)
    len += sprintf(buffer + len, " [%s]", modname);
  return len;
}

}  // namespace zavik
