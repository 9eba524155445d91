// The SHA-1 compression function. Callers own the digest and the 16-word
// workspace and do the padding and length encoding themselves.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr int SHA_DIGEST_WORDS = 5;
inline constexpr int SHA_MESSAGE_BYTES = 64;
inline constexpr int SHA_WORKSPACE_WORDS = 16;

// Stores the standard initial digest.
void sha_init(u32 *buf);
// Compresses one 64-byte block (any alignment), read as big-endian words, into
// digest. The workspace keeps message-derived words afterwards: callers that
// hash secrets clear it.
void sha_transform(u32 *digest, const char *data, u32 *array);

}  // namespace zavik
