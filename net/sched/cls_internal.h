// What the classifier registry and chains (cls_api.cpp) give the filter
// requests of routing netlink (cls_netlink.cpp).
#pragma once

#include <net/pkt_cls.h>

namespace zavik {

// Unlinks a type; the caller has let its deferred work finish. -ENOENT when
// it is not registered.
int tcf_proto_ops_unlink(tcf_proto_ops *ops);
// The registered type of that name with a reference on its module, or NULL.
const tcf_proto_ops *tcf_proto_lookup_ops(const char *kind);
// Destroys an instance taken off its chain; its memory goes after a grace
// period.
void tcf_proto_destroy(tcf_proto *tp);
// Takes every instance off the chain, the mirrored head first so that the
// packet path sees an empty chain at once.
void tcf_chain_flush(tcf_chain *chain);

}  // namespace zavik
