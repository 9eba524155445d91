// Virtual-channel state: sizing the save buffer of each VC capability,
// saving its registers, and writing them back in the order the hardware
// needs (port control, arbitration tables, then each VC with its partner).
#include <zavik/errno.h>
#include <zavik/string.h>
#include "pci.h"

namespace zavik {

namespace {

// Keeps a device's virtual-channel settings so that they can be written back later, in three
// phases: buffer sizing, saving and restoring. Each phase walks the table of capability kinds and
// goes through pci_vc_do_save_buffer, which counts, reads or writes according to its arguments, so
// the buffer layout is defined in one place. pci_allocate_vc_save_buffers has to run before
// pci_save_vc_state, which fails when a capability has no buffer; pci_restore_vc_state just skips
// such a kind. During a restore the helpers load arbitration tables and enable channels, and
// hardware that does not answer is logged without stopping the rest.
struct vc_kind {
  u16 id;
  const char *name;
};
// Handled in this order.
constexpr vc_kind vc_caps[] = {
    {PCI_EXT_CAP_ID_MFVC, "MFVC"},
    {PCI_EXT_CAP_ID_VC, "VC"},
    {PCI_EXT_CAP_ID_VC9, "VC9"},
};

// The copy through v means buf needs no particular alignment, although it is filled with 32-bit
// values.
void pci_vc_save_restore_dwords(pci_dev *dev, int pos, u8 *buf, int dwords, bool save) {
  for (int i = 0; i < dwords; i++, buf += 4) {
    u32 v;
    if (save) {
      pci_read_config_dword(dev, pos + (i * 4), &v);
      memcpy(buf, &v, 4);
    } else {
      memcpy(&v, buf, 4);
      pci_write_config_dword(dev, pos + (i * 4), v);
    }
  }
}

// Setting the load bit asks the port to take over the table already written; the status bit clears
// once it has. A timeout is only logged, so the restore carries on.
void pci_vc_load_arb_table(pci_dev *dev, int pos) {
  u16 ctrl;
  pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
  pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl | PCI_VC_PORT_CTRL_LOAD_TABLE);
  if (pci_wait_for_pending(dev, pos + PCI_VC_PORT_STATUS, PCI_VC_PORT_STATUS_TABLE))
    return;
  pci_err(dev, "VC arbitration table failed to load\n");
}

void pci_vc_load_port_arb_table(pci_dev *dev, int pos, int res) {
  // The resource registers repeat at a fixed stride, so those of VC number res lie res strides
  // after the first set.
  int ctrl_pos = pos + PCI_VC_RES_CTRL + (res * PCI_CAP_VC_PER_VC_SIZEOF);
  int status_pos = pos + PCI_VC_RES_STATUS + (res * PCI_CAP_VC_PER_VC_SIZEOF);
  u32 ctrl;
  pci_read_config_dword(dev, ctrl_pos, &ctrl);
  pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_LOAD_TABLE);
  if (pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_TABLE))
    return;
  pci_err(dev, "VC%d port arbitration table failed to load\n", res);
}

