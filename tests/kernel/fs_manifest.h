// Helpers of the file-system self-tests that compare a mounted tree with a
// manifest written by the host's image builder (see
// tests/boot/make_squashfs_images.py for the line format).
#pragma once

#include <zavik/fs.h>
#include <zavik/types.h>

namespace zavik {

// A whole file of the initial file system in vmalloc memory (size rounded
// up to a sector, the rest zero), or NULL.
u8 *load(const char *path, size_t *size);
// Decodes the hex text [s, e) into out (NUL-terminated); false if too long.
bool unhex(const char *s, const char *e, char *out, size_t room);

// The names of a listing, counted, in calls that each take at most
// per_call entries (so that a listing resumes from its position).
struct name_counter {
  dir_context ctx;
  int per_call;
  int left;     // entries this call may still take
  int entries;  // besides "." and ".."
  int dots;
  bool sorted;  // each stored name after the one before
  char last[260];
  char names[8][64];  // the first stored names seen
};
// Lists dir whole; the error of the first failing call, else 0.
int list_dir(const char *dir, name_counter *c, int per_call = 1 << 30);
// The reflected CRC-32 of a file read in chunks of chunk bytes; false when
// a read fails or the length differs from size.
bool file_crc(const char *path, size_t chunk, s64 size, u32 *crc);
// The result of reading a file's first 64 bytes (an open error too).
ssize_t first_read(const char *path);
// Compares everything mounted at root with the manifest; 0 when all match.
int check_manifest(const char *root, const char *manifest, size_t size, bool sorted_dirs);

}  // namespace zavik
