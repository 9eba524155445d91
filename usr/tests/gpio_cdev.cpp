// The GPIO character device from user space on the SoC chip, with pin 3
// wired to pin 5 by the emulator (--gpio-loop 3:5): chip and line
// information, the request checks, a line handle driving pin 3 and an event
// line on pin 5 reporting each edge as a 16-byte record, the 16-record queue,
// and an active-low event line.
#include <zu.h>

#include "gpio_common.h"

using namespace zu;

namespace {

// These are the MIPS values of the Linux flags. O_NONBLOCK is 0x80 here, not the 0x800 of most
// other platforms.
constexpr int O_NONBLOCK = 0x80, F_GETFL = 3, F_SETFL = 4, F_GETFD = 1;

constexpr u32 REQ_INPUT = 1, REQ_OUTPUT = 2, REQ_ACTIVE_LOW = 4, REQ_OPEN_DRAIN = 8;
// The same numbers ask for edges in eventflags and come back as the id of a record, so a falling
// edge reads as id 2.
constexpr u32 EV_RISING = 1, EV_FALLING = 2;
// Bits of lineinfo.flags, a separate set from the REQ_ bits: 1 means in use here but input in a
// request.
constexpr u32 LINE_KERNEL = 1, LINE_IS_OUT = 2, LINE_OPEN_DRAIN = 8;
constexpr u32 kOut = 3, kIn = 5;  // wired by the emulator

struct chipinfo {
  char name[32], label[32];
  u32 lines;
};
struct lineinfo {
  u32 offset, flags;
  char name[32], consumer[32];
};
struct handle_request {
  u32 offsets[64];
  u32 flags;
  u8 defaults[64];
  char label[32];
  u32 lines;
  // Written by the kernel on success. The caller owns the descriptor, and the lines stay taken
  // until it is closed.
  int fd;
};
struct event_request {
  u32 offset, handleflags, eventflags;
  char label[32];
  int fd;
};
struct event_data {
  u64 timestamp;
  u32 id, pad;
};
struct pollfd {
  int fd;
  short events, revents;
};
// The kernel reads and writes these structures as raw bytes, so a changed field or padding would
// shift what follows. For example, handle_request is 256 + 4 + 64 + 32 + 4 + 4 = 364.
static_assert(sizeof(chipinfo) == 68 && sizeof(lineinfo) == 72 && sizeof(handle_request) == 364 &&
              sizeof(event_request) == 48 && sizeof(event_data) == 16);

int failures;
// A failed check is counted and the run goes on, so one run can report several failures. main
// turns the count into the exit status.
void check(bool ok, const char *what, long got) {
  if (!ok) {
    printf("gpio_cdev: FAILED: %s (got %ld)\n", what, got);
    failures++;
  }
}

long ioctl(int fd, unsigned long cmd, void *arg) { return zu_syscall(NR_ioctl, fd, long(cmd), long(arg)); }
// There is no bound: dst must have room for src and its final zero, so a label may have at most 31
// characters.
void copy(char *dst, const char *src) {
  while ((*dst++ = *src++)) {
  }
}
void zero(void *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    static_cast<u8 *>(p)[i] = 0;
}
void sleep_ms(long ms) {
  // The whole delay goes into the nanoseconds field, which must stay below one second, so ms has
  // to be under 1000.
  long ts[2] = {0, ms * 1000000};
  zu_syscall(NR_nanosleep, long(ts), 0);
}

int request_handle(int chip, u32 flags, const u32 *offsets, u32 lines, const char *label, u8 value = 0) {
  handle_request req;
  zero(&req, sizeof(req));
  // The copy stops at the 64 array entries while req.lines still carries the caller's count. A
  // request for 65 lines thus reaches the kernel's own check without writing past the arrays.
  for (u32 i = 0; i < lines && i < 64; i++) {
    req.offsets[i] = offsets[i];
    req.defaults[i] = value;
  }
  req.flags = flags;
  req.lines = lines;
  copy(req.label, label);
  long r = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req);
  return r < 0 ? int(r) : req.fd;
}

int request_event(int chip, u32 offset, u32 handleflags, u32 eventflags, const char *label) {
  event_request req;
  zero(&req, sizeof(req));
  req.offset = offset;
  req.handleflags = handleflags;
  req.eventflags = eventflags;
  copy(req.label, label);
  long r = ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, &req);
  return r < 0 ? int(r) : req.fd;
}

long set_value(int handle, u8 v) {
  // Only the first byte is v and the other 63 are zero. The handles used here have one line, so
  // the first byte is the one that counts.
  u8 data[64] = {v};
  long r = ioctl(handle, GPIOHANDLE_SET_LINE_VALUES_IOCTL, data);
  sleep_ms(2);  // the event line's interrupt thread runs meanwhile
  return r;
}

