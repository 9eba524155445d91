// Host stand-in for the clock framework's registration and lookup calls:
// fixed-rate and fixed-factor clocks, lookup entries and aliases, with a log
// of every registration. Weak, so the real framework takes over once it is
// part of the host library.
#include <host/clk.h>
#include <zavik/clk.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/string.h>

namespace zavik {

struct clk {
  const char *name;
  unsigned long rate;
};

namespace {

constexpr size_t MAX_CLKS = 32;
constexpr size_t MAX_RECORDS = 64;

clk clks[MAX_CLKS];
size_t nr_clks;

struct lookup {
  const char *con_id;
  clk *c;
};
lookup lookups[MAX_CLKS];
size_t nr_lookups;

host::clk_record records[MAX_RECORDS];
size_t nr_records;

void record(const host::clk_record &r) {
  if (nr_records < MAX_RECORDS)
    records[nr_records++] = r;
}

clk *find_clk(const char *name) {
  for (size_t i = 0; i < nr_clks; i++)
    if (name && !strcmp(clks[i].name, name))
      return &clks[i];
  return nullptr;
}

clk *new_clk(const char *name, unsigned long rate) {
  if (nr_clks == MAX_CLKS)
    return ERR_PTR<clk>(-ENOMEM);
  clks[nr_clks] = {name, rate};
  return &clks[nr_clks++];
}

}  // namespace

void host::clk_reset() {
  nr_clks = nr_lookups = nr_records = 0;
}
size_t host::clk_record_count() { return nr_records; }
const host::clk_record &host::clk_record_at(size_t i) { return records[i]; }

__weak clk *clk_register_fixed_rate(device *, const char *name, const char *, unsigned long,
                                    unsigned long rate) {
  record({name, nullptr, nullptr, rate, 0, 0, false, false});
  return new_clk(name, rate);
}

__weak clk *clk_register_fixed_factor(device *, const char *name, const char *parent_name,
                                      unsigned long, unsigned int mult, unsigned int div) {
  clk *parent = find_clk(parent_name);
  unsigned long long rate = parent && div ? static_cast<unsigned long long>(parent->rate) * mult / div : 0;
  record({name, nullptr, parent_name, static_cast<unsigned long>(rate), mult, div, true, false});
  return new_clk(name, static_cast<unsigned long>(rate));
}

__weak int clk_register_clkdev(clk *c, const char *con_id, const char *) {
  if (IS_ERR_OR_NULL(c) || nr_lookups == MAX_CLKS)
    return -ENOMEM;
  record({con_id, c->name, nullptr, 0, 0, 0, false, true});
  lookups[nr_lookups++] = {con_id, c};
  return 0;
}

__weak int clk_add_alias(const char *alias, const char *, const char *con_id, device *dev) {
  clk *c = clk_get(dev, con_id);
  if (IS_ERR(c))
    return static_cast<int>(PTR_ERR(c));
  int ret = clk_register_clkdev(c, alias, nullptr);
  clk_put(c);
  return ret;
}

__weak clk *clk_get(device *, const char *con_id) {
  for (size_t i = 0; i < nr_lookups; i++)
    if (!strcmp(lookups[i].con_id, con_id))
      return lookups[i].c;
  return ERR_PTR<clk>(-ENOENT);
}

__weak void clk_put(clk *) {}

__weak unsigned long clk_get_rate(clk *c) { return c ? c->rate : 0; }

__weak const char *__clk_get_name(const clk *c) { return c->name; }

}  // namespace zavik
