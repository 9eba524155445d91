// The bit-bang layer: word-at-a-time controllers plugged into the core's
// queue as transfer_one and set_cs, with the word width and half clock
// period chosen per transfer.
#include <zavik/spi/spi_bitbang.h>

#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

using txrx_bufs_t = int (*)(spi_device *spi, spi_bitbang_txrx_word_t txrx_word, unsigned ns, spi_transfer *t);

// Per-device state.
struct spi_bitbang_cs {
  // Half a second divided by the rate in Hz, set by spi_bitbang_setup_transfer: 1 MHz gives 500
  // ns. It is handed to the word routine and is also the pause after the deselect in
  // spi_bitbang_setup.
  unsigned nsecs;  // half clock period
  spi_bitbang_txrx_word_t txrx_word;
  txrx_bufs_t txrx_bufs;
};

// Walks the transfer in units of T (native byte order), whole units only.
template <typename T>
int bitbang_txrx(spi_device *spi, spi_bitbang_txrx_word_t txrx_word, unsigned ns, spi_transfer *t) {
  const u8 bits = t->bits_per_word;
  unsigned count = t->len;
  const T *tx = static_cast<const T *>(t->tx_buf);
  T *rx = static_cast<T *>(t->rx_buf);
  // A tail shorter than one unit is not sent and is missing from the result. With u16 units and 5
  // bytes, two words go out, count ends at 1 and the function returns 4, which
  // spi_bitbang_transfer_one turns into -EREMOTEIO.
  while (count >= sizeof(T)) {
    T word = tx ? *tx++ : 0;
    word = static_cast<T>(txrx_word(spi, ns, word, bits));
    if (rx)
      *rx++ = word;
    count -= sizeof(T);
  }
  return static_cast<int>(t->len - count);
}

int spi_bitbang_bufs(spi_device *spi, spi_transfer *t) {
  auto *cs = static_cast<spi_bitbang_cs *>(spi->controller_state);
  return cs->txrx_bufs(spi, cs->txrx_word, cs->nsecs, t);
}

// The core's pump calls this when the queue leaves idle and its counterpart once the queue has
// drained, so busy covers a whole run of messages. spi_bitbang_setup tests the flag under the same
// lock before it touches a chip select.
int spi_bitbang_prepare_hardware(spi_controller *ctlr) {
  auto *bitbang = static_cast<spi_bitbang *>(spi_controller_get_devdata(ctlr));
  mutex_lock(&bitbang->lock);
  bitbang->busy = 1;
  mutex_unlock(&bitbang->lock);
  return 0;
}

int spi_bitbang_unprepare_hardware(spi_controller *ctlr) {
  auto *bitbang = static_cast<spi_bitbang *>(spi_controller_get_devdata(ctlr));
  mutex_lock(&bitbang->lock);
  bitbang->busy = 0;
  mutex_unlock(&bitbang->lock);
  return 0;
}

int spi_bitbang_transfer_one(spi_controller *ctlr, spi_device *spi, spi_transfer *transfer) {
  auto *bitbang = static_cast<spi_bitbang *>(spi_controller_get_devdata(ctlr));
  int status = 0;
  // The width and rate of this transfer replace those left by the one before; otherwise a 16-bit
  // transfer after an 8-bit one would be walked in bytes.
  if (bitbang->setup_transfer) {
    status = bitbang->setup_transfer(spi, transfer);
    if (status < 0)
      goto out;
  }
  if (transfer->len)
    status = bitbang->txrx_bufs(spi, transfer);
  // txrx_bufs reports the bytes moved, but the core wants 0 for a finished transfer: it takes a
  // positive result as still running and would wait.
  if (status == static_cast<int>(transfer->len))
    status = 0;
  else if (status >= 0)
    status = -EREMOTEIO;
out:
  spi_finalize_current_transfer(ctlr);
  return status;
}

void spi_bitbang_set_cs(spi_device *spi, bool enable) {
  auto *bitbang = static_cast<spi_bitbang *>(spi_controller_get_devdata(spi->controller));
  // The core passes the line level: active when it equals the CS_HIGH sense.
  enable = (!!(spi->mode & SPI_CS_HIGH)) == enable;
  ndelay(100);
  bitbang->chipselect(spi, enable ? BITBANG_CS_ACTIVE : BITBANG_CS_INACTIVE);
  ndelay(100);
}

}  // namespace

