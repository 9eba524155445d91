// What algorithm implementations and templates use: templates, instances
// and spawns, template attributes, the asynchronous request queue and the
// shared byte routines.
#pragma once

#include <zavik/crypto.h>
#include <zavik/list.h>

namespace zavik {

struct notifier_block;
struct rw_semaphore;
struct blocking_notifier_head;

struct workqueue;

extern list_head crypto_alg_list;
extern rw_semaphore crypto_alg_sem;
extern blocking_notifier_head crypto_chain;
// The "crypto" workqueue: nothing built in queues work on it.
extern workqueue *kcrypto_wq;

struct crypto_template;

struct alignas(CRYPTO_MINALIGN) crypto_instance {
  crypto_alg alg;
  crypto_template *tmpl;
  hlist_node list;  // in the template's instances; pprev NULL until registered
  alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

// Attribute header: 16-bit length (header included) and 16-bit kind, in
// the processor's byte order, followed by the payload.
struct rtattr {
  unsigned short rta_len;
  unsigned short rta_type;
};
inline constexpr unsigned short CRYPTOA_UNSPEC = 0;
inline constexpr unsigned short CRYPTOA_ALG = 1;
inline constexpr unsigned short CRYPTOA_TYPE = 2;
inline constexpr unsigned short CRYPTOA_U32 = 3;
struct crypto_attr_alg {
  char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
  u32 type;
  u32 mask;
};
struct crypto_attr_u32 {
  u32 num;
};
inline void *RTA_DATA(rtattr *rta) { return reinterpret_cast<u8 *>(rta) + sizeof(rtattr); }
inline unsigned RTA_PAYLOAD(const rtattr *rta) { return rta->rta_len - sizeof(rtattr); }

struct crypto_template {
  list_head list;
  hlist_head instances;
  ::zavik::module *module;
  crypto_instance *(*alloc)(rtattr **tb);
  void (*free)(crypto_instance *inst);
  int (*create)(crypto_template *tmpl, rtattr **tb);
  char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_spawn {
  list_head list;
  crypto_alg *alg;  // NULL once a teardown cut the link
  crypto_instance *inst;
  const crypto_type *frontend;
  u32 mask;
};

// Templates.
int crypto_register_template(crypto_template *tmpl);
void crypto_unregister_template(crypto_template *tmpl);
crypto_template *crypto_lookup_template(const char *name);

// Attributes.
crypto_attr_type *crypto_get_attr_type(rtattr **tb);  // or an error pointer
int crypto_check_attr_type(rtattr **tb, u32 type);
const char *crypto_attr_alg_name(rtattr *rta);  // or an error pointer
crypto_alg *crypto_attr_alg2(rtattr *rta, const crypto_type *frontend, u32 type, u32 mask);
int crypto_attr_u32(rtattr *rta, u32 *num);

// Instances.
inline void *crypto_instance_ctx(crypto_instance *inst) { return inst->__ctx; }
int crypto_inst_setname(crypto_instance *inst, const char *name, crypto_alg *alg);
void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head);
crypto_instance *crypto_alloc_instance(const char *name, crypto_alg *alg);
int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst);
int crypto_unregister_instance(crypto_instance *inst);

// Spawns.
int crypto_init_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, u32 mask);
int crypto_init_spawn2(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, const crypto_type *frontend);
int crypto_grab_spawn(crypto_spawn *spawn, const char *name, u32 type, u32 mask);
void crypto_drop_spawn(crypto_spawn *spawn);
crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(crypto_spawn *spawn);
inline void crypto_set_spawn(crypto_spawn *spawn, crypto_instance *inst) { spawn->inst = inst; }

// Teardown of the instances that depend on alg (crypto_alg_sem held for
// writing), and the release of the collected list (without the lock).
void crypto_remove_spawns(crypto_alg *alg, list_head *list, crypto_alg *nalg);
void crypto_remove_final(list_head *list);

int crypto_register_notifier(notifier_block *nb);
int crypto_unregister_notifier(notifier_block *nb);

// The asynchronous request queue.
struct crypto_queue {
  list_head list;
  list_head *backlog;
  unsigned int qlen;
  unsigned int max_qlen;
};
void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen);
// -EINPROGRESS when queued within the limit, else -EBUSY (queued as backlog
// only with CRYPTO_TFM_REQ_MAY_BACKLOG).
int crypto_enqueue_request(crypto_queue *queue, crypto_async_request *request);
crypto_async_request *crypto_dequeue_request(crypto_queue *queue);
int crypto_tfm_in_queue(crypto_queue *queue, crypto_tfm *tfm);

// Byte routines.
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len);
inline void crypto_xor(u8 *dst, const u8 *src, unsigned int len) { __crypto_xor(dst, dst, src, len); }
// Adds 1 to the size-byte big-endian number at a; the carry out of byte 0 is lost.
void crypto_inc(u8 *a, unsigned int size);
// 0 when equal; the time taken does not depend on where the buffers differ.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);

}  // namespace zavik
