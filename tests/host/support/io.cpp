// Host halves of register mapping: __ioremap hands out host memory standing
// in for the registers of the physical range, the port window stands in for
// the uncached segment, and the byte-lane hooks start unset.
#include <stdio.h>
#include <stdlib.h>

#include <host/io.h>
#include <zavik/io.h>
#include <zavik/printk.h>

namespace zavik {

// Each successful __ioremap pushes a zeroed heap block onto a linked list; __iounmap looks the
// address up there, unlinks the entry and frees both. Addresses inside the port window bypass the
// list. Tests read the last request and the counters through the host accessors.
unsigned char host::io_port_window[host::io_port_window_size + 16];
unsigned long mips_io_port_base = reinterpret_cast<unsigned long>(host::io_port_window);
unsigned long (*ath79_pci_swizzle_b)(unsigned long addr);
unsigned long (*ath79_pci_swizzle_w)(unsigned long addr);
int host::io_read_barriers;

namespace {

struct mapping {
  void *addr;
  mapping *next;
};
mapping *mappings;
long live;
int bad_unmaps;
int fail_countdown;
phys_addr_t last_phys;
phys_addr_t last_size;
unsigned long last_flags;

}  // namespace

long host::ioremap_live() { return live; }
int host::iounmap_bad_calls() { return bad_unmaps; }
void host::ioremap_fail_nth(int n) { fail_countdown = n; }
phys_addr_t host::last_ioremap_phys() { return last_phys; }
phys_addr_t host::last_ioremap_size() { return last_size; }
unsigned long host::last_ioremap_flags() { return last_flags; }

void *__ioremap(phys_addr_t offset, phys_addr_t size, unsigned long flags) {
  // Recorded before the failure exits, so a refused request is visible too.
  last_phys = offset;
  last_size = size;
  last_flags = flags;
  // One-shot: with 2, the first call leaves 1 and goes on, the second reaches 0 and fails, later
  // ones skip the countdown.
  if (fail_countdown > 0 && --fail_countdown == 0)
    return nullptr;
  if (!size)
    return nullptr;
  auto *m = static_cast<mapping *>(malloc(sizeof(mapping)));
  m->addr = calloc(1, size);
  m->next = mappings;
  mappings = m;
  live++;
  return m->addr;
}

void __iounmap(const volatile void *addr) {
  auto a = reinterpret_cast<const unsigned char *>(const_cast<const void *>(addr));
  // The window is static storage and never listed; without this return it would count as a bad
  // unmap.
  if (a >= host::io_port_window && a < host::io_port_window + sizeof(host::io_port_window))
    return;
  for (mapping **pp = &mappings; *pp; pp = &(*pp)->next) {
    // Only the exact start address matches: start + 4 is a bad call.
    if ((*pp)->addr == a) {
      mapping *m = *pp;
      *pp = m->next;
      free(m->addr);
      free(m);
      live--;
      return;
    }
  }
  bad_unmaps++;
  printk(KERN_ERR "iounmap: bad address %p\n", addr);
}

}  // namespace zavik
