// Fast Open: data in the SYN. The server side makes 8-byte cookies with
// AES-128 under one key, accepts a SYN with a valid cookie (or any SYN when
// told to) by creating the child at once with the SYN's data queued, and
// limits such children per listener. The client side decides whether a SYN
// may carry data (a cached cookie, no recent SYN losses, no middlebox that
// drops Fast Open), sends the SYN with data and learns from the SYN-ACK.
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <net/tcp_fastopen.h>
#include <net/tcp_metrics.h>
#include <zavik/bottom_half.h>
#include <zavik/crypto.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/rcupdate.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/uio.h>

namespace zavik {

tcp_fastopen_context *tcp_fastopen_ctx;

namespace {

u8 tfo_random_key[TCP_FASTOPEN_KEY_LENGTH];
bool tfo_random_key_drawn;
unsigned int tfo_active_disable_times;
unsigned long tfo_active_disable_stamp;

inline u32 le32_at(const u8 *p) {
  return p[0] | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[3]) << 24;
}
inline void le32_put(u32 v, u8 *p) {
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<u8>(v >> (8 * i));
}

// The clone keeps no route: it lives on in the receive queue.
void skb_route_drop(skbuff *skb) {
  if (skb->refdst && !(skb->refdst & SKB_DST_NOREF))
    dst_release(reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK));
  skb->refdst = 0;
}

void tcp_fastopen_ctx_free(rcu_head *head) {
  auto *ctx = container_of(head, tcp_fastopen_context, rcu);
  crypto_free_tfm(ctx->tfm);
  kfree(ctx);
}

}  // namespace

void tcp_fastopen_init_key_once(bool publish) {
  // Task context under the socket or settings lock; the flag keeps the
  // draw to one even when the key was written first.
  if (tfo_random_key_drawn)
    return;
  tfo_random_key_drawn = true;
  get_random_bytes(tfo_random_key, sizeof(tfo_random_key));
  if (publish)
    tcp_fastopen_reset_cipher(tfo_random_key, sizeof(tfo_random_key));
}

