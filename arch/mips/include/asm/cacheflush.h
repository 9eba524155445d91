// The processor's cache maintenance as the rest of the kernel calls it.
#pragma once

namespace zavik {

// Writes back and invalidates every cache.
void __flush_cache_all();

}  // namespace zavik
