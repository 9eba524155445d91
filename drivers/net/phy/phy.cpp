// The PHY state machine: one delayed work item per PHY that polls every
// second (or runs when the PHY's interrupt says so), starts and restarts
// negotiation, notices lost links and tells the MAC through adjust_link.
// Also the MAC's entry points: start and stop, the MII register ioctls and
// the ethtool link settings, Wake-on-LAN and Energy-Efficient Ethernet.
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/if.h>
#include <zavik/interrupt.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/phy.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Both helpers go through the phy_link_change callback that phy_attach_direct installs, so no PHY
// may reach a link-reporting state before it is attached. The last argument says whether the
// carrier changes too; phy_link_down may pass false to tell the MAC alone.
void phy_link_up(phy_device *phydev) { phydev->phy_link_change(phydev, true, true); }
void phy_link_down(phy_device *phydev, bool do_carrier) { phydev->phy_link_change(phydev, false, do_carrier); }

int phy_read_status(phy_device *phydev) {
  if (!phydev->drv)
    return -EIO;
  return phydev->drv->read_status(phydev);
}

// The wanted setting is stored in phydev->interrupts before the driver is called, because
// config_intr receives nothing but the phydev. A driver without config_intr counts as success.
int phy_config_interrupt(phy_device *phydev, u32 interrupts) {
  phydev->interrupts = interrupts;
  if (phydev->drv && phydev->drv->config_intr)
    return phydev->drv->config_intr(phydev);
  return 0;
}

int phy_clear_interrupt(phy_device *phydev) {
  if (phydev->drv && phydev->drv->ack_interrupt)
    return phydev->drv->ack_interrupt(phydev);
  return 0;
}

// Pending events are acknowledged before the source is enabled, so that an old event doesn't raise
// the line at once. phy_disable_interrupts uses the opposite order: it masks first and then clears
// whatever arrived up to that moment.
int phy_enable_interrupts(phy_device *phydev) {
  int err = phy_clear_interrupt(phydev);
  if (err < 0)
    return err;
  return phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
}

int phy_disable_interrupts(phy_device *phydev) {
  int err = phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
  if (err)
    return err;
  return phy_clear_interrupt(phydev);
}

// Restricts forced speed and duplex to what the PHY supports.
void phy_sanitize_settings(phy_device *phydev) {
  // phydev->supported holds the legacy 32-bit modes, which fill the first word of the two-word
  // link mode bitmap; the second word stays zero.
  unsigned long mask[2] = {phydev->supported, 0};
  const phy_setting *setting =
      phy_lookup_setting(phydev->speed, phydev->duplex, mask, ETHTOOL_LINK_MODE_MASK_NBITS, false);
  // Speed and duplex are copied together from one table entry, so the pair is one the lookup
  // offered for the supported modes. With no entry both become unknown.
  if (setting) {
    phydev->speed = setting->speed;
    phydev->duplex = setting->duplex;
  } else {
    phydev->speed = SPEED_UNKNOWN;
    phydev->duplex = DUPLEX_UNKNOWN;
  }
}

// Configures negotiation or a forced mode through the driver and moves the state to match. The
// sync flag is handed to phy_trigger_machine: the state machine itself must pass false, since
// waiting for its own work item to finish would never end. Other callers come through
// phy_start_aneg, which passes true.
int phy_start_aneg_priv(phy_device *phydev, bool sync) {
  if (!phydev->drv)
    return -EIO;

  bool trigger = false;
  int err;
  {
    mutex_guard guard(&phydev->lock);
    if (phydev->autoneg == AUTONEG_DISABLE)
      phy_sanitize_settings(phydev);

    // What the partner advertised belongs to the previous negotiation and is dropped before a new
    // one starts.
    phydev->lp_advertising = 0;
    err = phydev->drv->config_aneg(phydev);
    if (err < 0)
      return err;

    // A halted PHY still gets its registers configured but stays halted; only phy_start takes it
    // out of that state.
    if (phydev->state != PHY_HALTED) {
      phydev->state = phydev->autoneg == AUTONEG_ENABLE ? PHY_AN : PHY_FORCING;
      phydev->link_timeout = PHY_AN_TIMEOUT;
    }

    // An interrupt-driven PHY that finished already would wait for an
    // interrupt that never comes: run a pass now.
    if (phydev->irq != PHY_POLL && phydev->state == PHY_AN) {
      err = phy_aneg_done(phydev);
      // A positive result means negotiation is complete. It is turned into 0 because callers treat
      // this function's result as an error code, with the completion carried by trigger instead.
      if (err > 0) {
        trigger = true;
        err = 0;
      }
    }
  }
  // Done after the lock is released: a synchronous trigger waits for a running pass, and that pass
  // needs the same lock to finish.
  if (trigger)
    phy_trigger_machine(phydev, sync);
  return err;
}

