// GRO cells: packets a tunnel device receives are queued per processor and
// handed to GRO from the cell's own NAPI poll.
#include <net/gro_cells.h>
#include <zavik/atomic.h>
#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/percpu.h>
#include <zavik/smp.h>

namespace zavik {

namespace {

// gro_cells_receive appends a packet to the current processor's cell and schedules the cell's NAPI
// context when the queue was empty; gro_cell_poll then drains the queue into napi_gro_receive. The
// queue helpers take no lock, so both sides rely on running on the cell's own processor without
// interrupting each other. gro_cells_init must come before the first packet is queued.
constexpr int GRO_CELL_WEIGHT = 64;

int drop(skbuff *skb) {
  atomic_inc(&skb->dev->rx_dropped);
  kfree_skb(skb);
  return 1;
}

int gro_cell_poll(napi_struct *napi, int budget) {
  gro_cell *cell = container_of(napi, gro_cell, napi);
  int work_done = 0;
  while (work_done < budget) {
    skbuff *skb = __skb_dequeue(&cell->napi_skbs);
    if (!skb)
      break;
    napi_gro_receive(napi, skb);
    work_done++;
  }
  // After a full budget the context must stay scheduled, because gro_cells_receive schedules it
  // only when a packet arrives on an empty queue.
  if (work_done < budget)
    napi_complete_done(napi, work_done);
  return work_done;
}

}  // namespace

int gro_cells_receive(gro_cells *gcells, skbuff *skb) {
  net_device *dev = skb->dev;
  if (!netif_running(dev))
    return drop(skb);
  if (!gcells->cells || skb_cloned(skb) || !(dev->features & NETIF_F_GRO) || dev->xdp_prog)
    return netif_rx(skb);
  gro_cell *cell = this_cpu_ptr(gcells->cells);
  if (skb_queue_len(&cell->napi_skbs) > static_cast<u32>(netdev_max_backlog))
    return drop(skb);
  __skb_queue_tail(&cell->napi_skbs, skb);
  if (skb_queue_len(&cell->napi_skbs) == 1)
    napi_schedule(&cell->napi);
  return 0;
}

int gro_cells_init(gro_cells *gcells, net_device *dev) {
  gcells->cells = alloc_percpu_gfp<gro_cell>(GFP_KERNEL);
  if (!gcells->cells)
    return -ENOMEM;
  unsigned int i;
  for_each_possible_cpu(i) {
    gro_cell *cell = per_cpu_ptr(gcells->cells, i);
    __skb_queue_head_init(&cell->napi_skbs);
    // napi_hash_add tests this bit, so a cell gets no identifier and busy polling cannot find it.
    set_bit(NAPI_STATE_NO_BUSY_POLL, &cell->napi.state);
    netif_napi_add(dev, &cell->napi, gro_cell_poll, GRO_CELL_WEIGHT);
    napi_enable(&cell->napi);
  }
  return 0;
}

void gro_cells_destroy(gro_cells *gcells) {
  if (!gcells->cells)
    return;
  unsigned int i;
  for_each_possible_cpu(i) {
    gro_cell *cell = per_cpu_ptr(gcells->cells, i);
    // Polling has to stop before the queue is purged and the cells are freed.
    napi_disable(&cell->napi);
    netif_napi_del(&cell->napi);
    skb_queue_purge(&cell->napi_skbs);
  }
  free_percpu(gcells->cells);
  gcells->cells = nullptr;
}

}  // namespace zavik
