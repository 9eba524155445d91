// Test controls of the host halves of register mapping, managed resources,
// resource regions and PCI region requests.
#pragma once

#include <stddef.h>

#include <zavik/types.h>

namespace zavik {

struct device;

namespace host {

// The port window: mips_io_port_base points at it, and __iounmap leaves
// cookies inside it alone, as it does with the uncached segment.
inline constexpr size_t io_port_window_size = 0x10000;
extern unsigned char io_port_window[];

// Mappings made by __ioremap and not yet undone; __iounmap calls with an
// address that was never mapped.
long ioremap_live();
int iounmap_bad_calls();
// Make the nth following __ioremap (1 = the next one) fail; 0: off.
void ioremap_fail_nth(int n);
// The physical address, size and cache attribute of the last __ioremap call.
phys_addr_t last_ioremap_phys();
phys_addr_t last_ioremap_size();
unsigned long last_ioremap_flags();

// A device with no managed resources, named name.
void device_init(device *dev, const char *name);
// Runs the release of every managed resource of dev, newest first, and
// frees them, as a driver detach does.
void devres_release_all(device *dev);
size_t devres_count(const device *dev);
// Make the nth following devres_alloc (1 = the next one) fail; 0: off.
void devres_fail_nth(int n);
// Whether dev has the attribute file named name (device_create_file without
// the device model records it; device_remove_file forgets it).
bool device_has_file(const device *dev, const char *name);

}  // namespace host
}  // namespace zavik