// Handles one change event, either from phy_interrupt in the interrupt thread or from
// phy_change_work when the MAC reports it. It only marks the state as PHY_CHANGELINK and triggers
// the machine, which reads the new status. The blocks under phy_interrupt_is_valid deal with the
// PHY's own interrupt line.
irqreturn_t phy_change(phy_device *phydev) {
  if (phy_interrupt_is_valid(phydev)) {
    // The line is requested as shared, so the event may belong to another device. The disable made
    // by phy_interrupt is then undone, counter and line together, before the event is declined.
    if (phydev->drv->did_interrupt && !phydev->drv->did_interrupt(phydev)) {
      atomic_dec(&phydev->irq_disable);
      enable_irq(phydev->irq);
      return IRQ_NONE;
    }
    // If the PHY can't be silenced, the line stays disabled and irq_disable stays raised.
    // phy_stop_interrupts later balances such a leftover.
    if (phy_disable_interrupts(phydev)) {
      phy_error(phydev);
      return IRQ_NONE;
    }
  }

  {
    mutex_guard guard(&phydev->lock);
    // Only the two settled states react. A PHY in negotiation, forcing or halted keeps its state,
    // and the triggered pass handles it there.
    if (phydev->state == PHY_RUNNING || phydev->state == PHY_NOLINK)
      phydev->state = PHY_CHANGELINK;
  }

  if (phy_interrupt_is_valid(phydev)) {
    atomic_dec(&phydev->irq_disable);
    enable_irq(phydev->irq);
    // A halted PHY keeps its interrupt source masked. If unmasking fails for another state, the
    // line is disabled again and counted, so that irq_disable still matches the number of
    // outstanding disables.
    if (phydev->state != PHY_HALTED && phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED)) {
      (void)disable_irq_nosync(phydev->irq);
      atomic_inc(&phydev->irq_disable);
      phy_error(phydev);
      return IRQ_NONE;
    }
  }

  phy_trigger_machine(phydev, true);
  return IRQ_HANDLED;
}

// Runs in the interrupt thread. The line is disabled and counted before phy_change, which normally
// enables it again; disable_irq_nosync is needed because disable_irq would wait for this very
// handler. A halted PHY declines the event without touching the line.
irqreturn_t phy_interrupt(int, void *phy_dat) {
  auto *phydev = static_cast<phy_device *>(phy_dat);
  if (phydev->state == PHY_HALTED)
    return IRQ_NONE;
  (void)disable_irq_nosync(phydev->irq);
  atomic_inc(&phydev->irq_disable);
  return phy_change(phydev);
}

}  // namespace

// ---- Driving the machine ---------------------------------------------------

void phy_start_machine(phy_device *phydev) {
  // The first pass comes one second later (HZ jiffies). phy_connect_direct uses that gap to
  // request the interrupt after starting the machine.
  queue_delayed_work(system_power_efficient_wq, &phydev->state_queue, HZ);
}

// Replaces a pending delayed pass by an immediate one. With sync set it also waits for a running
// pass, so the caller must hold no phydev->lock and must not be the state machine itself.
void phy_trigger_machine(phy_device *phydev, bool sync) {
  if (sync)
    cancel_delayed_work_sync(&phydev->state_queue);
  else
    cancel_delayed_work(&phydev->state_queue);
  queue_delayed_work(system_power_efficient_wq, &phydev->state_queue, 0);
}

// Waits for a running pass before taking the lock that the pass also needs. States past PHY_UP
// fall back to PHY_UP, so a later run negotiates from the start; a halted PHY remains halted. The
// comparison relies on the order of the state enumerators.
void phy_stop_machine(phy_device *phydev) {
  cancel_delayed_work_sync(&phydev->state_queue);
  mutex_guard guard(&phydev->lock);
  if (phydev->state > PHY_UP && phydev->state != PHY_HALTED)
    phydev->state = PHY_UP;
}

