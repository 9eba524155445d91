// User and group identities: unsigned 32-bit numbers, (u32)-1 the invalid
// one. There is only the initial user namespace, so mapping an identity into
// or out of a namespace is the identity map.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct user_namespace;

using kuid_t = u32;
using kgid_t = u32;

inline constexpr kuid_t GLOBAL_ROOT_UID = 0;
inline constexpr kgid_t GLOBAL_ROOT_GID = 0;
inline constexpr kuid_t INVALID_UID = 0xffffffff;
inline constexpr kgid_t INVALID_GID = 0xffffffff;

inline constexpr bool uid_eq(kuid_t a, kuid_t b) { return a == b; }
inline constexpr bool gid_eq(kgid_t a, kgid_t b) { return a == b; }
inline constexpr bool uid_valid(kuid_t uid) { return uid != INVALID_UID; }
inline constexpr bool gid_valid(kgid_t gid) { return gid != INVALID_GID; }

inline kuid_t make_kuid(user_namespace *, u32 uid) { return uid; }
inline kgid_t make_kgid(user_namespace *, u32 gid) { return gid; }
inline u32 from_kuid(user_namespace *, kuid_t uid) { return uid; }
inline u32 from_kgid(user_namespace *, kgid_t gid) { return gid; }
inline bool kuid_has_mapping(user_namespace *, kuid_t uid) { return uid_valid(uid); }
inline bool kgid_has_mapping(user_namespace *, kgid_t gid) { return gid_valid(gid); }

// What read calls report for an identity that has no number (the settings
// "overflowuid" and "overflowgid", 65534 by default).
extern int overflowuid;
extern int overflowgid;
inline u32 from_kuid_munged(user_namespace *, kuid_t uid) { return uid_valid(uid) ? uid : static_cast<u32>(overflowuid); }
inline u32 from_kgid_munged(user_namespace *, kgid_t gid) { return gid_valid(gid) ? gid : static_cast<u32>(overflowgid); }

}  // namespace zavik
