// The crypto API on the host: the registry with fake algorithms and a
// scripted module loader, templates, the request queue and byte routines,
// the walkers, the compression adapter, the RNG type, and the built-in
// AES, ARC4 and deflate checked against published vectors and against
// openssl and Python's zlib as peers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <crypto/acompress.h>
#include <crypto/aes.h>
#include <crypto/rng.h>
#include <crypto/skcipher.h>
#include <host/alloc.h>
#include <host/module.h>
#include <host/page_alloc.h>
#include <host/vmalloc.h>
#include <host/random.h>
#include <host/services.h>
#include <zavik/errno.h>
#include <zavik/seq_file.h>
#include <zavik/mm_types.h>
#include <zavik/notifier.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {
namespace {

// Filled by the loader hooks below and emptied at the start of each test built on the Crypto
// fixture. Tests that make several lookups clear it between them, since the names pile up in
// request order.
std::vector<std::string> module_requests;
// The -ENOENT tells the caller that no module was loaded, so a lookup ends with whatever the
// registry already held.
int record_request(const char *name) {
  module_requests.push_back(name);
  return -ENOENT;
}

// The built-in algorithms, registered once in start-up order.
class BuiltinsEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. The order shows later: /proc/crypto lists the newest
  // registration first, so aes, registered first, comes last in the text that CryptoProc compares.
  void SetUp() override {
    ASSERT_EQ(crypto_algapi_init(), 0);
    ASSERT_EQ(aes_init(), 0);
    ASSERT_EQ(arc4_init(), 0);
    ASSERT_EQ(deflate_mod_init(), 0);
  }
};
// Registered during static initialization, before the tests start. googletest takes ownership of
// the environment object, so nothing here deletes it.
const auto *builtins_env = ::testing::AddGlobalTestEnvironment(new BuiltinsEnvironment);

// A fake single-block cipher whose "encryption" adds a per-algorithm tag.
int fake_setkey(crypto_tfm *, const u8 *, unsigned int) { return 0; }
// The sum is cut to a byte, so a priority of 300 adds 44. It also serves as the decrypt function,
// though it does not undo itself; the tests that use it look at names, flags and reference counts,
// not at data.
void fake_crypt(crypto_tfm *tfm, u8 *dst, const u8 *src) { dst[0] = static_cast<u8>(src[0] + crypto_tfm_alg(tfm)->cra_priority); }

// Returns the record by value. What gets registered is the caller's own copy, which the registry
// then links into its list, so a test must unregister it before the variable goes out of scope.
crypto_alg fake_cipher(const char *name, const char *driver, int priority) {
  crypto_alg a{};
  a.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
  a.cra_blocksize = 1;
  a.cra_priority = priority;
  strlcpy(a.cra_name, name, sizeof a.cra_name);
  strlcpy(a.cra_driver_name, driver, sizeof a.cra_driver_name);
  // In order: smallest key, largest key, setkey, encrypt, decrypt.
  a.cra_u.cipher = {1, 32, fake_setkey, fake_crypt, fake_crypt};
  return a;
}

// Turns a lookup into a string that a test can compare: the driver name on success, or "error "
// and the code on failure, so -ENOENT reads "error -2". The type and mask go to the lookup
// unchanged.
std::string driver_of(const char *name, u32 type = 0, u32 mask = 0) {
  crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
  if (IS_ERR(alg))
    return "error " + std::to_string(PTR_ERR(alg));
  // The name is copied while the lookup's reference is still held; after the put the record may go
  // away.
  std::string d = alg->cra_driver_name;
  crypto_mod_put(alg);
  return d;
}

// Fixture for tests that may reach the module loader. It starts each one with an empty request log
// and the recording hook, which a test may replace with its own.
class Crypto : public ::testing::Test {
 protected:
  void SetUp() override {
    module_requests.clear();
    host::set_request_module_hook(record_request);
  }
  // Also removes a hook that the test itself installed, so it cannot run in a later test with
  // pointers to dead locals.
  void TearDown() override { host::set_request_module_hook(nullptr); }
};

// With 100 and 300 registered, "fk" resolves to fk-300. A second 300 then takes over, because
// among equal priorities the later registration wins.
TEST_F(Crypto, GenericNameTakesTheHighestPriorityAndTheLaterOfEqualOnes) {
  crypto_alg a = fake_cipher("fk", "fk-100", 100), b = fake_cipher("fk", "fk-300", 300),
             c = fake_cipher("fk", "fk-300b", 300);
  ASSERT_EQ(crypto_register_alg(&a), 0);
  ASSERT_EQ(crypto_register_alg(&b), 0);
  EXPECT_EQ(driver_of("fk"), "fk-300");
  // An exact driver name reaches the lower-priority implementation that the generic name passes
  // over.
  EXPECT_EQ(driver_of("fk-100"), "fk-100");
  ASSERT_EQ(crypto_register_alg(&c), 0);
  EXPECT_EQ(driver_of("fk"), "fk-300b");
  // The registry holds only its own reference once lookups are done.
  EXPECT_EQ(atomic_read(&c.cra_refcnt), 1);
  // The three records are locals, so they must leave the list here. The second removal of a below
  // finds nothing on the list and gives -ENOENT.
  for (crypto_alg *x : {&c, &b, &a})
    EXPECT_EQ(crypto_unregister_alg(x), 0);
  EXPECT_EQ(crypto_unregister_alg(&a), -ENOENT);
}

