// The AES block cipher as a single-block cipher: tables computed at compile
// time from the field arithmetic, one lookup per state byte per round.
// Keys and blocks are read byte-wise, so no alignment is needed.
#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/init.h>

#include <crypto/aes.h>
#include <zavik/crypto.h>

#include "internal.h"

namespace zavik {

namespace {

// Derives the field logarithms, from them the S-boxes, and from those four lookup table sets that
// are exported and read by the cipher and the key schedule. State words hold one column with row 0
// in the lowest byte, which fixes the packing of the tables and the byte picks in the rounds. The
// key must be expanded before a block is processed, because both directions take their round count
// from ctx->key_length and their round keys from the context.
constexpr u8 gf_mul(u8 a, u8 b) {
  u8 p = 0;
  while (b) {
    if (b & 1)
      p ^= a;
    a = static_cast<u8>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return p;
}

// Inverses through powers of the generator 3 (a loop over every candidate
// would exceed the compiler's constant-evaluation budget).
struct gf_logs {
  u8 exp[256];
  u8 log[256];
};
// Walks the powers of 3, which reach all 255 nonzero bytes before repeating. exp starts 1, 3, 5,
// so log[5] is 2. exp[255] and log[0] stay 0 and carry no meaning.
constexpr gf_logs make_logs() {
  gf_logs t{};
  u8 x = 1;
  for (unsigned i = 0; i < 255; i++) {
    t.exp[i] = x;
    t.log[x] = static_cast<u8>(i);
    x = gf_mul(x, 3);
  }
  return t;
}
constexpr gf_logs logs = make_logs();
// The inverse of 3^n is 3^(255 - n). The modulo matters for x = 1: its log is 0, and index 255
// would read the unused slot instead of exp[0] = 1. Zero has no inverse and maps to 0.
constexpr u8 gf_inv(u8 x) { return x ? logs.exp[(255 - logs.log[x]) % 255] : 0; }

constexpr u8 rotl8(u8 x, int n) { return static_cast<u8>((x << n) | (x >> (8 - n))); }

struct sboxes {
  u8 fwd[256];
  u8 inv[256];
};

// Applies the affine step to the field inverse and records the reverse mapping in the same pass.
// For x = 0 the inverse is 0, so fwd[0] is 0x63 and inv[0x63] is 0; for x = 1 the rotations
// combine to 0x1f and fwd[1] is 0x7c. The mapping is one to one, so inv is filled completely.
constexpr sboxes make_sboxes() {
  sboxes s{};
  for (unsigned x = 0; x < 256; x++) {
    u8 b = gf_inv(static_cast<u8>(x));
    u8 v = static_cast<u8>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
    s.fwd[x] = v;
    s.inv[v] = static_cast<u8>(x);
  }
  return s;
}

constexpr sboxes boxes = make_sboxes();

constexpr u32 bytes_le(u8 b0, u8 b1, u8 b2, u8 b3) {
  // The casts come before the shifts because a u8 promotes to int, where b3 << 24 could reach the
  // sign bit.
  return static_cast<u32>(b0) | static_cast<u32>(b1) << 8 | static_cast<u32>(b2) << 16 | static_cast<u32>(b3) << 24;
}

struct table {
  u32 t[4][256];
};

enum class kind { forward, forward_last, inverse, inverse_last };

// Folds the S-box and the column mixing into one word per input byte; the last-round kinds leave
// the mixing out. For forward and x = 0, s is 0x63, its products by 2 and 3 are 0xc6 and 0xa5, and
// row 0 holds 0xa56363c6.
constexpr table make_table(kind k) {
  table r{};
  for (unsigned x = 0; x < 256; x++) {
    u8 s = boxes.fwd[x], si = boxes.inv[x];
    u32 row0 = 0;
    switch (k) {
      case kind::forward:
        row0 = bytes_le(gf_mul(s, 2), s, s, gf_mul(s, 3));
        break;
      case kind::forward_last:
        row0 = s;
        break;
      case kind::inverse:
        row0 = bytes_le(gf_mul(si, 14), gf_mul(si, 9), gf_mul(si, 13), gf_mul(si, 11));
        break;
      case kind::inverse_last:
        row0 = si;
        break;
    }
    // Mixed words rotate by one byte per row, so row 1 of that example is 0x6363c6a5. Last-round
    // words hold a single byte, which a plain shift moves into place without loss.
    for (unsigned row = 0; row < 4; row++)
      r.t[row][x] = (k == kind::forward || k == kind::inverse) ? rol32(row0, 8 * row) : row0 << (8 * row);
  }
  return r;
}

constexpr table ft = make_table(kind::forward);
constexpr table fl = make_table(kind::forward_last);
constexpr table it = make_table(kind::inverse);
constexpr table il = make_table(kind::inverse_last);

inline u8 byte(u32 w, unsigned n) { return static_cast<u8>(w >> (8 * n)); }

inline u32 get_le32(const u8 *p) { return bytes_le(p[0], p[1], p[2], p[3]); }
inline void put_le32(u32 v, u8 *p) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

// SubWord(RotWord(w)) through the last-round table rows.
inline u32 sub_rot(u32 w) {
  // Byte 1 goes to row 0 and byte 0 to row 3: in this little-endian layout the word rotation is a
  // right rotation by 8 bits.
  return crypto_fl_tab[0][byte(w, 1)] ^ crypto_fl_tab[1][byte(w, 2)] ^ crypto_fl_tab[2][byte(w, 3)] ^
         crypto_fl_tab[3][byte(w, 0)];
}
inline u32 sub_word(u32 w) {
  return crypto_fl_tab[0][byte(w, 0)] ^ crypto_fl_tab[1][byte(w, 1)] ^ crypto_fl_tab[2][byte(w, 2)] ^
         crypto_fl_tab[3][byte(w, 3)];
}

// InvMixColumns of one column: the inverse-round table applied to S[x]
// undoes its built-in inverse S-box.
inline u32 inv_mix_col(u32 w) {
  return crypto_it_tab[0][boxes.fwd[byte(w, 0)]] ^ crypto_it_tab[1][boxes.fwd[byte(w, 1)]] ^
         crypto_it_tab[2][boxes.fwd[byte(w, 2)]] ^ crypto_it_tab[3][boxes.fwd[byte(w, 3)]];
}

// Successive doublings in the field, so 0x80 is followed by 0x1b. The 128-bit key uses all ten,
// its last at i = 40; longer keys need fewer.
constexpr u8 rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

void aes_encrypt(crypto_tfm *tfm, u8 *out, const u8 *in) {
  const auto *ctx = static_cast<const crypto_aes_ctx *>(crypto_tfm_ctx(tfm));
  const u32 *kp = ctx->key_enc;
  // Gives 10, 12 or 14 rounds for keys of 16, 24 or 32 bytes.
  const unsigned rounds = ctx->key_length / 4 + 6;
  u32 s0 = get_le32(in) ^ kp[0], s1 = get_le32(in + 4) ^ kp[1];
  u32 s2 = get_le32(in + 8) ^ kp[2], s3 = get_le32(in + 12) ^ kp[3];
  const auto &T = crypto_ft_tab;
  for (unsigned r = 1; r < rounds; r++) {
    kp += 4;
    // Byte n comes from the column n places to the right, which performs the row shift. The
    // results go to temporaries because each new column needs bytes of all four old ones.
    u32 t0 = T[0][byte(s0, 0)] ^ T[1][byte(s1, 1)] ^ T[2][byte(s2, 2)] ^ T[3][byte(s3, 3)] ^ kp[0];
    u32 t1 = T[0][byte(s1, 0)] ^ T[1][byte(s2, 1)] ^ T[2][byte(s3, 2)] ^ T[3][byte(s0, 3)] ^ kp[1];
    u32 t2 = T[0][byte(s2, 0)] ^ T[1][byte(s3, 1)] ^ T[2][byte(s0, 2)] ^ T[3][byte(s1, 3)] ^ kp[2];
    u32 t3 = T[0][byte(s3, 0)] ^ T[1][byte(s0, 1)] ^ T[2][byte(s1, 2)] ^ T[3][byte(s2, 3)] ^ kp[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  kp += 4;
  const auto &L = crypto_fl_tab;
  // The last round skips the column mixing, hence the other table. The input was fully loaded into
  // s0 to s3 before this first store, so out may be the same buffer as in.
  put_le32(L[0][byte(s0, 0)] ^ L[1][byte(s1, 1)] ^ L[2][byte(s2, 2)] ^ L[3][byte(s3, 3)] ^ kp[0], out);
  put_le32(L[0][byte(s1, 0)] ^ L[1][byte(s2, 1)] ^ L[2][byte(s3, 2)] ^ L[3][byte(s0, 3)] ^ kp[1], out + 4);
  put_le32(L[0][byte(s2, 0)] ^ L[1][byte(s3, 1)] ^ L[2][byte(s0, 2)] ^ L[3][byte(s1, 3)] ^ kp[2], out + 8);
  put_le32(L[0][byte(s3, 0)] ^ L[1][byte(s0, 1)] ^ L[2][byte(s1, 2)] ^ L[3][byte(s2, 3)] ^ kp[3], out + 12);
}

void aes_decrypt(crypto_tfm *tfm, u8 *out, const u8 *in) {
  const auto *ctx = static_cast<const crypto_aes_ctx *>(crypto_tfm_ctx(tfm));
  const u32 *kp = ctx->key_dec;
  const unsigned rounds = ctx->key_length / 4 + 6;
  u32 s0 = get_le32(in) ^ kp[0], s1 = get_le32(in + 4) ^ kp[1];
  u32 s2 = get_le32(in + 8) ^ kp[2], s3 = get_le32(in + 12) ^ kp[3];
  const auto &T = crypto_it_tab;
  for (unsigned r = 1; r < rounds; r++) {
    kp += 4;
    // The same shape as encryption, but the columns are picked in the opposite direction to undo
    // the row shift. This works only with the transformed keys in key_dec.
    u32 t0 = T[0][byte(s0, 0)] ^ T[1][byte(s3, 1)] ^ T[2][byte(s2, 2)] ^ T[3][byte(s1, 3)] ^ kp[0];
    u32 t1 = T[0][byte(s1, 0)] ^ T[1][byte(s0, 1)] ^ T[2][byte(s3, 2)] ^ T[3][byte(s2, 3)] ^ kp[1];
    u32 t2 = T[0][byte(s2, 0)] ^ T[1][byte(s1, 1)] ^ T[2][byte(s0, 2)] ^ T[3][byte(s3, 3)] ^ kp[2];
    u32 t3 = T[0][byte(s3, 0)] ^ T[1][byte(s2, 1)] ^ T[2][byte(s1, 2)] ^ T[3][byte(s0, 3)] ^ kp[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  kp += 4;
  const auto &L = crypto_il_tab;
  put_le32(L[0][byte(s0, 0)] ^ L[1][byte(s3, 1)] ^ L[2][byte(s2, 2)] ^ L[3][byte(s1, 3)] ^ kp[0], out);
  put_le32(L[0][byte(s1, 0)] ^ L[1][byte(s0, 1)] ^ L[2][byte(s3, 2)] ^ L[3][byte(s2, 3)] ^ kp[1], out + 4);
  put_le32(L[0][byte(s2, 0)] ^ L[1][byte(s1, 1)] ^ L[2][byte(s0, 2)] ^ L[3][byte(s3, 3)] ^ kp[2], out + 8);
  put_le32(L[0][byte(s3, 0)] ^ L[1][byte(s2, 1)] ^ L[2][byte(s1, 2)] ^ L[3][byte(s0, 3)] ^ kp[3], out + 12);
}

crypto_alg aes_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
    .cra_blocksize = AES_BLOCK_SIZE,
    .cra_ctxsize = sizeof(crypto_aes_ctx),
    .cra_alignmask = 0,
    .cra_priority = 100,
    .cra_name = "aes",
    .cra_driver_name = "aes-generic",
    .cra_u = {.cipher = {.cia_min_keysize = AES_MIN_KEY_SIZE,
                         .cia_max_keysize = AES_MAX_KEY_SIZE,
                         .cia_setkey = crypto_aes_set_key,
                         .cia_encrypt = aes_encrypt,
                         .cia_decrypt = aes_decrypt}},
};

}  // namespace

// The exported tables, filled element by element from the constant ones.
#define AES_R4(f, r, b) f(r, b), f(r, b + 1), f(r, b + 2), f(r, b + 3)
#define AES_R16(f, r, b) AES_R4(f, r, b), AES_R4(f, r, b + 4), AES_R4(f, r, b + 8), AES_R4(f, r, b + 12)
#define AES_R64(f, r, b) AES_R16(f, r, b), AES_R16(f, r, b + 16), AES_R16(f, r, b + 32), AES_R16(f, r, b + 48)
#define AES_R256(f, r) AES_R64(f, r, 0), AES_R64(f, r, 64), AES_R64(f, r, 128), AES_R64(f, r, 192)
// f is passed as a bare macro name and expands once AES_R4 puts arguments after it. The entries
// are constant expressions, so the tables are ready before any code runs.
#define AES_TABLE(f) {{AES_R256(f, 0)}, {AES_R256(f, 1)}, {AES_R256(f, 2)}, {AES_R256(f, 3)}}
#define AES_FT(r, i) ft.t[r][i]
#define AES_FL(r, i) fl.t[r][i]
#define AES_IT(r, i) it.t[r][i]
#define AES_IL(r, i) il.t[r][i]
const u32 crypto_ft_tab[4][256] = AES_TABLE(AES_FT);
const u32 crypto_fl_tab[4][256] = AES_TABLE(AES_FL);
const u32 crypto_it_tab[4][256] = AES_TABLE(AES_IT);
const u32 crypto_il_tab[4][256] = AES_TABLE(AES_IL);

int crypto_aes_expand_key(crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len) {
  // Checked before anything is written, so a bad length leaves the context as it was.
  if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
    return -EINVAL;
  const unsigned nk = key_len / 4;
  // Four words for each round key, one more than there are rounds: 16 bytes give 44 words, 24 give
  // 52 and 32 give 60.
  const unsigned total = key_len + 28;  // words of the schedule in use
  ctx->key_length = key_len;
  u32 *k = ctx->key_enc;
  for (unsigned i = 0; i < nk; i++)
    k[i] = get_le32(in_key + 4 * i);
  for (unsigned i = nk; i < total; i++) {
    u32 t = k[i - 1];
    if (i % nk == 0)
      t = sub_rot(t) ^ rcon[i / nk - 1];
    else if (nk == 8 && i % nk == 4)
      t = sub_word(t);
    k[i] = k[i - nk] ^ t;
  }
  // The equivalent inverse cipher: round keys in reverse order, the middle
  // ones passed through InvMixColumns.
  u32 *d = ctx->key_dec;
  const unsigned last = key_len + 24;
  // The first and last round keys trade places unchanged, as no column mixing applies to them.
  for (unsigned j = 0; j < 4; j++) {
    d[j] = k[last + j];
    d[last + j] = k[j];
  }
  // Reverses the order of the round keys but keeps the words within each. For a 16-byte key last
  // is 40, so i = 5 reads k[40 - 4 + 1] = k[37].
  for (unsigned i = 4; i < last; i++)
    d[i] = inv_mix_col(k[last - (i & ~3u) + (i & 3u)]);
  return 0;
}

int crypto_aes_set_key(crypto_tfm *tfm, const u8 *in_key, unsigned int key_len) {
  int ret = crypto_aes_expand_key(static_cast<crypto_aes_ctx *>(crypto_tfm_ctx(tfm)), in_key, key_len);
  if (!ret)
    return 0;
  tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
  return -EINVAL;
}

__init int aes_init() { return crypto_register_alg(&aes_alg); }
crypto_initcall(aes_init, "502");

}  // namespace zavik
