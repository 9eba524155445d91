// The firmware loader: the built-in table (empty here), then the search
// directories of the root file system, then a device of the class
// "firmware" whose "loading" and "data" files let a user-space helper feed
// the image. One shared buffer per name serves every request for it.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <zavik/binfmts.h>
#include <zavik/capability.h>
#include <zavik/completion.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/firmware.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/kref.h>
#include <zavik/list.h>
#include <zavik/mm_types.h>
#include <zavik/module.h>
#include <zavik/mutex.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/reboot.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/sysfs.h>
#include <zavik/umh.h>
#include <zavik/vmalloc.h>
#include <zavik/workqueue.h>

namespace zavik {

extern pgprot_t _page_cachable_default;

namespace {

// Request options.
constexpr unsigned FW_OPT_UEVENT = 1, FW_OPT_NOWAIT = 2, FW_OPT_USERHELPER = 4, FW_OPT_NO_WARN = 8,
                   FW_OPT_NOCACHE = 16;

constexpr long MAX_JIFFY_OFFSET = 0x3ffffffe;
// The page count of a fed image is kept in a signed 32-bit number.
constexpr loff_t FW_FEED_LIMIT = 0x80000000ll;

enum fw_status { FW_STATUS_UNKNOWN = 0, FW_STATUS_LOADING = 1, FW_STATUS_DONE = 2, FW_STATUS_ABORTED = 3 };

struct fw_state {
  completion done;
  fw_status status;
};

struct firmware_buf {
  kref ref;
  list_head list;  // in the loader's list of buffers
  fw_state fw_st;
  void *data;
  size_t size;
  size_t allocated_size;  // the caller's buffer size, else 0
  bool is_paged_buf;      // user space feeds the image into pages
  bool need_uevent;
  page **pages;
  int nr_pages;
  int page_array_size;
  list_head pending_list;  // in the pending-fallback list
  const char *fw_id;
};

struct firmware_priv {
  bool nowait;
  firmware *fw;
  firmware_buf *buf;
  device dev;
};

DEFINE_MUTEX(fw_lock);
LIST_HEAD(fw_buffers);
LIST_HEAD(pending_fw_head);
int loading_timeout = 60;  // seconds

// Built-in images (none in this build; the lookup still runs first).
struct builtin_fw {
  const char *name;
  const void *data;
  unsigned long size;
};
constexpr builtin_fw builtin_fws[] = {{nullptr, nullptr, 0}};

bool fw_get_builtin_firmware(firmware *fw, const char *name, void *buf, size_t size) {
  for (const builtin_fw &b : builtin_fws) {
    if (b.name && !strcmp(name, b.name)) {
      fw->size = b.size;
      fw->data = static_cast<const u8 *>(b.data);
      if (buf && fw->size <= size)
        memcpy(buf, fw->data, fw->size);
      return true;
    }
  }
  return false;
}

bool fw_is_builtin_firmware(const firmware *fw) {
  for (const builtin_fw &b : builtin_fws)
    if (b.name && fw->data == b.data)
      return true;
  return false;
}

void fw_state_set(fw_state *st, fw_status s) {
  st->status = s;
  if (s == FW_STATUS_DONE || s == FW_STATUS_ABORTED)
    complete_all(&st->done);
}
bool fw_is(const fw_state *st, fw_status s) { return st->status == s; }

// 0 when done, -ENOENT when aborted, -ETIMEDOUT, or the kill's error.
long fw_state_wait_timeout(fw_state *st, long timeout) {
  long ret = wait_for_completion_killable_timeout(&st->done, static_cast<unsigned long>(timeout));
  if (ret != 0 && fw_is(st, FW_STATUS_ABORTED))
    return -ENOENT;
  if (!ret)
    return -ETIMEDOUT;
  return ret < 0 ? ret : 0;
}

firmware_buf *__allocate_fw_buf(const char *fw_name, void *dbuf, size_t size) {
  auto *buf = static_cast<firmware_buf *>(kzalloc(sizeof(firmware_buf), GFP_ATOMIC));
  if (!buf)
    return nullptr;
  buf->fw_id = kstrdup_const(fw_name, GFP_ATOMIC);
  if (!buf->fw_id) {
    kfree(buf);
    return nullptr;
  }
  kref_init(&buf->ref);
  init_completion(&buf->fw_st.done);
  buf->fw_st.status = FW_STATUS_UNKNOWN;
  INIT_LIST_HEAD(&buf->pending_list);
  buf->data = dbuf;
  buf->allocated_size = size;
  return buf;
}

// 1 when a buffer of that name exists (referenced), 0 when a new one was
// made, -ENOMEM.
int fw_lookup_and_allocate_buf(const char *fw_name, firmware_buf **out, void *dbuf, size_t size) {
  firmware_buf *buf;
  list_for_each_entry(buf, &fw_buffers, list) {
    if (!strcmp(buf->fw_id, fw_name)) {
      kref_get(&buf->ref);
      *out = buf;
      return 1;
    }
  }
  buf = __allocate_fw_buf(fw_name, dbuf, size);
  if (buf)
    list_add(&buf->list, &fw_buffers);
  *out = buf;
  return buf ? 0 : -ENOMEM;
}

void __fw_free_buf(kref *ref) {
  firmware_buf *buf = container_of(ref, firmware_buf, ref);
  list_del(&buf->list);
  if (buf->is_paged_buf) {
    vunmap(buf->data);
    for (int i = 0; i < buf->nr_pages; i++)
      __free_page(buf->pages[i]);
    vfree(buf->pages);
  } else if (!buf->allocated_size) {
    vfree(buf->data);
  }
  kfree_const(buf->fw_id);
  kfree(buf);
}

void fw_set_page_data(firmware_buf *buf, firmware *fw) {
  fw->priv = buf;
  fw->pages = buf->pages;
  fw->size = buf->size;
  fw->data = static_cast<const u8 *>(buf->data);
}

// Unlinks a pending buffer and fails its waiters; a done buffer stays.
void __fw_load_abort(firmware_buf *buf) {
  if (fw_is(&buf->fw_st, FW_STATUS_DONE))
    return;
  list_del_init(&buf->pending_list);
  fw_state_set(&buf->fw_st, FW_STATUS_ABORTED);
}

// ---- The file system ------------------------------------------------------------

int fw_get_filesystem_firmware(device *dev, firmware_buf *buf) {
  const char *release = utsname()->release;
  const struct {
    const char *dir, *release;
  } fw_path[] = {{fw_path_para, ""},
                 {"/lib/firmware/updates/", release},
                 {"/lib/firmware/updates", ""},
                 {"/lib/firmware/", release},
                 {"/lib/firmware", ""}};
  char *path = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
  if (!path)
    return -ENOMEM;
  loff_t msize = 0x7fffffff;
  kernel_read_file_id id = READING_FIRMWARE;
  if (buf->data) {
    id = READING_FIRMWARE_PREALLOC_BUFFER;
    msize = static_cast<loff_t>(buf->allocated_size);
  }
  int rc = -ENOENT;
  for (const auto &p : fw_path) {
    if (!p.dir[0])
      continue;
    int len = snprintf(path, PATH_MAX, "%s%s/%s", p.dir, p.release, buf->fw_id);
    if (len >= PATH_MAX) {
      rc = -ENAMETOOLONG;
      break;
    }
    buf->size = 0;
    loff_t size;
    rc = kernel_read_file_from_path(path, &buf->data, &size, msize, id);
    if (rc) {
      if (rc != -ENOENT)
        dev_warn(dev, "loading %s failed with error %d\n", path, rc);
      continue;
    }
    buf->size = static_cast<size_t>(size);
    fw_state_set(&buf->fw_st, FW_STATUS_DONE);
    break;
  }
  kfree(path);
  return rc;
}

int assign_fw(firmware *fw) {
  firmware_buf *buf = static_cast<firmware_buf *>(fw->priv);
  mutex_guard guard(&fw_lock);
  if (!buf->size || fw_is(&buf->fw_st, FW_STATUS_ABORTED))
    return -ENOENT;
  fw_set_page_data(buf, fw);
  return 0;
}

// ---- The fallback device ------------------------------------------------------

firmware_priv *to_firmware_priv(device *dev) { return container_of(dev, firmware_priv, dev); }

int fw_map_pages_buf(firmware_buf *buf) {
  if (!buf->is_paged_buf)
    return 0;
  vunmap(buf->data);
  pgprot_t ro = (_PAGE_KERNEL_BITS & ~(_PAGE_WRITE | _PAGE_DIRTY | _PAGE_MODIFIED)) | _page_cachable_default |
                _PAGE_GLOBAL;
  buf->data = vmap(buf->pages, static_cast<unsigned>(buf->nr_pages), 0, ro);
  return buf->data ? 0 : -ENOMEM;
}

ssize_t firmware_loading_show(device *dev, device_attribute *, char *buf) {
  firmware_priv *fw_priv = to_firmware_priv(dev);
  int loading = 0;
  mutex_guard guard(&fw_lock);
  if (fw_priv->buf)
    loading = fw_is(&fw_priv->buf->fw_st, FW_STATUS_LOADING);
  return sprintf(buf, "%d\n", loading);
}

void fw_free_pages(firmware_buf *buf) {
  for (int i = 0; i < buf->nr_pages; i++)
    __free_page(buf->pages[i]);
  vfree(buf->pages);
  buf->pages = nullptr;
  buf->page_array_size = 0;
  buf->nr_pages = 0;
}

ssize_t firmware_loading_store(device *dev, device_attribute *, const char *buf, size_t count) {
  firmware_priv *fw_priv = to_firmware_priv(dev);
  int loading = static_cast<int>(simple_strtol(buf, nullptr, 10));
  ssize_t written = static_cast<ssize_t>(count);
  mutex_guard guard(&fw_lock);
  firmware_buf *fw_buf = fw_priv->buf;
  if (!fw_buf || fw_is(&fw_buf->fw_st, FW_STATUS_ABORTED))
    return written;
  switch (loading) {
    case 1:
      // A new load discards any partial one.
      if (!fw_is(&fw_buf->fw_st, FW_STATUS_DONE)) {
        fw_free_pages(fw_buf);
        fw_buf->size = 0;
        fw_buf->fw_st.status = FW_STATUS_LOADING;
      }
      return written;
    case 0:
      if (fw_is(&fw_buf->fw_st, FW_STATUS_LOADING)) {
        // Every request waiting on the buffer sees the one mapping.
        int rc = fw_map_pages_buf(fw_buf);
        list_del_init(&fw_buf->pending_list);
        if (rc) {
          dev_err(dev, "%s: map pages failed\n", "firmware_loading_store");
          fw_state_set(&fw_buf->fw_st, FW_STATUS_ABORTED);
          return rc;
        }
        fw_state_set(&fw_buf->fw_st, FW_STATUS_DONE);
        return written;
      }
      [[fallthrough]];
    default:
      dev_err(dev, "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
      [[fallthrough]];
    case -1:
      __fw_load_abort(fw_buf);
      return written;
  }
}

device_attribute dev_attr_loading = {{"loading", 0644}, firmware_loading_show, firmware_loading_store};

ssize_t firmware_data_read(file *, kobject *kobj, bin_attribute *, char *buffer, loff_t offset, size_t count) {
  firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
  mutex_guard guard(&fw_lock);
  firmware_buf *buf = fw_priv->buf;
  if (!buf || fw_is(&buf->fw_st, FW_STATUS_DONE))
    return -ENODEV;
  if (offset > static_cast<loff_t>(buf->size))
    return 0;
  count = min(count, buf->size - static_cast<size_t>(offset));
  size_t off = static_cast<size_t>(offset), left = count;
  if (buf->data) {
    memcpy(buffer, static_cast<char *>(buf->data) + off, count);
    return static_cast<ssize_t>(count);
  }
  while (left) {
    size_t page_nr = off >> PAGE_SHIFT, page_ofs = off & (PAGE_SIZE - 1);
    size_t page_cnt = min<size_t>(PAGE_SIZE - page_ofs, left);
    memcpy(buffer, static_cast<char *>(page_address(buf->pages[page_nr])) + page_ofs, page_cnt);
    buffer += page_cnt;
    off += page_cnt;
    left -= page_cnt;
  }
  return static_cast<ssize_t>(count);
}

// Room for min_size bytes of pages; a failure aborts the load.
int fw_realloc_buffer(firmware_buf *buf, size_t min_size) {
  int pages_needed = static_cast<int>(PAGE_ALIGN(min_size) >> PAGE_SHIFT);
  if (buf->page_array_size < pages_needed) {
    int new_array_size = max(pages_needed, buf->page_array_size * 2);
    auto **new_pages = static_cast<page **>(vmalloc(static_cast<unsigned long>(new_array_size) * sizeof(page *)));
    if (!new_pages) {
      __fw_load_abort(buf);
      return -ENOMEM;
    }
    if (buf->page_array_size)
      memcpy(new_pages, buf->pages, static_cast<size_t>(buf->page_array_size) * sizeof(page *));
    memset(&new_pages[buf->page_array_size], 0,
           sizeof(page *) * static_cast<size_t>(new_array_size - buf->page_array_size));
    vfree(buf->pages);
    buf->pages = new_pages;
    buf->page_array_size = new_array_size;
  }
  while (buf->nr_pages < pages_needed) {
    buf->pages[buf->nr_pages] = alloc_pages(GFP_KERNEL | __GFP_HIGHMEM, 0);
    if (!buf->pages[buf->nr_pages]) {
      __fw_load_abort(buf);
      return -ENOMEM;
    }
    buf->nr_pages++;
  }
  return 0;
}

ssize_t firmware_data_write(file *, kobject *kobj, bin_attribute *, char *buffer, loff_t offset, size_t count) {
  if (!capable(CAP_SYS_RAWIO))
    return -EPERM;
  firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
  mutex_guard guard(&fw_lock);
  firmware_buf *buf = fw_priv->buf;
  if (!buf || fw_is(&buf->fw_st, FW_STATUS_DONE))
    return -ENODEV;
  if (offset < 0 || offset + static_cast<loff_t>(count) >= FW_FEED_LIMIT)
    return -EFBIG;
  size_t off = static_cast<size_t>(offset), end = off + count;
  if (buf->data && !buf->is_paged_buf) {
    if (end > buf->allocated_size)
      return -ENOMEM;
    memcpy(static_cast<char *>(buf->data) + off, buffer, count);
  } else {
    if (int rc = fw_realloc_buffer(buf, end))
      return rc;
    for (size_t left = count; left;) {
      size_t page_nr = off >> PAGE_SHIFT, page_ofs = off & (PAGE_SIZE - 1);
      size_t page_cnt = min<size_t>(PAGE_SIZE - page_ofs, left);
      memcpy(static_cast<char *>(page_address(buf->pages[page_nr])) + page_ofs, buffer, page_cnt);
      buffer += page_cnt;
      off += page_cnt;
      left -= page_cnt;
    }
  }
  buf->size = max(buf->size, end);
  return static_cast<ssize_t>(count);
}

bin_attribute firmware_attr_data = {{"data", 0644}, 0, nullptr, firmware_data_read, firmware_data_write, nullptr};

attribute *fw_dev_attrs[] = {&dev_attr_loading.attr, nullptr};
bin_attribute *fw_dev_bin_attrs[] = {&firmware_attr_data, nullptr};
const attribute_group fw_dev_attr_group = {nullptr, nullptr, nullptr, fw_dev_attrs, fw_dev_bin_attrs};
const attribute_group *fw_dev_attr_groups[] = {&fw_dev_attr_group, nullptr};

ssize_t timeout_show(class_ *, class_attribute *, char *buf) { return sprintf(buf, "%d\n", loading_timeout); }
ssize_t timeout_store(class_ *, class_attribute *, const char *buf, size_t count) {
  loading_timeout = max(static_cast<int>(simple_strtol(buf, nullptr, 10)), 0);
  return static_cast<ssize_t>(count);
}
class_attribute class_attr_timeout = {{"timeout", 0644}, timeout_show, timeout_store};
attribute *firmware_class_attrs[] = {&class_attr_timeout.attr, nullptr};
const attribute_group firmware_class_group = {nullptr, nullptr, nullptr, firmware_class_attrs, nullptr};
const attribute_group *firmware_class_groups[] = {&firmware_class_group, nullptr};

void fw_dev_release(device *dev) { kfree(to_firmware_priv(dev)); }

int firmware_uevent(device *dev, kobj_uevent_env *env) {
  firmware_priv *fw_priv = to_firmware_priv(dev);
  mutex_guard guard(&fw_lock);
  if (!fw_priv->buf)
    return 0;
  if (add_uevent_var(env, "FIRMWARE=%s", fw_priv->buf->fw_id) ||
      add_uevent_var(env, "TIMEOUT=%i", loading_timeout) || add_uevent_var(env, "ASYNC=%d", fw_priv->nowait))
    return -ENOMEM;
  return 0;
}

class_ firmware_class = {
    .name = "firmware",
    .class_groups = firmware_class_groups,
    .dev_uevent = firmware_uevent,
    .dev_release = fw_dev_release,
};

long firmware_loading_timeout() { return loading_timeout > 0 ? loading_timeout * HZ : MAX_JIFFY_OFFSET; }

int _request_firmware_load(firmware_priv *fw_priv, unsigned opt_flags, long timeout) {
  device *f_dev = &fw_priv->dev;
  firmware_buf *buf = fw_priv->buf;
  if (!buf->data)
    buf->is_paged_buf = true;
  f_dev->kobj.uevent_suppress = true;
  int retval = device_add(f_dev);
  if (retval) {
    dev_err(f_dev, "%s: device_register failed\n", "_request_firmware_load");
    put_device(f_dev);
    return retval;
  }
  {
    mutex_guard guard(&fw_lock);
    list_add(&buf->pending_list, &pending_fw_head);
  }
  if (opt_flags & FW_OPT_UEVENT) {
    buf->need_uevent = true;
    f_dev->kobj.uevent_suppress = false;
    kobject_uevent(&f_dev->kobj, KOBJ_ADD);
  } else {
    timeout = MAX_JIFFY_OFFSET;
  }
  retval = static_cast<int>(fw_state_wait_timeout(&buf->fw_st, timeout));
  if (retval < 0) {
    mutex_guard guard(&fw_lock);
    __fw_load_abort(buf);
  }
  if (fw_is(&buf->fw_st, FW_STATUS_ABORTED))
    retval = retval == -ERESTARTSYS ? -EINTR : -EAGAIN;
  else if (buf->is_paged_buf && !buf->data)
    retval = -ENOMEM;
  device_del(f_dev);
  put_device(f_dev);
  return retval;
}

int fw_load_from_user_helper(firmware *fw, const char *name, device *dev, unsigned opt_flags) {
  long timeout = firmware_loading_timeout();
  if (opt_flags & FW_OPT_NOWAIT) {
    timeout = usermodehelper_read_lock_wait(timeout);
    if (!timeout)
      return -EBUSY;
  } else {
    int ret = usermodehelper_read_trylock();
    if (WARN_ON(ret)) {
      dev_err(dev, "firmware: %s will not be loaded\n", name);
      return ret;
    }
  }
  int ret;
  auto *fw_priv = static_cast<firmware_priv *>(kzalloc(sizeof(firmware_priv), GFP_KERNEL));
  if (!fw_priv) {
    ret = -ENOMEM;
  } else {
    fw_priv->nowait = opt_flags & FW_OPT_NOWAIT;
    fw_priv->fw = fw;
    fw_priv->buf = static_cast<firmware_buf *>(fw->priv);
    device_initialize(&fw_priv->dev);
    (void)dev_set_name(&fw_priv->dev, "%s", name);
    fw_priv->dev.parent = dev;
    fw_priv->dev.cls = &firmware_class;
    fw_priv->dev.groups = fw_dev_attr_groups;
    ret = _request_firmware_load(fw_priv, opt_flags, timeout);
    if (!ret)
      ret = assign_fw(fw);
  }
  usermodehelper_read_unlock();
  return ret;
}

// ---- Requests ------------------------------------------------------------------

// 0 when the image is assigned already, 1 when it must be loaded, or an error.
int _request_firmware_prepare(firmware **firmware_p, const char *name, device *dev, void *dbuf, size_t size) {
  auto *fw = static_cast<firmware *>(kzalloc(sizeof(firmware), GFP_KERNEL));
  *firmware_p = fw;
  if (!fw) {
    dev_err(dev, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
    return -ENOMEM;
  }
  if (fw_get_builtin_firmware(fw, name, dbuf, size))
    return 0;
  firmware_buf *buf;
  int ret = fw_lookup_and_allocate_buf(name, &buf, dbuf, size);
  fw->priv = buf;
  if (ret > 0) {
    ret = static_cast<int>(fw_state_wait_timeout(&buf->fw_st, MAX_JIFFY_OFFSET));
    if (!ret) {
      fw_set_page_data(buf, fw);
      return 0;
    }
  }
  return ret < 0 ? ret : 1;
}

void fw_abort_batch_reqs(firmware *fw) {
  if (!fw || !fw->priv)
    return;
  mutex_guard guard(&fw_lock);
  auto *buf = static_cast<firmware_buf *>(fw->priv);
  if (!fw_is(&buf->fw_st, FW_STATUS_ABORTED))
    __fw_load_abort(buf);
}

int _request_firmware(const firmware **firmware_p, const char *name, device *dev, void *buf, size_t size,
                      unsigned opt_flags) {
  if (!firmware_p)
    return -EINVAL;
  firmware *fw = nullptr;
  int ret;
  if (!name || !name[0]) {
    ret = -EINVAL;
  } else {
    ret = _request_firmware_prepare(&fw, name, dev, buf, size);
    if (ret > 0) {
      ret = fw_get_filesystem_firmware(dev, static_cast<firmware_buf *>(fw->priv));
      if (ret) {
        if (!(opt_flags & FW_OPT_NO_WARN))
          dev_warn(dev, "Direct firmware load for %s failed with error %d\n", name, ret);
        if (opt_flags & FW_OPT_USERHELPER) {
          dev_warn(dev, "Falling back to user helper\n");
          ret = fw_load_from_user_helper(fw, name, dev, opt_flags);
        }
      } else {
        ret = assign_fw(fw);
      }
    }
  }
  if (ret < 0) {
    fw_abort_batch_reqs(fw);
    release_firmware(fw);
    fw = nullptr;
  }
  *firmware_p = fw;
  return ret;
}

struct firmware_work {
  work_struct work;
  module *owner;
  const char *name;
  device *dev;
  void *context;
  void (*cont)(const firmware *fw, void *context);
  unsigned opt_flags;
};

void request_firmware_work_func(work_struct *work) {
  firmware_work *fw_work = container_of(work, firmware_work, work);
  const firmware *fw;
  (void)_request_firmware(&fw, fw_work->name, fw_work->dev, nullptr, 0, fw_work->opt_flags);
  fw_work->cont(fw, fw_work->context);
  put_device(fw_work->dev);
  module_put(fw_work->owner);
  kfree_const(fw_work->name);
  kfree(fw_work);
}

// Shutdown does not wait for user space: every pending fallback is failed.
int fw_shutdown_notify(notifier_block *, unsigned long, void *) {
  mutex_guard guard(&fw_lock);
  firmware_buf *buf, *next;
  list_for_each_entry_safe(buf, next, &pending_fw_head, pending_list) __fw_load_abort(buf);
  return NOTIFY_DONE;
}

notifier_block fw_shutdown_nb = {.notifier_call = fw_shutdown_notify};

}  // namespace

int request_firmware(const firmware **fw, const char *name, device *dev) {
  return _request_firmware(fw, name, dev, nullptr, 0, FW_OPT_UEVENT | FW_OPT_USERHELPER);
}

int request_firmware_direct(const firmware **fw, const char *name, device *dev) {
  return _request_firmware(fw, name, dev, nullptr, 0, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}

int request_firmware_into_buf(const firmware **fw, const char *name, device *dev, void *buf, size_t size) {
  return _request_firmware(fw, name, dev, buf, size, FW_OPT_UEVENT | FW_OPT_USERHELPER | FW_OPT_NOCACHE);
}

int request_firmware_nowait(module *owner, bool uevent, const char *name, device *dev, gfp_t gfp, void *context,
                            void (*cont)(const firmware *fw, void *context)) {
  auto *fw_work = static_cast<firmware_work *>(kzalloc(sizeof(firmware_work), gfp));
  if (!fw_work)
    return -ENOMEM;
  fw_work->owner = owner;
  fw_work->name = kstrdup_const(name, gfp);
  if (!fw_work->name) {
    kfree(fw_work);
    return -ENOMEM;
  }
  fw_work->dev = dev;
  fw_work->context = context;
  fw_work->cont = cont;
  fw_work->opt_flags = FW_OPT_NOWAIT | FW_OPT_USERHELPER | (uevent ? FW_OPT_UEVENT : 0);
  if (!try_module_get(owner)) {
    kfree_const(fw_work->name);
    kfree(fw_work);
    return -EFAULT;
  }
  get_device(dev);
  INIT_WORK(&fw_work->work, request_firmware_work_func);
  schedule_work(&fw_work->work);
  return 0;
}

void release_firmware(const firmware *fw) {
  if (!fw)
    return;
  if (!fw_is_builtin_firmware(fw)) {
    if (!fw->priv) {
      vfree(fw->data);
    } else {
      auto *buf = static_cast<firmware_buf *>(fw->priv);
      kref_put(&buf->ref, __fw_free_buf);
    }
  }
  kfree(fw);
}

[[maybe_unused]] static int __init firmware_class_init() {
  register_reboot_notifier(&fw_shutdown_nb);
  return class_register(&firmware_class);
}
fs_initcall(firmware_class_init);

}  // namespace zavik