// Two implementations share the name "deflate", so the type bits under the mask decide which one
// answers. Asking for a cipher of that name matches neither; CRYPTO_NOLOAD in the mask keeps that
// miss from going to the loader.
TEST_F(Crypto, TypeMaskKeepsTheCompressorApartFromTheSynchronousCompressor) {
  EXPECT_EQ(driver_of("deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK), "deflate-generic");
  EXPECT_EQ(driver_of("deflate", CRYPTO_ALG_TYPE_SCOMPRESS, CRYPTO_ALG_TYPE_MASK), "deflate-scomp");
  EXPECT_EQ(driver_of("deflate", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK | CRYPTO_NOLOAD), "error -2");
}

// An empty driver name is filled in at registration as the name plus "-generic". With 119
// characters that makes 119 + 8 = 127, and the terminator brings it to 128. One more character no
// longer fits.
TEST_F(Crypto, GenericSuffixFitsUpTo119Characters) {
  std::string n119(119, 'a'), n120(120, 'b');
  crypto_alg a = fake_cipher(n119.c_str(), "", 0), b = fake_cipher(n120.c_str(), "", 0);
  ASSERT_EQ(crypto_register_alg(&a), 0);
  EXPECT_EQ(std::string(a.cra_driver_name), n119 + "-generic");
  EXPECT_EQ(crypto_register_alg(&b), -ENAMETOOLONG);
  // The refused record is left changed: its driver name now holds the bare name without the
  // suffix.
  EXPECT_EQ(std::string(b.cra_driver_name), n120);
  EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

// Generic and driver names share one space for this check, so a new driver name may not equal a
// generic name already in use, even though the two generic names differ.
TEST_F(Crypto, RegistrationRefusesDuplicatesAndBadRecords) {
  crypto_alg a = fake_cipher("dup", "dup-a", 0), clash = fake_cipher("other", "dup", 0);
  ASSERT_EQ(crypto_register_alg(&a), 0);
  EXPECT_EQ(crypto_register_alg(&a), -EEXIST);
  EXPECT_EQ(crypto_register_alg(&clash), -EEXIST);  // driver name = a registered generic name
  // Each row breaks one rule and keeps the other two fields valid. A mask of 5 is binary 101,
  // which is not one less than a power of two; then come a block size of 513 and a negative
  // priority.
  struct {
    u32 alignmask, blocksize;
    int priority;
  } bad[] = {{5, 1, 0}, {0, 513, 0}, {0, 1, -1}};
  for (auto &c : bad) {
    crypto_alg x = fake_cipher("bad", "bad-x", c.priority);
    x.cra_alignmask = c.alignmask;
    x.cra_blocksize = c.blocksize;
    EXPECT_EQ(crypto_register_alg(&x), -EINVAL);
  }
  EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

// A miss asks for the name, then for the name with "-all". After that the request goes to the
// notifier chain, which is empty here, and this adds "cryptomgr". With CRYPTO_NOLOAD in the mask
// the first two steps drop out and the last one stays.
TEST_F(Crypto, UnknownNameAsksTheLoaderTwiceThenFails) {
  EXPECT_EQ(driver_of("nosuch"), "error -2");
  EXPECT_EQ(module_requests, (std::vector<std::string>{"crypto-nosuch", "crypto-nosuch-all", "cryptomgr"}));
  module_requests.clear();
  EXPECT_EQ(driver_of("nosuch", 0, CRYPTO_NOLOAD), "error -2");
  // No module request; only the empty notifier chain's loader request.
  EXPECT_EQ(module_requests, (std::vector<std::string>{"cryptomgr"}));
  module_requests.clear();
  // With the fallback bit set in both type and mask, the "-all" request is still made.
  EXPECT_EQ(crypto_has_alg("nosuch", CRYPTO_ALG_NEED_FALLBACK, CRYPTO_ALG_NEED_FALLBACK), 0);
  EXPECT_EQ(module_requests[0], "crypto-nosuch");
  EXPECT_EQ(module_requests[1], "crypto-nosuch-all");
  // No larval is left behind.
  crypto_alg *q;
  // A larval is the placeholder that stands in the list while a request is pending. One left over
  // after a failed lookup would be found by the next lookup of the same name.
  list_for_each_entry(q, &crypto_alg_list, cra_list) EXPECT_FALSE(crypto_is_larval(q)) << q->cra_name;
}

// Set by the test before the lookup, because the hook receives nothing but a name.
crypto_alg *loader_registers;
// Runs inside the lookup, so the registration happens while the lookup is waiting for its module.
// Other names, such as the "-all" form, are logged and refused.
int register_on_request(const char *name) {
  module_requests.push_back(name);
  if (!strcmp(name, "crypto-late"))
    return crypto_register_alg(loader_registers);
  return -ENOENT;
}

// The lookup must search the registry again after the loader returns; otherwise it would miss the
// record that appeared in the meantime.
TEST_F(Crypto, ModuleLoadedOnRequestAnswersTheLookup) {
  crypto_alg late = fake_cipher("late", "late-x", 0);
  loader_registers = &late;
  host::set_request_module_hook(register_on_request);
  EXPECT_EQ(driver_of("late"), "late-x");
  EXPECT_EQ(crypto_unregister_alg(&late), 0);
}

// Internal algorithms are hidden by default: a plain lookup gets -ENOENT although the name is
// registered. Setting the bit in the type is enough to see them; the mask need not name it.
TEST_F(Crypto, InternalAlgorithmsOnlyForCallersNamingTheBit) {
  crypto_alg a = fake_cipher("inner", "inner-x", 0);
  a.cra_flags |= CRYPTO_ALG_INTERNAL;
  ASSERT_EQ(crypto_register_alg(&a), 0);
  EXPECT_EQ(driver_of("inner", 0, CRYPTO_NOLOAD), "error -2");
  EXPECT_EQ(driver_of("inner", CRYPTO_ALG_INTERNAL, CRYPTO_NOLOAD), "inner-x");
  EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

// A transform whose build says -EAGAIN marks its algorithm dying for good;
// the allocation loop then retries and finds the other implementation.
int init_again(crypto_tfm *) { return -EAGAIN; }
// The bad implementation has the higher priority, 200 against 100, so the allocation tries it
// first. Its init fails with -EAGAIN, it is marked dying, and the next pass no longer considers it
// and settles on retry-good.
TEST_F(Crypto, EagainMarksTheAlgorithmDyingAndTheLoopRetries) {
  crypto_alg good = fake_cipher("retry", "retry-good", 100), bad = fake_cipher("retry", "retry-bad", 200);
  bad.cra_init = init_again;
  ASSERT_EQ(crypto_register_alg(&good), 0);
  ASSERT_EQ(crypto_register_alg(&bad), 0);
  crypto_tfm *tfm = crypto_alloc_base("retry", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
  ASSERT_FALSE(IS_ERR(tfm));
  EXPECT_STREQ(crypto_tfm_alg(tfm)->cra_driver_name, "retry-good");
  EXPECT_TRUE(bad.cra_flags & CRYPTO_ALG_DYING);
  crypto_free_tfm(tfm);
  crypto_destroy_tfm(nullptr, nullptr);  // NULL memory: nothing
  // A dying algorithm is still on the list, so unregistering it succeeds and must still be done.
  EXPECT_EQ(crypto_unregister_alg(&bad), 0);
  EXPECT_EQ(crypto_unregister_alg(&good), 0);
}

// ---- templates ----

int tmpl_frees;
// The spawn lives in the instance's own context memory and is linked to the base algorithm. It has
// to be dropped before the kfree, or the base would keep a link into freed memory.
void tmpl_free(crypto_instance *inst) {
  crypto_drop_spawn(static_cast<crypto_spawn *>(crypto_instance_ctx(inst)));
  tmpl_frees++;
  kfree(inst);
}
crypto_template tmpl_t = {.free = tmpl_free, .name = "t"};

// crypto_alloc_instance composes the names and sets up the spawn on the base; the remaining fields
// are filled in here. An error pointer is passed through for the caller to check.
crypto_instance *make_instance(crypto_alg *base) {
  crypto_instance *inst = crypto_alloc_instance("t", base);
  if (IS_ERR(inst))
    return inst;
  // Copies the type bits and nothing else, so state flags of the base, such as tested or dying, do
  // not carry over to the new instance.
  inst->alg.cra_flags = base->cra_flags & CRYPTO_ALG_TYPE_MASK;
  inst->alg.cra_blocksize = 1;
  inst->alg.cra_priority = base->cra_priority;
  // The instance takes over the base's key sizes and functions, so it behaves as the base does
  // under another name.
  inst->alg.cra_u = base->cra_u;
  return inst;
}

// Both names are wrapped: "x" becomes "t(x)" and the driver "x-one" becomes "t(x-one)".
TEST_F(Crypto, TemplateInstanceNamesAndTheirLimit) {
  crypto_alg x = fake_cipher("x", "x-one", 100);
  ASSERT_EQ(crypto_register_template(&tmpl_t), 0);
  EXPECT_EQ(crypto_register_template(&tmpl_t), -EEXIST);
  ASSERT_EQ(crypto_register_alg(&x), 0);
  crypto_instance *inst = make_instance(&x);
  ASSERT_FALSE(IS_ERR(inst));
  EXPECT_STREQ(inst->alg.cra_name, "t(x)");
  EXPECT_STREQ(inst->alg.cra_driver_name, "t(x-one)");
  // This instance was never registered, so the template's free function will not run for it. The
  // test undoes the allocation by hand, the spawn first because it lies inside the instance.
  crypto_drop_spawn(static_cast<crypto_spawn *>(crypto_instance_ctx(inst)));
  kfree(inst);

  std::string name(125, 'n');  // "t(" + 125 + ")" needs 128 characters
  crypto_alg big = fake_cipher(name.c_str(), "big-d", 0);
  ASSERT_EQ(crypto_register_alg(&big), 0);
  // The live count is taken after big is registered, so the comparison below covers the refused
  // allocation alone: it must give back its memory on the error path.
  long live = host::kmalloc_live();
  EXPECT_EQ(PTR_ERR(crypto_alloc_instance("t", &big)), -ENAMETOOLONG);
  EXPECT_EQ(host::kmalloc_live(), live);
  EXPECT_EQ(crypto_unregister_alg(&big), 0);
  EXPECT_EQ(crypto_unregister_alg(&x), 0);
  crypto_unregister_template(&tmpl_t);
}

// Registering x-two at 200 over x-one at 100 under the same name removes the instance built on
// x-one, so that a new one can be built on the better base. After that "t(x)" is gone, and x-one
// has no users left on its list.
TEST_F(Crypto, InstanceOnASupersededAlgorithmIsTornDown) {
  crypto_alg x1 = fake_cipher("x", "x-one", 100), x2 = fake_cipher("x", "x-two", 200);
  ASSERT_EQ(crypto_register_template(&tmpl_t), 0);
  ASSERT_EQ(crypto_register_alg(&x1), 0);
  crypto_instance *inst = make_instance(&x1);
  ASSERT_FALSE(IS_ERR(inst));
  // From here on the registry owns the instance and releases it through tmpl_free, which is why
  // the test counts calls there instead of freeing it.
  ASSERT_EQ(crypto_register_instance(&tmpl_t, inst), 0);
  EXPECT_EQ(driver_of("t(x)", 0, CRYPTO_NOLOAD), "t(x-one)");
  tmpl_frees = 0;
  ASSERT_EQ(crypto_register_alg(&x2), 0);  // tested at once: supersedes x-one
  EXPECT_EQ(tmpl_frees, 1);
  EXPECT_EQ(driver_of("t(x)", 0, CRYPTO_NOLOAD), "error -2");
  EXPECT_TRUE(list_empty(&x1.cra_users));

  // An unregistered base takes its instance along.
  inst = make_instance(&x2);
  ASSERT_EQ(crypto_register_instance(&tmpl_t, inst), 0);
  // The removal returns 0 even though an instance was built on x2: the instance is taken down
  // first, which raises the count from 1 to 2.
  EXPECT_EQ(crypto_unregister_alg(&x2), 0);
  EXPECT_EQ(tmpl_frees, 2);
  EXPECT_EQ(crypto_unregister_alg(&x1), 0);
  crypto_unregister_template(&tmpl_t);
}

TEST_F(Crypto, AttributeChecks) {
  // A header directly followed by its payload, as a netlink attribute is laid out. The length
  // field covers both parts, hence the sizeof of the whole struct.
  struct {
    rtattr h;
    crypto_attr_type t;
  } type_attr = {{sizeof(type_attr), CRYPTOA_TYPE}, {CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK}};
  rtattr *tb[2] = {&type_attr.h, nullptr};
  EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_CIPHER), 0);
  EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_COMPRESS), -EINVAL);
  // The payload is two 32-bit values, 8 bytes, so a length of header plus 7 is one byte short. The
  // next case has the right length but the wrong attribute type, and the last one has no attribute
  // at all, which gives -ENOENT instead.
  type_attr.h.rta_len = sizeof(rtattr) + 7;
  EXPECT_EQ(PTR_ERR(crypto_get_attr_type(tb)), -EINVAL);
  type_attr.h = {sizeof(type_attr), CRYPTOA_ALG};
  EXPECT_EQ(PTR_ERR(crypto_get_attr_type(tb)), -EINVAL);
  rtattr *none[1] = {nullptr};
  EXPECT_EQ(PTR_ERR(crypto_get_attr_type(none)), -ENOENT);
  struct {
    rtattr h;
    crypto_attr_alg a;
  } alg_attr = {{sizeof(alg_attr), CRYPTOA_ALG}, {}};
  // The name field is filled to the end with no terminator. The returned string must still end,
  // cut to 127 characters.
  memset(alg_attr.a.name, 'z', sizeof alg_attr.a.name);
  EXPECT_EQ(strlen(crypto_attr_alg_name(&alg_attr.h)), 127u);
}

// ---- queue and byte routines ----

TEST(CryptoQueue, LimitOneWithAndWithoutBacklog) {
  crypto_queue q;
  crypto_init_queue(&q, 1);
  crypto_async_request r1{}, r2{}, r3{};
  r3.flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
  EXPECT_EQ(crypto_enqueue_request(&q, &r1), -EINPROGRESS);
  EXPECT_EQ(crypto_enqueue_request(&q, &r2), -EBUSY);
  EXPECT_EQ(q.qlen, 1u);
  EXPECT_EQ(crypto_enqueue_request(&q, &r3), -EBUSY);
  EXPECT_EQ(q.qlen, 2u);
  // The backlog pointer names the first request taken beyond the limit. Pointing at the list head
  // means there is none, as after r1 leaves and a place opens for r3.
  EXPECT_EQ(q.backlog, &r3.list);
  EXPECT_EQ(crypto_dequeue_request(&q), &r1);
  EXPECT_EQ(q.backlog, &q.list);
  EXPECT_EQ(crypto_dequeue_request(&q), &r3);
  EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
}

// The buffer is one big-endian number, so the carry runs from the last byte towards the first. The
// cases are a carry into the next byte, a wrap to zero, a carry out of the low four bytes into the
// upper four, and a length that is not a multiple of four.
TEST(CryptoBytes, IncrementCarriesBigEndian) {
  struct {
    std::vector<u8> in, out;
  } cases[] = {
      {{0, 0, 0, 0xff}, {0, 0, 1, 0}},
      {{0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0}},
      {{0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 2, 0, 0, 0, 0}},
      {{0x12, 0xff, 0xff}, {0x13, 0, 0}},
  };
  alignas(4) u8 buf[24];
  for (auto &c : cases) {
    // Once with the end word-aligned, once not.
    for (unsigned shift : {0u, 1u}) {
      // With shift 0 the counter ends at buf + 16, which is word-aligned; with shift 1 it ends one
      // byte later. For the three-byte case the start is buf + 13 or buf + 14.
      u8 *p = buf + 16 - c.in.size() + shift;
      memcpy(p, c.in.data(), c.in.size());
      crypto_inc(p, static_cast<unsigned>(c.in.size()));
      EXPECT_EQ(std::vector<u8>(p, p + c.in.size()), c.out) << "shift " << shift;
    }
  }
}

// The destination is moved through offsets 0 to 3 while both sources stay aligned. The lengths
// include zero, ones shorter than a word, and ones that leave a tail after whole words.
TEST(CryptoBytes, XorAtEveryRelativeAlignmentAndMemneq) {
  alignas(8) u8 a[64], b[64], d[64];
  for (int i = 0; i < 64; i++)
    a[i] = static_cast<u8>(i * 7), b[i] = static_cast<u8>(0xa5 ^ i);
  for (unsigned off : {0u, 1u, 2u, 3u})
    for (unsigned len : {0u, 1u, 5u, 17u, 40u}) {
      memset(d, 0, sizeof d);
      __crypto_xor(d + off, a, b + 4, len);
      for (unsigned i = 0; i < len; i++)
        ASSERT_EQ(d[off + i], a[i] ^ b[4 + i]) << off << " " << len;
    }
  // The lengths sit around 16, so both a 16-byte compare and the general loop are exercised, and
  // zero bytes must count as equal.
  for (size_t n : {0, 1, 15, 16, 17})
    EXPECT_EQ(__crypto_memneq(a, a, n), 0u);
  u8 c[16];
  memcpy(c, a, 16);
  // One bit in the very last byte differs, so a comparison that stops early would miss it.
  c[15] ^= 1;
  EXPECT_NE(__crypto_memneq(a, c, 16), 0u);
}

// ---- AES ----

std::vector<u8> hex(const char *s) {
  std::vector<u8> v;
  for (; s[0] && s[1]; s += 2)
    v.push_back(static_cast<u8>(strtoul(std::string(s, 2).c_str(), nullptr, 16)));
  return v;
}

// The full type mask makes sure a single-block cipher comes back and not another type of the same
// name. The check is EXPECT because ASSERT needs a void function, so on failure the error pointer
// is still returned.
crypto_tfm *alloc_cipher(const char *name) {
  crypto_tfm *tfm = crypto_alloc_base(name, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
  EXPECT_FALSE(IS_ERR(tfm));
  return tfm;
}

// The same transform gets keys of 16, 24 and 32 bytes in turn, so each setkey must fully replace
// the previous key schedule.
TEST(CryptoAes, Fips197VectorsAlignedUnalignedAndInPlace) {
  const char *pt = "00112233445566778899aabbccddeeff";
  struct {
    const char *key, *ct;
  } v[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  crypto_tfm *tfm = alloc_cipher("aes");
  EXPECT_STREQ(crypto_tfm_alg(tfm)->cra_driver_name, "aes-generic");
  for (auto &c : v) {
    auto key = hex(c.key), p = hex(pt), x = hex(c.ct);
    ASSERT_EQ(crypto_cipher_setkey(tfm, key.data(), key.size()), 0);
    u8 buf[40];
    for (unsigned off : {0u, 1u, 3u}) {
      memcpy(buf + off, p.data(), 16);
      // The extra byte lets the output start at out + 1, so it is misaligned even when the input
      // is not.
      u8 out[17];
      crypto_cipher_encrypt_one(tfm, out + 1, buf + off);
      EXPECT_EQ(std::vector<u8>(out + 1, out + 17), x);
      crypto_cipher_encrypt_one(tfm, buf + off, buf + off);  // in place
      EXPECT_EQ(std::vector<u8>(buf + off, buf + off + 16), x);
      crypto_cipher_decrypt_one(tfm, buf + off, buf + off);
      EXPECT_EQ(std::vector<u8>(buf + off, buf + off + 16), p);
    }
  }
  crypto_free_tfm(tfm);
}

// 15 and 33 lie outside the key range of 16 to 32 bytes. 20 lies inside it but is no AES key size,
// so a range check alone is not enough to refuse it. The array holds 33 bytes to keep the longest
// case in bounds.
TEST(CryptoAes, BadKeyLengthsSetTheFlagAndAGoodKeyClearsIt) {
  crypto_tfm *tfm = alloc_cipher("aes");
  u8 key[33] = {};
  for (unsigned len : {15u, 20u, 33u}) {
    EXPECT_EQ(crypto_cipher_setkey(tfm, key, len), -EINVAL) << len;
    EXPECT_TRUE(crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
  }
  EXPECT_EQ(crypto_cipher_setkey(tfm, key, 16), 0);
  EXPECT_FALSE(crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
  crypto_free_tfm(tfm);
}

std::string temp_path(const char *tag) {
  char p[] = "/tmp/crypto_test_XXXXXX";
  int fd = mkstemp(p);
  close(fd);
  return std::string(p) + tag;
}

void write_file(const std::string &path, const std::vector<u8> &d) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(d.data(), 1, d.size(), f);
  fclose(f);
}

// Returns what the command writes to its standard output, or nothing if it cannot be started. The
// exit status is not looked at, so callers notice a failed command by output that is missing or
// different.
std::vector<u8> run_filter(const std::string &cmd) {
  std::vector<u8> out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  u8 buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

// In ECB mode the blocks do not depend on each other, so 64 separate one-block calls must give the
// same 1024 bytes as one openssl run over the whole file.
TEST(CryptoAes, MatchesOpensslOnRandomBlocks) {
  if (access("/usr/bin/openssl", X_OK))
    GTEST_SKIP() << "openssl is not installed";
  for (unsigned klen : {16u, 24u, 32u}) {
    std::vector<u8> key(klen), data(16 * 64);
    for (size_t i = 0; i < key.size(); i++)
      key[i] = static_cast<u8>(rand());
    for (auto &b : data)
      b = static_cast<u8>(rand());
    std::string in = temp_path(".in");
    write_file(in, data);
    std::string khex;
    for (u8 b : key) {
      char t[3];
      snprintf(t, sizeof t, "%02x", b);
      khex += t;
    }
    // The key length is given in bits, so 16, 24 and 32 bytes select aes-128, aes-192 and aes-256.
    // Without -nopad openssl would append a padding block and the sizes would differ.
    auto expect = run_filter("/usr/bin/openssl enc -aes-" + std::to_string(klen * 8) + "-ecb -nopad -K " + khex +
                             " -in " + in);
    unlink(in.c_str());
    ASSERT_EQ(expect.size(), data.size());
    crypto_tfm *tfm = alloc_cipher("aes");
    ASSERT_EQ(crypto_cipher_setkey(tfm, key.data(), klen), 0);
    std::vector<u8> got(data.size());
    for (size_t i = 0; i < data.size(); i += 16)
      crypto_cipher_encrypt_one(tfm, &got[i], &data[i]);
    EXPECT_EQ(got, expect) << klen;
    crypto_free_tfm(tfm);
  }
}

// ---- single-block cipher slots ----

const u8 *seen_key;
u8 seen_key_copy[8];
int aligned_setkey(crypto_tfm *, const u8 *key, unsigned int len) {
  seen_key = key;
  memcpy(seen_key_copy, key, len);
  return 0;
}
// Checks both pointers from inside the cipher, where the caller's addresses are no longer visible.
// Inverting the bits undoes itself, so one function serves both directions.
void aligned_crypt(crypto_tfm *, u8 *dst, const u8 *src) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dst) & 3, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(src) & 3, 0u);
  for (int i = 0; i < 8; i++)
    dst[i] = static_cast<u8>(src[i] ^ 0xff);
}

// A mask of 3 demands addresses that are multiples of 4. Key and data are both passed at offset 1
// of an aligned array, so the core has to hand the cipher aligned copies.
TEST_F(Crypto, AlignmentMaskGivesAlignedCopies) {
  crypto_alg a = fake_cipher("al", "al-x", 0);
  a.cra_alignmask = 3;
  a.cra_blocksize = 8;
  // The largest key is 8 bytes, the size of seen_key_copy, so the copy in aligned_setkey cannot
  // run past it.
  a.cra_u.cipher = {1, 8, aligned_setkey, aligned_crypt, aligned_crypt};
  ASSERT_EQ(crypto_register_alg(&a), 0);
  crypto_tfm *tfm = alloc_cipher("al");
  alignas(4) u8 key[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(crypto_cipher_setkey(tfm, key + 1, 8), 0);
  EXPECT_NE(seen_key, key + 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(seen_key) & 3, 0u);
  EXPECT_EQ(memcmp(seen_key_copy, key + 1, 8), 0);
  alignas(4) u8 buf[20] = {};
  // In place, the block covers buf[1] to buf[8]. Both ends must turn to 0xff and buf[9] must stay
  // 0, which shows that exactly one block was copied back.
  crypto_cipher_encrypt_one(tfm, buf + 1, buf + 1);
  EXPECT_EQ(buf[1], 0xff);
  EXPECT_EQ(buf[8], 0xff);
  EXPECT_EQ(buf[9], 0);
  crypto_free_tfm(tfm);
  EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

// ---- ARC4 ----

TEST(CryptoArc4, PublishedVectorsAndAContinuingStream) {
  struct {
    const char *key, *pt, *ct;
  } v[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  crypto_tfm *tfm = alloc_cipher("arc4");
  EXPECT_STREQ(crypto_tfm_alg(tfm)->cra_driver_name, "arc4-generic");
  for (auto &c : v) {
    ASSERT_EQ(crypto_cipher_setkey(tfm, reinterpret_cast<const u8 *>(c.key), strlen(c.key)), 0);
    std::vector<u8> out;
    for (const char *p = c.pt; *p; p++) {
      u8 o;
      crypto_cipher_encrypt_one(tfm, &o, reinterpret_cast<const u8 *>(p));
      out.push_back(o);
    }
    EXPECT_EQ(out, hex(c.ct)) << c.key;
  }
  // One byte longer than the largest key, so that both sides of the 256 limit can be tried from
  // the same array.
  u8 key[257] = {1, 2, 3};
  EXPECT_EQ(crypto_cipher_setkey(tfm, key, 257), -EINVAL);
  EXPECT_EQ(crypto_cipher_setkey(tfm, key, 256), 0);
  crypto_free_tfm(tfm);
}

// Scatter lists must point into the host's RAM arena, where pages have
// descriptors: buffers of 2^order zero-filled pages from it.
struct pages {
  u8 *p;
  unsigned order;
  // The default order 2 gives four pages, 16384 bytes. The order is kept because the pages must be
  // given back with the same order they were taken with.
  explicit pages(unsigned o = 2) : order(o) {
    p = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, o));
    EXPECT_TRUE(p);
  }
  ~pages() { free_pages(reinterpret_cast<unsigned long>(p), order); }
};

// Encrypts ten bytes in the given pieces, which must add up to 10. Input sits at the start of one
// page and output at its middle. Each piece is a call of its own, so the transform has to carry
// the keystream position from one to the next.
int ecb_crypt(crypto_tfm *tfm, u8 *out, const u8 *in, std::vector<unsigned> pieces) {
  blkcipher_desc desc = {.tfm = tfm, .info = nullptr, .flags = 0};
  int err = 0;
  pages buf(0);
  u8 *src = buf.p, *dst = buf.p + 2048;
  memcpy(src, in, 10);
  for (unsigned n : pieces) {
    scatterlist sd, ss;
    sg_init_one(&sd, dst, n);
    sg_init_one(&ss, src, n);
    err = tfm->crt_u.blkcipher.encrypt(&desc, &sd, &ss, n);
    dst += n, src += n;
  }
  memcpy(out, buf.p + 2048, 10);
  return err;
}

// Two transforms with the same key are needed, because encrypting moves the keystream on. One
// takes the ten bytes at once, the other 4 and then 6, and the results must agree.
TEST(CryptoArc4, EcbTenBytesAtOnceEqualFourThenSix) {
  crypto_tfm *a = crypto_alloc_base("ecb(arc4)", CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_MASK);
  crypto_tfm *b = crypto_alloc_base("ecb(arc4)", CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_MASK);
  ASSERT_FALSE(IS_ERR(a));
  ASSERT_FALSE(IS_ERR(b));
  const u8 key[] = "Secret";
  ASSERT_EQ(a->crt_u.blkcipher.setkey(a, key, 6), 0);
  ASSERT_EQ(b->crt_u.blkcipher.setkey(b, key, 6), 0);
  // The refused empty key sets the flag on the transform but must not disturb the key set before
  // it: the encryption with a further down still expects the right output.
  EXPECT_EQ(a->crt_u.blkcipher.setkey(a, key, 0), -EINVAL);
  EXPECT_TRUE(a->crt_flags & CRYPTO_TFM_RES_BAD_KEY_LEN);
  const u8 *pt = reinterpret_cast<const u8 *>("Attack at dawn");
  u8 one[10], two[10];
  EXPECT_EQ(ecb_crypt(a, one, pt, {10}), 0);
  EXPECT_EQ(ecb_crypt(b, two, pt, {4, 6}), 0);
  EXPECT_EQ(memcmp(one, two, 10), 0);
  EXPECT_EQ(std::vector<u8>(one, one + 10), hex("45a01f645fc35b383552"));
  crypto_free_tfm(a);
  crypto_free_tfm(b);

  // Found through a family mask, the same cipher answers asynchronous requests.
  crypto_tfm *c = crypto_alloc_base("ecb(arc4)", 0, 0);
  ASSERT_FALSE(IS_ERR(c));
  ASSERT_EQ(c->crt_u.ablkcipher.setkey(__crypto_ablkcipher_cast(c), key, 6), 0);
  pages buf(0);
  memcpy(buf.p, pt, 10);
  scatterlist sg;
  sg_init_one(&sg, buf.p, 10);
  alignas(16) u8 reqmem[sizeof(ablkcipher_request)] = {};
  auto *req = reinterpret_cast<ablkcipher_request *>(reqmem);
  req->base.tfm = c;
  req->src = req->dst = &sg;
  req->nbytes = 10;
  // Source and destination are the same list, so this works in place. The 0 means the request is
  // already finished on return and the buffer can be compared at once.
  ASSERT_EQ(c->crt_u.ablkcipher.encrypt(req), 0);
  EXPECT_EQ(memcmp(buf.p, one, 10), 0);
  crypto_free_tfm(c);
}

// ---- the synchronous block cipher walk, with a fake 16-byte block cipher
// that XORs each block with its index and processes whole blocks only ----

struct walk_log {
  // The bytes the walker offered at each step, before rounding down to whole blocks.
  std::vector<unsigned> steps;
  bool saw_unaligned_iv;
};
walk_log wlog;

// The loop that a block mode runs over the walker. Each pass takes the whole blocks on offer and
// returns the rest to blkcipher_walk_done, which offers them again joined with what follows. For
// entries of 20 and 12 bytes the first step offers 20, 16 are used and 4 handed back; the second
// offers 4 + 12 = 16. The loop ends when nothing is offered, on success or error.
int blk_crypt(blkcipher_desc *desc, scatterlist *dst, scatterlist *src, unsigned int nbytes) {
  blkcipher_walk walk;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt(desc, &walk);
  unsigned block = 0;
  while (walk.nbytes) {
    wlog.steps.push_back(walk.nbytes);
    if (reinterpret_cast<uintptr_t>(walk.iv) & 3)
      wlog.saw_unaligned_iv = true;
    // Rounds down to a multiple of 16, so 20 becomes 16 and 10 becomes 0.
    unsigned n = walk.nbytes & ~15u;
    for (unsigned i = 0; i < n; i++)
      walk.dst.virt.addr[i] = static_cast<u8>(walk.src.virt.addr[i] ^ (block + i / 16 + 1));
    // The block count runs on across steps, so the index depends on the position in the message
    // and not on how the walk was split.
    block += n / 16;
    // Counts steps in the first IV byte, so a test can see whether the value came back to the
    // caller's buffer.
    if (walk.ivsize)
      walk.iv[0]++;
    err = blkcipher_walk_done(desc, &walk, walk.nbytes - n);
  }
  return err;
}

// The mask of 3 and the 4-byte IV let the tests use misaligned data and IVs. XOR undoes itself, so
// one function serves both directions.
crypto_alg fake_blk() {
  crypto_alg a{};
  a.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
  a.cra_blocksize = 16;
  a.cra_alignmask = 3;
  a.cra_type = &crypto_blkcipher_type;
  strlcpy(a.cra_name, "blk16", sizeof a.cra_name);
  a.cra_u.blkcipher.setkey = fake_setkey;
  a.cra_u.blkcipher.encrypt = blk_crypt;
  a.cra_u.blkcipher.decrypt = blk_crypt;
  a.cra_u.blkcipher.min_keysize = 1;
  a.cra_u.blkcipher.max_keysize = 16;
  a.cra_u.blkcipher.ivsize = 4;
  return a;
}

class CryptoWalk : public Crypto {
 protected:
  // The base SetUp goes first because registration and allocation may reach the loader hook. The
  // teardown runs in reverse: the transform is freed before its algorithm is unregistered, and the
  // hook is removed last.
  void SetUp() override {
    Crypto::SetUp();
    alg = fake_blk();
    ASSERT_EQ(crypto_register_alg(&alg), 0);
    tfm = crypto_alloc_base("blk16", CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_MASK);
    ASSERT_FALSE(IS_ERR(tfm));
    wlog = {};
  }
  void TearDown() override {
    crypto_free_tfm(tfm);
    EXPECT_EQ(crypto_unregister_alg(&alg), 0);
    Crypto::TearDown();
  }
  // Runs over dst and src split at the given entry lengths.
  int run(u8 *dst, const u8 *src, std::vector<unsigned> split, unsigned total, u8 *iv) {
    // Room for four entries, which matches the four pages of a default buffer with one entry per
    // page.
    scatterlist sd[4], ss[4];
    sg_init_table(sd, static_cast<unsigned>(split.size()));
    sg_init_table(ss, static_cast<unsigned>(split.size()));
    unsigned off = 0;
    for (size_t i = 0; i < split.size(); i++) {
      // Each entry in a page of its own, so the walk must cross entries.
      sg_set_buf(&sd[i], dst + i * 4096 + off, split[i]);
      sg_set_buf(&ss[i], src + i * 4096 + off, split[i]);
    }
    blkcipher_desc desc = {.tfm = tfm, .info = iv, .flags = 0};
    int err = tfm->crt_u.blkcipher.encrypt(&desc, sd, ss, total);
    // The descriptor is local to this call, so its result flags are saved in the fixture for the
    // test to read.
    flags = desc.flags;
    return err;
  }
  crypto_alg alg;
  crypto_tfm *tfm;
  u32 flags;
};


// The second block has 4 bytes at the end of the first entry and 12 in the next page. The walker
// has to gather it in a buffer for the cipher and scatter the result back over both places.
TEST_F(CryptoWalk, BlockStraddlingTwoEntriesGoesThroughTheSlowBuffer) {
  pages s, d;
  for (int i = 0; i < 20; i++)
    s.p[i] = static_cast<u8>(i);
  for (int i = 0; i < 12; i++)
    s.p[4096 + i] = static_cast<u8>(20 + i);
  alignas(4) u8 ivbuf[8] = {};
  // The IV is passed misaligned on purpose. The cipher must see an aligned copy, and the final
  // value must be written back: two steps give 2.
  EXPECT_EQ(run(d.p, s.p, {20, 12}, 32, ivbuf + 1), 0);
  EXPECT_EQ(wlog.steps, (std::vector<unsigned>{20, 16}));
  EXPECT_FALSE(wlog.saw_unaligned_iv);
  EXPECT_EQ(ivbuf[1], 2);  // the caller's IV holds the final value
  // Bytes 16 to 19 are already part of the second block, so they are XORed with 2, as are the 12
  // bytes in the next page.
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(d.p[i], static_cast<u8>(i ^ (i < 16 ? 1 : 2))) << i;
  for (int i = 0; i < 12; i++)
    EXPECT_EQ(d.p[4096 + i], static_cast<u8>((20 + i) ^ 2)) << i;
}

// Ten bytes hold no whole block and fail. With 20, the first block is processed and the 4 bytes
// left over then fail, so an error does not mean the destination is untouched: byte 15 is 0x10 ^ 1
// = 0x11, and byte 16 is still 0.
TEST_F(CryptoWalk, PartialBlocksAreRefused) {
  pages s, d;
  u8 iv[4] = {};
  EXPECT_EQ(run(d.p, s.p, {10}, 10, iv), -EINVAL);
  EXPECT_TRUE(flags & CRYPTO_TFM_RES_BAD_BLOCK_LEN);
  memset(s.p, 0x10, 20);
  EXPECT_EQ(run(d.p, s.p, {20}, 20, iv), -EINVAL);
  EXPECT_EQ(d.p[15], 0x11);  // the first block was written
  EXPECT_EQ(d.p[16], 0);
  // 48 aligned bytes in one entry: one fast step.
  wlog = {};
  EXPECT_EQ(run(d.p, s.p, {48}, 48, iv), 0);
  EXPECT_EQ(wlog.steps, (std::vector<unsigned>{48}));
}

// Source and destination have different offsets, 1 and 2, neither of which satisfies the mask of
// 3, so the data goes through an aligned page on the way in and out.
TEST_F(CryptoWalk, MisalignedDataBouncesThroughThePage) {
  pages s, d;
  for (int i = 0; i < 32; i++)
    s.p[1 + i] = static_cast<u8>(i);
  scatterlist sd, ss;
  sg_init_one(&sd, d.p + 2, 32);
  sg_init_one(&ss, s.p + 1, 32);
  u8 iv[4] = {};
  blkcipher_desc desc = {.tfm = tfm, .info = iv, .flags = 0};
  EXPECT_EQ(tfm->crt_u.blkcipher.encrypt(&desc, &sd, &ss, 32), 0);
  for (int i = 0; i < 32; i++)
    EXPECT_EQ(d.p[2 + i], static_cast<u8>(i ^ (i / 16 + 1)));
}

// ---- scatter walk ----

TEST(CryptoScatterwalk, CopiesAcrossPagesAndEntriesAndFastForwards) {
  pages a, b(0);
  u8 *second = b.p;
  scatterlist sg[2];
  sg_init_table(sg, 2);
  // The entry starts 150 bytes before the page end and is 350 long, so 200 bytes fall in the next
  // page. With the 100 of the second entry that makes the 450 copied below.
  sg_set_buf(&sg[0], a.p + 4096 - 100 - 50, 50 + 100 + 200);  // crosses a page
  sg_set_buf(&sg[1], second, 100);
  std::vector<u8> in(450);
  for (size_t i = 0; i < in.size(); i++)
    in[i] = static_cast<u8>(i * 3);
  scatterwalk_map_and_copy(in.data(), sg, 0, 450, SCATTERWALK_TO_SG);
  EXPECT_EQ(memcmp(a.p + 4096 - 150, in.data(), 350), 0);
  EXPECT_EQ(memcmp(second, in.data() + 350, 100), 0);
  std::vector<u8> out(300);
  // Starts inside the first entry and ends exactly at its end, 50 + 300 = 350, crossing the page
  // boundary on the way.
  scatterwalk_map_and_copy(out.data(), sg, 50, 300, SCATTERWALK_FROM_SG);
  EXPECT_EQ(memcmp(out.data(), in.data() + 50, 300), 0);
  scatterlist tmp[2];
  // Skipping 350 bytes lands exactly on the second entry, so that entry itself is returned and tmp
  // is not needed. Skipping 10 lands inside the first: tmp[0] then describes the remaining 340
  // bytes, and tmp[1] links on to the second entry.
  EXPECT_EQ(scatterwalk_ffwd(tmp, sg, 350), &sg[1]);
  scatterlist *f = scatterwalk_ffwd(tmp, sg, 10);
  EXPECT_EQ(f, tmp);
  EXPECT_EQ(tmp[0].length, 340u);
  EXPECT_EQ(sg_next(&tmp[0]), &sg[1]);
}

// ---- deflate ----

std::vector<u8> text_page() {
  std::string s;
  while (s.size() < 4096)
    s += "The quick brown fox jumps over the lazy dog; a router forwards packets. ";
  return std::vector<u8>(s.begin(), s.begin() + 4096);
}

// wbits is pasted into the Python call as a further argument. ",-11" means a raw stream with a
// 2^11-byte window, and an empty string means the default, a stream with a zlib header. If Python
// fails the result is empty and the caller's comparison catches it.
std::vector<u8> python_inflate(const std::vector<u8> &d, const char *wbits) {
  std::string in = temp_path(".z");
  write_file(in, d);
  auto out = run_filter(std::string("/usr/bin/python3 -c \"import sys,zlib;sys.stdout.buffer.write(zlib.decompress(open('") +
                        in + "','rb').read()" + wbits + "))\" 2>/dev/null");
  unlink(in.c_str());
  return out;
}

TEST(CryptoDeflate, CompressorRoundTripAndPythonReadsTheRawStream) {
  crypto_tfm *tfm = crypto_alloc_base("deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
  ASSERT_FALSE(IS_ERR(tfm));
  auto page = text_page();
  std::vector<u8> c(8192), back(8192);
  // Goes in as the room in the output buffer and comes back as the bytes produced. The same holds
  // for dlen, so both are set again before each call.
  unsigned clen = c.size();
  ASSERT_EQ(crypto_comp_compress(tfm, page.data(), 4096, c.data(), &clen), 0);
  EXPECT_LT(clen, 4096u);
  c.resize(clen);
  if (!access("/usr/bin/python3", X_OK)) {
    EXPECT_EQ(python_inflate(c, ",-11"), page);
  }
  unsigned dlen = back.size();
  ASSERT_EQ(crypto_comp_decompress(tfm, c.data(), clen, back.data(), &dlen), 0);
  EXPECT_EQ(dlen, 4096u);
  EXPECT_EQ(memcmp(back.data(), page.data(), 4096), 0);
  // Too small a destination fails, and the context still works after it.
  unsigned small = clen / 2;
  std::vector<u8> c2(8192);
  EXPECT_EQ(crypto_comp_compress(tfm, page.data(), 4096, c2.data(), &small), -EINVAL);
  dlen = 100;
  EXPECT_EQ(crypto_comp_decompress(tfm, c.data(), clen, back.data(), &dlen), -EINVAL);
  dlen = back.size();
  // With half of the input the stream never reaches its end. That must be an error even though the
  // output buffer is large enough.
  EXPECT_EQ(crypto_comp_decompress(tfm, c.data(), clen / 2, back.data(), &dlen), -EINVAL);  // truncated
  unsigned again = 8192;
  // The same input gives the same length again, so nothing of the failed runs is left in the
  // compressor's state.
  EXPECT_EQ(crypto_comp_compress(tfm, page.data(), 4096, c2.data(), &again), 0);
  EXPECT_EQ(again, clen);
  crypto_free_tfm(tfm);
}

TEST(CryptoDeflate, AsynchronousHandleOnTheSynchronousCompressors) {
  auto page = text_page();
  for (const char *name : {"deflate", "zlib-deflate"}) {
    crypto_acomp *acomp = crypto_alloc_acomp(name, 0, 0);
    ASSERT_FALSE(IS_ERR(acomp)) << name;
    // Confirms that the asynchronous handle was built over a synchronous compressor, so the
    // requests below go through the adapter.
    EXPECT_EQ(crypto_acomp_tfm(acomp)->__crt_alg->cra_type, &crypto_scomp_type);
    acomp_req *req = acomp_request_alloc(acomp);
    ASSERT_TRUE(req);
    pages in(0);
    memcpy(in.p, page.data(), 4096);
    scatterlist src;
    sg_init_one(&src, in.p, 4096);
    // No destination and no length: the adapter allocates the output list itself and reports its
    // size in req->dlen.
    acomp_request_set_params(req, &src, nullptr, 4096, 0);
    ASSERT_EQ(crypto_acomp_compress(req), 0);
    std::vector<u8> c(req->dlen);
    scatterwalk_map_and_copy(c.data(), req->dst, 0, req->dlen, SCATTERWALK_FROM_SG);
    if (!access("/usr/bin/python3", X_OK)) {
      // strcmp is nonzero for "zlib-deflate", which therefore gets the default zlib format, while
      // "deflate" is read as a raw stream.
      EXPECT_EQ(python_inflate(c, strcmp(name, "deflate") ? "" : ",-11"), page) << name;
    }
    if (!strcmp(name, "zlib-deflate")) {
      EXPECT_EQ(c[0], 0x78);
    }
    acomp_request_free(req);
    crypto_free_acomp(acomp);
  }
}

TEST(CryptoDeflate, AdapterLimitsAndOutputList) {
  // The scratch buffers are shared by the handles. The first handle brings two allocations, the
  // second none, and they go away with the last handle, which the final line of the test checks.
  long base = host::vmalloc_live();
  crypto_acomp *a1 = crypto_alloc_acomp("deflate", 0, 0);
  crypto_acomp *a2 = crypto_alloc_acomp("deflate", 0, 0);
  ASSERT_FALSE(IS_ERR(a1));
  ASSERT_FALSE(IS_ERR(a2));
  EXPECT_EQ(host::vmalloc_live(), base + 2);  // one pair of scratch buffers
  crypto_free_acomp(a1);
  EXPECT_EQ(host::vmalloc_live(), base + 2);  // kept for a2
  acomp_req *req = acomp_request_alloc(a2);
  // Order 6 gives 64 pages, 262144 bytes: enough for the oversized input with the small
  // destination behind it.
  pages big(6);
  // 131073 is 128 KiB plus one, one byte more than the adapter accepts.
  for (size_t i = 0; i < 131073; i++)
    big.p[i] = static_cast<u8>(rand());
  scatterlist src, dst;
  sg_init_one(&src, big.p, 131073);
  acomp_request_set_params(req, &src, nullptr, 131073, 0);
  EXPECT_EQ(crypto_acomp_compress(req), -EINVAL);
  // Now exactly 128 KiB, so the length is accepted. It still fails, because random data does not
  // shrink and the result would need more than the output buffer holds.
  req->slen = 131072;
  req->dlen = 0;
  EXPECT_EQ(crypto_acomp_compress(req), -EINVAL) << "random data does not fit in 128 KiB";
  sg_init_one(&dst, big.p + 131072 + 4096, 16);
  req->dst = &dst;
  // Here the caller supplies the list, so the flags left by the earlier setup without a
  // destination are cleared.
  req->flags = 0;
  req->dlen = 0;
  EXPECT_EQ(crypto_acomp_compress(req), -EINVAL);  // a list with no room
  // 5000 bytes of output: a two-page list.
  auto page = text_page();
  std::vector<u8> c(8192);
  crypto_tfm *tfm = crypto_alloc_base("deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
  std::vector<u8> text(5000);
  for (size_t i = 0; i < text.size(); i++)
    text[i] = page[i % 4096];
  unsigned clen = c.size();
  ASSERT_EQ(crypto_comp_compress(tfm, text.data(), 5000, c.data(), &clen), 0);
  crypto_free_tfm(tfm);
  memcpy(big.p, c.data(), clen);
  sg_init_one(&src, big.p, clen);
  req->dst = nullptr;
  acomp_request_set_params(req, &src, nullptr, clen, 0);
  ASSERT_EQ(crypto_acomp_decompress(req), 0);
  EXPECT_EQ(req->dlen, 5000u);
  ASSERT_TRUE(req->dst);
  // 5000 bytes need two pages, 4096 + 904, so the first entry must not be the last and the second
  // must be.
  EXPECT_FALSE(sg_is_last(req->dst));
  EXPECT_TRUE(sg_is_last(&req->dst[1]));
  std::vector<u8> back(5000);
  scatterwalk_map_and_copy(back.data(), req->dst, 0, 5000, SCATTERWALK_FROM_SG);
  EXPECT_EQ(back, text);
  acomp_request_free(req);
  crypto_free_acomp(a2);
  EXPECT_EQ(host::vmalloc_live(), base);
}

// ---- RNG ----

unsigned seeds;
u8 last_seed[32];
// Saves the seed so the test can compare it with the scripted pool bytes. last_seed holds 32
// bytes, the seed size that the registered generator declares.
int fake_seed(crypto_rng *, const u8 *seed, unsigned int len) {
  seeds++;
  memcpy(last_seed, seed, len);
  return 0;
}
int fake_generate(crypto_rng *, const u8 *, unsigned int, u8 *dst, unsigned int dlen) {
  memset(dst, 0x5a, dlen);
  return 0;
}

// The first get finds no generator: it fails and must leave the shared pointer null, so that a
// later get can try again once one is registered.
TEST_F(Crypto, DefaultGeneratorIsSharedAndSeededFromThePool) {
  EXPECT_EQ(crypto_get_default_rng(), -ENOENT);
  EXPECT_EQ(module_requests[0], "crypto-stdrng");
  EXPECT_EQ(crypto_default_rng, nullptr);
  rng_alg r{};
  r.generate = fake_generate;
  r.seed = fake_seed;
  r.seedsize = 513;
  strlcpy(r.base.cra_name, "stdrng", sizeof r.base.cra_name);
  EXPECT_EQ(crypto_register_rng(&r), -EINVAL);
  r.seedsize = 32;
  ASSERT_EQ(crypto_register_rng(&r), 0);
  u8 script[32];
  for (int i = 0; i < 32; i++)
    script[i] = static_cast<u8>(0xc0 + i);
  // Fixes what the random pool will return, so the seed given to the generator can be predicted.
  host::random_bytes_script(script, 32);
  ASSERT_EQ(crypto_get_default_rng(), 0);
  crypto_rng *first = crypto_default_rng;
  // The second get hands out the same transform and does not seed it again. The two puts below
  // balance the two gets.
  ASSERT_EQ(crypto_get_default_rng(), 0);
  EXPECT_EQ(crypto_default_rng, first);
  EXPECT_EQ(seeds, 1u);
  EXPECT_EQ(memcmp(last_seed, script, 32), 0);
  crypto_put_default_rng();
  crypto_put_default_rng();
  EXPECT_EQ(crypto_default_rng, first);  // stays allocated
  u8 out[4];
  EXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, out, 4), 0);
  EXPECT_EQ(out[3], 0x5a);
  // The generator record is a local, so the shared transform must be freed before it is
  // unregistered. The pointer is cleared as well, or the next get would hand out freed memory.
  crypto_free_rng(crypto_default_rng);
  crypto_default_rng = nullptr;
  crypto_unregister_rng(&r);
}

// ---- /proc/crypto ----

std::string proc_crypto() {
  static host::seq_buffer b;
  seq_file *m = host::seq_open(&b);
  const seq_operations *ops = crypto_proc_seq_ops();
  loff_t pos = 0;
  void *p = ops->start(m, &pos);
  while (p) {
    ops->show(m, p);
    p = ops->next(m, p, &pos);
  }
  ops->stop(m, p);
  return b.buf;
}

// The whole text is compared, so the test relies on the tests before it leaving no algorithm
// registered and no reference held: each refcnt must be back at 1.
TEST(CryptoProc, BuiltinRecordsInStartUpOrder) {
  std::string text = proc_crypto();
  const char *expected =
      "name         : zlib-deflate\n"
      "driver       : zlib-deflate-scomp\n"
      "module       : kernel\n"
      "priority     : 0\n"
      "refcnt       : 1\n"
      "selftest     : passed\n"
      "internal     : no\n"
      "type         : scomp\n"
      "\n"
      "name         : deflate\n"
      "driver       : deflate-scomp\n"
      "module       : kernel\n"
      "priority     : 0\n"
      "refcnt       : 1\n"
      "selftest     : passed\n"
      "internal     : no\n"
      "type         : scomp\n"
      "\n"
      "name         : deflate\n"
      "driver       : deflate-generic\n"
      "module       : kernel\n"
      "priority     : 0\n"
      "refcnt       : 1\n"
      "selftest     : passed\n"
      "internal     : no\n"
      "type         : compression\n"
      "\n"
      "name         : ecb(arc4)\n"
      "driver       : ecb(arc4)-generic\n"
      "module       : kernel\n"
      "priority     : 100\n"
      "refcnt       : 1\n"
      "selftest     : passed\n"
      "internal     : no\n"
      "type         : blkcipher\n"
      "blocksize    : 1\n"
      "min keysize  : 1\n"
      "max keysize  : 256\n"
      "ivsize       : 0\n"
      "geniv        : <default>\n"
      "\n"
      "name         : arc4\n"
      "driver       : arc4-generic\n"
      "module       : kernel\n"
      "priority     : 0\n"
      "refcnt       : 1\n"
      "selftest     : passed\n"
      "internal     : no\n"
      "type         : cipher\n"
      "blocksize    : 1\n"
      "min keysize  : 1\n"
      "max keysize  : 256\n"
      "\n"
      "name         : aes\n"
      "driver       : aes-generic\n"
      "module       : kernel\n"
      "priority     : 100\n"
      "refcnt       : 1\n"
      "selftest     : passed\n"
      "internal     : no\n"
      "type         : cipher\n"
      "blocksize    : 16\n"
      "min keysize  : 16\n"
      "max keysize  : 32\n"
      "\n";
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace zavik

namespace zavik {
namespace {

// ---- the symmetric key cipher handle ----

TEST(CryptoSkcipher, HandleOverTheSynchronousEcbArc4) {
  crypto_skcipher *tfm = crypto_alloc_skcipher("ecb(arc4)", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  EXPECT_EQ(tfm->ivsize, 0u);
  EXPECT_EQ(tfm->keysize, 256u);
  EXPECT_EQ(crypto_skcipher_setkey(tfm, reinterpret_cast<const u8 *>("Secret"), 0), -EINVAL);
  EXPECT_TRUE(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
  ASSERT_EQ(crypto_skcipher_setkey(tfm, reinterpret_cast<const u8 *>("Secret"), 6), 0);
  pages buf(0);
  memcpy(buf.p, "Attack at dawn", 14);
  scatterlist sg;
  sg_init_one(&sg, buf.p, 14);
  // The extra 64 bytes follow the request and leave room for the request context that the layer
  // over the old cipher needs.
  alignas(16) u8 reqmem[sizeof(skcipher_request) + 64] = {};
  auto *req = reinterpret_cast<skcipher_request *>(reqmem);
  skcipher_request_set_tfm(req, tfm);
  skcipher_request_set_crypt(req, &sg, &sg, 14, nullptr);
  ASSERT_EQ(crypto_skcipher_encrypt(req), 0);
  EXPECT_EQ(std::vector<u8>(buf.p, buf.p + 14), hex("4543cb48deea40ac797757fb1333"));
  // Taken with both the handle and its inner transform alive. Freeing the handle must release two
  // allocations, which shows that the inner one is not left behind.
  long live = host::kmalloc_live();
  crypto_free_skcipher(tfm);  // the inner transform goes with it
  EXPECT_EQ(host::kmalloc_live(), live - 2);
}

int sk_setkey(crypto_skcipher *, const u8 *, unsigned int) { return 0; }
int sk_crypt(skcipher_request *) { return 0; }

// Chunk and walk size are left at zero, and registration fills them in from the block size of 8.
TEST_F(Crypto, SkcipherRegistrationDefaultsAndLimits) {
  skcipher_alg a{};
  a.setkey = sk_setkey;
  a.encrypt = a.decrypt = sk_crypt;
  a.min_keysize = 1;
  a.max_keysize = 8;
  a.base.cra_blocksize = 8;
  strlcpy(a.base.cra_name, "sk8", sizeof a.base.cra_name);
  a.ivsize = 513;
  EXPECT_EQ(crypto_register_skcipher(&a), -EINVAL);
  a.ivsize = 8;
  ASSERT_EQ(crypto_register_skcipher(&a), 0);
  EXPECT_EQ(a.chunksize, 8u);
  EXPECT_EQ(a.walksize, 8u);
  crypto_skcipher *tfm = crypto_alloc_skcipher("sk8", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  EXPECT_EQ(tfm->keysize, 8u);
  // sk_setkey accepts anything, so the refusal of 9 bytes comes from the common code, which
  // compares the length with max_keysize.
  EXPECT_EQ(crypto_skcipher_setkey(tfm, reinterpret_cast<const u8 *>("123456789"), 9), -EINVAL);
  crypto_free_skcipher(tfm);
  crypto_unregister_skcipher(&a);
}

}  // namespace
}  // namespace zavik

namespace zavik {
namespace {

// A fake 16-byte block mode over the skcipher walk, in either mode: each
// block XORed with its index, whole blocks only.
bool walk_async;
// Shared by the two fake ciphers below, so a test clears it before the run it wants to examine.
std::vector<unsigned> sk_steps;
// Like blk_crypt, but able to use either form of the walk. The asynchronous form describes data by
// page and offset, which are turned into addresses here; the other form gives addresses directly.
// The arithmetic is the same, so both must produce the same bytes.
int skw_crypt(skcipher_request *req) {
  skcipher_walk walk;
  int err = walk_async ? skcipher_walk_async(&walk, req) : skcipher_walk_virt(&walk, req, false);
  unsigned block = 0;
  while (walk.nbytes) {
    sk_steps.push_back(walk.nbytes);
    u8 *s = walk_async ? static_cast<u8 *>(page_address(walk.src.phys.page)) + walk.src.phys.offset : walk.src.virt.addr;
    u8 *d = walk_async ? static_cast<u8 *>(page_address(walk.dst.phys.page)) + walk.dst.phys.offset : walk.dst.virt.addr;
    unsigned n = walk.nbytes & ~15u;
    for (unsigned i = 0; i < n; i++)
      d[i] = static_cast<u8>(s[i] ^ (block + i / 16 + 1));
    block += n / 16;
    static_cast<u8 *>(walk.iv)[0]++;
    err = skcipher_walk_done(&walk, walk.nbytes - n);
  }
  // An asynchronous walk may hold back output and temporary memory until this call. It comes after
  // the loop and also receives an error, so that a failed walk is cleaned up too.
  if (walk_async)
    skcipher_walk_complete(&walk, err);
  return err;
}

// Runs the 20 + 12 byte layout through both modes with a misaligned destination and a misaligned
// IV. Output, step sizes and the final IV must not depend on the mode.
TEST_F(Crypto, SkcipherWalkGathersAStraddlingBlockInBothModes) {
  skcipher_alg a{};
  a.setkey = sk_setkey;
  a.encrypt = a.decrypt = skw_crypt;
  a.min_keysize = 1;
  a.max_keysize = 16;
  a.ivsize = 4;
  a.base.cra_blocksize = 16;
  a.base.cra_alignmask = 3;
  strlcpy(a.base.cra_name, "skw", sizeof a.base.cra_name);
  ASSERT_EQ(crypto_register_skcipher(&a), 0);
  crypto_skcipher *tfm = crypto_alloc_skcipher("skw", 0, 0);
  ASSERT_FALSE(IS_ERR(tfm));
  for (bool async : {false, true}) {
    walk_async = async;
    sk_steps.clear();
    pages s, d;
    for (int i = 0; i < 20; i++)
      s.p[i] = static_cast<u8>(i);
    for (int i = 0; i < 12; i++)
      s.p[4096 + i] = static_cast<u8>(20 + i);
    scatterlist ss[2], sd[2];
    sg_init_table(ss, 2);
    sg_init_table(sd, 2);
    sg_set_buf(&ss[0], s.p, 20);
    sg_set_buf(&ss[1], s.p + 4096, 12);
    sg_set_buf(&sd[0], d.p + 1, 20);  // misaligned destination: bounced
    sg_set_buf(&sd[1], d.p + 4096, 12);
    alignas(4) u8 ivbuf[8] = {};
    alignas(16) u8 reqmem[sizeof(skcipher_request)] = {};
    auto *req = reinterpret_cast<skcipher_request *>(reqmem);
    skcipher_request_set_tfm(req, tfm);
    skcipher_request_set_crypt(req, ss, sd, 32, ivbuf + 1);
    // Taken just before the request, so that equal counts afterwards show that the bounce buffers
    // and pages were given back.
    long live = host::kmalloc_live(), pages_live = host::pages_live();
    ASSERT_EQ(crypto_skcipher_encrypt(req), 0) << async;
    EXPECT_EQ(host::kmalloc_live(), live);
    EXPECT_EQ(host::pages_live(), pages_live);
    EXPECT_EQ(sk_steps, (std::vector<unsigned>{20, 16})) << async;
    EXPECT_EQ(ivbuf[1], 2) << async;
    for (int i = 0; i < 20; i++)
      EXPECT_EQ(d.p[1 + i], static_cast<u8>(i ^ (i < 16 ? 1 : 2))) << async << " " << i;
    for (int i = 0; i < 12; i++)
      EXPECT_EQ(d.p[4096 + i], static_cast<u8>((20 + i) ^ 2)) << async << " " << i;
    // A message shorter than a block is refused; an empty one is no work.
    skcipher_request_set_crypt(req, ss, sd, 10, ivbuf + 1);
    EXPECT_EQ(crypto_skcipher_encrypt(req), -EINVAL);
    skcipher_request_set_crypt(req, ss, sd, 0, ivbuf + 1);
    // With no bytes the walk offers no step, the loop body never runs, and the 0 from starting the
    // walk is returned.
    EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
    EXPECT_EQ(host::kmalloc_live(), live);
  }
  crypto_free_skcipher(tfm);
  crypto_unregister_skcipher(&a);
}

}  // namespace
}  // namespace zavik

namespace zavik {
namespace {

// A listener in the test manager's place: it fails the test of "mgr-bad",
// passes the rest, and answers requests for "mgr-new" by registering it.
crypto_alg mgr_new;
// Answers inside the notifier call, so a registration or lookup has its result before it returns.
// NOTIFY_STOP says that the message was taken.
int manager(notifier_block *, unsigned long msg, void *data) {
  if (msg == CRYPTO_MSG_ALG_REGISTER) {
    auto *alg = static_cast<crypto_alg *>(data);
    crypto_alg_tested(alg->cra_driver_name, strcmp(alg->cra_driver_name, "mgr-bad") ? 0 : -EINVAL);
    return NOTIFY_STOP;
  }
  if (msg == CRYPTO_MSG_ALG_REQUEST && !strcmp(static_cast<crypto_alg *>(data)->cra_name, "mgr-new")) {
    // This registration sends its own register message, so the function is entered a second time
    // and reports the test of "mgr-new" as passed before this call returns.
    EXPECT_EQ(crypto_register_alg(&mgr_new), 0);
    // Done building: wake the requesters, as a manager's probe does.
    complete_all(&reinterpret_cast<crypto_larval *>(data)->completion);
    return NOTIFY_STOP;
  }
  return NOTIFY_DONE;
}

// Registering returns 0 even though the test then fails. The failure shows in the missing tested
// flag, and lookups pass the record over.
TEST_F(Crypto, TestManagerResultsAndRequestsAnsweredThroughTheLarval) {
  notifier_block nb = {.notifier_call = manager};
  ASSERT_EQ(crypto_register_notifier(&nb), 0);
  crypto_alg bad = fake_cipher("mgr", "mgr-bad", 0);
  EXPECT_EQ(crypto_register_alg(&bad), 0);
  EXPECT_FALSE(bad.cra_flags & CRYPTO_ALG_TESTED);
  EXPECT_EQ(driver_of("mgr", 0, CRYPTO_NOLOAD), "error -2");  // only tested ones are found
  // The request larval gets the algorithm registered meanwhile as its adult.
  mgr_new = fake_cipher("mgr-new", "mgr-new-x", 0);
  module_requests.clear();
  EXPECT_EQ(driver_of("mgr-new", 0, CRYPTO_NOLOAD), "mgr-new-x");
  EXPECT_TRUE(module_requests.empty());  // a listener exists: no "cryptomgr"
  crypto_alg *q;
  list_for_each_entry(q, &crypto_alg_list, cra_list) EXPECT_FALSE(crypto_is_larval(q)) << q->cra_name;
  EXPECT_EQ(crypto_unregister_alg(&mgr_new), 0);
  EXPECT_EQ(crypto_unregister_alg(&bad), 0);
  // The listener is a local and must leave the chain. With the chain empty again, later
  // registrations count as tested at once.
  ASSERT_EQ(crypto_unregister_notifier(&nb), 0);
}

}  // namespace
}  // namespace zavik

namespace zavik {
namespace {

// A fake asynchronous 16-byte block cipher over the page walker.
int abk_setkey(crypto_ablkcipher *, const u8 *, unsigned int) { return 0; }
// The same block loop over the walker that works with pages alone, so addresses are always formed
// from page and offset. ablkcipher_walk_complete must follow the loop, since it puts in place the
// output of blocks that were gathered in a side buffer.
int abk_crypt(ablkcipher_request *req) {
  ablkcipher_walk walk;
  ablkcipher_walk_init(&walk, req->dst, req->src, req->nbytes);
  int err = ablkcipher_walk_phys(req, &walk);
  unsigned block = 0;
  while (walk.nbytes) {
    sk_steps.push_back(walk.nbytes);
    u8 *s = static_cast<u8 *>(page_address(walk.src.page)) + walk.src.offset;
    u8 *d = static_cast<u8 *>(page_address(walk.dst.page)) + walk.dst.offset;
    unsigned n = walk.nbytes & ~15u;
    for (unsigned i = 0; i < n; i++)
      d[i] = static_cast<u8>(s[i] ^ (block + i / 16 + 1));
    block += n / 16;
    err = ablkcipher_walk_done(req, &walk, walk.nbytes - n);
  }
  ablkcipher_walk_complete(&walk);
  return err;
}

TEST_F(Crypto, AsynchronousWalkDefersTheStraddlingBlock) {
  crypto_alg a{};
  a.cra_flags = CRYPTO_ALG_TYPE_ABLKCIPHER;
  a.cra_blocksize = 16;
  a.cra_type = &crypto_ablkcipher_type;
  strlcpy(a.cra_name, "abk16", sizeof a.cra_name);
  a.cra_u.ablkcipher = {.setkey = abk_setkey, .encrypt = abk_crypt, .decrypt = abk_crypt, .min_keysize = 1,
                        .max_keysize = 16, .ivsize = 0};
  ASSERT_EQ(crypto_register_alg(&a), 0);
  crypto_tfm *tfm = crypto_alloc_base("abk16", CRYPTO_ALG_TYPE_ABLKCIPHER, CRYPTO_ALG_TYPE_MASK);
  ASSERT_FALSE(IS_ERR(tfm));
  // The key pointer is null, but 17 bytes exceed the maximum of 16, so the length check must
  // refuse the call before the key is read.
  EXPECT_EQ(tfm->crt_u.ablkcipher.setkey(__crypto_ablkcipher_cast(tfm), nullptr, 17), -EINVAL);
  pages s, d;
  // Places bytes 0 to 19 in the first page and 20 to 31 at the start of the second, so byte 20
  // goes to offset 4096. The check at the end uses the same mapping.
  for (int i = 0; i < 32; i++)
    s.p[i < 20 ? i : 4096 + i - 20] = static_cast<u8>(i);
  scatterlist ss[2], sd[2];
  sg_init_table(ss, 2);
  sg_init_table(sd, 2);
  sg_set_buf(&ss[0], s.p, 20);
  sg_set_buf(&ss[1], s.p + 4096, 12);
  sg_set_buf(&sd[0], d.p, 20);
  sg_set_buf(&sd[1], d.p + 4096, 12);
  alignas(16) u8 reqmem[sizeof(ablkcipher_request)] = {};
  auto *req = reinterpret_cast<ablkcipher_request *>(reqmem);
  req->base.tfm = tfm;
  req->src = ss;
  req->dst = sd;
  req->nbytes = 32;
  sk_steps.clear();
  // Gathering the straddling block needs temporary memory; the count must be back to this value
  // once the request returns.
  long live = host::kmalloc_live();
  ASSERT_EQ(tfm->crt_u.ablkcipher.encrypt(req), 0);
  EXPECT_EQ(host::kmalloc_live(), live);
  EXPECT_EQ(sk_steps, (std::vector<unsigned>{20, 16}));
  for (int i = 0; i < 32; i++)
    EXPECT_EQ(i < 20 ? d.p[i] : d.p[4096 + i - 20], static_cast<u8>(i ^ (i < 16 ? 1 : 2))) << i;
  // Less than one block is refused, and here the reason is flagged on the request and not on the
  // transform.
  req->nbytes = 10;
  EXPECT_EQ(tfm->crt_u.ablkcipher.encrypt(req), -EINVAL);
  EXPECT_TRUE(req->base.flags & CRYPTO_TFM_RES_BAD_BLOCK_LEN);
  crypto_free_tfm(tfm);
  EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

}  // namespace
}  // namespace zavik