int tcp_fastopen_reset_cipher(const void *key, unsigned int len) {
  auto *ctx = static_cast<tcp_fastopen_context *>(kmalloc(sizeof(tcp_fastopen_context), GFP_KERNEL));
  if (!ctx)
    return -ENOMEM;
  ctx->tfm = crypto_alloc_base("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
  if (IS_ERR(ctx->tfm)) {
    int err = PTR_ERR<int>(ctx->tfm);
    kfree(ctx);
    pr_err("TCP: TFO aes cipher alloc error: %d\n", err);
    return err;
  }
  int err = crypto_cipher_setkey(ctx->tfm, static_cast<const u8 *>(key), len);
  if (err) {
    pr_err("TCP: TFO cipher key error: %d\n", err);
    crypto_free_tfm(ctx->tfm);
    kfree(ctx);
    return err;
  }
  memcpy(ctx->key, key, len);
  tcp_fastopen_context *old;
  {
    bh_guard guard;
    old = tcp_fastopen_ctx;
    rcu_assign_pointer(tcp_fastopen_ctx, ctx);
  }
  if (old)
    call_rcu(&old->rcu, tcp_fastopen_ctx_free);
  return 0;
}

bool tcp_fastopen_key_get(u8 key[TCP_FASTOPEN_KEY_LENGTH]) {
  rcu_read_lock();
  tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
  if (ctx)
    memcpy(key, ctx->key, TCP_FASTOPEN_KEY_LENGTH);
  else
    memset(key, 0, TCP_FASTOPEN_KEY_LENGTH);
  rcu_read_unlock();
  return ctx != nullptr;
}

int tcp_fastopen_key_write(const u8 key[TCP_FASTOPEN_KEY_LENGTH]) {
  // A written key is never replaced by the random one later.
  tfo_random_key_drawn = true;
  return tcp_fastopen_reset_cipher(key, TCP_FASTOPEN_KEY_LENGTH);
}

bool tcp_fastopen_cookie_gen_v4(__be32 saddr, __be32 daddr, tcp_fastopen_cookie *foc) {
  bool ok = false;
  rcu_read_guard rcu;
  tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
  if (ctx) {
    u8 block[TCP_FASTOPEN_KEY_LENGTH] = {};
    memcpy(block, &saddr, 4);
    memcpy(block + 4, &daddr, 4);
    crypto_cipher_encrypt_one(ctx->tfm, foc->val, block);
    foc->len = TCP_FASTOPEN_COOKIE_SIZE;
    ok = true;
  }
  return ok;
}

bool tcp_fastopen_cookie_gen_v6(const u8 *saddr, const u8 *daddr, tcp_fastopen_cookie *foc) {
  bool ok = false;
  rcu_read_guard rcu;
  tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
  if (ctx) {
    // Two blocks chained: E(E(saddr) XOR daddr).
    u8 tmp[16];
    crypto_cipher_encrypt_one(ctx->tfm, tmp, saddr);
    for (int i = 0; i < 16; i++)
      tmp[i] ^= daddr[i];
    crypto_cipher_encrypt_one(ctx->tfm, foc->val, tmp);
    foc->len = TCP_FASTOPEN_COOKIE_SIZE;
    ok = true;
  }
  return ok;
}

namespace {

bool tcp_fastopen_cookie_gen(request_sock *req, skbuff *syn, tcp_fastopen_cookie *foc) {
  if (req->rsk_ops->family == AF_INET) {
    const iphdr *iph = ip_hdr(syn);
    return tcp_fastopen_cookie_gen_v4(iph->saddr, iph->daddr, foc);
  }
  if (req->rsk_ops->family == AF_INET6)
    return tcp_fastopen_cookie_gen_v6(req->v6_daddr, req->v6_rcv_saddr, foc);
  return false;
}

sock *tcp_fastopen_create_child(sock *sk, skbuff *skb, request_sock *req) {
  request_sock_queue *queue = &inet_csk(sk)->accept_queue;
  bool own_req;
  req->num_retrans = 0;
  req->num_timeout = 0;
  req->sk = nullptr;
  sock *child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr, nullptr, &own_req);
  if (!child)
    return nullptr;
  {
    bh_guard guard;
    queue->fastopenq.qlen++;
  }
  tcp_sock *tp = tcp_sk(child);
  tp->fastopen_rsk = req;
  req->tfo_listener = true;
  // Windows in SYNs are never scaled.
  tp->snd_wnd = ntohs(tcp_hdr(skb)->window);
  tp->max_window = tp->snd_wnd;
  // The SYN-ACK is retransmitted by the child's own timer.
  inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
  atomic_set(&req->rsk_refcnt, 2);
  inet_csk(child)->af_ops->rebuild_header(child);
  tcp_init_congestion_control(child);
  tcp_mtup_init(child);
  tcp_init_metrics(child);
  tcp_init_buffer_space(child);
  tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
  tcp_fastopen_add_skb(child, skb);
  tcp_rsk(req)->rcv_nxt = tp->rcv_nxt;
  tp->rcv_wup = tp->rcv_nxt;
  return child;
}

// Room for one more Fast Open child: a reset request whose hold expired
// makes room.
bool tcp_fastopen_queue_check(sock *sk) {
  fastopen_queue *fastopenq = &inet_csk(sk)->accept_queue.fastopenq;
  if (fastopenq->max_qlen == 0)
    return false;
  if (fastopenq->qlen >= fastopenq->max_qlen) {
    request_sock *req1;
    {
      bh_guard guard;
      req1 = fastopenq->rst_head;
      if (!req1 || time_after(req1->rsk_timer.expires, jiffies))
        return false;
      fastopenq->rst_head = req1->dl_next;
      if (!fastopenq->rst_head)
        fastopenq->rst_tail = nullptr;
      fastopenq->qlen--;
    }
    reqsk_put(req1);
  }
  return true;
}

}  // namespace

void tcp_fastopen_add_skb(sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  if (TCP_SKB_CB(skb)->end_seq == tp->rcv_nxt)
    return;
  skb = skb_clone(skb, GFP_ATOMIC);
  if (!skb)
    return;
  skb_route_drop(skb);
  // The segment counts start again with the SYN on the child.
  unsigned int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
  tp->segs_in = segs;
  tp->data_segs_in = skb->len > tcp_hdrlen(skb) ? segs : 0;
  __skb_pull(skb, tcp_hdrlen(skb));
  sk_forced_mem_schedule(sk, static_cast<int>(skb->truesize));
  skb_set_owner_r(skb, sk);
  TCP_SKB_CB(skb)->seq++;
  TCP_SKB_CB(skb)->tcp_flags &= static_cast<u8>(~TCPHDR_SYN);
  tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
  __skb_queue_tail(&sk->receive_queue, skb);
  tp->syn_data_acked = 1;
  tp->bytes_received = skb->len;
  if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
    tcp_fin(sk);
}

sock *tcp_try_fastopen(sock *sk, skbuff *skb, request_sock *req, tcp_fastopen_cookie *foc) {
  bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;
  tcp_fastopen_cookie valid_foc = {{}, -1, false};
  if (!((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) &&
        tcp_fastopen_queue_check(sk))) {
    foc->len = -1;
    return nullptr;
  }
  if (syn_data && (sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD))
    goto fastopen;
  if (foc->len >= 0 && tcp_fastopen_cookie_gen(req, skb, &valid_foc) && foc->len == TCP_FASTOPEN_COOKIE_SIZE &&
      foc->len == valid_foc.len && !memcmp(foc->val, valid_foc.val, foc->len)) {
  fastopen:
    if (sock *child = tcp_fastopen_create_child(sk, skb, req)) {
      foc->len = -1;
      return child;
    }
    if (valid_foc.len < 0)
      tcp_fastopen_cookie_gen(req, skb, &valid_foc);
  }
  // The SYN-ACK offers the valid cookie, in the form the client used.
  valid_foc.exp = foc->exp;
  *foc = valid_foc;
  return nullptr;
}

