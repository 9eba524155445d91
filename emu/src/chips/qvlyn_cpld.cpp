// The qvlyn board's CPLD: command bytes, the output register and the NAND
// data path.
#include "chips/qvlyn_cpld.h"

#include <cstdio>

#include "flash/nand_chip.h"

namespace zemu {

namespace {

constexpr u32 kIocDo = kSpiMosi, kIocDo2 = kSpiMosi2;

}  // namespace

void QvlynCpld::reset() {
  selected_ = false;
  outputs_ = 0;
  out_ = 0xff;
  pending_.clear();
}

void QvlynCpld::nand_write(u8 b) {
  NandChip* chip = nand_ ? *nand_ : nullptr;
  if (!chip || (outputs_ & 0x80))
    return;
  if (outputs_ & 0x40)
    chip->command(b);
  else if (outputs_ & 0x20)
    chip->address(b);
  else
    chip->write(b);
  if (after_write_)
    after_write_();
}

void QvlynCpld::select(bool selected) {
  if (selected == selected_)
    return;
  selected_ = selected;
  bit_ = 0;
  in_ = 0;
  if (selected) {
    count_ = 0;
    dual_ = false;
    pending_.clear();
    return;
  }
  if (cmd_ == 0x08 && !pending_.empty()) {
    // The last dual byte only moves the final data byte through.
    for (size_t i = 0; i + 1 < pending_.size(); ++i)
      nand_write(pending_[i]);
    pending_.clear();
  }
}

bool QvlynCpld::clock(u32 ioc) {
  if (dual_) {
    in_ = static_cast<u8>((in_ << 2) | (ioc & kIocDo ? 2 : 0) | (ioc & kIocDo2 ? 1 : 0));
    bit_ += 2;
  } else {
    in_ = static_cast<u8>((in_ << 1) | (ioc & kIocDo ? 1 : 0));
    bit_ += 1;
  }
  // Command 0x0a: after its 0x00 byte each byte clocked is one data cycle
  // of the NAND chip (0xff without one, or while nCE is high), fetched at
  // the byte's first clock.
  bool miso = true;
  if (cmd_ == 0x0a && count_ >= 2 && !dual_) {
    if (bit_ == 1) {
      NandChip* chip = nand_ ? *nand_ : nullptr;
      out_ = chip && !(outputs_ & 0x80) ? chip->read() : 0xff;
    }
    miso = (out_ >> (8 - bit_)) & 1;
  }
  if (bit_ == 8) {
    bit_ = 0;
    byte_in(in_);
  }
  return miso;
}

void QvlynCpld::byte_in(u8 b) {
  auto set_outputs = [this](u32 v) {
    if (trace_ && v != outputs_)
      std::fprintf(stderr, "qvlyn-cpld: outputs 0x%03x\n", v);
    outputs_ = v;
  };
  ++count_;
  if (count_ == 1) {
    cmd_ = b;
    if (trace_)
      std::fprintf(stderr, "qvlyn-cpld: command %02x\n", b);
    switch (b) {
      case 0x08:
        dual_ = true;
        break;
      case 0x0c:
        set_outputs(outputs_ | 0x100);
        break;
      case 0x0d:
        set_outputs(outputs_ & ~0x100u);
        break;
      default:
        break;
    }
    return;
  }
  switch (cmd_) {
    case 0x08:
      pending_.push_back(b);
      break;
    case 0x09:
      if (count_ == 2) {
        if (trace_)
          std::fprintf(stderr, "qvlyn-cpld: configuration %02x\n", b);
        set_outputs((outputs_ & 0x100) | b);
      }
      break;
    default:
      break;
  }
}

}  // namespace zemu
