// Host halves of the random driver's byte source, input-pool mixing and
// ready callbacks, as far as the fast generators use them.
#include <string.h>

#include <host/random.h>
#include <zavik/errno.h>
#include <zavik/list.h>
#include <zavik/module.h>
#include <zavik/random.h>

namespace zavik {

namespace {

u8 script[256];
size_t script_len, script_pos;
u8 counter;
u8 mixed[256];
size_t mixed_len;
bool crng_ready;
LIST_HEAD(ready_list);

}  // namespace

void host::random_bytes_script(const u8 *bytes, size_t n) {
  // A script longer than 256 bytes is cut to fit; reads past its end fall back to the counter.
  script_len = n < sizeof(script) ? n : sizeof(script);
  ::memcpy(script, bytes, script_len);
  script_pos = 0;
}

const u8 *host::device_randomness(size_t *n) {
  *n = mixed_len;
  return mixed;
}

// Changes the flag alone; callbacks already queued stay queued until crng_make_ready.
void host::set_crng_ready(bool ready) { crng_ready = ready; }

void host::crng_make_ready() {
  // Set before the loop, so a callback that registers again gets -EALREADY instead of extending
  // the list being drained.
  crng_ready = true;
  while (!list_empty(&ready_list)) {
    random_ready_callback *rdy = list_first_entry(&ready_list, random_ready_callback, list);
    list_del_init(&rdy->list);
    rdy->func(rdy);
    // The reference taken at registration is dropped only after the call; rdy must still be valid
    // here, so func may not free it.
    module_put(rdy->owner);
  }
}

void host::random_reset() {
  script_len = script_pos = mixed_len = 0;
  counter = 0;
  crng_ready = false;
  INIT_LIST_HEAD(&ready_list);
}

void get_random_bytes(void *buf, int nbytes) {
  auto *p = static_cast<u8 *>(buf);
  // With script {7, 9} and a fresh counter, four bytes come out as 7, 9, 0, 1.
  for (int i = 0; i < nbytes; i++)
    p[i] = script_pos < script_len ? script[script_pos++] : counter++;
}

void add_device_randomness(const void *buf, unsigned int size) {
  // Each call replaces the previous capture and keeps at most 256 bytes.
  mixed_len = size < sizeof(mixed) ? size : sizeof(mixed);
  ::memcpy(mixed, buf, mixed_len);
}

int add_random_ready_callback(random_ready_callback *rdy) {
  if (crng_ready)
    return -EALREADY;
  if (!try_module_get(rdy->owner))
    return -ENOENT;
  list_add_tail(&rdy->list, &ready_list);
  return 0;
}

}  // namespace zavik
