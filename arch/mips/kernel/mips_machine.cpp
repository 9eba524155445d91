// Board selection from the machine table ("board=", "machtype="), running the
// chosen board's setup routine, and the machine name shown in /proc/cpuinfo.
#include <asm/mips_machine.h>
#include <zavik/init.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

// Searches the machine table twice: mips_machtype_setup turns an id string into a number kept in
// mips_machtype, and mips_machine_setup turns that number back into an entry, publishes its name
// and runs its setup routine. The id must therefore be handled before the setup runs. If no entry
// matches, the setup leaves the name as it was.
int mips_machtype;

namespace {
char machine_name[64] = "Unknown";
}  // namespace

void mips_set_machine_name(const char *name) {
  if (!name)
    return;
  strlcpy(machine_name, name, sizeof(machine_name));
  pr_info("MIPS: machine is %s\n", machine_name);
}

const char *mips_get_machine_name() { return machine_name; }

__init int mips_machtype_setup(char *id) {
  for (size_t i = 0; i < mips_machines_count; i++) {
    const mips_machine &m = mips_machines[i];
    if (m.mach_id && !strcmp(m.mach_id, id)) {
      mips_machtype = static_cast<int>(m.mach_type);
      return 0;
    }
  }

  pr_err("MIPS: no machine found for id '%s', supported machines:\n", id);
  pr_err("%-24s %s\n", "id", "name");
  for (size_t i = 0; i < mips_machines_count; i++)
    pr_err("%-24s %s\n", mips_machines[i].mach_id, mips_machines[i].mach_name);
  return 1;
}

__init void mips_machine_setup() {
  const mips_machine *machine = nullptr;
  // The !machine test stops at the first match, so the earlier of two entries with one type wins.
  for (size_t i = 0; i < mips_machines_count && !machine; i++)
    if (static_cast<int>(mips_machines[i].mach_type) == mips_machtype)
      machine = &mips_machines[i];
  if (!machine)
    return;

  mips_set_machine_name(machine->mach_name);
  if (machine->mach_setup)
    machine->mach_setup();
}

}  // namespace zavik
