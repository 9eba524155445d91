// The defaults of the limits on kernel memory that one unprivileged user can
// pin, scaled with the board's RAM. Each kind may take at most an eighth of
// RAM with its objects at their worst-case cost (the smallest object the
// limit lets through, rounded as the allocator rounds it); on a board large
// enough the fixed figure of the interface is kept. A limit is never below
// one object, so below 16 MiB one message queue passes the share. A value
// root writes stays as written: these are only the start-up values.
//
// The costs are upper bounds the kernel code holds its records to with
// static_assert where the record is defined.
#pragma once

namespace zavik::mem_share {

// The byte figure each kind may reach: an eighth of RAM.
constexpr unsigned long share_bytes(unsigned long ram_pages, unsigned long page_size) {
  return ram_pages / 8 * page_size;
}

constexpr unsigned long at_least_one(unsigned long n) { return n ? n : 1; }
constexpr unsigned long lower(unsigned long a, unsigned long b) { return a < b ? a : b; }

// The smallest allocation the general allocator makes (a cache line: the
// allocator aligns every object to one).
inline constexpr unsigned long MIN_ALLOC = 128;

// ---- Open files: fs.file-max (administrators may pass it).
// A /proc file after a read holds its file record, its sequence record and a
// page of buffer: the dearest file an unprivileged open makes.
constexpr unsigned long file_cost(unsigned long page_size) { return page_size + 1024; }
// The figure of the memory formula, lowered so that that many such files fit
// the share.
constexpr unsigned long file_max(unsigned long formula, unsigned long ram_pages, unsigned long page_size) {
  return at_least_one(lower(formula, share_bytes(ram_pages, page_size) / file_cost(page_size)));
}

// ---- Pipes: fs.pipe-user-pages-soft, in pages of pipe buffers (one page each).
inline constexpr unsigned long PIPE_USER_PAGES_SOFT = 16 * 1024;
constexpr unsigned long pipe_user_pages_soft(unsigned long ram_pages) {
  return at_least_one(lower(PIPE_USER_PAGES_SOFT, ram_pages / 8));
}

// ---- SysV message queues: kernel.msgmni. A queue holds at most msgmnb bytes
// and at most msgmnb messages; zero-length messages cost a smallest
// allocation each, which is the queue's worst case.
inline constexpr unsigned long MSGMNI = 32000;
inline constexpr unsigned long MSG_QUEUE_COST = 512;  // the queue record
constexpr unsigned long msg_queue_cost(unsigned long msgmnb) { return msgmnb * MIN_ALLOC + MSG_QUEUE_COST; }
constexpr unsigned long msgmni(unsigned long ram_pages, unsigned long page_size, unsigned long msgmnb) {
  return at_least_one(lower(MSGMNI, share_bytes(ram_pages, page_size) / msg_queue_cost(msgmnb)));
}

// ---- SysV semaphores: SEMMNS and SEMMNI of kernel.sem, half the share each.
// A set is one allocation rounded up to a power of two, so a semaphore costs
// at most twice its record and a set at most twice its header.
inline constexpr unsigned long SEMMNS = 1024000000, SEMMNI = 32000;
inline constexpr unsigned long SEM_COST = 2 * 32;       // twice a semaphore record
inline constexpr unsigned long SEM_SET_COST = 2 * 256;  // twice a set header with one semaphore
constexpr unsigned long semmns(unsigned long ram_pages, unsigned long page_size) {
  return at_least_one(lower(SEMMNS, share_bytes(ram_pages, page_size) / 2 / SEM_COST));
}
constexpr unsigned long semmni(unsigned long ram_pages, unsigned long page_size) {
  return at_least_one(lower(SEMMNI, share_bytes(ram_pages, page_size) / 2 / SEM_SET_COST));
}

// ---- SysV shared memory: kernel.shmall (pages) and kernel.shmmax (bytes).
// A one-page segment also holds its record, file, inode and name.
inline constexpr unsigned long SHMALL = 0xFEFFFFFFUL, SHMMAX = 0xFEFFFFFFUL;
inline constexpr unsigned long SHM_SEG_COST = 2048;
constexpr unsigned long shmall(unsigned long ram_pages, unsigned long page_size) {
  return at_least_one(lower(SHMALL, share_bytes(ram_pages, page_size) / (page_size + SHM_SEG_COST)));
}
constexpr unsigned long shmmax(unsigned long ram_pages, unsigned long page_size) {
  return lower(SHMMAX, shmall(ram_pages, page_size) * page_size);
}

// ---- inotify: max_queued_events per instance and max_user_instances. An
// event with a name of up to 255 bytes is one allocation of at most 512 bytes.
inline constexpr unsigned long INOTIFY_EVENTS = 16384, INOTIFY_INSTANCES = 128;
inline constexpr unsigned long INOTIFY_EVENT_COST = 512;
// The queue takes a sixteenth of the share, so that 16 instances fill it.
constexpr unsigned long inotify_max_queued_events(unsigned long ram_pages, unsigned long page_size) {
  return at_least_one(lower(INOTIFY_EVENTS, share_bytes(ram_pages, page_size) / 16 / INOTIFY_EVENT_COST));
}
constexpr unsigned long inotify_max_user_instances(unsigned long ram_pages, unsigned long page_size) {
  return at_least_one(lower(INOTIFY_INSTANCES, share_bytes(ram_pages, page_size) /
                                                   (inotify_max_queued_events(ram_pages, page_size) *
                                                    INOTIFY_EVENT_COST)));
}

// ---- Kinds the interface gives no limit: a bound per user, checked for
// unprivileged users only.
// Bytes of buffers queued on local sockets, charged to the sender's user.
constexpr unsigned long unix_user_bytes(unsigned long ram_pages, unsigned long page_size) {
  return share_bytes(ram_pages, page_size);
}
// Bytes of buffers waiting in the receive queues of a user's netlink sockets.
constexpr unsigned long netlink_user_bytes(unsigned long ram_pages, unsigned long page_size) {
  return share_bytes(ram_pages, page_size);
}
// Record locks (and the requests being made) a user holds; a lock record is
// one object of its own cache, at most this size.
inline constexpr unsigned long LOCK_COST = 256;
constexpr unsigned long user_locks(unsigned long ram_pages, unsigned long page_size) {
  return at_least_one(share_bytes(ram_pages, page_size) / LOCK_COST);
}

// Bytes of SysV semaphore undo records (one per process and set used with
// SEM_UNDO, its size growing with the set's), charged to the process's user.
constexpr unsigned long sem_undo_bytes(unsigned long ram_pages, unsigned long page_size) {
  return share_bytes(ram_pages, page_size);
}
// Connections the user's listeners hold, embryonic or waiting to be
// accepted; each is at most a request record and a child socket with the
// buffers of its handshake.
inline constexpr unsigned long LISTEN_CHILD_COST = 4096;
constexpr unsigned long listen_children(unsigned long ram_pages, unsigned long page_size) {
  return at_least_one(share_bytes(ram_pages, page_size) / LISTEN_CHILD_COST);
}
// Multicast memberships of the user's sockets, IPv4 and IPv6 together: a
// join holds its socket's record and at most one device record (a slot of a
// membership's source list, which may hold a device source record, counts
// as one more).
inline constexpr unsigned long MCAST_JOIN_COST = 1024;
constexpr unsigned long mcast_joins(unsigned long ram_pages, unsigned long page_size) {
  return at_least_one(share_bytes(ram_pages, page_size) / MCAST_JOIN_COST);
}

}  // namespace zavik::mem_share
