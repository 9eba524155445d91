// Asynchronous calls on unbound workers: consecutive cookies, waiting for the
// calls older than a cookie while a later one still runs, a domain that the
// system-wide wait leaves out, and current_is_async inside and outside.
#include <zavik/async.h>
#include <zavik/completion.h>
#include <zavik/selftest.h>
#include <zavik/workqueue.h>

namespace zavik {

namespace {

struct probe {
  completion go;
  bool ran;
  bool was_async;
  async_cookie seen;
};

void held_call(void *data, async_cookie cookie) {
  auto *p = static_cast<probe *>(data);
  wait_for_completion(&p->go);
  p->was_async = current_is_async();
  p->seen = cookie;
  p->ran = true;
}

bool plain_work_async = true;
void plain_work_fn(work_struct *) { plain_work_async = current_is_async(); }

ASYNC_DOMAIN_EXCLUSIVE(selftest_domain);

ZAVIK_SELFTEST(async_calls, selftest_stage::late) {
  static probe a, b, x;
  init_completion(&a.go);
  init_completion(&b.go);
  init_completion(&x.go);

  async_cookie ca = async_schedule(held_call, &a);
  async_cookie cb = async_schedule(held_call, &b);
  SELFTEST_CHECK_EQ(cb, ca + 1);
  async_cookie cx = async_schedule_domain(held_call, &x, &selftest_domain);
  SELFTEST_CHECK_EQ(cx, cb + 1);

  // Waiting for b's cookie needs a only.
  complete(&a.go);
  async_synchronize_cookie(cb);
  SELFTEST_CHECK(a.ran && !b.ran);
  SELFTEST_CHECK_EQ(a.seen, ca);
  SELFTEST_CHECK(a.was_async);

  // The system-wide wait does not wait for the exclusive domain's call.
  complete(&b.go);
  async_synchronize_full();
  SELFTEST_CHECK(b.ran && !x.ran);
  complete(&x.go);
  async_synchronize_full_domain(&selftest_domain);
  SELFTEST_CHECK(x.ran);
  SELFTEST_CHECK_EQ(x.seen, cx);

  SELFTEST_CHECK(!current_is_async());
  static work_struct plain;
  INIT_WORK(&plain, plain_work_fn);
  schedule_work(&plain);
  flush_work(&plain);
  SELFTEST_CHECK(!plain_work_async);
  return 0;
}

}  // namespace

}  // namespace zavik
