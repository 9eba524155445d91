// Shared inside fs/: values the boot options set.
#pragma once

namespace zavik {

// Bucket count asked with "dhash_entries=" (0: sized from memory).
extern unsigned long dhash_entries;

}  // namespace zavik
