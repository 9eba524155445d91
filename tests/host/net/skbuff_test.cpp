// Packet buffers on the real slab allocator and the host page arena: layouts
// of linear, paged, frag-list and cloned buffers through the reshaping
// operations, the fast-clone pair, copies, checksums against an independent
// RFC 1071 sum, checksum set-up on real frames, and VLAN tag moves. Every
// test ends with each object and page given back.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <host/page_alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <net/checksum.h>
#include <net/dst.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/percpu.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/vmstat.h>

#include "slab.h"
#include "skbuff_frames.inc"

namespace zavik {

// What the slab allocator takes from the page allocator's statistics.
gfp_t gfp_allowed_mask = __GFP_BITS_MASK;
pglist_data contig_page_data;
long vm_node_stat[NR_VM_NODE_STAT_ITEMS];
long vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
unsigned long totalram_pages;
unsigned long totalreserve_pages;
void mod_node_page_state(pglist_data *, node_stat_item item, long delta) { vm_node_stat[item] += delta; }
__weak void dump_stack() {}

// Route references the clones take, over the host's no-op stand-in.
int route_clones;
void dst_clone(dst_entry *dst) {
  if (dst)
    route_clones++;
}

namespace {

using bytes = std::vector<u8>;

// Packet byte i of a test buffer.
u8 pattern(size_t i) { return static_cast<u8>(i * 7 + 3); }
bytes pattern_bytes(size_t from, size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = pattern(from + i);
  return b;
}

// RFC 1071 over flat bytes, written independently of csum_partial: 16-bit
// big-endian words, odd byte padded, carries folded; returns the folded sum.
u16 rfc1071(const u8 *p, size_t n) {
  u64 sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2)
    sum += static_cast<u32>(p[i] << 8 | p[i + 1]);
  if (n & 1)
    sum += static_cast<u32>(p[n - 1] << 8);
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(sum);
}
u16 fold(u32 sum) { return static_cast<u16>(~csum_fold(sum)); }

void shrink_all() {
  kmem_cache *s;
  list_for_each_entry(s, &slab_caches, list) {
    flush_cpu_slab(s);
    kmem_cache_shrink(s);
  }
}

class Skb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (slab_is_available())
      return;
    host::reset_printk();
    setup_per_cpu_areas();
    kmem_cache_init();
    skb_init();
  }
  void SetUp() override {
    host::reset_warnings();
    shrink_all();
    pages_before_ = host::pages_live();
  }
  void TearDown() override {
    shrink_all();
    EXPECT_EQ(host::pages_live(), pages_before_) << "objects or pages were not given back";
  }

  // A linear buffer: headroom, then len pattern bytes starting at packet byte from.
  static skbuff *linear(unsigned int len, unsigned int headroom = 32, unsigned int from = 0,
                        unsigned int tailroom = 0) {
    skbuff *skb = alloc_skb(headroom + len + tailroom, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb_reserve(skb, static_cast<int>(headroom));
    bytes b = pattern_bytes(from, len);
    skb_put_data(skb, b.data(), len);
    return skb;
  }
  // Appends a page fragment of n pattern bytes at page offset off.
  static page *add_frag(skbuff *skb, unsigned int n, unsigned int off = 100) {
    page *pg = alloc_page(GFP_KERNEL);
    EXPECT_NE(pg, nullptr);
    bytes b = pattern_bytes(skb->len, n);
    memcpy(static_cast<u8 *>(page_address(pg)) + off, b.data(), n);
    skb_fill_page_desc(skb, skb_shinfo(skb)->nr_frags, pg, static_cast<int>(off), static_cast<int>(n));
    skb->len += n;
    skb->data_len += n;
    skb->truesize += PAGE_SIZE;
    return pg;
  }
  // Appends a linear frag-list member of n pattern bytes.
  static skbuff *add_member(skbuff *skb, unsigned int n) {
    skbuff *m = linear(n, 16, skb->len);
    skbuff **pp = &skb_shinfo(skb)->frag_list;
    while (*pp)
      pp = &(*pp)->next;
    *pp = m;
    skb->len += n;
    skb->data_len += n;
    skb->truesize += m->truesize;
    return m;
  }
  static bytes contents(const skbuff *skb) {
    bytes b(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), static_cast<int>(skb->len)), 0);
    return b;
  }
  static int dataref(const skbuff *skb) { return atomic_read(&skb_shinfo(skb)->dataref); }

  long pages_before_;
};

// ---- Allocation, clones, freeing ---------------------------------------------------

TEST_F(Skb, AllocZeroHasHeadDataTailTogether) {
  skbuff *skb = alloc_skb(0, GFP_KERNEL);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(skb->len, 0u);
  EXPECT_EQ(skb->head, skb->data);
  EXPECT_EQ(skb->data, skb->tail);
  EXPECT_GE(skb_tailroom(skb), 0);
  EXPECT_EQ(ksize(skb->head) - SKB_SHINFO_SIZE, skb_end_offset(skb));
  EXPECT_EQ(skb->mac_header, 0xffff);
  EXPECT_EQ(skb->transport_header, 0xffff);
  EXPECT_EQ(skb->network_header, 0);
  EXPECT_EQ(dataref(skb), 1);
  kfree_skb(skb);
}

TEST_F(Skb, HundredBytesAskKmallocForAlignedSizePlusSharedInfo) {
  skbuff *skb = alloc_skb(100, GFP_KERNEL);
  ASSERT_NE(skb, nullptr);
  // 128 + 320 on this host; 128 + 192 = 320 on the target.
  unsigned int asked = 128 + SKB_SHINFO_SIZE;
  size_t real = ksize(skb->head);
  EXPECT_EQ(real, kmem_cache_size(kmalloc_slab(asked, GFP_KERNEL)));
  EXPECT_GE(real, asked);
  EXPECT_EQ(skb_end_offset(skb), real - SKB_SHINFO_SIZE);
  EXPECT_EQ(skb->truesize, (real - SKB_SHINFO_SIZE) + SKB_SHINFO_SIZE + SKB_HEAD_TRUESIZE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(skb_shinfo(skb)) % 8, 0u);
  kfree_skb(skb);
}