void fastopen_queue_tune(sock *sk, int backlog) {
  inet_csk(sk)->accept_queue.fastopenq.max_qlen = min(static_cast<u32>(backlog), sk->max_ack_backlog);
}

// ---- The client ---------------------------------------------------------------------------

bool tcp_fastopen_active_should_disable(sock *sk) {
  unsigned int times = __atomic_load_n(&tfo_active_disable_times, __ATOMIC_RELAXED);
  if (!times)
    return false;
  unsigned int shift = min(times - 1, 6u);
  unsigned long timeout = static_cast<unsigned long>(sysctl_tcp_fastopen_blackhole_timeout) * HZ << shift;
  if (time_before(jiffies, tfo_active_disable_stamp + timeout))
    return true;
  // The period is over: the next exchange tells whether the path works.
  tcp_sk(sk)->fastopen_active_check = 1;
  return false;
}

void tcp_fastopen_active_disable(sock *) {
  __atomic_add_fetch(&tfo_active_disable_times, 1, __ATOMIC_RELAXED);
  tfo_active_disable_stamp = jiffies;
}

void tcp_fastopen_active_timeout_reset() { __atomic_store_n(&tfo_active_disable_times, 0, __ATOMIC_RELAXED); }

void tcp_fastopen_active_disable_ofo_check(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (!tp->syn_fastopen)
    return;
  if (!tp->data_segs_in) {
    // Nothing but a FIN came, out of order: the data of the SYN-ACK was
    // dropped on the way.
    rb_node *p = rb_first(&tp->out_of_order_queue);
    if (p && !rb_next(p)) {
      skbuff *skb = rb_entry(p, skbuff, rbnode);
      if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
        tcp_fastopen_active_disable(sk);
    }
  } else if (tp->fastopen_active_check && __atomic_load_n(&tfo_active_disable_times, __ATOMIC_RELAXED)) {
    dst_entry *dst = sk->dst_cache;
    if (dst && dst->dev && !(dst->dev->flags & IFF_LOOPBACK))
      tcp_fastopen_active_timeout_reset();
  }
}

bool tcp_fastopen_cookie_check(sock *sk, u16 *mss, tcp_fastopen_cookie *cookie) {
  unsigned long last_syn_loss = 0;
  int syn_loss = 0;
  tcp_fastopen_cache_get(sk, mss, cookie, &syn_loss, &last_syn_loss);
  // Recent SYNs with data were lost: none for 60 s doubled per loss.
  if (syn_loss > 1 && time_before(jiffies, last_syn_loss + (60ul * HZ << syn_loss))) {
    cookie->len = -1;
    return false;
  }
  if (tcp_fastopen_active_should_disable(sk)) {
    cookie->len = -1;
    return false;
  }
  if (sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE) {
    cookie->len = -1;
    return true;
  }
  return cookie->len > 0;
}

bool tcp_fastopen_defer_connect(sock *sk, int *err) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->fastopen_connect && !tp->fastopen_req) {
    tcp_fastopen_cookie cookie = {{}, 0, false};
    u16 mss = 0;
    if (tcp_fastopen_cookie_check(sk, &mss, &cookie)) {
      inet_sk(sk)->defer_connect = 1;
      return true;
    }
    // The SYN still asks for a cookie.
    tp->fastopen_req = static_cast<tcp_fastopen_request *>(kzalloc(sizeof(tcp_fastopen_request), sk->allocation));
    if (tp->fastopen_req)
      tp->fastopen_req->cookie = cookie;
    else
      *err = -ENOBUFS;
  }
  return false;
}

tcp_fastopen_cookie *tcp_fastopen_send_cookie(tcp_sock *tp) {
  return tp->fastopen_req ? &tp->fastopen_req->cookie : nullptr;
}