// Halts the PHY after a failed access. It takes phydev->lock itself, so callers must have released
// it, and it triggers without waiting because phy_state_machine is one of its callers. The next
// pass then reports the link down if it was still marked up.
void phy_error(phy_device *phydev) {
  {
    mutex_guard guard(&phydev->lock);
    phydev->state = PHY_HALTED;
  }
  phy_trigger_machine(phydev, false);
}

int phy_start_aneg(phy_device *phydev) { return phy_start_aneg_priv(phydev, true); }

// Positive means complete, 0 still running, negative an error. Without a driver callback the
// clause-22 status register decides, which a clause-45 PHY can answer only if its package also
// contains clause-22 registers.
int phy_aneg_done(phy_device *phydev) {
  if (phydev->drv && phydev->drv->aneg_done)
    return phydev->drv->aneg_done(phydev);
  if (phydev->is_c45 && !(phydev->c45_ids.devices_in_package & MDIO_DEVS_C22PRESENT))
    return -EINVAL;
  return genphy_aneg_done(phydev);
}

int phy_restart_aneg(phy_device *phydev) {
  if (phydev->is_c45 && !(phydev->c45_ids.devices_in_package & MDIO_DEVS_C22PRESENT))
    return genphy_c45_restart_aneg(phydev);
  return genphy_restart_aneg(phydev);
}

// For a MAC that learns of link changes by itself. The link value is stored at once and the rest
// is left to the phy_queue work item, since phy_change takes a mutex and may sleep.
void phy_mac_interrupt(phy_device *phydev, int new_link) {
  phydev->link = new_link;
  queue_work(system_power_efficient_wq, &phydev->phy_queue);
}

void phy_change_work(work_struct *work) {
  phy_device *phydev = container_of(work, phy_device, phy_queue);
  (void)phy_change(phydev);
}