TEST_F(Skb, FastClonePairOutlivesTheOriginal) {
  skbuff *orig = alloc_skb_fclone(200, GFP_KERNEL);
  ASSERT_NE(orig, nullptr);
  EXPECT_EQ(orig->fclone, SKB_FCLONE_ORIG);
  auto *pair = reinterpret_cast<skbuff_fclones *>(orig);
  skbuff *c1 = skb_clone(orig, GFP_ATOMIC);
  ASSERT_EQ(c1, &pair->skb2) << "the first clone is the pair's second record";
  EXPECT_EQ(atomic_read(&pair->fclone_ref), 2);
  skbuff *c2 = skb_clone(orig, GFP_ATOMIC);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->fclone, SKB_FCLONE_UNAVAILABLE) << "the second clone comes from the head cache";
  EXPECT_EQ(dataref(orig), 3);
  EXPECT_TRUE(c1->cloned && orig->cloned);
  kfree_skb(orig);
  EXPECT_EQ(atomic_read(&pair->fclone_ref), 1) << "the pair stays while the first clone lives";
  EXPECT_EQ(dataref(c1), 2);
  kfree_skb(c2);
  kfree_skb(c1);
}

// The acknowledgement path frees a sent segment's original with
// __kfree_skb; when the pair's clone still lives (here with a data area of
// its own, so the original holds the last reference to its data) the pair
// block stays for the clone.
TEST_F(Skb, FreeingTheOriginalOfAPairLeavesItsLiveCloneIntact) {
  skbuff *orig = alloc_skb_fclone(200, GFP_KERNEL);
  ASSERT_NE(orig, nullptr);
  bytes b = pattern_bytes(0, 100);
  skb_put_data(orig, b.data(), 100);
  skbuff *c = skb_clone(orig, GFP_ATOMIC);
  ASSERT_EQ(c, &reinterpret_cast<skbuff_fclones *>(orig)->skb2);
  ASSERT_EQ(pskb_expand_head(c, 0, 0, GFP_ATOMIC), 0);
  ASSERT_EQ(dataref(orig), 1);
  ASSERT_TRUE(orig->cloned);
  __kfree_skb(orig);
  // The next pair must come from elsewhere: a freed block would be handed
  // out again first, and the clone's free would then be a double one.
  skbuff *next = alloc_skb_fclone(200, GFP_KERNEL);
  ASSERT_NE(next, nullptr);
  ASSERT_NE(next, orig) << "the pair went with the original";
  memset(skb_put(next, 150), 0xee, 150);
  EXPECT_EQ(c->fclone, SKB_FCLONE_CLONE);
  EXPECT_EQ(contents(c), b);
  kfree_skb(next);
  kfree_skb(c);
}

// The clone carries the control block and the whole header block, first
// word to last, and a pointer-sized field outside them.
TEST_F(Skb, CloneCopiesControlBlockAndHeaderFields) {
  skbuff *skb = alloc_skb_fclone(200, GFP_KERNEL);
  ASSERT_NE(skb, nullptr);
  for (unsigned int i = 0; i < sizeof(skb->cb); i++)
    skb->cb[i] = static_cast<char>(0x80 + i);
  skb->tc_index = 0x1234;
  skb->priority = 7;
  skb->hash = 0xdeadbeef;
  skb->mark = 0x55;
  skb->protocol = 0x0800;
  skb->network_header = 0x22;
  skb->mac_header = 0x1a;
  skb->tstamp = 123456789;
  skbuff *c = skb_clone(skb, GFP_ATOMIC);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(memcmp(c->cb, skb->cb, sizeof(skb->cb)), 0);
  EXPECT_EQ(c->tc_index, 0x1234);
  EXPECT_EQ(c->priority, 7u);
  EXPECT_EQ(c->hash, 0xdeadbeefu);
  EXPECT_EQ(c->mark, 0x55u);
  EXPECT_EQ(c->protocol, 0x0800);
  EXPECT_EQ(c->network_header, 0x22);
  EXPECT_EQ(c->mac_header, 0x1a) << "the header block's last field";
  EXPECT_EQ(c->tstamp, 123456789);
  kfree_skb(c);
  kfree_skb(skb);
}

int clone_destructor_runs;
void count_clone_destructor(skbuff *) { clone_destructor_runs++; }

// __kfree_skb of a cloned buffer releases the data only with its last
// holder, counting a payload-only holder by its share of both halves, for a
// paged and a linear area (the latter the usual sent segment, whose
// original frees the pair and its area in one step). A fast clone freed by
// a poll's consume (its own path) does the same, and runs its destructor once.
TEST_F(Skb, UnrefFreeOfACloneReleasesTheDataWithTheLastHolder) {
  for (bool paged : {false, true}) {
    for (bool clone_in_poll : {false, true}) {
      for (bool nohdr : {false, true}) {
        for (bool orig_first : {false, true}) {
          SCOPED_TRACE(testing::Message() << "paged " << paged << " clone consumed in a poll " << clone_in_poll
                                          << " nohdr " << nohdr << " original first " << orig_first);
          skbuff *orig = alloc_skb_fclone(400, GFP_KERNEL);
          ASSERT_NE(orig, nullptr);
          page *pg = nullptr;
          if (paged) {
            pg = add_frag(orig, 300);
            get_page(pg);  // the test's own reference, to watch the buffer's
          } else {
            skb_put_data(orig, pattern_bytes(0, 300).data(), 300);
          }
          skbuff *c = skb_clone(orig, GFP_ATOMIC);
          ASSERT_NE(c, nullptr);
          if (nohdr) {
            orig->nohdr = 1;
            atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(orig)->dataref);
          }
          clone_destructor_runs = 0;
          c->destructor = count_clone_destructor;
          auto free_one = [&](skbuff *skb) {
            // The poll's half of napi_consume_skb, called by name: the
            // other half lives with the device layer this test does not link.
            if (skb == c && clone_in_poll)
              napi_consume_skb_in_poll(skb);
            else
              __kfree_skb(skb);
          };
          skbuff *first = orig_first ? orig : c;
          skbuff *last = orig_first ? c : orig;
          free_one(first);
          if (pg) {
            EXPECT_EQ(page_count(pg), 2) << "the fragment stays with the other holder";
          }
          EXPECT_EQ(contents(last), pattern_bytes(0, 300));
          free_one(last);
          EXPECT_EQ(clone_destructor_runs, 1);
          if (pg) {
            EXPECT_EQ(page_count(pg), 1) << "the last holder released the fragment";
            put_page(pg);
          }
        }
      }
    }
  }
  __kfree_skb_flush();
}