// Returns ~0u on failure, which has every flag bit set and so fails a check that expects a bit to
// be clear. A consumer buffer needs room for 32 bytes and is written only on success.
u32 line_flags(int chip, u32 offset, char *consumer = nullptr) {
  lineinfo li;
  zero(&li, sizeof(li));
  li.offset = offset;
  if (ioctl(chip, GPIO_GET_LINEINFO_IOCTL, &li) < 0)
    return ~0u;
  if (consumer)
    copy(consumer, li.consumer);
  return li.flags;
}

void information(int chip) {
  chipinfo ci;
  zero(&ci, sizeof(ci));
  long r = ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &ci);
  check(r == 0 && !strcmp(ci.name, "gpiochip0") && !strcmp(ci.label, "ath79-gpio") && ci.lines == 32,
        "chip information", r);
  lineinfo li;
  zero(&li, sizeof(li));
  li.offset = 32;
  check(ioctl(chip, GPIO_GET_LINEINFO_IOCTL, &li) == -EINVAL, "line information of offset 32", 0);
  check(ioctl(chip, 0xC048B4FF, &li) == -EINVAL, "an unknown ioctl", 0);
  // A free line may have been left in either direction, so both are accepted, but no other flag
  // may be set.
  check(line_flags(chip, kOut) == 0 || line_flags(chip, kOut) == LINE_IS_OUT, "a free line", line_flags(chip, kOut));
}

void request_checks(int chip) {
  u32 many[65];
  // The modulo keeps each offset within 0 to 31 (entry 64 becomes 0), so no offset out of range
  // can cause the refusal of 65 lines.
  for (u32 i = 0; i < 65; i++)
    many[i] = i % 32;
  check(request_handle(chip, REQ_INPUT, many, 65, "t") == -EINVAL, "65 lines", 0);
  check(request_handle(chip, REQ_INPUT, many, 0, "t") == -EINVAL, "0 lines", 0);
  check(request_handle(chip, REQ_INPUT | REQ_OUTPUT, many, 1, "t") == -EINVAL, "input and output", 0);
  check(request_handle(chip, 0x20, many, 1, "t") == -EINVAL, "an unknown flag", 0);
  u32 off32 = 32;
  check(request_handle(chip, REQ_INPUT, &off32, 1, "t") == -EINVAL, "offset 32", 0);
  check(request_event(chip, kIn, REQ_OUTPUT, EV_RISING, "t") == -EINVAL, "an output event line", 0);
  check(request_event(chip, kIn, REQ_INPUT, 4, "t") == -EINVAL, "an unknown event flag", 0);

  // The second line is taken: the first is free again afterwards.
  u32 one = kOut;
  int held = request_handle(chip, REQ_INPUT, &one, 1, "held");
  check(held >= 0, "a handle on one line", held);
  u32 pair[2] = {4, kOut};
  check(request_handle(chip, REQ_INPUT, pair, 2, "t") == -EBUSY, "a handle over a used line", 0);
  check(!(line_flags(chip, 4) & LINE_KERNEL), "line 4 freed after the refusal", line_flags(chip, 4));
  char consumer[32];
  check(line_flags(chip, kOut, consumer) & LINE_KERNEL, "a held line in use", line_flags(chip, kOut));
  check(!strcmp(consumer, "held"), "the consumer label", 0);
  close(held);
  check(!(line_flags(chip, kOut) & LINE_KERNEL), "a closed handle's line", line_flags(chip, kOut));

  // Open drain counts as output; 64 distinct lines would need 64 free lines.
  int od = request_handle(chip, REQ_OUTPUT | REQ_OPEN_DRAIN, &one, 1, "od", 1);
  // Read while od is still open, because closing the handle gives the line up.
  u32 f = line_flags(chip, kOut);
  check(od >= 0 && (f & (LINE_OPEN_DRAIN | LINE_IS_OUT)) == (LINE_OPEN_DRAIN | LINE_IS_OUT), "open drain flags", f);
  if (od >= 0)
    close(od);
}

