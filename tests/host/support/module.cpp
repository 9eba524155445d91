// Host halves of the module services: references are counted per module
// pointer, and module requests go to a hook that tests set (which may
// register what "loading" the module would register).
#include <stdarg.h>
#include <stdio.h>

#include <map>

#include <host/module.h>
#include <zavik/errno.h>
#include <zavik/kmod.h>
#include <zavik/module.h>

namespace zavik {

namespace {

struct host_module_state {
  int refs;
  bool going;
};

std::map<const module *, host_module_state> &host_modules() {
  static std::map<const module *, host_module_state> m;
  return m;
}

host::request_module_hook hook;
int requests;

}  // namespace

int host::module_refs(const module *mod) {
  auto it = host_modules().find(mod);
  return it == host_modules().end() ? 0 : it->second.refs;
}

void host::module_set_going(const module *mod, bool going) { host_modules()[mod].going = going; }

host::request_module_hook host::set_request_module_hook(request_module_hook h) {
  auto old = hook;
  hook = h;
  return old;
}

int host::module_requests() { return requests; }

void host::module_reset() {
  host_modules().clear();
  requests = 0;
}

bool try_module_get(module *mod) {
  if (!mod)
    return true;
  host_module_state &s = host_modules()[mod];
  if (s.going)
    return false;
  s.refs++;
  return true;
}

void module_put(module *mod) {
  if (mod)
    host_modules()[mod].refs--;
}

// No module is loaded on the host: no address belongs to one.
__attribute__((weak)) const exception_table_entry *search_module_extables(unsigned long) { return nullptr; }
__attribute__((weak)) bool is_module_text_address(unsigned long) { return false; }

int __request_module(bool, const char *fmt, ...) {
  char name[64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  requests++;
  return hook ? hook(name) : -ENOENT;
}

}  // namespace zavik