int tcp_send_syn_data(sock *sk, skbuff *syn) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_fastopen_request *fo = tp->fastopen_req;
  int err;
  tp->rx_opt.mss_clamp = tp->advmss;
  if (tcp_fastopen_cookie_check(sk, &tp->rx_opt.mss_clamp, &fo->cookie)) {
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp)
      tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    // All option space is kept free for middleboxes that add options.
    int space = tcp_mtu_to_mss(sk, static_cast<int>(inet_csk(sk)->last_pmtu)) - MAX_TCP_OPTION_SPACE;
    size_t want = space > 0 ? static_cast<size_t>(space) : 0;
    want = min(want, fo->size);
    want = min(want, static_cast<size_t>(TCP_FASTOPEN_SYN_DATA_MAX));
    skbuff *syn_data = sk_stream_alloc_skb(sk, static_cast<int>(want), sk->allocation, false);
    if (syn_data) {
      syn_data->ip_summed = CHECKSUM_PARTIAL;
      memcpy(syn_data->cb, syn->cb, sizeof(syn->cb));
      size_t copied = 0;
      if (want && fo->data)
        copied = copy_from_iter(skb_put(syn_data, static_cast<unsigned int>(want)), want, &fo->data->msg_iter);
      if (!copied) {
        kfree_skb(syn_data);
      } else {
        if (copied != want)
          skb_trim(syn_data, static_cast<unsigned int>(copied));
        if (copied == fo->size)
          fo->data = nullptr;
        fo->copied = static_cast<int>(copied);
        tcp_connect_queue_skb(sk, syn_data);
        tcp_chrono_start(sk, TCP_CHRONO_BUSY);
        err = __tcp_transmit_skb(sk, syn_data, 1, sk->allocation, tp->rcv_nxt);
        syn->tstamp = syn_data->tstamp;
        // The queued copy is plain data from now on.
        TCP_SKB_CB(syn_data)->seq++;
        TCP_SKB_CB(syn_data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
        if (!err) {
          tp->syn_data = fo->copied > 0;
          fo->cookie.len = -1;
          return 0;
        }
        // Not sent: it waits as the send head.
        sk->send_head = syn_data;
        tp->packets_out -= tcp_skb_pcount(syn_data);
      }
    }
  }
  // A plain SYN that asks for a cookie.
  if (fo->cookie.len > 0)
    fo->cookie.len = 0;
  err = __tcp_transmit_skb(sk, syn, 1, sk->allocation, tp->rcv_nxt);
  if (err)
    tp->syn_fastopen = 0;
  fo->cookie.len = -1;  // retransmitted SYNs carry no Fast Open option
  return err;
}

bool tcp_rcv_fastopen_synack(sock *sk, skbuff *synack, tcp_fastopen_cookie *cookie) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *data = tp->syn_data ? skb_peek(&sk->write_queue) : nullptr;
  u16 mss = tp->rx_opt.mss_clamp, try_exp = 0;
  bool syn_drop = false;
  if (mss == tp->rx_opt.user_mss) {
    // The MSS the peer sent, not the one the user capped it to.
    tcp_rx_options opt = {};
    tcp_parse_options(sock_net(sk), synack, &opt, 0, nullptr);
    mss = opt.mss_clamp;
  }
  if (!tp->syn_fastopen) {
    cookie->len = -1;
  } else if (tp->total_retrans) {
    // The SYN timed out: with data and no cookie back, its data was lost.
    syn_drop = cookie->len < 0 && data;
  } else if (cookie->len < 0 && !tp->syn_data) {
    try_exp = tp->syn_fastopen_exp ? 2 : 1;
  }
  tcp_fastopen_cache_set(sk, mss, cookie, syn_drop, try_exp);
  if (data) {
    // The SYN's data was not acknowledged: send it again now.
    for (skbuff *skb = data; skb && skb != sk->send_head;
         skb = skb->next == reinterpret_cast<skbuff *>(&sk->write_queue) ? nullptr : skb->next)
      if (tcp_retransmit_skb(sk, skb, 1))
        break;
    tcp_rearm_rto(sk);
    return true;
  }
  tp->syn_data_acked = tp->syn_data;
  tcp_fastopen_add_skb(sk, synack);
  return false;
}

// ---- Settings -----------------------------------------------------------------------------

int proc_tcp_fastopen_key(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  char text[TCP_FASTOPEN_KEY_TEXT];
  sysctl_table tbl = *table;
  tbl.data = text;
  tbl.maxlen = sizeof(text);
  u8 key[TCP_FASTOPEN_KEY_LENGTH];
  tcp_fastopen_key_get(key);
  u32 words[4];
  for (int i = 0; i < 4; i++)
    words[i] = le32_at(key + 4 * i);
  snprintf(text, sizeof(text), "%08x-%08x-%08x-%08x", words[0], words[1], words[2], words[3]);
  int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
  if (write && ret == 0) {
    if (sscanf(text, "%x-%x-%x-%x", &words[0], &words[1], &words[2], &words[3]) != 4)
      return -EINVAL;
    for (int i = 0; i < 4; i++)
      le32_put(words[i], key + 4 * i);
    ret = tcp_fastopen_key_write(key);
  }
  return ret;
}

int proc_tfo_blackhole_detect_timeout(sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos) {
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (write && ret == 0)
    tcp_fastopen_active_timeout_reset();
  return ret;
}

}  // namespace zavik
