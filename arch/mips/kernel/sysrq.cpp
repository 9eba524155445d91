// The SysRq key that dumps the TLB.
#include <asm/stacktrace.h>
#include <zavik/init.h>
#include <zavik/sysrq.h>

namespace zavik {

namespace {

void sysrq_tlbdump_single(int) { dump_tlb_all(); }

const sysrq_key_op sysrq_tlbdump_op = {
    .handler = sysrq_tlbdump_single,
    .help_msg = "show-tlbs(x)",
    .action_msg = "Show TLB entries",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

int __init mips_sysrq_init() { return register_sysrq_key('x', &sysrq_tlbdump_op); }
arch_initcall(mips_sysrq_init);

}  // namespace

}  // namespace zavik
