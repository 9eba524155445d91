// Host model of the PCI host controllers' register access: words of host
// memory, optional hooks standing in for the hardware, and an access log.
#include <asm/mach-ath79/pci-ctrl-io.h>
#include <host/pci_ctrl.h>

namespace zavik::host {

namespace {

constexpr size_t kLogSize = 4096;
pci_ctrl_access access_log[kLogSize];
size_t log_size;
pci_ctrl_read_hook read_hook;
pci_ctrl_write_hook write_hook;
void *hook_ctx;

void record(bool write, const volatile void *addr, u32 value) {
  if (log_size < kLogSize)
    access_log[log_size] = {write, addr, value};
  log_size++;
}

}  // namespace

void pci_ctrl_reset() {
  log_size = 0;
  read_hook = nullptr;
  write_hook = nullptr;
  hook_ctx = nullptr;
}

void pci_ctrl_set_hooks(pci_ctrl_read_hook read, pci_ctrl_write_hook write, void *ctx) {
  read_hook = read;
  write_hook = write;
  hook_ctx = ctx;
}

size_t pci_ctrl_log_size() { return log_size < kLogSize ? log_size : kLogSize; }
pci_ctrl_access pci_ctrl_log_at(size_t i) { return access_log[i]; }

u32 pci_ctrl_read(const volatile void *addr) {
  u32 value = *static_cast<const volatile u32 *>(addr);
  if (read_hook)
    value = read_hook(addr, value, hook_ctx);
  record(false, addr, value);
  return value;
}

void pci_ctrl_write(volatile void *addr, u32 value) {
  record(true, addr, value);
  *static_cast<volatile u32 *>(addr) = write_hook ? write_hook(addr, value, hook_ctx) : value;
}

}  // namespace zavik::host
