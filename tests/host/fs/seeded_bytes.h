// Seeded file content for the image makers' trees: the same bytes every run.
#pragma once

#include <string>

namespace zavik::flash_test {

// A shell command writing `n` bytes of seeded content to `path`: incompressible,
// and never a zero byte, so no block of the file is all zeros (which an image
// maker leaves out as a hole).
inline std::string seeded_bytes(const std::string &path, long n, int seed) {
  return "python3 -c 'import random, sys; r = random.Random(" + std::to_string(seed) +
         "); sys.stdout.buffer.write(r.randbytes(" + std::to_string(n) + ").replace(b\"\\0\", b\"\\1\"))' > " + path;
}

}  // namespace zavik::flash_test