// A fast clone takes a route reference exactly when the original holds one
// (a route without a reference is copied as it stands), carries the
// source's reserve mark, and gives a payload-only source's clone the
// source's headroom as its writable header length.
TEST_F(Skb, FastCloneRouteReferenceAndFlags) {
  static dst_entry route;
  const struct {
    unsigned long refdst;
    bool nohdr, pfmemalloc;
    int references;
  } cases[] = {
      {0, false, false, 0},
      {reinterpret_cast<unsigned long>(&route), false, false, 1},
      {reinterpret_cast<unsigned long>(&route) | SKB_DST_NOREF, false, false, 0},
      {0, true, false, 0},
      {reinterpret_cast<unsigned long>(&route), true, true, 1},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(testing::Message() << "refdst " << t.refdst << " nohdr " << t.nohdr << " pfmemalloc " << t.pfmemalloc);
    skbuff *skb = alloc_skb_fclone(200, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 48);
    skb->hdr_len = 5;
    skb->refdst = t.refdst;
    skb->nohdr = t.nohdr;
    skb->pfmemalloc = t.pfmemalloc;
    const int before = route_clones;
    skbuff *c = skb_clone(skb, GFP_ATOMIC);
    ASSERT_EQ(c, &reinterpret_cast<skbuff_fclones *>(skb)->skb2);
    EXPECT_EQ(route_clones - before, t.references);
    EXPECT_EQ(c->refdst, t.refdst);
    EXPECT_EQ(c->hdr_len, t.nohdr ? 48 : 5);
    EXPECT_EQ(c->pfmemalloc, t.pfmemalloc);
    EXPECT_TRUE(c->cloned && skb->cloned);
    EXPECT_FALSE(c->nohdr || c->head_frag || c->peeked);
    EXPECT_EQ(c->fclone, SKB_FCLONE_CLONE);
    EXPECT_EQ(dataref(skb), 2);
    skb->refdst = c->refdst = 0;
    skb->nohdr = 0;
    kfree_skb(c);
    kfree_skb(skb);
  }
}

TEST_F(Skb, CloneOfClonedBufferLeavesPagesUntilTheLastHolder) {
  skbuff *skb = linear(40);
  page *pg = add_frag(skb, 300);
  add_member(skb, 50);
  skbuff *c = skb_clone(skb, GFP_ATOMIC);
  skbuff *cc = skb_clone(c, GFP_ATOMIC);
  EXPECT_EQ(dataref(skb), 3);
  kfree_skb(cc);
  kfree_skb(skb);
  EXPECT_EQ(page_count(pg), 1);
  EXPECT_EQ(atomic_read(&skb_shinfo(c)->frag_list->users), 1);
  EXPECT_EQ(contents(c), pattern_bytes(0, 390));
  kfree_skb(c);
}

TEST_F(Skb, FreeingNothingAndSharedBuffers) {
  kfree_skb(nullptr);
  consume_skb(nullptr);
  skbuff *skb = linear(10);
  skb_get(skb);
  kfree_skb(skb);
  EXPECT_EQ(atomic_read(&skb->users), 1);
  consume_skb(skb);
  rb_root root = RB_ROOT;
  EXPECT_EQ(skb_rbtree_purge(&root), 0u);
}

TEST_F(Skb, AllocationFailuresGiveBackTheHeader) {
  // A header is at hand in each cache; the large data area needs pages, which fail.
  kfree_skb(alloc_skb(10, GFP_KERNEL));
  kfree_skb(alloc_skb_fclone(10, GFP_KERNEL));
  for (int flags : {0, SKB_ALLOC_FCLONE}) {
    host::page_alloc_fail_nth(1);
    EXPECT_EQ(__alloc_skb(10000, GFP_KERNEL, flags, -1), nullptr);
    host::page_alloc_fail_nth(0);
  }
  // With a socket on the reserves, a received frame's data area that failed
  // is retried from them and the buffer marked; any other is not retried.
  memalloc_socks_count = 1;
  for (int flags : {SKB_ALLOC_RX, SKB_ALLOC_RX | SKB_ALLOC_FCLONE, 0}) {
    SCOPED_TRACE(flags);
    host::page_alloc_fail_nth(1);
    skbuff *r = __alloc_skb(10000, GFP_ATOMIC, flags, -1);
    host::page_alloc_fail_nth(0);
    if (!(flags & SKB_ALLOC_RX)) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->pfmemalloc);
    EXPECT_GE(skb_tailroom(r), 10000);
    kfree_skb(r);
  }
  memalloc_socks_count = 0;
  // A failed head reallocation leaves the buffer as it was.
  skbuff *skb = linear(20);
  unsigned char *head = skb->head;
  host::page_alloc_fail_nth(1);
  EXPECT_EQ(pskb_expand_head(skb, 0, 10000, GFP_ATOMIC), -ENOMEM);
  host::page_alloc_fail_nth(0);
  EXPECT_EQ(skb->head, head);
  EXPECT_EQ(contents(skb), pattern_bytes(0, 20));
  kfree_skb(skb);
}

int destructor_calls;
void count_destructor(skbuff *) { destructor_calls++; }

TEST_F(Skb, BuildMorphScrubAndTreePurge) {
  // A page fragment wrapped whole: truesize is the fragment plus the header.
  page *pg = alloc_page(GFP_KERNEL);
  skbuff *b = build_skb(page_address(pg), 2048);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->head_frag);
  EXPECT_EQ(skb_end_offset(b), 2048 - SKB_SHINFO_SIZE);
  EXPECT_EQ(b->truesize, 2048 + SKB_HEAD_TRUESIZE);
  EXPECT_EQ(build_skb(page_address(pg), SKB_SHINFO_SIZE - 1), nullptr) << "no room for the shared record";
  // Morph: the target gives up its own data and shares the source's.
  skbuff *src = linear(30);
  skbuff *dst = linear(70);
  dst->destructor = count_destructor;
  destructor_calls = 0;
  EXPECT_EQ(skb_morph(dst, src), dst);
  EXPECT_EQ(destructor_calls, 1);
  EXPECT_EQ(dst->head, src->head);
  EXPECT_EQ(dataref(src), 2);
  // Scrubbing for another namespace ends the socket's charge and the mark.
  src->mark = 5;
  src->tstamp = 9;
  src->pkt_type = PACKET_OTHERHOST;
  src->destructor = count_destructor;
  skb_scrub_packet(src, true);
  EXPECT_EQ(destructor_calls, 2);
  EXPECT_EQ(src->destructor, nullptr);
  EXPECT_EQ(src->mark, 0u);
  EXPECT_EQ(src->tstamp, 0);
  EXPECT_EQ(src->pkt_type, PACKET_HOST);
  // A tree of three buffers.
  rb_root root = RB_ROOT;
  unsigned int sum = 0;
  rb_node **link = &root.rb_node, *parent = nullptr;
  for (skbuff *t : {b, src, dst}) {
    sum += t->truesize;
    rb_link_node(&t->rbnode, parent, link);
    rb_insert_color(&t->rbnode, &root);
    parent = &t->rbnode;
    link = &parent->rb_right;
  }
  EXPECT_EQ(skb_rbtree_purge(&root), sum);
  EXPECT_EQ(root.rb_node, nullptr);
}