// One pass of the machine. The switch runs under phydev->lock and only notes in needs_aneg and
// do_suspend what must follow; that work comes after the unlock, because phy_start_aneg_priv and
// drivers' suspend functions such as genphy_suspend take the lock themselves. The adjust_link
// handler, in contrast, is called with the lock held and must not take it.
void phy_state_machine(work_struct *work) {
  delayed_work *dwork = to_delayed_work(work);
  phy_device *phydev = container_of(dwork, phy_device, state_queue);
  bool needs_aneg = false, do_suspend = false;
  int err = 0;

  mutex_lock(&phydev->lock);
  // Kept from before the driver's notify hook and the status read, so that PHY_RUNNING can compare
  // the two values.
  int old_link = phydev->link;

  if (phydev->drv && phydev->drv->link_change_notify)
    phydev->drv->link_change_notify(phydev);

  switch (phydev->state) {
    case PHY_DOWN:
    case PHY_STARTING:
    case PHY_READY:
    case PHY_PENDING:
      break;
    case PHY_UP:
      // The state stays PHY_UP here; phy_start_aneg_priv moves it to PHY_AN or PHY_FORCING after
      // the unlock.
      needs_aneg = true;
      phydev->link_timeout = PHY_AN_TIMEOUT;
      break;
    case PHY_AN:
      err = phy_read_status(phydev);
      if (err < 0)
        break;
      // No link means negotiation can't be judged yet, so the PHY waits in PHY_NOLINK. The timeout
      // below therefore counts only passes with a link but unfinished negotiation.
      if (!phydev->link) {
        phydev->state = PHY_NOLINK;
        phy_link_down(phydev, true);
        break;
      }
      err = phy_aneg_done(phydev);
      if (err < 0)
        break;
      if (err > 0) {
        phydev->state = PHY_RUNNING;
        // The timeout is tested before it is decremented: from 1, the first pass leaves 0 and the
        // second pass finds 0 and restarts negotiation. The restart also reloads the counter, so
        // it doesn't keep the -1.
        phy_link_up(phydev);
      } else if (0 == phydev->link_timeout--) {
        needs_aneg = true;
      }
      break;
    case PHY_NOLINK:
      // With a working interrupt the way out is phy_change, which turns PHY_NOLINK into
      // PHY_CHANGELINK; reading the status here is for PHYs without one.
      if (phy_interrupt_is_valid(phydev))
        break;
      err = phy_read_status(phydev);
      if (err)
        break;
      if (phydev->link) {
        if (phydev->autoneg == AUTONEG_ENABLE) {
          err = phy_aneg_done(phydev);
          if (err < 0)
            break;
          // The link is there but negotiation isn't finished, so speed and duplex can't be
          // reported yet. PHY_AN takes over with a fresh timeout.
          if (!err) {
            phydev->state = PHY_AN;
            phydev->link_timeout = PHY_AN_TIMEOUT;
            break;
          }
        }
        phydev->state = PHY_RUNNING;
        phy_link_up(phydev);
      }
      break;
    case PHY_FORCING:
      // A forced mode has no negotiated result to read, so only the link bit is refreshed.
      err = genphy_update_link(phydev);
      if (err)
        break;
      if (phydev->link) {
        phydev->state = PHY_RUNNING;
        phy_link_up(phydev);
      } else {
        // Each timeout configures the forced mode anew. The MAC hears of the missing link on every
        // pass, but the carrier is left as it is.
        if (0 == phydev->link_timeout--)
          needs_aneg = true;
        phy_link_down(phydev, false);
      }
      break;
    case PHY_RUNNING:
      if (phydev->irq == PHY_POLL) {
        // A polled PHY re-reads its status; an interrupt reports changes.
        err = phy_read_status(phydev);
        if (err)
          break;
        // Only the state changes here; the MAC is told in the PHY_CHANGELINK pass, which the end
        // of this function queues without delay for a polled PHY.
        if (old_link != phydev->link)
          phydev->state = PHY_CHANGELINK;
      }
      // A link cleared between passes (by the MAC, say) still leaves RUNNING.
      if (!phydev->link && phydev->state == PHY_RUNNING) {
        phydev->state = PHY_CHANGELINK;
        dev_err(&phydev->mdio.dev, "no link in PHY_RUNNING\n");
      }
      break;
    case PHY_CHANGELINK:
      err = phy_read_status(phydev);
      if (err)
        break;
      if (phydev->link) {
        phydev->state = PHY_RUNNING;
        phy_link_up(phydev);
      } else {
        phydev->state = PHY_NOLINK;
        phy_link_down(phydev, true);
      }
      // phy_change masks the source while it handles an event. Enabling it here again covers the
      // passes that settle the change.
      if (phy_interrupt_is_valid(phydev))
        err = phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
      break;
    case PHY_HALTED:
      // Clearing link makes this a one-time step: later passes in PHY_HALTED find 0 and neither
      // report nor suspend again.
      if (phydev->link) {
        phydev->link = 0;
        phy_link_down(phydev, true);
        do_suspend = true;
      }
      break;
    case PHY_RESUMING:
      // Chosen by phy_start after a halt. Unfinished negotiation continues in PHY_AN; otherwise
      // the status decides between PHY_RUNNING and PHY_NOLINK, without a detour through PHY_UP and
      // a new negotiation.
      if (phydev->autoneg == AUTONEG_ENABLE) {
        err = phy_aneg_done(phydev);
        if (err < 0)
          break;
        if (!err) {
          phydev->state = PHY_AN;
          phydev->link_timeout = PHY_AN_TIMEOUT;
          break;
        }
      }
      err = phy_read_status(phydev);
      if (err)
        break;
      if (phydev->link) {
        phydev->state = PHY_RUNNING;
        phy_link_up(phydev);
      } else {
        phydev->state = PHY_NOLINK;
        phy_link_down(phydev, false);
      }
      break;
  }

  mutex_unlock(&phydev->lock);

  if (needs_aneg)
    err = phy_start_aneg_priv(phydev, false);
  else if (do_suspend)
    (void)phy_suspend(phydev);

  // Only negative values are failures. phy_aneg_done may leave a positive result in err, which
  // means negotiation completed.
  if (err < 0)
    phy_error(phydev);

  // A change that a poll saw is re-read at once, so that the MAC learns of a
  // lost link within one poll period rather than two.
  if (phydev->irq == PHY_POLL)
    queue_delayed_work(system_power_efficient_wq, &phydev->state_queue,
                       phydev->state == PHY_CHANGELINK ? 0 : PHY_STATE_TIME * HZ);
}

// Moves the PHY one step on according to where it stands: a ready one begins with PHY_UP, a halted
// one is powered up and resumes. The lock is held around __phy_resume, which demands it, and
// released before the trigger, which waits for a pass that needs the lock.
void phy_start(phy_device *phydev) {
  {
    mutex_guard guard(&phydev->lock);
    switch (phydev->state) {
      case PHY_STARTING:
        phydev->state = PHY_PENDING;
        break;
      case PHY_READY:
        phydev->state = PHY_UP;
        break;
      case PHY_HALTED:
        (void)__phy_resume(phydev);
        if (phy_interrupt_is_valid(phydev) && phy_enable_interrupts(phydev) < 0)
          break;  // stays halted
        phydev->state = PHY_RESUMING;
        break;
      default:
        break;
    }
  }
  phy_trigger_machine(phydev, true);
}

