// The packet-program tests' stand-ins: descriptors name no map, the
// privilege is a switch, and the records of the redirect, output, tunnel
// and socket helpers (built elsewhere) are weak ones with a routine of
// their own each, so that the helper sets can be told apart.
#include <net/filter_helpers.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>

namespace zavik {

namespace filter_test {
// Tests set this through an extern declaration. The value stays until it is changed, so a test
// that depends on it sets it first.
bool privileged = true;
bool at_ingress = false;
}  // namespace filter_test

// Ignores which capability is asked for: the one switch grants or refuses them all.
bool capable(int) { return filter_test::privileged; }
// 0 means that no file is open under the descriptor. Together with the -EBADF below, a lookup by
// descriptor cannot yield a map.
unsigned long __fdget(unsigned int) { return 0; }
// The failure is an error pointer, not null, so callers have to test it with IS_ERR.
bpf_map *__bpf_map_get(file *) { return ERR_PTR<bpf_map>(-EBADF); }
// Hands the map back without counting a reference, which matches bpf_map_put doing nothing. The
// owner of a map must keep it alive itself.
bpf_map *bpf_map_inc(bpf_map *map, bool) { return map; }
void bpf_map_put(bpf_map *) {}
// The clock stands still, so results that include the time are repeatable.
u64 ktime_get_mono_fast_ns() { return 0; }

namespace {
// Defines a routine that ignores its five arguments and fails. The error is widened to s64 before
// it becomes u64, so the program sees a sign-extended negative number in its 64-bit register.
#define UNBUILT(name) \
  u64 name##_routine(u64, u64, u64, u64, u64) { return static_cast<u64>(static_cast<s64>(-EOPNOTSUPP)); }
// A function of its own for each name gives each record a different address to compare, although
// the bodies are alike.
UNBUILT(clone_redirect)
UNBUILT(redirect)
UNBUILT(xdp_redirect)
UNBUILT(xdp_redirect_map)
UNBUILT(sk_redirect_map)
UNBUILT(skb_event_output)
UNBUILT(xdp_event_output)
UNBUILT(xdp_adjust_head)
UNBUILT(get_cgroup_classid)
UNBUILT(get_route_realm)
UNBUILT(skb_under_cgroup)
UNBUILT(get_tunnel_key)
UNBUILT(set_tunnel_key)
UNBUILT(get_tunnel_opt)
UNBUILT(set_tunnel_opt)
UNBUILT(get_socket_cookie)
UNBUILT(get_socket_uid)
UNBUILT(setsockopt)
#undef UNBUILT
}  // namespace

// A const object at namespace scope would be local to this file without extern. Being weak, the
// record gives way to an ordinary definition linked into the same test.
extern __weak const helper_proto bpf_clone_redirect_proto =
    net_helper_proto(clone_redirect_routine, false, ARG_CTX, ARG_ANY, ARG_ANY);
extern __weak const helper_proto bpf_redirect_proto = net_helper_proto(redirect_routine, false, ARG_ANY, ARG_ANY);
extern __weak const helper_proto bpf_xdp_redirect_proto =
    net_helper_proto(xdp_redirect_routine, false, ARG_ANY, ARG_ANY);
extern __weak const helper_proto bpf_xdp_redirect_map_proto =
    net_helper_proto(xdp_redirect_map_routine, false, ARG_MAP_PTR, ARG_ANY, ARG_ANY);
extern __weak const helper_proto bpf_sk_redirect_map_proto =
    net_helper_proto(sk_redirect_map_routine, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_ANY);
extern __weak const helper_proto bpf_skb_event_output_proto =
    net_helper_proto(skb_event_output_routine, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_MEM, ARG_SIZE);
extern __weak const helper_proto bpf_xdp_event_output_proto =
    net_helper_proto(xdp_event_output_routine, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_MEM, ARG_SIZE);
extern __weak const helper_proto bpf_xdp_adjust_head_proto =
    net_helper_proto(xdp_adjust_head_routine, false, ARG_CTX, ARG_ANY);
extern __weak const helper_proto bpf_get_cgroup_classid_proto =
    net_helper_proto(get_cgroup_classid_routine, false, ARG_CTX);
extern __weak const helper_proto bpf_get_route_realm_proto = net_helper_proto(get_route_realm_routine, false, ARG_CTX);
extern __weak const helper_proto bpf_skb_under_cgroup_proto =
    net_helper_proto(skb_under_cgroup_routine, false, ARG_CTX, ARG_MAP_PTR, ARG_ANY);
// The getters take ARG_UNINIT_MEM because the buffer is output, so the program need not fill it
// first. The setters below take ARG_MEM, which must be initialised. In both, the ARG_SIZE that
// follows gives the length of the buffer.
extern __weak const helper_proto bpf_skb_get_tunnel_key_proto =
    net_helper_proto(get_tunnel_key_routine, false, ARG_CTX, ARG_UNINIT_MEM, ARG_SIZE, ARG_ANY);
extern __weak const helper_proto bpf_skb_set_tunnel_key_proto =
    net_helper_proto(set_tunnel_key_routine, false, ARG_CTX, ARG_MEM, ARG_SIZE, ARG_ANY);
extern __weak const helper_proto bpf_skb_get_tunnel_opt_proto =
    net_helper_proto(get_tunnel_opt_routine, false, ARG_CTX, ARG_UNINIT_MEM, ARG_SIZE);
extern __weak const helper_proto bpf_skb_set_tunnel_opt_proto =
    net_helper_proto(set_tunnel_opt_routine, false, ARG_CTX, ARG_MEM, ARG_SIZE);
extern __weak const helper_proto bpf_get_socket_cookie_proto =
    net_helper_proto(get_socket_cookie_routine, false, ARG_CTX);
extern __weak const helper_proto bpf_get_socket_uid_proto = net_helper_proto(get_socket_uid_routine, false, ARG_CTX);
extern __weak const helper_proto bpf_setsockopt_proto =
    net_helper_proto(setsockopt_routine, false, ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM, ARG_SIZE);
__weak bool bpf_skb_tunnel_md_ready() { return true; }
// Both test-run entries refuse with -ENOTSUPP and touch none of their arguments.
__weak int bpf_prog_test_run_skb(bpf_prog *, const void *, void *) { return -ENOTSUPP; }
__weak int bpf_prog_test_run_xdp(bpf_prog *, const void *, void *) { return -ENOTSUPP; }
// Does not look at the packet: the test chooses the direction through at_ingress, which starts as
// false.
__weak bool skb_at_tc_ingress(const skbuff *) { return filter_test::at_ingress; }

}  // namespace zavik
