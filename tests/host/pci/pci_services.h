// What the PCI tests' service fakes record.
#pragma once

namespace zavik::host_pci {

extern unsigned long last_delay;  // ticks of the last delayed work queued
extern unsigned irq_requested;
extern unsigned long irq_flags;

}  // namespace zavik::host_pci