// Silences the interrupt and marks the PHY halted, without waiting for the machine. Taking the
// carrier down and suspending are left to a pass in PHY_HALTED. A second call returns early.
void phy_stop(phy_device *phydev) {
  mutex_guard guard(&phydev->lock);
  if (phydev->state == PHY_HALTED)
    return;
  if (phy_interrupt_is_valid(phydev)) {
    (void)phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
    (void)phy_clear_interrupt(phydev);
  }
  phydev->state = PHY_HALTED;
}

// ---- Interrupts ------------------------------------------------------------

int phy_start_interrupts(phy_device *phydev) {
  atomic_set(&phydev->irq_disable, 0);
  if (request_threaded_irq(phydev->irq, nullptr, phy_interrupt, IRQF_ONESHOT | IRQF_SHARED, phydev_name(phydev),
                           phydev) < 0) {
    pr_warn("libphy: %s: Can't get IRQ %d (PHY)\n", phydev->mdio.bus->name, phydev->irq);
    phydev->irq = PHY_POLL;
    return 0;
  }
  return phy_enable_interrupts(phydev);
}

// Masks the source before the line is freed. In the loop, a count of 1 gives 0, so the line is
// enabled once, then -1 ends it; a count of 0 gives -1 at once and enables nothing.
int phy_stop_interrupts(phy_device *phydev) {
  int err = phy_disable_interrupts(phydev);
  if (err)
    phy_error(phydev);
  (void)free_irq(phydev->irq, phydev);
  // Undo the disables of handler runs that never re-enabled the line.
  while (atomic_dec_return(&phydev->irq_disable) >= 0)
    enable_irq(phydev->irq);
  return err;
}

void phy_print_status(phy_device *phydev) {
  if (phydev->link)
    netdev_info(phydev->attached_dev, "Link is Up - %s/%s - flow control %s\n", phy_speed_to_str(phydev->speed),
                phy_duplex_to_str(static_cast<unsigned>(phydev->duplex)), phydev->pause ? "rx/tx" : "off");
  else
    netdev_info(phydev->attached_dev, "Link is Down\n");
}

// ---- MII register ioctls ---------------------------------------------------

