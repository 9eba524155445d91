// Host halves of the two pipe-buffer operation tables the I/O vector
// iterator creates buffers with.
#include <zavik/mm_types.h>
#include <zavik/pipe_fs_i.h>

namespace zavik {

namespace {

void anon_pipe_buf_release(pipe_info *, pipe_buffer *buf) { __free_page(buf->page); }
void page_cache_pipe_buf_release(pipe_info *, pipe_buffer *buf) { put_page(buf->page); }

}  // namespace

const pipe_buf_operations default_pipe_buf_ops = {.release = anon_pipe_buf_release};
const pipe_buf_operations page_cache_pipe_buf_ops = {.release = page_cache_pipe_buf_release};

}  // namespace zavik