// Turns a VC on together with its partner at the upstream end of the link.
void pci_vc_enable(pci_dev *dev, int pos, int res) {
  // Nothing is written here for a device without a secondary link, so its enable bit keeps the
  // value the hardware had.
  if (!dev->has_secondary_link)
    return;
  int ctrl_pos = pos + PCI_VC_RES_CTRL + (res * PCI_CAP_VC_PER_VC_SIZEOF);
  int status_pos = pos + PCI_VC_RES_STATUS + (res * PCI_CAP_VC_PER_VC_SIZEOF);
  u32 ctrl;
  pci_read_config_dword(dev, ctrl_pos, &ctrl);
  // The VC ID, not the index, ties the two ends of a link together, as the same VC may sit at
  // different indexes. It is kept unshifted for the comparison below and shifted down by 24 only
  // for messages.
  u32 id = ctrl & PCI_VC_RES_CTRL_ID;
  u32 header;
  pci_read_config_dword(dev, pos, &header);

  pci_dev *link = nullptr;
  int ctrl_pos2 = 0, status_pos2 = 0;
  // VC9 and a device on the root bus have no partner to match.
  if ((header & 0xffff) != PCI_EXT_CAP_ID_VC9 && !pci_is_root_bus(dev->bus)) {
    pci_dev *bridge = dev->bus->self;
    int pos2 = pci_find_ext_capability(bridge, PCI_EXT_CAP_ID_VC);
    if (pos2) {
      u32 cap2;
      pci_read_config_dword(bridge, pos2 + PCI_VC_PORT_CAP1, &cap2);
      int evcc = static_cast<int>(cap2 & PCI_VC_CAP1_EVCC);
      // The search starts at 1 because VC0 is hardwired on in PCI Express. Without a match link
      // stays null and only the device's own side is enabled.
      for (int i = 1; i <= evcc; i++) {
        int p = pos2 + PCI_VC_RES_CTRL + (i * PCI_CAP_VC_PER_VC_SIZEOF);
        u32 ctrl2;
        pci_read_config_dword(bridge, p, &ctrl2);
        if ((ctrl2 & PCI_VC_RES_CTRL_ID) == id) {
          link = bridge;
          ctrl_pos2 = p;
          status_pos2 = pos2 + PCI_VC_RES_STATUS + (i * PCI_CAP_VC_PER_VC_SIZEOF);
          break;
        }
      }
    }
  }

  if (link) {
    u32 ctrl2;
    pci_read_config_dword(link, ctrl_pos2, &ctrl2);
    // A partner that is still enabled is switched off first, so that its bit really goes from off
    // to on instead of being rewritten unchanged.
    if (ctrl2 & PCI_VC_RES_CTRL_ENABLE) {
      ctrl2 &= ~PCI_VC_RES_CTRL_ENABLE;
      pci_write_config_dword(link, ctrl_pos2, ctrl2);
    }
    ctrl2 |= PCI_VC_RES_CTRL_ENABLE;
    pci_write_config_dword(link, ctrl_pos2, ctrl2);
  }

  ctrl |= PCI_VC_RES_CTRL_ENABLE;
  pci_write_config_dword(dev, ctrl_pos, ctrl);

  // Both ends are enabled before either is polled, because negotiation needs both; waiting right
  // after the first write would run into the timeout.
  if (!pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_NEGO))
    pci_err(dev, "VC%d negotiation stuck pending\n", id >> 24);
  if (link && !pci_wait_for_pending(link, status_pos2, PCI_VC_RES_STATUS_NEGO))
    pci_err(link, "VC%d negotiation stuck pending\n", id >> 24);
}

}  // namespace

// With a null save_state this only counts and returns the bytes needed; otherwise it returns 0 or
// -ENOMEM. A step that advances buf must add the same amount to len, or the counted size no longer
// fits the layout. Two VCs without arbitration tables need 4 bytes for port control and 4 for each
// resource control, 12 in all.
int pci_vc_do_save_buffer(pci_dev *dev, int pos, pci_cap_saved_state *save_state, bool save) {
  u32 cap1;
  pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP1, &cap1);
  int evcc = static_cast<int>(cap1 & PCI_VC_CAP1_EVCC);
  int lpevcc = static_cast<int>((cap1 & PCI_VC_CAP1_LPEVCC) >> 4);
  // The field is an exponent: a value of 2 gives 1 << 2 = 4 bits per entry in the port arbitration
  // tables.
  int pat_bits = 1 << ((cap1 & PCI_VC_CAP1_ARB_SIZE) >> 10);
  int len = 0;
  u8 *buf = save_state ? reinterpret_cast<u8 *>(save_state->cap.data) : nullptr;

  // The buffer is counted first, so a capability that changed is refused whole.
  if (buf) {
    // The null state makes this inner call count only, so the recursion is one level deep.
    int size = pci_vc_do_save_buffer(dev, pos, nullptr, save);
    if (size != static_cast<int>(save_state->cap.size)) {
      pci_err(dev, "VC save buffer size does not match @0x%x\n", pos);
      return -ENOMEM;
    }
  }

  // Port VC control, in a 4-byte slot; restored before anything else.
  if (buf) {
    u16 ctrl;
    if (save) {
      pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
      memcpy(buf, &ctrl, sizeof(ctrl));
    } else {
      memcpy(&ctrl, buf, sizeof(ctrl));
      pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl);
    }
    buf += 4;
  }
  len += 4;

  // The VC arbitration table: 4 bits per phase per low-priority VC.
  if (lpevcc) {
    u32 cap2;
    pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP2, &cap2);
    // The offset field counts 16-byte units from the start of the capability, and zero means there
    // is no table.
    int vcarb_offset = static_cast<int>(((cap2 & PCI_VC_CAP2_ARB_OFF) >> 24) * 16);
    if (vcarb_offset) {
      int vcarb_phases = 0;
      if (cap2 & PCI_VC_CAP2_128_PHASE)
        vcarb_phases = 128;
      else if (cap2 & PCI_VC_CAP2_64_PHASE)
        vcarb_phases = 64;
      else if (cap2 & PCI_VC_CAP2_32_PHASE)
        vcarb_phases = 32;
      // lpevcc does not count VC0, hence the + 1. With lpevcc 1 and 32 phases the table takes 2 *
      // 32 * 4 / 8 = 32 bytes, or 8 dwords.
      int size = ((lpevcc + 1) * vcarb_phases * 4) / 8;
      if (size && buf) {
        pci_vc_save_restore_dwords(dev, pos + vcarb_offset, buf, size / 4, save);
        // Loading must follow the last table write, or the port would take over a half-restored
        // table.
        if (!save)
          pci_vc_load_arb_table(dev, pos);
        buf += size;
      }
      len += size;
    }
  }

  for (int i = 0; i < evcc + 1; i++) {
    u32 cap;
    pci_read_config_dword(dev, pos + PCI_VC_RES_CAP + (i * PCI_CAP_VC_PER_VC_SIZEOF), &cap);
    int parb_offset = static_cast<int>(((cap & PCI_VC_RES_CAP_ARB_OFF) >> 24) * 16);
    if (parb_offset) {
      int parb_phases = 0;
      if (cap & PCI_VC_RES_CAP_256_PHASE)
        parb_phases = 256;
      else if (cap & (PCI_VC_RES_CAP_128_PHASE | PCI_VC_RES_CAP_128_PHASE_TB))
        parb_phases = 128;
      else if (cap & PCI_VC_RES_CAP_64_PHASE)
        parb_phases = 64;
      else if (cap & PCI_VC_RES_CAP_32_PHASE)
        parb_phases = 32;
      // With 4-bit entries and 64 phases this is 4 * 64 / 8 = 32 bytes.
      int size = (pat_bits * parb_phases) / 8;
      if (size && buf) {
        pci_vc_save_restore_dwords(dev, pos + parb_offset, buf, size / 4, save);
        buf += size;
      }
      len += size;
    }

    // The resource control: the enable bit is left as the hardware has it
    // until the VC is switched on with its partner.
    if (buf) {
      int ctrl_pos = pos + PCI_VC_RES_CTRL + (i * PCI_CAP_VC_PER_VC_SIZEOF);
      u32 saved, ctrl;
      if (save) {
        pci_read_config_dword(dev, ctrl_pos, &saved);
        memcpy(buf, &saved, sizeof(saved));
      } else {
        memcpy(&saved, buf, sizeof(saved));
        pci_read_config_dword(dev, ctrl_pos, &ctrl);
        // If the VC is off now but was on when saved, this writes the saved settings with the bit
        // still off; the comparison below then sees the difference and calls pci_vc_enable.
        u32 tmp = (ctrl & PCI_VC_RES_CTRL_ENABLE) | (saved & ~PCI_VC_RES_CTRL_ENABLE);
        pci_write_config_dword(dev, ctrl_pos, tmp);
        if (saved & PCI_VC_RES_CTRL_ARB_SELECT)
          pci_vc_load_port_arb_table(dev, pos, i);
        if ((saved ^ ctrl) & PCI_VC_RES_CTRL_ENABLE)
          pci_vc_enable(dev, pos, i);
      }
      buf += 4;
    }
    len += 4;
  }
  return buf ? 0 : len;
}