TEST_F(Skb, QueueOperationsKeepOrderAndCount) {
  skbuff_queue q;
  skb_queue_head_init(&q);
  EXPECT_EQ(skb_dequeue(&q), nullptr);
  EXPECT_EQ(skb_queue_len(&q), 0u);
  skbuff *a = linear(1), *b = linear(2), *c = linear(3), *d = linear(4);
  skb_queue_tail(&q, b);
  skb_queue_head(&q, a);
  skb_append(b, d, &q);  // a b d
  skb_insert(d, c, &q);  // a b c d
  EXPECT_EQ(skb_queue_len(&q), 4u);
  EXPECT_EQ(skb_dequeue_tail(&q), d);
  EXPECT_EQ(d->next, nullptr);
  skb_unlink(b, &q);
  EXPECT_EQ(skb_dequeue(&q), a);
  EXPECT_EQ(skb_peek(&q), c);
  EXPECT_EQ(skb_queue_len(&q), 1u);
  skb_queue_purge(&q);
  EXPECT_TRUE(skb_queue_empty(&q));
  kfree_skb(a);
  kfree_skb(b);
  kfree_skb(d);
}

// ---- Boundary operations ----------------------------------------------------------

TEST_F(Skb, PullByLengthAndOneMore) {
  skbuff *skb = linear(60);
  unsigned char *tail = skb->tail;
  EXPECT_EQ(skb_pull(skb, 61), nullptr);
  EXPECT_EQ(skb->len, 60u);
  EXPECT_EQ(skb_pull(skb, 60), tail);
  EXPECT_EQ(skb->len, 0u);
  kfree_skb(skb);
}

TEST_F(Skb, TrimOfPagedBufferWarnsAndKeepsIt) {
  skbuff *skb = linear(20);
  add_frag(skb, 100);
  skb_trim(skb, 200);
  skb_trim(skb, 50);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "./include/zavik/skbuff");
  EXPECT_EQ(skb->len, 120u);
  kfree_skb(skb);
}

TEST_F(Skb, PutPastEndStopsWithTheOverPanicLine) {
  EXPECT_DEATH(
      {
        // The log is in memory: show it on stderr as the fatal check aborts.
        signal(SIGABRT, [](int) {
          fputs(host::printk_messages.text, stderr);
          _exit(1);
        });
        host::reset_printk();
        skbuff *skb = alloc_skb(10, GFP_KERNEL);
        skb_put(skb, static_cast<unsigned int>(skb_tailroom(skb)) + 1);
      },
      "skbuff: skb_over_panic: text:(0x)?[0-9a-f]+ len:([0-9]+) put:([0-9]+) head:(0x)?[0-9a-f]+ data:(0x)?[0-9a-f]+ "
      "tail:0x[0-9a-f]+ end:0x[0-9a-f]+ dev:<NULL>");
}

// ---- One table of layouts through the reshaping operations --------------------

enum class layout { linear, frags, frag_list, clone, nohdr_clone };
const char *layout_name(layout l) {
  switch (l) {
    case layout::linear: return "Linear";
    case layout::frags: return "Frags";
    case layout::frag_list: return "FragList";
    case layout::clone: return "Clone";
    case layout::nohdr_clone: return "NohdrClone";
  }
  return "Unknown";
}
// Failure messages and test listings show the layout's name.
void PrintTo(layout l, std::ostream *os) { *os << layout_name(l); }
struct built {
  skbuff *skb;
  skbuff *other;  // the other holder of a clone's data
  std::vector<page *> pages;
};

class SkbLayouts : public Skb, public ::testing::WithParamInterface<layout> {
 protected:
  built build() {
    built b{};
    b.skb = linear(100);
    if (GetParam() != layout::linear) {
      for (unsigned int n : {700u, 1000u, 300u})
        b.pages.push_back(add_frag(b.skb, n));
    }
    if (GetParam() == layout::frag_list) {
      add_member(b.skb, 120);
      add_member(b.skb, 80);
    }
    if (GetParam() == layout::clone || GetParam() == layout::nohdr_clone) {
      b.other = b.skb;
      if (GetParam() == layout::nohdr_clone) {
        // The sender keeps only the payload; its clone owns the headers.
        b.other->nohdr = 1;
        atomic_set(&skb_shinfo(b.other)->dataref, 1 + (1 << SKB_DATAREF_SHIFT));
      }
      b.skb = skb_clone(b.other, GFP_KERNEL);
      EXPECT_EQ(b.skb->hdr_len, GetParam() == layout::nohdr_clone ? skb_headroom(b.other) : 0u);
    }
    return b;
  }
  void check_and_free(built &b, const bytes &expect) {
    EXPECT_EQ(contents(b.skb), expect);
    EXPECT_LE(b.skb->data_len, b.skb->len);
    if (b.other) {
      EXPECT_EQ(contents(b.other), pattern_bytes(0, b.other->len)) << "the other holder's bytes stay";
      kfree_skb(b.other);
    }
    kfree_skb(b.skb);
  }
};

TEST_P(SkbLayouts, PullTailOfAllPagedBytes) {
  built b = build();
  unsigned int len = b.skb->len, paged = b.skb->data_len;
  ASSERT_NE(__pskb_pull_tail(b.skb, static_cast<int>(paged)), nullptr);
  EXPECT_EQ(b.skb->len, len);
  EXPECT_EQ(b.skb->data_len, 0u);
  EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, 0);
  EXPECT_EQ(skb_shinfo(b.skb)->frag_list, nullptr);
  EXPECT_EQ(dataref(b.skb), 1);
  for (page *pg : b.pages)
    EXPECT_EQ(page_count(pg), b.other ? 1 : 0) << "pulled pages lose this holder's reference";
  check_and_free(b, pattern_bytes(0, len));
}

