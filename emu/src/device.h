// What a device model sees of its board: virtual time, events, interrupt
// lines, and for a DMA master the RAM it reaches.
#pragma once
#include "events.h"

namespace zemu {

class Bus;
class Cpu;

// An interrupt input (a processor line IP2..IP6, or an input of an SoC
// interrupt controller). Devices drive it as a level.
class IrqLine {
 public:
  virtual ~IrqLine() = default;
  virtual void set(bool level) = 0;
};

class DeviceContext {
 public:
  virtual ~DeviceContext() = default;
  // Virtual time counts ticks: the processor retires one instruction a tick
  // and a clock cycle of it lasts cycle_ticks() ticks (the board's speed;
  // 1 by default, when ticks are cycles). Devices time themselves in ticks
  // derived from cpu_hz() or cycle_ticks(), never from instruction counts.
  virtual u64 now() = 0;                        // current tick
  virtual u64 cpu_hz() const = 0;               // ticks per virtual second
  virtual u64 cycle_ticks() const { return 1; }
  virtual u64 schedule(u64 when, EventQueue::Fn fn) = 0;
  virtual void cancel(u64 event) = 0;
  virtual void note_progress() = 0;             // the guest visibly moved on (hang detector)
  // An access the model does not implement: reported on stderr, never silent.
  virtual void unmodelled(const char* device, u32 offset, unsigned size, bool write, u32 value) = 0;
};

// What a device with a DMA engine reaches: guest RAM on the physical bus, and
// the processor, told of each write so that code translated from the bytes
// written is dropped.
struct DmaContext {
  Bus& bus;
  Cpu& cpu;
};

}  // namespace zemu