int phy_mii_ioctl(phy_device *phydev, ifreq *ifr, int cmd) {
  mii_ioctl_data *mii_data = if_mii(ifr);
  u16 val = mii_data->val_in;
  bool change_autoneg = false;

  switch (static_cast<unsigned>(cmd)) {
    // Fills in this PHY's address and then also reads the requested register, as the fall-through
    // does for the caller.
    case SIOCGMIIPHY:
      mii_data->phy_id = static_cast<u16>(phydev->mdio.addr);
      [[fallthrough]];
    case SIOCGMIIREG:
      mii_data->val_out = static_cast<u16>(mdiobus_read(phydev->mdio.bus, mii_data->phy_id, mii_data->reg_num));
      return 0;
    case SIOCSMIIREG:
      if (mii_data->phy_id == phydev->mdio.addr) {
        switch (mii_data->reg_num) {
          case MII_BMCR:
            // With neither reset nor negotiation requested the value describes a forced mode. For
            // example 0x2100 has the 100 Mb/s and full duplex bits, so speed becomes SPEED_100 and
            // duplex DUPLEX_FULL. Negotiation is reconfigured only when the mode switches between
            // forced and automatic; otherwise the raw write below is enough.
            if ((val & (BMCR_RESET | BMCR_ANENABLE)) == 0) {
              if (phydev->autoneg == AUTONEG_ENABLE)
                change_autoneg = true;
              phydev->autoneg = AUTONEG_DISABLE;
              phydev->duplex = (val & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
              if (val & BMCR_SPEED1000)
                phydev->speed = SPEED_1000;
              else if (val & BMCR_SPEED100)
                phydev->speed = SPEED_100;
              else
                phydev->speed = SPEED_10;
            } else {
              if (phydev->autoneg == AUTONEG_DISABLE)
                change_autoneg = true;
              phydev->autoneg = AUTONEG_ENABLE;
            }
            break;
          case MII_ADVERTISE: {
            u32 adv = 0;
            if (val & ADVERTISE_10HALF)
              adv |= SUPPORTED_10baseT_Half;
            if (val & ADVERTISE_10FULL)
              adv |= SUPPORTED_10baseT_Full;
            if (val & ADVERTISE_100HALF)
              adv |= SUPPORTED_100baseT_Half;
            if (val & ADVERTISE_100FULL)
              adv |= SUPPORTED_100baseT_Full;
            if (val & ADVERTISE_PAUSE_CAP)
              adv |= SUPPORTED_Pause;
            if (val & ADVERTISE_PAUSE_ASYM)
              adv |= SUPPORTED_Asym_Pause;
            // Replaces the whole advertisement, including the gigabit modes, which this register
            // doesn't describe. genphy_config_advert later limits it to what is supported.
            phydev->advertising = adv;
            change_autoneg = true;
            break;
          }
          default:
            break;
        }
      }
      (void)mdiobus_write(phydev->mdio.bus, mii_data->phy_id, mii_data->reg_num, val);
      // A reset loses the chip's setup, so the PHY is initialized again, fixups included. This
      // takes precedence over a pending change of negotiation.
      if (mii_data->phy_id == phydev->mdio.addr && mii_data->reg_num == MII_BMCR && (val & BMCR_RESET))
        return phy_init_hw(phydev);
      if (change_autoneg)
        return phy_start_aneg(phydev);
      return 0;
    case SIOCSHWTSTAMP:
      if (phydev->drv && phydev->drv->hwtstamp)
        return phydev->drv->hwtstamp(phydev, ifr);
      return -EOPNOTSUPP;
    default:
      return -EOPNOTSUPP;
  }
}

// ---- Link settings ---------------------------------------------------------

void phy_ethtool_ksettings_get(phy_device *phydev, ethtool_link_ksettings *cmd) {
  ethtool_convert_legacy_u32_to_link_mode(cmd->link_modes.supported, phydev->supported);
  ethtool_convert_legacy_u32_to_link_mode(cmd->link_modes.advertising, phydev->advertising);
  ethtool_convert_legacy_u32_to_link_mode(cmd->link_modes.lp_advertising, phydev->lp_advertising);
  cmd->base.speed = static_cast<u32>(phydev->speed);
  cmd->base.duplex = static_cast<u8>(phydev->duplex);
  cmd->base.port = phydev->interface == PHY_INTERFACE_MODE_MOCA ? PORT_BNC : PORT_MII;
  cmd->base.phy_address = static_cast<u8>(phydev->mdio.addr);
  cmd->base.autoneg = static_cast<u8>(phydev->autoneg);
  cmd->base.eth_tp_mdix_ctrl = phydev->mdix_ctrl;
  cmd->base.eth_tp_mdix = phydev->mdix;
  cmd->base.transceiver = phy_is_internal(phydev) ? XCVR_INTERNAL : XCVR_EXTERNAL;
}

namespace {

// Common part of the old and new ethtool setters. Everything is checked before the first field is
// written, so a rejected request leaves phydev unchanged. The address must be this PHY's own.
int phy_apply_settings(phy_device *phydev, u8 phy_address, u32 advertising, u8 autoneg, u32 speed, u8 duplex,
                       u8 mdix_ctrl) {
  if (phy_address != phydev->mdio.addr)
    return -EINVAL;
  // Unsupported modes are dropped silently. A request for 100 and 1000 Mb/s on a 100 Mb/s PHY
  // keeps the 100 Mb/s modes; with negotiation on, a request of which nothing remains is refused.
  advertising &= phydev->supported;
  if (autoneg != AUTONEG_ENABLE && autoneg != AUTONEG_DISABLE)
    return -EINVAL;
  if (autoneg == AUTONEG_ENABLE && advertising == 0)
    return -EINVAL;
  if (autoneg == AUTONEG_DISABLE &&
      ((speed != SPEED_1000 && speed != SPEED_100 && speed != SPEED_10) ||
       (duplex != DUPLEX_HALF && duplex != DUPLEX_FULL)))
    return -EINVAL;

  phydev->autoneg = autoneg;
  phydev->speed = static_cast<int>(speed);
  phydev->advertising = advertising;
  // The Autoneg bit follows the autoneg field and not the caller's mask.
  if (autoneg == AUTONEG_ENABLE)
    phydev->advertising |= SUPPORTED_Autoneg;
  else
    phydev->advertising &= ~SUPPORTED_Autoneg;
  phydev->duplex = duplex;
  phydev->mdix_ctrl = mdix_ctrl;
  (void)phy_start_aneg(phydev);
  return 0;
}

}  // namespace

int phy_ethtool_ksettings_set(phy_device *phydev, const ethtool_link_ksettings *cmd) {
  u32 advertising;
  (void)ethtool_convert_link_mode_to_legacy_u32(&advertising, cmd->link_modes.advertising);
  return phy_apply_settings(phydev, cmd->base.phy_address, advertising, cmd->base.autoneg, cmd->base.speed,
                            cmd->base.duplex, cmd->base.eth_tp_mdix_ctrl);
}

int phy_ethtool_sset(phy_device *phydev, ethtool_cmd *cmd) {
  return phy_apply_settings(phydev, cmd->phy_address, cmd->advertising, cmd->autoneg, ethtool_cmd_speed(cmd),
                            cmd->duplex, cmd->eth_tp_mdix_ctrl);
}

int phy_ethtool_get_link_ksettings(net_device *ndev, ethtool_link_ksettings *cmd) {
  if (!ndev->phydev)
    return -ENODEV;
  phy_ethtool_ksettings_get(ndev->phydev, cmd);
  return 0;
}

int phy_ethtool_set_link_ksettings(net_device *ndev, const ethtool_link_ksettings *cmd) {
  if (!ndev->phydev)
    return -ENODEV;
  return phy_ethtool_ksettings_set(ndev->phydev, cmd);
}

// Restarts negotiation with the advertisement already in the registers; nothing in phydev is
// changed.
int phy_ethtool_nway_reset(net_device *ndev) {
  phy_device *phydev = ndev->phydev;
  if (!phydev)
    return -ENODEV;
  if (!phydev->drv)
    return -EIO;
  return phy_restart_aneg(phydev);
}

// A driver without get_wol leaves the structure untouched and the call succeeds. phy_suspend
// relies on this: its zeroed wolopts then means that wake-up is off.
int phy_ethtool_get_wol(phy_device *phydev, ethtool_wolinfo *wol) {
  if (phydev->drv && phydev->drv->get_wol)
    phydev->drv->get_wol(phydev, wol);
  return 0;
}

int phy_ethtool_set_wol(phy_device *phydev, ethtool_wolinfo *wol) {
  if (phydev->drv && phydev->drv->set_wol)
    return phydev->drv->set_wol(phydev, wol);
  return -EOPNOTSUPP;
}

size_t phy_supported_speeds(phy_device *phydev, unsigned int *speeds, size_t size) {
  unsigned long mask[2] = {phydev->supported, 0};
  return phy_speeds(speeds, size, mask, ETHTOOL_LINK_MODE_MASK_NBITS);
}

// ---- Energy-Efficient Ethernet ---------------------------------------------

namespace {

// EEE ability/advertisement bits to link modes (a bitmap of two words).
void mmd_eee_adv_to_linkmode(unsigned long *modes, u16 eee) {
  modes[0] = modes[1] = 0;
  if (eee & 0x2)
    modes[0] |= SUPPORTED_100baseT_Full;
  if (eee & 0x4)
    modes[0] |= SUPPORTED_1000baseT_Full;
  if (eee & 0x8)
    modes[0] |= SUPPORTED_10000baseT_Full;
  if (eee & 0x10)
    modes[0] |= 1ul << ETHTOOL_LINK_MODE_1000baseKX_Full_BIT;
  if (eee & 0x20)
    modes[0] |= 1ul << ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT;
  if (eee & 0x40)
    modes[0] |= 1ul << ETHTOOL_LINK_MODE_10000baseKR_Full_BIT;
}

u32 mmd_eee_adv_to_ethtool(u16 eee) {
  unsigned long m[2];
  mmd_eee_adv_to_linkmode(m, eee);
  return static_cast<u32>(m[0]);
}

// The reverse of mmd_eee_adv_to_linkmode. Modes without an EEE bit, such as the half duplex ones,
// are dropped.
u16 ethtool_adv_to_mmd_eee(u32 adv) {
  u16 reg = 0;
  if (adv & SUPPORTED_100baseT_Full)
    reg |= 0x2;
  if (adv & SUPPORTED_1000baseT_Full)
    reg |= 0x4;
  if (adv & SUPPORTED_10000baseT_Full)
    reg |= 0x8;
  if (adv & (1u << ETHTOOL_LINK_MODE_1000baseKX_Full_BIT))
    reg |= 0x10;
  if (adv & (1u << ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT))
    reg |= 0x20;
  if (adv & (1u << ETHTOOL_LINK_MODE_10000baseKR_Full_BIT))
    reg |= 0x40;
  return reg;
}

}  // namespace

// Succeeds only if EEE can work on the present link: full duplex, a capable PHY, and a mode
// matching the current speed that both sides advertise. The status is read first so that speed and
// duplex are current for the final lookup.
int phy_init_eee(phy_device *phydev, bool clk_stop_enable) {
  if (!phydev->drv)
    return -EIO;
  if (phydev->duplex != DUPLEX_FULL)
    return -EPROTONOSUPPORT;

  int status = phy_read_status(phydev);
  if (status)
    return status;

  int eee_cap = phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE);
  if (eee_cap <= 0)
    return -EPROTONOSUPPORT;
  unsigned long common[2];
  mmd_eee_adv_to_linkmode(common, static_cast<u16>(eee_cap));
  if (!common[0])
    return -EPROTONOSUPPORT;

  int eee_lp = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_LPABLE);
  if (eee_lp <= 0)
    return -EPROTONOSUPPORT;
  int eee_adv = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV);
  if (eee_adv <= 0)
    return -EPROTONOSUPPORT;

  unsigned long adv[2], lp[2];
  mmd_eee_adv_to_linkmode(adv, static_cast<u16>(eee_adv));
  mmd_eee_adv_to_linkmode(lp, static_cast<u16>(eee_lp));
  // The modes both ends advertise replace the PHY's own abilities in common. With 0x6 here and 0x4
  // at the partner only 1000baseT remains, so a link at 100 Mb/s is refused.
  common[0] = adv[0] & lp[0];
  common[1] = 0;
  if (!phy_lookup_setting(phydev->speed, phydev->duplex, common, ETHTOOL_LINK_MODE_MASK_NBITS, true))
    return -EPROTONOSUPPORT;

  if (clk_stop_enable) {
    int val = phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_CTRL1);
    if (val < 0)
      return val;
    // Read, modify and write, so that the other control bits of the PCS keep their values.
    val |= MDIO_PCS_CTRL1_CLKSTOP_EN;
    (void)phy_write_mmd(phydev, MDIO_MMD_PCS, MDIO_CTRL1, static_cast<u16>(val));
  }
  return 0;
}