TEST_P(SkbLayouts, PullTailInsideTheSecondFragment) {
  if (GetParam() == layout::linear)
    GTEST_SKIP() << "a linear buffer has no paged bytes";
  built b = build();
  unsigned int len = b.skb->len;
  ASSERT_NE(__pskb_pull_tail(b.skb, 900), nullptr);
  EXPECT_EQ(skb_headlen(b.skb), 1000u);
  EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, 2);
  EXPECT_EQ(skb_shinfo(b.skb)->frags[0].size, 800);
  EXPECT_EQ(skb_shinfo(b.skb)->frags[0].page_offset, 300);
  EXPECT_EQ(page_count(b.pages[0]), b.other ? 1 : 0);
  EXPECT_EQ(page_count(b.pages[1]), b.other ? 2 : 1);
  check_and_free(b, pattern_bytes(0, len));
}

TEST_P(SkbLayouts, TrimInsideTheFirstFragment) {
  built b = build();
  unsigned int to = GetParam() == layout::linear ? 60 : 150;
  ASSERT_EQ(pskb_trim(b.skb, to), 0);
  EXPECT_EQ(b.skb->len, to);
  EXPECT_EQ(skb_shinfo(b.skb)->frag_list, nullptr);
  if (!b.pages.empty()) {
    // Short enough to fit the tail room: condensed into the linear area.
    EXPECT_EQ(b.skb->data_len, 0u);
    EXPECT_EQ(b.skb->truesize, skb_end_offset(b.skb) + SKB_SHINFO_SIZE + SKB_HEAD_TRUESIZE);
  }
  EXPECT_EQ(dataref(b.skb), 1);
  check_and_free(b, pattern_bytes(0, to));
}

TEST_P(SkbLayouts, TrimInsideTheFrags) {
  if (GetParam() == layout::linear)
    GTEST_SKIP() << "a linear buffer has no paged bytes";
  built b = build();
  ASSERT_EQ(___pskb_trim(b.skb, 1500), 0);
  EXPECT_EQ(b.skb->len, 1500u);
  EXPECT_EQ(b.skb->data_len, 1400u);
  EXPECT_EQ(skb_shinfo(b.skb)->nr_frags, 2);
  EXPECT_EQ(skb_shinfo(b.skb)->frags[1].size, 700);
  EXPECT_EQ(skb_shinfo(b.skb)->frag_list, nullptr);
  check_and_free(b, pattern_bytes(0, 1500));
}

TEST_P(SkbLayouts, ExpandHeadGivesPrivateData) {
  built b = build();
  unsigned int len = b.skb->len, data_len = b.skb->data_len, truesize = b.skb->truesize;
  unsigned int osize = skb_end_offset(b.skb), headroom = skb_headroom(b.skb);
  b.skb->mac_header = static_cast<u16>(headroom - 14);
  ASSERT_EQ(pskb_expand_head(b.skb, 64, 40, GFP_ATOMIC), 0);
  EXPECT_EQ(skb_headroom(b.skb), headroom + 64);
  EXPECT_GE(skb_tailroom(b.skb) + (b.skb->data_len ? 40 : 0), 40);
  EXPECT_EQ(b.skb->mac_header, headroom - 14 + 64);
  EXPECT_EQ(b.skb->len, len);
  EXPECT_EQ(b.skb->data_len, data_len);
  EXPECT_EQ(dataref(b.skb), 1);
  EXPECT_FALSE(b.skb->cloned);
  EXPECT_EQ(b.skb->truesize, truesize + skb_end_offset(b.skb) - osize);
  for (page *pg : b.pages)
    EXPECT_EQ(page_count(pg), b.other ? 2 : 1);
  check_and_free(b, pattern_bytes(0, len));
}

TEST_P(SkbLayouts, CopyBitsToTheEndAndOnePast) {
  built b = build();
  unsigned int len = b.skb->len;
  bytes out(len + 1);
  for (int off : {0, 1, 99, 100, 101, 799, 800, 1801, static_cast<int>(len) - 1}) {
    if (off >= static_cast<int>(len))
      continue;
    EXPECT_EQ(skb_copy_bits(b.skb, off, out.data(), static_cast<int>(len) - off), 0) << off;
    EXPECT_EQ(bytes(out.begin(), out.begin() + (len - off)), pattern_bytes(off, len - off)) << off;
    EXPECT_EQ(skb_copy_bits(b.skb, off, out.data(), static_cast<int>(len) - off + 1), -EFAULT) << off;
  }
  // A range reaching past the packet, wherever it starts, is refused before
  // a byte is copied or stored.
  const int n = static_cast<int>(len);
  const struct {
    int offset, len;
  } refused[] = {{0, n + 1}, {1, n}, {n - 1, 2}, {n, 1}, {n + 1, 0}, {0, -1}};
  bytes in = pattern_bytes(500, len + 1);
  for (const auto &r : refused) {
    bytes untouched(len + 1, 0xee);
    out = untouched;
    EXPECT_EQ(skb_copy_bits(b.skb, r.offset, out.data(), r.len), -EFAULT) << r.offset << "+" << r.len;
    EXPECT_EQ(out, untouched) << r.offset << "+" << r.len;
    if (GetParam() != layout::clone && GetParam() != layout::nohdr_clone) {
      EXPECT_EQ(skb_store_bits(b.skb, r.offset, in.data(), r.len), -EFAULT) << r.offset << "+" << r.len;
    }
  }
  check_and_free(b, pattern_bytes(0, len));
}

TEST_P(SkbLayouts, CopiesArePrivateAndFaithful) {
  built b = build();
  unsigned int len = b.skb->len;
  skbuff *c = skb_copy(b.skb, GFP_KERNEL);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->data_len, 0u);
  EXPECT_EQ(contents(c), pattern_bytes(0, len));
  skbuff *e = skb_copy_expand(b.skb, 8, 100, GFP_KERNEL);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(skb_headroom(e), 8u);
  EXPECT_GE(skb_tailroom(e), 100);
  EXPECT_EQ(contents(e), pattern_bytes(0, len));
  skbuff *p = __pskb_copy_fclone(b.skb, 16, GFP_KERNEL, true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->fclone, SKB_FCLONE_ORIG);
  EXPECT_EQ(contents(p), pattern_bytes(0, len));
  for (page *pg : b.pages)
    EXPECT_EQ(page_count(pg), 2) << "the partial copy shares the fragments";
  kfree_skb(c);
  kfree_skb(e);
  kfree_skb(p);
  check_and_free(b, pattern_bytes(0, len));
}

