// Direct I/O of block-mapped files: data moves between the caller's pages
// and the device without the page cache, through the file system's
// block-mapping callback.
#pragma once

#include <zavik/buffer_head.h>
#include <zavik/fs.h>

namespace zavik {

struct bio;
struct block_device;
struct iov_iter;

// Flags of __blockdev_direct_IO.
inline constexpr int DIO_LOCKING = 0x1;         // reads take the inode lock and flush the range first
inline constexpr int DIO_SKIP_HOLES = 0x2;      // writes allocate no blocks inside the file size
inline constexpr int DIO_ASYNC_EXTEND = 0x4;    // asynchronous writes may extend the file
inline constexpr int DIO_SKIP_DIO_COUNT = 0x8;  // the request is not counted in i_dio_count

// The file system's completion: bytes done (or an error) at offset; a
// non-zero return replaces the result.
using dio_iodone_t = int(file_io_control *iocb, loff_t offset, ssize_t bytes, void *priv);
// Submits a bio in place of submit_bio; file_offset is its first byte's.
using dio_submit_t = void(bio *b, inode *inode, loff_t file_offset);

// Runs the request: bytes transferred, -EIOCBQUEUED for a queued
// asynchronous request, or a negative error.
ssize_t __blockdev_direct_IO(file_io_control *iocb, inode *inode, block_device *bdev, iov_iter *iter,
                             get_block_t *get_block, dio_iodone_t *end_io, dio_submit_t *submit_io, int flags);
// The completion a submit_io callback's bios end with.
void dio_end_io(bio *b);
// Creates the super block's completion queue "dio/<id>"; 0 or -ENOMEM.
int sb_init_dio_done_wq(super_block *sb);
// Reports cached pages a direct write could not invalidate.
void dio_warn_stale_pagecache(file *filp);

}  // namespace zavik