int spi_bitbang_setup_transfer(spi_device *spi, spi_transfer *t) {
  auto *cs = static_cast<spi_bitbang_cs *>(spi->controller_state);
  u8 bits_per_word = t ? t->bits_per_word : 0;
  u32 hz = t ? t->speed_hz : 0;
  if (!bits_per_word)
    bits_per_word = spi->bits_per_word;
  if (bits_per_word <= 8)
    cs->txrx_bufs = bitbang_txrx<u8>;
  else if (bits_per_word <= 16)
    cs->txrx_bufs = bitbang_txrx<u16>;
  else if (bits_per_word <= 32)
    cs->txrx_bufs = bitbang_txrx<u32>;
  else
    return -EINVAL;

  if (!hz)
    hz = spi->max_speed_hz;
  if (hz) {
    // At 100 Hz this gives 5000000 ns, the largest period accepted; 99 Hz gives 5050505 and is
    // refused. Without a rate the division is skipped and the old period stays.
    cs->nsecs = (1000000000 / 2) / hz;
    if (cs->nsecs > (1000000000 / 2) / 100)  // below 100 Hz
      return -EINVAL;
  }
  return 0;
}

int spi_bitbang_setup(spi_device *spi) {
  auto *bitbang = static_cast<spi_bitbang *>(spi_controller_get_devdata(spi->controller));
  auto *cs = static_cast<spi_bitbang_cs *>(spi->controller_state);
  if (!cs) {
    cs = static_cast<spi_bitbang_cs *>(kzalloc(sizeof(*cs), GFP_KERNEL));
    if (!cs)
      return -ENOMEM;
    spi->controller_state = cs;
  }
  // The polarity and phase bits pick one of four word routines; a null entry means the controller
  // cannot do that mode.
  cs->txrx_word = bitbang->txrx_word[spi->mode & (SPI_CPOL | SPI_CPHA)];
  if (!cs->txrx_word)
    return -EINVAL;
  if (bitbang->setup_transfer) {
    int retval = bitbang->setup_transfer(spi, nullptr);
    if (retval < 0)
      return retval;
  }
  // A device set up while a message runs must not be deselected under it.
  mutex_lock(&bitbang->lock);
  if (!bitbang->busy) {
    bitbang->chipselect(spi, BITBANG_CS_INACTIVE);
    ndelay(cs->nsecs);
  }
  mutex_unlock(&bitbang->lock);
  return 0;
}

void spi_bitbang_cleanup(spi_device *spi) {
  kfree(spi->controller_state);
  spi->controller_state = nullptr;
}

int spi_bitbang_start(spi_bitbang *bitbang) {
  spi_controller *master = bitbang->master;
  if (!master || !bitbang->chipselect)
    return -EINVAL;
  if (master->transfer || master->transfer_one_message)
    return -EINVAL;

  mutex_init(&bitbang->lock);
  if (!master->mode_bits)
    master->mode_bits = static_cast<u16>(SPI_CPOL | SPI_CPHA | bitbang->flags);

  master->prepare_transfer_hardware = spi_bitbang_prepare_hardware;
  master->unprepare_transfer_hardware = spi_bitbang_unprepare_hardware;
  master->transfer_one = spi_bitbang_transfer_one;
  master->set_cs = spi_bitbang_set_cs;

  if (!bitbang->txrx_bufs) {
    bitbang->use_dma = 0;
    bitbang->txrx_bufs = spi_bitbang_bufs;
    // A driver that brings its own setup keeps it, but that setup has to call spi_bitbang_setup,
    // since spi_bitbang_bufs works from the state allocated there.
    if (!master->setup) {
      if (!bitbang->setup_transfer)
        bitbang->setup_transfer = spi_bitbang_setup_transfer;
      master->setup = spi_bitbang_setup;
      master->cleanup = spi_bitbang_cleanup;
    }
  }

  // This reference is apart from the one spi_unregister_controller drops, so after
  // spi_bitbang_stop the driver still holds one and has to put it itself.
  spi_controller_get(master);
  int ret = spi_register_controller(master);
  if (ret)
    spi_controller_put(master);
  return ret;
}

void spi_bitbang_stop(spi_bitbang *bitbang) { spi_unregister_controller(bitbang->master); }

}  // namespace zavik