int phy_get_eee_err(phy_device *phydev) {
  if (!phydev->drv)
    return -EIO;
  return phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_WK_ERR);
}

int phy_ethtool_get_eee(phy_device *phydev, ethtool_eee *data) {
  if (!phydev->drv)
    return -EIO;
  int val = phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE);
  if (val < 0)
    return val;
  data->supported = mmd_eee_adv_to_ethtool(static_cast<u16>(val));
  val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV);
  if (val < 0)
    return val;
  data->advertised = mmd_eee_adv_to_ethtool(static_cast<u16>(val));
  val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_LPABLE);
  if (val < 0)
    return val;
  data->lp_advertised = mmd_eee_adv_to_ethtool(static_cast<u16>(val));
  return 0;
}

// Writes the requested modes after cutting them down to what the PHY can do and what isn't listed
// in eee_broken_modes. A request of 0x6 with ability 0x4 becomes 0x4. A PHY with no EEE ability
// returns 0 and nothing is written.
int phy_ethtool_set_eee(phy_device *phydev, ethtool_eee *data) {
  if (!phydev->drv)
    return -EIO;
  int cap = phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE);
  if (cap <= 0)
    return cap;
  int old_adv = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV);
  if (old_adv < 0)
    return old_adv;
  int adv = ethtool_adv_to_mmd_eee(data->advertised) & cap;
  adv &= ~static_cast<int>(phydev->eee_broken_modes);
  // An unchanged advertisement causes no write and no restart, so the link isn't interrupted for
  // nothing. The partner learns of a change only through a new negotiation.
  if (old_adv != adv) {
    int ret = phy_write_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV, static_cast<u16>(adv));
    if (ret < 0)
      return ret;
    if (phydev->autoneg == AUTONEG_ENABLE) {
      ret = phy_restart_aneg(phydev);
      if (ret < 0)
        return ret;
    }
  }
  return 0;
}

}  // namespace zavik
