// The UBI boot parameters: each "ubi.mtd" names one MTD device to attach at
// start-up, with an optional VID header offset, bad-PEB allowance and device
// number; each "ubi.block" names one volume to give a block device.
#include "ubi.h"

#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/moduleparam.h>
#include <zavik/string.h>

namespace zavik {

mtd_dev_param ubi_mtd_dev_param[UBI_MAX_PARAMS];
int ubi_mtd_devs;

namespace {

// A byte count: a number with an optional K, M or G suffix; -EINVAL for
// anything else.
int bytes_str_to_int(const char *str) {
  char *endp;
  unsigned long long result = simple_strtoull(str, &endp, 0);
  if (endp == str || result >= 2147483647ull) {
    pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
    return -EINVAL;
  }
  switch (*endp) {
  case 'G':
    result *= 1024;
    [[fallthrough]];
  case 'M':
    result *= 1024;
    [[fallthrough]];
  case 'K':
    result *= 1024;
    break;
  case '\0':
    break;
  default:
    pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
    return -EINVAL;
  }
  // A count that does not fit a positive int is no byte offset.
  if (result > 0x7FFFFFFFull) {
    pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
    return -EINVAL;
  }
  return static_cast<int>(result);
}

}  // namespace

int ubi_mtd_param_parse(const char *val, const kernel_param *) {
  char buf[MTD_PARAM_LEN_MAX];
  char *tokens[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!val)
    return -EINVAL;
  if (ubi_mtd_devs == UBI_MAX_PARAMS) {
    pr_err("UBI error: too many parameters, max. is %d\n", UBI_MAX_PARAMS);
    return -EINVAL;
  }
  size_t len = strnlen(val, MTD_PARAM_LEN_MAX);
  if (len == MTD_PARAM_LEN_MAX) {
    pr_err("UBI error: parameter \"%s\" is too long, max. is %d\n", val, MTD_PARAM_LEN_MAX);
    return -EINVAL;
  }
  if (!len) {
    pr_warn("UBI warning: empty 'mtd=' parameter - ignored\n");
    return 0;
  }
  strcpy(buf, val);
  if (buf[len - 1] == '\n')
    buf[len - 1] = '\0';

  char *pbuf = buf;
  for (int i = 0; i < 4; i++)
    tokens[i] = strsep(&pbuf, ",");
  if (pbuf) {
    pr_err("UBI error: too many arguments at \"%s\"\n", val);
    return -EINVAL;
  }

  mtd_dev_param *p = &ubi_mtd_dev_param[ubi_mtd_devs];
  strcpy(p->name, tokens[0]);
  p->vid_hdr_offs = 0;
  p->max_beb_per1024 = 0;
  p->ubi_num = -1;
  if (tokens[1]) {
    p->vid_hdr_offs = bytes_str_to_int(tokens[1]);
    if (p->vid_hdr_offs < 0)
      return p->vid_hdr_offs;
  }
  if (tokens[2]) {
    if (kstrtoint(tokens[2], 10, &p->max_beb_per1024)) {
      pr_err("UBI error: bad value for max_beb_per1024 parameter: %s\n", tokens[2]);
      return -EINVAL;
    }
  }
  if (tokens[3]) {
    if (kstrtoint(tokens[3], 10, &p->ubi_num)) {
      pr_err("UBI error: bad value for ubi_num parameter: %s\n", tokens[3]);
      return -EINVAL;
    }
  }
  ubi_mtd_devs += 1;
  return 0;
}

extern const kernel_param_ops ubi_mtd_param_ops;
const kernel_param_ops ubi_mtd_param_ops = {.set = ubi_mtd_param_parse};

ubiblock_param ubiblock_params[UBIBLOCK_MAX_DEVICES];
int ubiblock_devs;

int ubiblock_set_param(const char *val, const kernel_param *) {
  char buf[UBIBLOCK_PARAM_LEN + 1];
  char *tokens[2];
  if (!val)
    return -EINVAL;
  const size_t len = strnlen(val, UBIBLOCK_PARAM_LEN);
  if (len == 0) {
    pr_warn("UBI: block: empty 'block=' parameter - ignored\n");
    return 0;
  }
  if (len == UBIBLOCK_PARAM_LEN) {
    pr_err("UBI: block: parameter \"%s\" is too long, max. is %d\n", val, UBIBLOCK_PARAM_LEN);
    return -EINVAL;
  }
  // The table holds one entry per device that can be asked for; a further
  // entry is refused rather than written past it.
  if (ubiblock_devs == UBIBLOCK_MAX_DEVICES) {
    pr_err("UBI: block: too many 'block=' parameters, max. is %d\n", UBIBLOCK_MAX_DEVICES);
    return -EINVAL;
  }
  (void)strscpy(buf, val, sizeof(buf));
  if (buf[len - 1] == '\n')
    buf[len - 1] = '\0';
  char *pbuf = buf;
  for (char *&token : tokens)
    token = strsep(&pbuf, ",");

  ubiblock_param *param = &ubiblock_params[ubiblock_devs];
  if (tokens[1]) {
    // A device number and a volume id or name.
    if (kstrtoint(tokens[0], 10, &param->ubi_num))
      return -EINVAL;
    if (kstrtoint(tokens[1], 10, &param->vol_id)) {
      param->vol_id = -1;
      (void)strscpy(param->name, tokens[1], sizeof(param->name));
    } else {
      param->name[0] = '\0';
    }
  } else {
    // A volume node path.
    (void)strscpy(param->name, tokens[0], sizeof(param->name));
    param->ubi_num = -1;
    param->vol_id = -1;
  }
  ubiblock_devs++;
  return 0;
}

const kernel_param_ops ubiblock_param_ops = {.set = ubiblock_set_param};

}  // namespace zavik
