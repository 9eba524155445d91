// Test modules: the record the loader expects in ".gnu.linkonce.this_module"
// (344 bytes: the name at byte 12, the init routine at 208, the exit
// routine at 336), the ".modinfo" name and exports in the kernel's form.
// Kernel functions are reached by their exported (plain) names.
#pragma once

extern "C" int printk(const char *fmt, ...);

struct zmod_record {
  char head[12];
  char name[60];
  char pad1[208 - 72];
  int (*init)();
  char pad2[336 - 212];
  void (*exit)();
  char pad3[4];
};
static_assert(sizeof(zmod_record) == 344);

struct zmod_symbol {
  const void *value;
  const char *name;
};

#define ZMOD(modname, initfn, exitfn)                                                                         \
  [[gnu::used, gnu::section(".gnu.linkonce.this_module")]] zmod_record __this_module = {                    \
      {}, modname, {}, initfn, {}, exitfn, {}};                                                               \
  [[gnu::used, gnu::section(".modinfo")]] static const char zmod_info_name[] = "name=" modname

#define ZMOD_EXPORT(sym)                                                                                      \
  [[gnu::used, gnu::section("___ksymtab+" #sym)]] static const zmod_symbol zmod_ksymtab_##sym = {           \
      reinterpret_cast<const void *>(&sym), #sym}

#define ZMOD_INIT [[gnu::section(".init.text"), gnu::noinline]]

// A parameter in the kernel's form (20 bytes) in the "__param" section.
struct zmod_param {
  const char *name;
  const void *mod;
  const void *ops;
  unsigned short perm;
  signed char level;
  unsigned char flags;
  void *arg;
};
static_assert(sizeof(zmod_param) == 20);
extern "C" const char param_ops_int[];
extern zmod_record __this_module;

#define ZMOD_PARAM_INT(pname, var, mode)                                                                      \
  [[gnu::used, gnu::section("__param")]] static const zmod_param zmod_param_##pname = {                     \
      #pname, &__this_module, param_ops_int, mode, -1, 0, &var}
