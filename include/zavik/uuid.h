// UUIDs (big-endian fields) and GUIDs (little-endian first three fields):
// 16 bytes, written as 36 characters "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
#pragma once

#include <zavik/string.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr int UUID_SIZE = 16;
inline constexpr int UUID_STRING_LEN = 36;

struct uuid_t {
  u8 b[UUID_SIZE];
};
struct guid_t {
  u8 b[UUID_SIZE];
};
static_assert(sizeof(uuid_t) == 16 && sizeof(guid_t) == 16);

extern const uuid_t uuid_null;
extern const guid_t guid_null;
// Byte of the 16-byte value that each of the 16 hex pairs of the text stands for.
extern const u8 uuid_index[16];
extern const u8 guid_index[16];

inline bool uuid_equal(const uuid_t *a, const uuid_t *b) { return !memcmp(a, b, sizeof(uuid_t)); }
inline bool guid_equal(const guid_t *a, const guid_t *b) { return !memcmp(a, b, sizeof(guid_t)); }
inline bool uuid_is_null(const uuid_t *u) { return uuid_equal(u, &uuid_null); }
inline bool guid_is_null(const guid_t *g) { return guid_equal(g, &guid_null); }

// True when the first 36 characters have the textual form (more may follow).
bool uuid_is_valid(const char *uuid);
// -EINVAL unless uuid_is_valid; else fill u and return 0.
[[nodiscard]] int uuid_parse(const char *uuid, uuid_t *u);
[[nodiscard]] int guid_parse(const char *uuid, guid_t *u);

// Random version-4 identifiers with the RFC 4122 variant: from the
// cryptographic generator (generate_random_uuid), or from the fast one
// (uuid_gen; guid_gen with the version in the GUID's byte 7).
void generate_random_uuid(unsigned char uuid[16]);
void uuid_gen(uuid_t *u);
void guid_gen(guid_t *g);

}  // namespace zavik