void events(int chip) {
  u32 out = kOut;
  // Driving pin 3 low from the start makes the first write of 1 a real rising edge on pin 5.
  int h = request_handle(chip, REQ_OUTPUT, &out, 1, "driver", 0);
  int e = request_event(chip, kIn, REQ_INPUT, EV_RISING | EV_FALLING, "watcher");
  check(h >= 0 && e >= 0, "a handle and an event line", h < 0 ? h : e);
  if (h < 0 || e < 0)
    return;
  check(zu_syscall(NR_fcntl, e, F_GETFD) == 1, "the event file is close-on-exec", 0);

  event_data ev[20];
  // The file still blocks at this point, so the short size has to be refused before any wait for
  // an event, or the program would hang here.
  check(read(e, ev, 15) == -EINVAL, "a 15-byte read", 0);
  zu_syscall(NR_fcntl, e, F_SETFL, zu_syscall(NR_fcntl, e, F_GETFL) | O_NONBLOCK);
  check(read(e, ev, sizeof(ev)) == -EAGAIN, "an empty non-blocking read", 0);
  pollfd p = {e, 1, 0};
  check(zu_syscall(NR_poll, long(&p), 1, 0) == 0, "poll of an empty event line", p.revents);

  set_value(h, 1);
  set_value(h, 0);
  check(zu_syscall(NR_poll, long(&p), 1, 0) == 1 && (p.revents & 1), "poll after edges", p.revents);
  // 40 bytes hold two records of 16 with 8 left over; the read must return 32 and no partial
  // record.
  long n = read(e, ev, 40);  // room for two whole records
  check(n == 32 && ev[0].id == 1 && ev[1].id == 2 && ev[1].timestamp >= ev[0].timestamp && ev[0].timestamp,
        "a rising and a falling record", n);
  u8 vals[64] = {};
  check(ioctl(e, GPIOHANDLE_GET_LINE_VALUES_IOCTL, vals) == 0 && vals[0] == 0, "the event line's value", vals[0]);
  check(ioctl(e, GPIOHANDLE_SET_LINE_VALUES_IOCTL, vals) == -EINVAL, "setting values on an event line", 0);
  check(ioctl(h, GPIOHANDLE_GET_LINE_VALUES_IOCTL, vals) == 0 && vals[0] == 0, "the handle's value", vals[0]);

  // Seventeen edges unread: the queue keeps sixteen.
  for (int i = 0; i < 17; i++)
    set_value(h, u8((i + 1) & 1));
  // The writes run 1, 0, 1 and so on, ending with 1. Keeping the oldest sixteen gives a rising
  // record first and a falling one last; dropping the oldest instead would swap them. The buffer
  // has 20 slots, so a seventeenth record would show in n.
  n = read(e, ev, sizeof(ev));
  check(n == 16 * 16 && ev[0].id == 1 && ev[15].id == 2, "sixteen records kept of seventeen", n);
  check(read(e, ev, sizeof(ev)) == -EAGAIN, "the seventeenth lost", 0);
  // The seventeenth write left the pin high. Lowering it now lets the active-low part begin with a
  // physical rise, and the record this edge makes goes away with the close of e.
  set_value(h, 0);
  close(e);

  // Active low, rising only: the physical falling edge reads logical 1.
  e = request_event(chip, kIn, REQ_INPUT | REQ_ACTIVE_LOW, EV_RISING, "low");
  check(e >= 0, "an active-low event line", e);
  if (e >= 0) {
    set_value(h, 1);  // physical rise: logical fall, not asked for
    set_value(h, 0);  // physical fall: logical rise
    // Without this the read would block forever if no record had come, instead of failing the
    // check.
    zu_syscall(NR_fcntl, e, F_SETFL, O_NONBLOCK);
    n = read(e, ev, sizeof(ev));
    check(n == 16 && ev[0].id == 1, "one rising record of an active-low line", n);
    close(e);
  }
  close(h);
}

u32 count() {
  u32 v;
  // rdhwr $2 reads the cycle counter from user mode. The push and pop limit the mips32r2 setting
  // to this instruction, and volatile keeps the compiler from merging two reads.
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

// Instructions from the write that makes the edge to the event record in
// hand, best of 8 (the counter runs at half the instruction rate): the
// write, the interrupt, its thread and the blocked reader's wake-up and copy.
void bench(int chip) {
  u32 out = kOut;
  int h = request_handle(chip, REQ_OUTPUT, &out, 1, "bench", 0);
  int e = request_event(chip, kIn, REQ_INPUT, EV_RISING | EV_FALLING, "bench");
  if (h < 0 || e < 0)
    return;
  u32 best = ~0u;
  event_data ev;
  for (int i = 0; i < 8; i++) {
    // The value alternates 1, 0, 1, 0 from a low start, so each write makes exactly one edge.
    u8 data[64] = {u8((i + 1) & 1)};
    u32 t0 = count();
    // Called directly because set_value would add its 2 ms sleep to the measurement.
    ioctl(h, GPIOHANDLE_SET_LINE_VALUES_IOCTL, data);
    long n = read(e, &ev, sizeof(ev));
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 is 0x20
    // ticks, or 64 instructions.
    u32 spent = (count() - t0) * 2;
    if (n == 16 && spent < best)
      best = spent;
  }
  // Only a report: the figure is not checked and cannot fail the test. It stays at 4294967295 if
  // no read returned a whole record.
  printf("gpio bench: pin edge to a readable event record %u instructions (report)\n", best);
  close(e);
  close(h);
}

}  // namespace

int main(int, char **, char **) {
  int chip = int(open_gpiochip0("/tmp/gpiochip0"));
  if (chip < 0) {
    printf("gpio_cdev: FAILED: opening the chip: %d\n", chip);
    return 1;
  }
  information(chip);
  // The stages share pins 3 and 5, so each must close its handles before the next asks for them,
  // or that request gets -EBUSY.
  request_checks(chip);
  events(chip);
  bench(chip);
  close(chip);
  return failures ? 1 : 0;
}
