// The kernel command line from the boot loader's side: the image's own
// command-line area or the loader's arguments, then the environment values the
// kernel needs as options ("ethaddr", "board"), the initial RAM disk from the
// environment, the loader's "Board=" spelling, and the serial console option
// for boards whose loader does not pass one.
#include <asm/bootinfo.h>
#include <asm/fw/fw.h>
#include <asm/mach-ath79/ath79.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/string.h>

namespace zavik {

namespace {

char prom_append_buf[COMMAND_LINE_SIZE] __initdata;

// Boards whose boot loader passes no console option: they get ttyS0 at 115200.
const char *const console_boards[] __initconst = {
    "board=qvfen-a", "board=qvfen-b", "board=qvfen-c", "board=qvfen-d", "board=qvtam-a",
    "board=qvkes-a", "board=qvwen-a", "board=qvwen-b", "board=qvoru-a", "board=qvoru-b",
    "board=qvpim-b", "board=qvdov-a", "board=qvors-a", "board=qvsil",   "board=qvwen-c",
    "board=qvwen-d", "board=qvbro",   "board=qvtuk",   "board=qvzem",   "board=qvzem-o",
    "board=qvvay",   "board=qvvay-r", "board=qvvay-g", "board=qvpim-d",
};
static_assert(ARRAY_SIZE(console_boards) == 24);

// The image's area decides: "-text" replaces the loader's arguments with text,
// plain text is taken after a blank; an empty area or a lone "-" leaves the
// command line to the loader. Returns true when the area was used.
__init bool prom_init_image_cmdline() {
  char *cmdline = fw_getcmdline();
  // A tool may fill the whole area: never read past it.
  size_t len = strnlen(__image_cmdline, IMAGE_CMDLINE_SIZE);

  if (len == 0 || (len == 1 && __image_cmdline[0] == '-'))
    return false;

  cmdline[0] = '\0';
  if (__image_cmdline[0] == '-') {
    memcpy(cmdline, __image_cmdline + 1, len - 1);
    cmdline[len - 1] = '\0';
  } else {
    cmdline[0] = ' ';
    memcpy(cmdline + 1, __image_cmdline, len);
    cmdline[len + 1] = '\0';
  }
  return true;
}

__init const char *board_name_alias(const char *board) {
  if (!strcmp(board, "RouterStation") || !strcmp(board, "Ubiquiti AR71xx-based board"))
    return "UBNT-RS";
  if (!strcmp(board, "RouterStation PRO"))
    return "UBNT-RSPRO";
  return board;
}

}  // namespace

__init void ath79_prom_append_cmdline(const char *name, const char *value) {
  snprintf(prom_append_buf, sizeof(prom_append_buf), " %s=%s", name, value);
  strlcat(fw_getcmdline(), prom_append_buf, COMMAND_LINE_SIZE);
}

__init void prom_init() {
  char *cmdline = fw_getcmdline();

  if (prom_init_image_cmdline())
    fw_init_env();
  else
    fw_init_cmdline();

  if (const char *ethaddr = fw_getenv("ethaddr"))
    ath79_prom_append_cmdline("ethaddr", ethaddr);

  if (const char *board = fw_getenv("board"))
    ath79_prom_append_cmdline("board", board_name_alias(board));

  unsigned long initrd_start = fw_getenvl("initrd_start");
  if (initrd_start) {
    initrd_region.start = (initrd_start & 0x1fffffff) | 0x80000000;
    initrd_region.end = initrd_region.start + fw_getenvl("initrd_size");
  } else {
    initrd_region.start = 0;
  }

  // The loader spells the board option "Board="; the option table knows "board=".
  if (char *p = strstr(cmdline, "Board="))
    *p = 'b';

  for (const char *board : console_boards) {
    if (strstr(cmdline, board)) {
      strlcat(cmdline, " console=ttyS0,115200", COMMAND_LINE_SIZE);
      break;
    }
  }
}

void prom_free_prom_memory() {}

}  // namespace zavik