TEST_P(SkbLayouts, StoreBitsReachesEveryPart) {
  if (GetParam() == layout::clone || GetParam() == layout::nohdr_clone)
    GTEST_SKIP() << "shared data is not written";
  built b = build();
  unsigned int len = b.skb->len;
  bytes in = pattern_bytes(1000, len);
  ASSERT_EQ(skb_store_bits(b.skb, 0, in.data(), static_cast<int>(len)), 0);
  EXPECT_EQ(skb_store_bits(b.skb, 1, in.data(), static_cast<int>(len)), -EFAULT);
  EXPECT_EQ(contents(b.skb), in);
  kfree_skb(b.skb);
}

TEST_P(SkbLayouts, ChecksumOfEveryRangeMatchesTheFlatSum) {
  built b = build();
  unsigned int len = b.skb->len;
  bytes flat = pattern_bytes(0, len);
  for (int off : {0, 1, 3, 99, 101, 801, 2101, 2103, 2221}) {
    for (int n : {1, 2, 7, 500, 2000}) {
      if (off + n > static_cast<int>(len))
        continue;
      u32 sum = skb_checksum(b.skb, off, n, 0);
      EXPECT_EQ(fold(sum), rfc1071(flat.data() + off, static_cast<size_t>(n))) << off << "+" << n;
      bytes to(static_cast<size_t>(n));
      EXPECT_EQ(fold(skb_copy_and_csum_bits(b.skb, off, to.data(), n, 0)), fold(sum));
      EXPECT_EQ(to, bytes(flat.begin() + off, flat.begin() + off + n));
    }
  }
  check_and_free(b, flat);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SkbLayouts,
                         ::testing::Values(layout::linear, layout::frags, layout::frag_list, layout::clone,
                                           layout::nohdr_clone),
                         [](const ::testing::TestParamInfo<layout> &info) { return layout_name(info.param); });

// ---- Further data operations ------------------------------------------------------

TEST_F(Skb, CowDataOnRoomyLinearBufferIsTheBufferItself) {
  skbuff *skb = linear(100, 32, 0, 200);
  skbuff *trailer = nullptr;
  EXPECT_EQ(skb_cow_data(skb, 16, &trailer), 1);
  EXPECT_EQ(trailer, skb);
  kfree_skb(skb);
}

TEST_F(Skb, CowDataCopiesSharedMembersAndCountsThem) {
  skbuff *skb = linear(100);
  add_frag(skb, 200);
  skbuff *m1 = add_member(skb, 50);
  add_member(skb, 60);
  skb_get(m1);  // someone else holds the first member
  skbuff *trailer = nullptr;
  EXPECT_EQ(skb_cow_data(skb, 300, &trailer), 3);
  EXPECT_NE(skb_shinfo(skb)->frag_list, m1);
  EXPECT_GE(skb_tailroom(trailer), 300);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
  EXPECT_EQ(contents(skb), pattern_bytes(0, 410));
  kfree_skb(m1);
  kfree_skb(skb);
}

TEST_F(Skb, PadAndEnsureWritable) {
  skbuff *skb = linear(30);
  add_frag(skb, 40);
  ASSERT_EQ(__skb_pad(skb, 20, false), 0);
  EXPECT_EQ(skb->data_len, 0u);
  EXPECT_EQ(bytes(skb->data + 70, skb->data + 90), bytes(20, 0));
  skbuff *c = skb_clone(skb, GFP_KERNEL);
  EXPECT_EQ(skb_ensure_writable(c, 71), -ENOMEM);
  ASSERT_EQ(skb_ensure_writable(c, 20), 0);
  EXPECT_NE(c->head, skb->head) << "a written clone gets its own data";
  EXPECT_EQ(contents(c), pattern_bytes(0, 70));
  kfree_skb(c);
  kfree_skb(skb);
}

// A clone may write its header room in place only while nobody else
// holds that header: here the sender keeps only the payload and two
// clones each own a header up to the sender's headroom.
TEST_F(Skb, EnsureWritableUnsharesAHeaderAnotherCloneHolds) {
  skbuff *skb = linear(40, 32);
  memset(skb->head, 0x11, 32);
  skb->nohdr = 1;  // as the sender releases its header
  atomic_set(&skb_shinfo(skb)->dataref, 1 + (1 << SKB_DATAREF_SHIFT));
  skbuff *c1 = skb_clone(skb, GFP_KERNEL);
  ASSERT_EQ(c1->hdr_len, 32u);
  // Alone with the payload's holder, the clone writes its header in place.
  skb_push(c1, 14);
  ASSERT_EQ(skb_ensure_writable(c1, 14), 0);
  EXPECT_EQ(c1->head, skb->head);
  skb_pull(c1, 14);
  // With a second clone the header is shared: the writer gets its own copy.
  skbuff *c2 = skb_clone(skb, GFP_KERNEL);
  skb_push(c1, 14);
  ASSERT_EQ(skb_ensure_writable(c1, 14), 0);
  EXPECT_NE(c1->head, c2->head);
  memset(c1->data, 0xaa, 14);
  EXPECT_EQ(bytes(c2->data - 14, c2->data), bytes(14, 0x11)) << "the other clone's header room changed";
  bytes want(14, 0xaa);
  bytes payload = pattern_bytes(0, 40);
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(contents(c1), want);
  EXPECT_EQ(contents(c2), payload);
  kfree_skb(c2);
  kfree_skb(c1);
  kfree_skb(skb);
}

TEST_F(Skb, ReallocHeadroomBelowCurrentSharesFragments) {
  skbuff *skb = linear(50, 64);
  page *pg = add_frag(skb, 100);
  skbuff *n = skb_realloc_headroom(skb, 16);
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(skb_header_cloned(n));
  EXPECT_EQ(page_count(pg), 2);
  skbuff *g = skb_realloc_headroom(skb, 200);
  ASSERT_NE(g, nullptr);
  EXPECT_GE(skb_headroom(g), 200u);
  EXPECT_EQ(contents(g), pattern_bytes(0, 150));
  kfree_skb(n);
  kfree_skb(g);
  kfree_skb(skb);
}

