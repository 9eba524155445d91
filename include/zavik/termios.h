// The terminal ioctl commands of this processor's user interface and the
// user layouts of the settings records they copy.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned TCGETA = 0x5401, TCSETA = 0x5402, TCSETAW = 0x5403, TCSETAF = 0x5404;
inline constexpr unsigned TCSBRK = 0x5405, TCXONC = 0x5406, TCFLSH = 0x5407;
inline constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e, TCSETSW = 0x540f, TCSETSF = 0x5410;
inline constexpr unsigned TIOCEXCL = 0x740d, TIOCNXCL = 0x740e, TIOCOUTQ = 0x7472, TIOCSTI = 0x5472;
inline constexpr unsigned TIOCMGET = 0x741d, TIOCMBIS = 0x741b, TIOCMBIC = 0x741c, TIOCMSET = 0x741a;
inline constexpr unsigned TIOCPKT = 0x5470, TIOCNOTTY = 0x5471, TIOCSCTTY = 0x5480;
inline constexpr unsigned TIOCGSOFTCAR = 0x5481, TIOCSSOFTCAR = 0x5482;
inline constexpr unsigned TIOCGLCKTRMIOS = 0x548b, TIOCSLCKTRMIOS = 0x548c;
inline constexpr unsigned TIOCSPGRP = 0x80047476, TIOCGPGRP = 0x40047477, TIOCGSID = 0x7416;
inline constexpr unsigned TIOCGWINSZ = 0x40087468, TIOCSWINSZ = 0x80087467;
inline constexpr unsigned TIOCCONS = 0x80047478, TIOCGETD = 0x7400, TIOCSETD = 0x7401;
inline constexpr unsigned TIOCGEXCL = 0x40045440, TIOCVHANGUP = 0x5437, TIOCGDEV = 0x40045432;
inline constexpr unsigned TIOCSBRK = 0x5427, TIOCCBRK = 0x5428, TCSBRKP = 0x5486;
inline constexpr unsigned TIOCGICOUNT = 0x5492, TIOCSSERIAL = 0x5485, TIOCGSERIAL = 0x5484;
inline constexpr unsigned FIONBIO = 0x667e, FIONREAD = 0x467f, TIOCINQ = FIONREAD;
inline constexpr unsigned TIOCGPTPEER = 0x20005441;
inline constexpr unsigned TIOCSPTLCK = 0x80045431, TIOCGPTLCK = 0x40045439, TIOCGPKT = 0x40045438;
inline constexpr unsigned TIOCGPTN = 0x40045430, TIOCSIG = 0x80045436;
inline constexpr unsigned TCGETS2 = 0x4030542a, TCSETS2 = 0x8030542b, TCSETSW2 = 0x8030542c, TCSETSF2 = 0x8030542d;
inline constexpr unsigned TIOCGETP = 0x7408, TIOCSETP = 0x7409, TIOCSETN = 0x740a;
inline constexpr unsigned TIOCGLTC = 0x7474, TIOCSLTC = 0x7475;

// TCXONC and TCFLSH arguments.
inline constexpr unsigned long TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3;
inline constexpr unsigned long TCIFLUSH = 0, TCOFLUSH = 1, TCIOFLUSH = 2;

// The user's termios (40 bytes): the settings record without its speeds.
inline constexpr unsigned TERMIOS_USER_SIZE = 40;
inline constexpr unsigned TERMIOS2_USER_SIZE = 48;

// termio: 16-bit flags, the line and the first 8 control characters.
inline constexpr int NCC = 8;
struct termio {
  u16 c_iflag;
  u16 c_oflag;
  u16 c_cflag;
  u16 c_lflag;
  u8 c_line;
  u8 c_cc[23];
};
static_assert(sizeof(termio) == 32, "the user's termio is 32 bytes");

struct sgttyb {
  u8 sg_ispeed;
  u8 sg_ospeed;
  u8 sg_erase;
  u8 sg_kill;
  s32 sg_flags;
};
static_assert(sizeof(sgttyb) == 8, "the user's sgttyb is 8 bytes");

struct ltchars {
  u8 t_suspc;
  u8 t_dsuspc;
  u8 t_rprntc;
  u8 t_flushc;
  u8 t_werasc;
  u8 t_lnextc;
};
static_assert(sizeof(ltchars) == 6, "the user's ltchars is 6 bytes");

}  // namespace zavik
