// UUID and GUID text parsing and random identifiers.
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/random.h>
#include <zavik/uuid.h>

namespace zavik {

// Parsing checks the whole string first, then reads sixteen hex pairs at fixed positions and
// stores each through an index table, so one loop serves both byte orders. Generation fills
// sixteen bytes with random data, then overwrites the version and variant bits.
const uuid_t uuid_null = {};
const guid_t guid_null = {};
const u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The first three GUID fields are little-endian: text pair 0 lands in byte 3, pair 4 in byte 5,
// pair 6 in byte 7.
const u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {

// String positions of the 16 hex pairs.
constexpr u8 si[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int __uuid_parse(const char *uuid, u8 b[16], const u8 ei[16]) {
  // Checking first leaves b untouched when -EINVAL is returned.
  if (!uuid_is_valid(uuid))
    return -EINVAL;
  for (int i = 0; i < 16; i++) {
    int hi = hex_to_bin(uuid[si[i]]);
    int lo = hex_to_bin(uuid[si[i] + 1]);
    b[ei[i]] = static_cast<u8>((hi << 4) | lo);
  }
  return 0;
}

// Version 4 in the high nibble of byte version_byte, variant 10 in byte 8.
void random_version4(u8 b[16], int version_byte) {
  b[version_byte] = static_cast<u8>((b[version_byte] & 0x0f) | 0x40);
  b[8] = static_cast<u8>((b[8] & 0x3f) | 0x80);
}

}  // namespace

void generate_random_uuid(unsigned char uuid[16]) {
  get_random_bytes(uuid, 16);
  random_version4(uuid, 6);
}

void uuid_gen(uuid_t *u) {
  prandom_bytes(u->b, sizeof(u->b));
  random_version4(u->b, 6);
}

void guid_gen(guid_t *g) {
  prandom_bytes(g->b, sizeof(g->b));
  random_version4(g->b, 7);
}

bool uuid_is_valid(const char *uuid) {
  // An early terminator fails either test, which ends the walk; text after UUID_STRING_LEN
  // characters is ignored.
  for (int i = 0; i < UUID_STRING_LEN; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (uuid[i] != '-')
        return false;
    } else if (!isxdigit(uuid[i])) {
      return false;
    }
  }
  return true;
}

int uuid_parse(const char *uuid, uuid_t *u) { return __uuid_parse(uuid, u->b, uuid_index); }

int guid_parse(const char *uuid, guid_t *u) { return __uuid_parse(uuid, u->b, guid_index); }

}  // namespace zavik