// ---- Checksums --------------------------------------------------------------------

TEST_F(Skb, PartialCsumSetBounds) {
  skbuff *skb = linear(40);
  EXPECT_TRUE(skb_partial_csum_set(skb, 20, 18));  // 20 + 18 + 2 == 40
  EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
  EXPECT_EQ(skb_transport_offset(skb), 20);
  EXPECT_FALSE(skb_partial_csum_set(skb, 20, 19));
  EXPECT_FALSE(skb_partial_csum_set(skb, 41, 0));
  kfree_skb(skb);
  skbuff *tiny = linear(1);
  EXPECT_FALSE(skb_partial_csum_set(tiny, 0, 0)) << "a one-byte linear part holds no checksum field";
  kfree_skb(tiny);
}

TEST_F(Skb, PullRcsumKeepsTheCompleteSum) {
  skbuff *skb = linear(100);
  add_frag(skb, 300);
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
  skb_pull_rcsum(skb, 14);
  bytes rest = pattern_bytes(14, 386);
  EXPECT_EQ(fold(skb->csum), rfc1071(rest.data(), rest.size()));
  ASSERT_EQ(pskb_trim_rcsum_slow(skb, 201), 0);
  EXPECT_EQ(skb->len, 201u);
  EXPECT_EQ(fold(skb->csum), rfc1071(rest.data(), 201));
  kfree_skb(skb);
}

int rx_csum_faults;
}  // namespace
void netdev_rx_csum_fault(net_device *) { rx_csum_faults++; }
namespace {

TEST_F(Skb, SoftwareVerification) {
  skbuff *skb = linear(77);
  add_frag(skb, 33);
  u32 sum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
  // A seed that makes the whole sum 0xffff: the packet verifies.
  skb->csum = ~sum;
  EXPECT_EQ(__skb_checksum_complete(skb), 0);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE);
  EXPECT_TRUE(skb->csum_complete_sw && skb->csum_valid);
  EXPECT_EQ(skb->csum, sum);
  EXPECT_EQ(rx_csum_faults, 0);
  // The device claimed a complete sum that failed, yet software finds it right.
  skb->csum_complete_sw = 0;
  skb->csum = ~sum;
  EXPECT_EQ(__skb_checksum_complete(skb), 0);
  EXPECT_EQ(rx_csum_faults, 1);
  skb->csum = ~sum + 1;
  EXPECT_NE(__skb_checksum_complete_head(skb, static_cast<int>(skb->len)), 0);
  EXPECT_FALSE(skb->csum_valid);
  kfree_skb(skb);
}

TEST_F(Skb, CopyAndCsumDevStoresTheFold) {
  skbuff *skb = linear(60);
  add_frag(skb, 41);
  ASSERT_TRUE(skb_partial_csum_set(skb, 20, 6));
  bytes out(101);
  skb_copy_and_csum_dev(skb, out.data());
  bytes expect = pattern_bytes(0, 101);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 26), bytes(expect.begin(), expect.begin() + 26));
  u16 want = static_cast<u16>(~rfc1071(expect.data() + 20, 81));
  EXPECT_EQ(out[26] << 8 | out[27], want);
  kfree_skb(skb);
}

TEST_F(Skb, Crc32cStubsWarnAndGiveZero) {
  skbuff *skb = linear(10);
  host::reset_printk();
  EXPECT_EQ(__skb_checksum(skb, 0, 10, 5, crc32c_csum_stub), 0u);
  EXPECT_NE(strstr(host::printk_messages.text, "skbuff: warn_crc32c_csum_update: attempt to compute crc32c"), nullptr);
  kfree_skb(skb);
}

// ---- Checksum set-up on frames built by scapy ------------------------------------

// A frame as it comes from a virtual interface: data at the network header,
// the first 20 bytes linear and the rest in a page fragment.
skbuff *frame(const unsigned char *b, size_t n, u16 proto) {
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  skb_reserve(skb, 14);
  skb_put_data(skb, b, 20);
  page *pg = alloc_page(GFP_KERNEL);
  memcpy(page_address(pg), b + 20, n - 20);
  skb_fill_page_desc(skb, 0, pg, 0, static_cast<int>(n - 20));
  skb->len += static_cast<u32>(n - 20);
  skb->data_len += static_cast<u32>(n - 20);
  skb->protocol = htons(proto);
  skb_reset_network_header(skb);
  return skb;
}

// The transport checksum scapy computed, from the pseudo-header sum left in the field.
u16 full_checksum(skbuff *skb) {
  bytes seg(skb->len - static_cast<u32>(skb_transport_offset(skb)));
  EXPECT_EQ(skb_copy_bits(skb, skb_transport_offset(skb), seg.data(), static_cast<int>(seg.size())), 0);
  return static_cast<u16>(~rfc1071(seg.data(), seg.size()));
}

TEST_F(Skb, ChecksumSetupIpv4Tcp) {
  skbuff *skb = frame(ipv4_tcp, sizeof(ipv4_tcp), 0x0800);
  ASSERT_EQ(skb_checksum_setup(skb, true), 0);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
  EXPECT_EQ(skb_checksum_start_offset(skb), 20);
  EXPECT_EQ(skb->csum_offset, 16);
  EXPECT_GE(skb_headlen(skb), 40u);
  EXPECT_EQ(full_checksum(skb), ipv4_tcp_csum);
  kfree_skb(skb);
}

TEST_F(Skb, ChecksumSetupRefusesFragmentsAndOthers) {
  skbuff *skb = frame(ipv4_mf, sizeof(ipv4_mf), 0x0800);
  EXPECT_EQ(skb_checksum_setup(skb, true), -EPROTO);
  kfree_skb(skb);
  skb = frame(ipv4_tcp, sizeof(ipv4_tcp), 0x0806);
  EXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);
  kfree_skb(skb);
  // Cut short inside the TCP header.
  skb = frame(ipv4_tcp, 30, 0x0800);
  EXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);
  kfree_skb(skb);
}

TEST_F(Skb, ChecksumSetupIpv6HopByHopTcp) {
  skbuff *skb = frame(ipv6_hbh_tcp, sizeof(ipv6_hbh_tcp), 0x86DD);
  ASSERT_EQ(skb_checksum_setup(skb, true), 0);
  EXPECT_EQ(static_cast<unsigned>(skb_checksum_start_offset(skb)) + skb->csum_offset, 40 + ipv6_hbh_len + 16);
  EXPECT_EQ(full_checksum(skb), ipv6_hbh_tcp_csum);
  kfree_skb(skb);
}

