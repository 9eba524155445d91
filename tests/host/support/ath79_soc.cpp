// Host half of SoC register access: the register file behind ath79_io.h.
#include <map>
#include <vector>

#include <asm/mach-ath79/ath79_io.h>

namespace zavik::host {

namespace {
struct hook {
  soc_hook fn;
  void *ctx;
};
std::map<u32, u32> regs;
std::map<u32, hook> read_hooks;
std::map<u32, hook> write_hooks;
std::vector<soc_access> log;
}  // namespace

void soc_reset() {
  regs.clear();
  read_hooks.clear();
  write_hooks.clear();
  log.clear();
}

void soc_set(u32 phys, u32 value) { regs[phys] = value; }
u32 soc_get(u32 phys) {
  auto it = regs.find(phys);
  return it == regs.end() ? 0 : it->second;
}

void soc_on_read(u32 phys, soc_hook fn, void *ctx) { read_hooks[phys] = {fn, ctx}; }
void soc_on_write(u32 phys, soc_hook fn, void *ctx) { write_hooks[phys] = {fn, ctx}; }

size_t soc_log_size() { return log.size(); }
soc_access soc_log_at(size_t i) { return log.at(i); }

size_t soc_write_count(u32 phys) {
  size_t n = 0;
  for (const soc_access &a : log)
    n += a.write && a.phys == phys;
  return n;
}

u32 soc_write_value(u32 phys, size_t n) {
  for (const soc_access &a : log)
    if (a.write && a.phys == phys && n-- == 0)
      return a.value;
  return 0;
}

u32 soc_read(u32 phys) {
  u32 v = soc_get(phys);
  auto it = read_hooks.find(phys);
  if (it != read_hooks.end())
    v = it->second.fn(phys, v, it->second.ctx);
  log.push_back({false, phys, v});
  return v;
}

void soc_write(u32 phys, u32 value) {
  log.push_back({true, phys, value});
  auto it = write_hooks.find(phys);
  regs[phys] = it != write_hooks.end() ? it->second.fn(phys, value, it->second.ctx) : value;
}

}  // namespace zavik::host
