// The forwarding engine behind every switch model: a frame that comes in on a
// port is classified (its VLAN), its source learned, its destinations chosen
// from the learned addresses or the flood masks within the port's destination
// mask and the VLAN's members, mirrored, and sent out re-tagged as each port's
// egress mode says; every port counts its MIB block on the way.
#include "net/switch.h"

#include <cstring>

#include "soc/eth.h"

namespace zemu {

namespace {

constexpr u16 kTpid = 0x8100;

bool tagged_frame(const Frame& f) { return f.size() >= 18 && (f[12] << 8 | f[13]) == kTpid; }
u64 mac_at(const Frame& f, size_t off) {
  u64 v = 0;
  for (size_t i = 0; i < 6; ++i)
    v = v << 8 | f[off + i];
  return v;
}

const SwitchModel kModels[] = {
    {"ar8216", SwitchModel::kAr8216, 0x01, 1, 6, 0, 5, 0x004dd033, false},
    {"ar8236", SwitchModel::kAr8216, 0x03, 1, 6, 0, 5, 0x004dd043, false},
    {"ar8316", SwitchModel::kAr8216, 0x10, 1, 6, 0, 5, 0x004dd041, true},
    {"ar8327", SwitchModel::kAr8327, 0x12, 4, 7, 0, 5, 0x004dd034, true},
    {"ar8337", SwitchModel::kAr8327, 0x13, 2, 7, 0, 5, 0x004dd036, true},
    {"ip175a", SwitchModel::kIp17xx, 0x05, 0, 5, 4, 4, 0x02430c50, false},
    {"ip175c", SwitchModel::kIp17xx, 0x18, 0, 6, 5, 5, 0x02430d80, false},
    {"ip175d", SwitchModel::kIp17xx, 0x18, 1, 6, 5, 5, 0x02430d81, false},
    {"ip178c", SwitchModel::kIp17xx, 0x18, 2, 9, 8, 8, 0x02430d82, false},
};
const SwitchModel kBuiltin[] = {
    {"builtin-v1", SwitchModel::kBuiltin, 1, 0, 5, 0, 5, 0x004dd041, false},
    {"builtin-v2", SwitchModel::kBuiltin, 2, 0, 6, 0, 5, 0x004dd042, false},
};

}  // namespace

const SwitchModel* find_switch_model(const std::string& name) {
  for (const auto& m : kModels)
    if (name == m.name)
      return &m;
  return nullptr;
}

std::string switch_model_names() {
  std::string s;
  for (const auto& m : kModels)
    s += std::string(s.empty() ? "" : ", ") + m.name;
  return s;
}

const SwitchModel& builtin_switch_model(unsigned version) { return kBuiltin[version == 2 ? 1 : 0]; }

Switch::Switch(DeviceContext& ctx, const SwitchModel& model)
    : ctx_(ctx), model_(model), cpu_(model.cpu_port), cfg_(model.ports), ports_(model.ports) {
  static PhyChip chips[2] = {{"switch-fe", 0, false, true}, {"switch-ge", 0, true, true}};
  // One PHY chip record per model (its identifier), kept for the PHYs' lifetime.
  static std::map<const SwitchModel*, PhyChip> per_model;
  auto [it, fresh] = per_model.try_emplace(&model, chips[model.gigabit]);
  if (fresh)
    it->second.id = model.phy_id;
  for (unsigned i = 0; i < model.phys; ++i)
    phys_.push_back(std::make_unique<Phy>(ctx, it->second));
}

Switch::~Switch() = default;

Phy* Switch::port_phy(unsigned p) const {
  if (p == cpu_)
    return nullptr;
  // The IP17xx's port n is PHY n; the others' port n is PHY n - 1 (port 0 faces the CPU).
  return model_.family == SwitchModel::kIp17xx ? phy(p) : p ? phy(p - 1) : nullptr;
}

void Switch::wire_port(unsigned p, CablePort* cable) {
  ports_[p].cable = cable;
  if (p == cpu_) {
    // The MAC's cable: what the MAC sends enters here, what leaves here
    // reaches the MAC.
    cable->on_send = [this, p](const Frame& f) { ingress(p, f); };
  } else {
    cable->on_receive = [this, p](const Frame& f) { ingress(p, f); };
  }
}

u64 Switch::now_ns() const { return u64((unsigned __int128)ctx_.now() * 1000000000ull / ctx_.cpu_hz()); }

bool Switch::arl_live(const ArlEntry& e) const {
  return e.ports && (e.is_static || !age_ns_ || now_ns() - e.seen_ns < age_ns_);
}

void Switch::flush_arl(int port) {
  for (auto it = arl_.begin(); it != arl_.end();) {
    if (port >= 0)
      it->second.ports &= ~(1u << port);
    if (port < 0 || !it->second.ports)
      it = arl_.erase(it);
    else
      ++it;
  }
}

bool Switch::arl_next(u64 after, u64& mac, ArlEntry& e) const {
  for (auto it = arl_.upper_bound(after); it != arl_.end(); ++it)
    if (arl_live(it->second)) {
      mac = it->first;
      e = it->second;
      return true;
    }
  return false;
}

void Switch::capture_mib(unsigned p, std::array<u64, mib::kCount>& out) {
  out = ports_[p].mib;
  ports_[p].mib.fill(0);
}

void Switch::flush_mib() {
  for (auto& port : ports_)
    port.mib.fill(0);
}

bool Switch::link(unsigned p) const {
  if (cfg_[p].closed)
    return false;
  const CablePort* c = ports_[p].cable;
  return p == cpu_ || (c && c->link_up());
}

namespace {
// The size bucket of a frame of n bytes with its FCS: 64, 65-127, ... 1024-1518, more.
unsigned bucket(size_t n) {
  return n <= 64 ? 0 : n < 128 ? 1 : n < 256 ? 2 : n < 512 ? 3 : n < 1024 ? 4 : n <= 1518 ? 5 : 6;
}
}  // namespace

void Switch::count_rx(unsigned p, const Frame& f) {
  if (!count_mib_)
    return;
  auto& c = ports_[p].mib;
  size_t n = f.size() + 4;
  c[mib::RxGoodByte] += n;
  c[mib::Rx64 + bucket(n)]++;
  if (f.size() >= 6 && (f[0] & 1))
    c[mac_at(f, 0) == 0xffffffffffffull ? mib::RxBroad : mib::RxMulti]++;
}

void Switch::count_tx(unsigned p, const u8* f, size_t len) {
  if (!count_mib_)
    return;
  auto& c = ports_[p].mib;
  size_t n = len + 4;
  c[mib::TxByte] += n;
  c[mib::Tx64 + bucket(n)]++;
  if (len >= 6 && (f[0] & 1))
    c[std::memcmp(f, "\xff\xff\xff\xff\xff\xff", 6) == 0 ? mib::TxBroad : mib::TxMulti]++;
}

void Switch::ingress(unsigned p, Frame f) {
  if (dirty_) {
    dirty_ = false;
    sync();
  }
  const PortCfg& in = cfg_[p];
  if (!link(p) || !in.forward)
    return;
  if (in.header) {
    // From the CPU: the 2-byte header ahead of the addresses.
    if (f.size() < 2 + 14)
      return;
    f.erase(f.begin(), f.begin() + 2);
  }
  if (f.size() < 14)
    return;
  if (max_len_ && f.size() + 4 > max_len_) {
    if (count_mib_)
      ports_[p].mib[mib::RxTooLong]++;
    return;
  }
  count_rx(p, f);
  bool tagged = tagged_frame(f);
  u16 vid = tagged ? u16((f[14] << 8 | f[15]) & 0xfff) : 0;
  if (!vid)
    vid = in.pvid;  // untagged or priority-tagged: the port's VLAN
  u32 allowed = in.dest & ~(1u << p);
  const VlanEntry* vlan = nullptr;
  if (in.vlan_secure) {
    auto it = vtu_.find(vid);
    if (it == vtu_.end() || !(it->second.members & (1u << p))) {
      if (count_mib_)
        ports_[p].mib[mib::Filtered]++;
      return;
    }
    vlan = &it->second;
    allowed &= vlan->members;
  }
  u64 src = mac_at(f, 6), dst = mac_at(f, 0);
  if (in.learn && !(f[6] & 1)) {
    ArlEntry& e = arl_[src];
    if (!e.is_static)
      e.ports = 1u << p;
    e.seen_ns = now_ns();
  }
  u32 targets;
  auto known = arl_.find(dst);
  if (!(f[0] & 1) && known != arl_.end() && arl_live(known->second))
    targets = known->second.ports & allowed;
  else if (dst == 0xffffffffffffull)
    targets = allowed & flood_bc_;
  else
    targets = allowed & ((f[0] & 1) ? flood_mc_ : flood_uc_);
  targets &= (1u << ports()) - 1;
  bool mirror = monitor_ >= 0 && unsigned(monitor_) < ports() && unsigned(monitor_) != p;
  bool to_monitor = mirror && in.mirror_rx;
  for (unsigned q = 0; q < ports(); ++q) {
    if (!(targets & (1u << q)) || !cfg_[q].forward || !link(q))
      continue;
    // Outside the VLAN table a port re-tags by its own egress mode.
    Egress mode = vlan ? Egress(vlan->egress[q]) : kPortMode;
    if (mode == kPortMode)
      mode = cfg_[q].egress;
    if (mode == kNotMember)
      continue;
    egress(q, p, f, tagged, vid, mode);
    if (mirror && cfg_[q].mirror_tx && unsigned(monitor_) != q)
      to_monitor = true;
  }
  if (to_monitor && !(targets & (1u << monitor_)) && link(monitor_))
    egress(monitor_, p, f, tagged, vid, kKeep);
  ++frames_forwarded;
}

void Switch::egress(unsigned q, unsigned from, const Frame& f, bool tagged, u16 vid, Egress mode) {
  Frame out;
  out.reserve(f.size() + 6);
  if (cfg_[q].header) {
    out.push_back(u8(from & 7));
    out.push_back(0x80);
  }
  if (mode == kTag && !tagged) {
    out.insert(out.end(), f.begin(), f.begin() + 12);
    out.push_back(kTpid >> 8), out.push_back(kTpid & 0xff);
    out.push_back(u8(vid >> 8)), out.push_back(u8(vid));
    out.insert(out.end(), f.begin() + 12, f.end());
  } else if (mode == kUntag && tagged) {
    out.insert(out.end(), f.begin(), f.begin() + 12);
    out.insert(out.end(), f.begin() + 16, f.end());
    if (out.size() < 60 + (cfg_[q].header ? 2 : 0))
      out.resize(60 + (cfg_[q].header ? 2 : 0), 0);  // the shortest frame again
  } else {
    out.insert(out.end(), f.begin(), f.end());
  }
  size_t skip = cfg_[q].header ? 2 : 0;
  count_tx(q, out.data() + skip, out.size() - skip);
  CablePort* c = ports_[q].cable;
  if (!c)
    return;
  if (q == cpu_)
    c->receive(std::move(out));
  else
    c->send(out);
}

std::unique_ptr<Switch> make_switch(DeviceContext& ctx, const SwitchModel& model) {
  return model.family == SwitchModel::kIp17xx ? make_ip17xx_switch(ctx, model) : make_ar8xxx_switch(ctx, model);
}

}  // namespace zemu