// Stops at the first kind that fails, so buffers of earlier kinds may already hold new data when
// an error comes back. A device with none of the capabilities gives 0.
int pci_save_vc_state(pci_dev *dev) {
  for (const vc_kind &k : vc_caps) {
    int pos = pci_find_ext_capability(dev, k.id);
    if (!pos)
      continue;
    pci_cap_saved_state *save_state = pci_find_saved_ext_cap(dev, k.id);
    if (!save_state) {
      pci_err(dev, "%s buffer not found in %s\n", k.name, "pci_save_vc_state");
      return -ENOMEM;
    }
    int ret = pci_vc_do_save_buffer(dev, pos, save_state, true);
    if (ret) {
      pci_err(dev, "%s save unsuccessful %s\n", k.name, "pci_save_vc_state");
      return ret;
    }
  }
  return 0;
}

// A size mismatch is reported only in the log, and the remaining kinds are still restored.
void pci_restore_vc_state(pci_dev *dev) {
  for (const vc_kind &k : vc_caps) {
    int pos = pci_find_ext_capability(dev, k.id);
    pci_cap_saved_state *save_state = pci_find_saved_ext_cap(dev, k.id);
    if (!save_state || !pos)
      continue;
    (void)pci_vc_do_save_buffer(dev, pos, save_state, false);
  }
}

// A failed allocation is only logged here; the caller learns of it when pci_save_vc_state finds no
// buffer.
void pci_allocate_vc_save_buffers(pci_dev *dev) {
  for (const vc_kind &k : vc_caps) {
    int pos = pci_find_ext_capability(dev, k.id);
    if (!pos)
      continue;
    int len = pci_vc_do_save_buffer(dev, pos, nullptr, false);
    if (pci_add_ext_cap_save_buffer(dev, k.id, static_cast<unsigned>(len)))
      pci_err(dev, "unable to preallocate %s save buffer\n", k.name);
  }
}

}  // namespace zavik
