// The "#!" script format: the named interpreter runs with the script's name
// and the caller's arguments.
#include <zavik/binfmts.h>
#include <zavik/elf.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>

namespace zavik {

int load_script(binprm *bprm) {
  if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
    return -ENOEXEC;
  // The interpreter would be handed a name that is gone after the exec.
  if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
    return -ENOENT;
  allow_write_access(bprm->file);
  fput(bprm->file);
  bprm->file = nullptr;

  char *interp, *arg;
  int retval = script_parse_line(bprm->buf, &interp, &arg);
  if (retval)
    return retval;
  // The new arguments: the interpreter, its one optional argument, the
  // script's name, then the caller's from the second on.
  retval = remove_arg_zero(bprm);
  if (retval)
    return retval;
  retval = copy_strings_kernel(1, &bprm->interp, bprm);
  if (retval < 0)
    return retval;
  bprm->argc++;
  if (arg) {
    retval = copy_strings_kernel(1, &arg, bprm);
    if (retval < 0)
      return retval;
    bprm->argc++;
  }
  retval = copy_strings_kernel(1, &interp, bprm);
  if (retval)
    return retval;
  bprm->argc++;
  retval = bprm_change_interp(interp, bprm);
  if (retval < 0)
    return retval;
  file *f = open_exec(interp);
  if (IS_ERR(f))
    return PTR_ERR<int>(f);
  bprm->file = f;
  retval = prepare_binprm(bprm);
  if (retval < 0)
    return retval;
  return search_binary_handler(bprm);
}

namespace {

binfmt script_format = {.lh = LIST_HEAD_INIT(script_format.lh),
                        .module = nullptr,
                        .load_binary = load_script,
                        .load_shlib = nullptr,
                        .core_dump = nullptr,
                        .min_coredump = 0};

int __init init_script_binfmt() {
  register_binfmt(&script_format);
  return 0;
}

}  // namespace

// Scripts are tried before ELF files.
__define_initcall_ordered(init_script_binfmt, 1, "490");

}  // namespace zavik
