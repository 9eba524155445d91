// Program tags (the first 8 bytes of a SHA-1 digest of the instructions,
// map references blanked) and the symbol registry of compiled programs,
// which address lookups consult. No eBPF program is compiled here and the
// two switches that would activate the registry stay 0, so it stays empty.
#include <zavik/bottom_half.h>
#include <zavik/bpf.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/cryptohash.h>
#include <zavik/errno.h>
#include <zavik/kallsyms.h>
#include <zavik/kernel.h>
#include <asm/page.h>
#include <zavik/mm.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

// The registry is active only with the symbol switch at 1 and hardening at 0.
int bpf_jit_kallsyms;
int bpf_jit_harden;

bool kallsyms_enabled() { return bpf_jit_kallsyms == 1 && !bpf_jit_harden; }

list_head ksym_list = LIST_HEAD_INIT(ksym_list);
rb_root ksym_tree = RB_ROOT;

// A program's image: the pages from the one that holds its run routine.
unsigned long ksym_start(const bpf_prog *fp) {
  return reinterpret_cast<unsigned long>(fp->bpf_func) & ~(PAGE_SIZE - 1);
}
unsigned long ksym_end(const bpf_prog *fp) { return ksym_start(fp) + fp->pages * PAGE_SIZE; }

bpf_prog *ksym_find(unsigned long addr) {
  rb_node *n = ksym_tree.rb_node;
  while (n) {
    bpf_prog_aux *aux = container_of(n, bpf_prog_aux, ksym_tnode);
    if (addr < ksym_start(aux->prog))
      n = n->rb_left;
    else if (addr >= ksym_end(aux->prog))
      n = n->rb_right;
    else
      return aux->prog;
  }
  return nullptr;
}

}  // namespace

int bpf_prog_calc_tag(bpf_prog *fp) {
  u32 raw_size = round_up(fp->len * 8 + 9, 64u);
  u8 *raw = static_cast<u8 *>(vmalloc(raw_size));
  if (!raw)
    return -ENOMEM;
  memset(raw, 0, raw_size);
  auto *dst = reinterpret_cast<bpf_insn *>(raw);
  bool was_ld_map = false;
  for (u32 i = 0; i < fp->len; i++) {
    dst[i] = fp->insnsi[i];
    if (!was_ld_map && dst[i].code == (BPF_LD | BPF_IMM | BPF_DW) && dst[i].src_reg == BPF_PSEUDO_MAP_FD) {
      was_ld_map = true;
      dst[i].imm = 0;
    } else if (was_ld_map && !dst[i].code && !dst[i].dst_reg && !dst[i].src_reg && !dst[i].off) {
      was_ld_map = false;
      dst[i].imm = 0;
    } else {
      was_ld_map = false;
    }
  }
  u32 psize = fp->len * 8;
  raw[psize] = 0x80;
  u64 bits = static_cast<u64>(psize) * 8;
  for (int b = 0; b < 8; b++)
    raw[raw_size - 1 - b] = static_cast<u8>(bits >> (8 * b));
  u32 digest[SHA_DIGEST_WORDS];
  u32 ws[SHA_WORKSPACE_WORDS];
  sha_init(digest);
  for (u32 off = 0; off < raw_size; off += SHA_MESSAGE_BYTES)
    sha_transform(digest, reinterpret_cast<const char *>(raw + off), ws);
  for (int w = 0; w < 2; w++)
    for (int b = 0; b < 4; b++)
      fp->tag[w * 4 + b] = static_cast<u8>(digest[w] >> (24 - 8 * b));
  vfree(raw);
  return 0;
}

void bpf_get_prog_name(const bpf_prog *prog, char *sym) {
  memcpy(sym, "bpf_prog_", 9);
  sym += 9;
  for (unsigned int i = 0; i < BPF_PROG_TAG_SIZE; i++) {
    *sym++ = hex_asc[prog->tag[i] >> 4];
    *sym++ = hex_asc[prog->tag[i] & 0xf];
  }
  *sym = 0;
}

void bpf_prog_kallsyms_add(bpf_prog *fp) {
  if (!fp->jited || !fp->type || !kallsyms_enabled() || !capable(CAP_SYS_ADMIN))
    return;
  bh_guard guard;  // the registry lock
  if (WARN_ON_ONCE(!list_empty(&fp->aux->ksym_lnode)))
    return;
  list_add_tail(&fp->aux->ksym_lnode, &ksym_list);
  rb_node **link = &ksym_tree.rb_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    bpf_prog_aux *aux = container_of(parent, bpf_prog_aux, ksym_tnode);
    link = ksym_start(fp) < ksym_start(aux->prog) ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&fp->aux->ksym_tnode, parent, link);
  rb_insert_color(&fp->aux->ksym_tnode, &ksym_tree);
}

void bpf_prog_kallsyms_del(bpf_prog *fp) {
  bh_guard guard;
  if (list_empty(&fp->aux->ksym_lnode) || fp->aux->ksym_lnode.prev == LIST_POISON2)
    return;
  list_del(&fp->aux->ksym_lnode);  // leaves the link marked removed
  rb_erase(&fp->aux->ksym_tnode, &ksym_tree);
}

const char *__bpf_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off, char *sym) {
  if (!kallsyms_enabled())
    return nullptr;
  bpf_prog *prog = ksym_find(addr);
  if (!prog)
    return nullptr;
  bpf_get_prog_name(prog, sym);
  if (size)
    *size = ksym_end(prog) - ksym_start(prog);
  if (off)
    *off = addr - ksym_start(prog);
  return sym;
}

bool is_bpf_text_address(unsigned long addr) { return kallsyms_enabled() && ksym_find(addr); }

int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym) {
  if (!kallsyms_enabled())
    return -ERANGE;
  unsigned int it = 0;
  bpf_prog_aux *aux;
  list_for_each_entry(aux, &ksym_list, ksym_lnode) {
    if (it++ != symnum)
      continue;
    bpf_get_prog_name(aux->prog, sym);
    *value = ksym_start(aux->prog);
    *type = 't';
    return 0;
  }
  return -ERANGE;
}

}  // namespace zavik