u16 chk_ok(skbuff *) { return 0; }
u16 chk_bad(skbuff *) { return 1; }

TEST_F(Skb, ChecksumTrimmedTestsThePacketOrATrimmedClone) {
  skbuff *skb = linear(60);
  skb_set_transport_header(skb, 20);
  EXPECT_EQ(skb_checksum_trimmed(skb, 40, chk_ok), skb);
  EXPECT_EQ(skb->data - skb->head, 32) << "data is back where it was";
  EXPECT_EQ(skb_checksum_trimmed(skb, 41, chk_ok), nullptr);
  skbuff *c = skb_checksum_trimmed(skb, 30, chk_ok);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, skb);
  EXPECT_EQ(c->len, 50u);
  EXPECT_EQ(skb->len, 60u);
  kfree_skb(c);
  EXPECT_EQ(skb_checksum_trimmed(skb, 30, chk_bad), nullptr);
  kfree_skb(skb);
}

// ---- VLAN tags ---------------------------------------------------------------------

// An Ethernet frame with data at the MAC header: addresses, then the words given.
skbuff *eth_frame(std::initializer_list<u16> words, unsigned int payload = 20) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  skb_reserve(skb, 32);
  u8 *p = static_cast<u8 *>(skb_put(skb, 12));
  for (int i = 0; i < 12; i++)
    p[i] = static_cast<u8>(0xa0 + i);
  for (u16 w : words)
    put_be16(w, skb_put(skb, 2));
  bytes b = pattern_bytes(0, payload);
  skb_put_data(skb, b.data(), payload);
  skb_reset_mac_header(skb);
  skb->protocol = htons(*words.begin());
  return skb;
}

bytes addresses(const skbuff *skb) { return bytes(skb->data, skb->data + 12); }

TEST_F(Skb, PopTwoInFrameTags) {
  skbuff *skb = eth_frame({0x8100, 0x0005, 0x8100, 0x0007, 0x0800});
  skb_set_network_header(skb, 22);
  bytes addr = addresses(skb);
  ASSERT_EQ(skb_vlan_pop(skb), 0);
  EXPECT_TRUE(skb_vlan_tag_present(skb));
  EXPECT_EQ(skb_vlan_tag_get(skb), 7);
  EXPECT_EQ(skb->vlan_proto, htons(0x8100));
  EXPECT_EQ(skb->protocol, htons(0x0800));
  EXPECT_EQ(addresses(skb), addr);
  EXPECT_EQ(get_be16(skb->data + 12), 0x0800);
  EXPECT_EQ(skb->len, 34u);
  EXPECT_EQ(skb->mac_len, 14);
  ASSERT_EQ(skb_vlan_pop(skb), 0);
  EXPECT_FALSE(skb_vlan_tag_present(skb));
  // Untagged: nothing changes.
  ASSERT_EQ(skb_vlan_pop(skb), 0);
  EXPECT_EQ(skb->len, 34u);
  kfree_skb(skb);
}

TEST_F(Skb, PushTwiceMovesTheFirstTagIntoTheFrame) {
  skbuff *skb = eth_frame({0x0800});
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
  bytes addr = addresses(skb);
  ASSERT_EQ(skb_vlan_push(skb, htons(0x8100), 10), 0);
  EXPECT_EQ(skb->len, 34u);
  ASSERT_EQ(skb_vlan_push(skb, htons(0x88A8), 20), 0);
  EXPECT_EQ(skb->len, 38u);
  EXPECT_EQ(get_be16(skb->data + 12), 0x8100);
  EXPECT_EQ(get_be16(skb->data + 14), 10);
  EXPECT_EQ(skb->protocol, htons(0x8100));
  EXPECT_EQ(skb_vlan_tag_get(skb), 20);
  EXPECT_EQ(skb->vlan_proto, htons(0x88A8));
  EXPECT_EQ(addresses(skb), addr);
  EXPECT_EQ(skb_mac_header(skb), skb->data);
  EXPECT_EQ(fold(skb->csum), fold(skb_checksum(skb, 0, static_cast<int>(skb->len), 0)));
  kfree_skb(skb);
}

TEST_F(Skb, EncapsulatedLengthsGiveRawOrLlc) {
  for (auto [next, proto] : {std::pair<u16, u16>{0xFFFF, 0x0001}, {0xAAAA, 0x0004}}) {
    skbuff *skb = eth_frame({0x8100, 0x0003, 0x0010, next});
    u16 tci;
    ASSERT_EQ(__skb_vlan_pop(skb, &tci), 0);
    EXPECT_EQ(tci, 3);
    EXPECT_EQ(skb->protocol, htons(proto));
    kfree_skb(skb);
  }
  skbuff *skb = eth_frame({0x8100, 0x0003, 0x0800});
  skb_pull(skb, 2);
  u16 tci;
  EXPECT_EQ(__skb_vlan_pop(skb, &tci), -EINVAL) << "data must sit at the MAC header";
  kfree_skb(skb);
}

TEST_F(Skb, UntagOfASharedPacketConsumesOneReference) {
  skbuff *skb = eth_frame({0x8100, 0x2064, 0x86DD});
  bytes addr = addresses(skb);
  skb_pull(skb, 14);  // receive: data just behind the Ethernet header
  skb_get(skb);
  skbuff *n = skb_vlan_untag(skb);
  ASSERT_NE(n, nullptr);
  EXPECT_NE(n, skb);
  EXPECT_EQ(atomic_read(&skb->users), 1);
  EXPECT_EQ(skb_vlan_tag_get(n), 0x2064 & ~0x1000);
  EXPECT_EQ(n->vlan_proto, htons(0x8100));
  EXPECT_EQ(n->protocol, htons(0x86DD));
  EXPECT_EQ(n->mac_len, 14);
  EXPECT_EQ(bytes(skb_mac_header(n), skb_mac_header(n) + 12), addr);
  EXPECT_EQ(get_be16(skb_mac_header(n) + 12), 0x86DD);
  EXPECT_EQ(bytes(skb->data, skb->data + 4), (bytes{0x20, 0x64, 0x86, 0xDD})) << "the shared packet is untouched";
  kfree_skb(n);
  kfree_skb(skb);
}

}  // namespace
}  // namespace zavik
