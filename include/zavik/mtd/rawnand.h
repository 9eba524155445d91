// Raw NAND: the chip record a controller driver fills with its bus hooks,
// the ECC control record, the ID and vendor tables, the bad-block table
// descriptors, and the calls that scan, run and release a chip.
#pragma once

#include <zavik/mtd/mtd.h>
#include <zavik/types.h>
#include <zavik/wait.h>

#ifndef __iomem
#define __iomem
#endif

namespace zavik {

struct nand_chip;

// ---- Option bits of nand_chip::options ----------------------------------------
inline constexpr u32 NAND_BUSWIDTH_16 = 0x2;
inline constexpr u32 NAND_NEED_READRDY = 0x100;
inline constexpr u32 NAND_NO_SUBPAGE_WRITE = 0x200;
inline constexpr u32 NAND_BROKEN_XD = 0x400;
inline constexpr u32 NAND_ROM = 0x800;
inline constexpr u32 NAND_SUBPAGE_READ = 0x1000;
inline constexpr u32 NAND_NEED_SCRAMBLING = 0x2000;
inline constexpr u32 NAND_SKIP_BBTSCAN = 0x10000;
inline constexpr u32 NAND_OWN_BUFFERS = 0x20000;
inline constexpr u32 NAND_SCAN_SILENT_NODEV = 0x40000;
inline constexpr u32 NAND_BUSWIDTH_AUTO = 0x80000;
inline constexpr u32 NAND_USE_BOUNCE_BUFFER = 0x100000;
inline constexpr u32 NAND_WAIT_TCCS = 0x200000;

// ---- Control bits passed to cmd_ctrl ------------------------------------------
inline constexpr unsigned NAND_NCE = 0x01;
inline constexpr unsigned NAND_CLE = 0x02;
inline constexpr unsigned NAND_ALE = 0x04;
inline constexpr unsigned NAND_CTRL_CLE = NAND_NCE | NAND_CLE;
inline constexpr unsigned NAND_CTRL_ALE = NAND_NCE | NAND_ALE;
inline constexpr unsigned NAND_CTRL_CHANGE = 0x80;

// ---- Commands -------------------------------------------------------------------
inline constexpr int NAND_CMD_READ0 = 0x00;
inline constexpr int NAND_CMD_READ1 = 0x01;
inline constexpr int NAND_CMD_RNDOUT = 0x05;
inline constexpr int NAND_CMD_PAGEPROG = 0x10;
inline constexpr int NAND_CMD_CACHEDPROG = 0x15;
inline constexpr int NAND_CMD_READSTART = 0x30;
inline constexpr int NAND_CMD_READOOB = 0x50;
inline constexpr int NAND_CMD_ERASE1 = 0x60;
inline constexpr int NAND_CMD_STATUS = 0x70;
inline constexpr int NAND_CMD_SEQIN = 0x80;
inline constexpr int NAND_CMD_RNDIN = 0x85;
inline constexpr int NAND_CMD_READID = 0x90;
inline constexpr int NAND_CMD_ERASE2 = 0xD0;
inline constexpr int NAND_CMD_RNDOUTSTART = 0xE0;
inline constexpr int NAND_CMD_PARAM = 0xEC;
inline constexpr int NAND_CMD_GET_FEATURES = 0xEE;
inline constexpr int NAND_CMD_SET_FEATURES = 0xEF;
inline constexpr int NAND_CMD_RESET = 0xFF;
inline constexpr int NAND_CMD_NONE = -1;

// ---- Status byte ----------------------------------------------------------------
inline constexpr u8 NAND_STATUS_FAIL = 0x01;
inline constexpr u8 NAND_STATUS_READY = 0x40;
inline constexpr u8 NAND_STATUS_WP = 0x80;

// Feature addresses.
inline constexpr int ONFI_FEATURE_ADDR_TIMING_MODE = 0x01;
inline constexpr int ONFI_SUBFEATURE_PARAM_LEN = 4;

enum class nand_state { ready, reading, writing, erasing, syncing, suspended };

// The controller several chips may share: only its active chip works.
struct nand_hw_control {
  nand_chip *active;
  wait_queue_head wq;
};

// ---- ECC ------------------------------------------------------------------------
enum nand_ecc_modes_t {
  NAND_ECC_NONE = 0,
  NAND_ECC_SOFT = 1,
  NAND_ECC_HW = 2,
  NAND_ECC_HW_SYNDROME = 3,
  NAND_ECC_HW_OOB_FIRST = 4,
  NAND_ECC_ON_DIE = 5,
};
enum nand_ecc_algo { NAND_ECC_UNKNOWN = 0, NAND_ECC_HAMMING = 1, NAND_ECC_BCH = 2 };

inline constexpr u32 NAND_ECC_GENERIC_ERASED_CHECK = 0x1;
inline constexpr u32 NAND_ECC_MAXIMIZE = 0x2;
inline constexpr u32 NAND_ECC_CUSTOM_PAGE_ACCESS = 0x4;

// hwctl modes.
inline constexpr int NAND_ECC_READ = 0;
inline constexpr int NAND_ECC_WRITE = 1;
inline constexpr int NAND_ECC_READSYN = 2;

struct nand_ecc_ctrl {
  nand_ecc_modes_t mode;
  nand_ecc_algo algo;
  int steps;
  int size;
  int bytes;
  int total;
  int strength;
  int prepad;
  int postpad;
  unsigned options;
  void *priv;
  void (*hwctl)(mtd_info *mtd, int mode);
  int (*calculate)(mtd_info *mtd, const u8 *dat, u8 *ecc_code);
  int (*correct)(mtd_info *mtd, u8 *dat, u8 *read_ecc, u8 *calc_ecc);
  int (*read_page_raw)(mtd_info *mtd, nand_chip *chip, u8 *buf, int oob_required, int page);
  int (*write_page_raw)(mtd_info *mtd, nand_chip *chip, const u8 *buf, int oob_required, int page);
  int (*read_page)(mtd_info *mtd, nand_chip *chip, u8 *buf, int oob_required, int page);
  int (*read_subpage)(mtd_info *mtd, nand_chip *chip, u32 offs, u32 len, u8 *buf, int page);
  int (*write_subpage)(mtd_info *mtd, nand_chip *chip, u32 offset, u32 data_len, const u8 *data_buf,
                       int oob_required, int page);
  int (*write_page)(mtd_info *mtd, nand_chip *chip, const u8 *buf, int oob_required, int page);
  int (*write_oob_raw)(mtd_info *mtd, nand_chip *chip, int page);
  int (*read_oob_raw)(mtd_info *mtd, nand_chip *chip, int page);
  int (*read_oob)(mtd_info *mtd, nand_chip *chip, int page);
  int (*write_oob)(mtd_info *mtd, nand_chip *chip, int page);
};

// The three working buffers: computed ECC, read ECC, page plus OOB.
struct nand_buffers {
  u8 *ecccalc;
  u8 *ecccode;
  u8 *databuf;
};

// ---- Bad-block table descriptors ------------------------------------------------
inline constexpr u32 NAND_BBT_NRBITS_MSK = 0xF;
inline constexpr u32 NAND_BBT_LASTBLOCK = 0x10;
inline constexpr u32 NAND_BBT_ABSPAGE = 0x20;
inline constexpr u32 NAND_BBT_PERCHIP = 0x80;
inline constexpr u32 NAND_BBT_VERSION = 0x100;
inline constexpr u32 NAND_BBT_CREATE = 0x200;
inline constexpr u32 NAND_BBT_CREATE_EMPTY = 0x400;
inline constexpr u32 NAND_BBT_WRITE = 0x2000;
inline constexpr u32 NAND_BBT_SAVECONTENT = 0x4000;
inline constexpr u32 NAND_BBT_SCAN2NDPAGE = 0x8000;
inline constexpr u32 NAND_BBT_SCANLASTPAGE = 0x10000;
inline constexpr u32 NAND_BBT_USE_FLASH = 0x20000;
inline constexpr u32 NAND_BBT_NO_OOB = 0x40000;
inline constexpr u32 NAND_BBT_NO_OOB_BBM = 0x80000;
inline constexpr u32 NAND_BBT_DYNAMICSTRUCT = 0x80000000u;
inline constexpr int NAND_MAX_CHIPS = 8;

struct nand_bbt_descr {
  u32 options;
  int pages[NAND_MAX_CHIPS];
  int offs;
  int veroffs;
  u8 version[NAND_MAX_CHIPS];
  int len;
  int maxblocks;
  int reserved_block_code;
  const u8 *pattern;
};

// ---- Timings ----------------------------------------------------------------------
// Asynchronous SDR timing set, every value in picoseconds.
struct nand_sdr_timings {
  u64 tBERS_max;
  u32 tCCS_min;
  u64 tPROG_max;
  u64 tR_max;
  u64 tRST_max;
  u32 tALH_min, tADL_min, tALS_min, tAR_min, tCEA_max, tCEH_min, tCH_min, tCHZ_max, tCLH_min, tCLR_min,
      tCLS_min, tCOH_min, tCS_min, tDH_min, tDS_min, tFEAT_max, tIR_min, tITC_max, tRC_min, tREA_max,
      tREH_min, tRHOH_min, tRHW_min, tRHZ_max, tRLOH_min, tRP_min, tRR_min, tWB_max, tWC_min,
      tWH_min, tWHR_min, tWP_min, tWW_min;
};
enum nand_data_interface_type { NAND_SDR_IFACE = 0 };
struct nand_data_interface {
  nand_data_interface_type type;
  nand_sdr_timings sdr;
};

// ---- Tables ------------------------------------------------------------------------
struct nand_flash_dev {
  const char *name;
  u8 id[8];
  unsigned pagesize;
  unsigned chipsize;  // MiB
  unsigned erasesize;
  unsigned options;
  u16 id_len;
  u16 oobsize;
  u16 ecc_strength_ds;
  u16 ecc_step_ds;
  int onfi_timing_mode_default;
};
extern const nand_flash_dev nand_flash_ids[];

struct nand_manufacturer_ops {
  void (*detect)(nand_chip *chip);
  int (*init)(nand_chip *chip);
  void (*cleanup)(nand_chip *chip);
};
struct nand_manufacturer {
  int id;
  const char *name;
  const nand_manufacturer_ops *ops;
};
const nand_manufacturer *nand_get_manufacturer(u8 id);
extern const nand_manufacturer_ops toshiba_nand_manuf_ops, samsung_nand_manuf_ops, hynix_nand_manuf_ops,
    micron_nand_manuf_ops, amd_nand_manuf_ops, macronix_nand_manuf_ops;

// ONFI page offsets this code reads (little-endian fields).
inline constexpr unsigned ONFI_PAGE_LEN = 256;
inline constexpr unsigned JEDEC_PAGE_LEN = 512;

// ---- The chip -----------------------------------------------------------------------
struct nand_id {
  u8 data[8];
  int len;
};

struct nand_chip {
  mtd_info mtd;
  void __iomem *io_addr_r;
  void __iomem *io_addr_w;
  u8 (*read_byte)(mtd_info *mtd);
  u16 (*read_word)(mtd_info *mtd);
  void (*write_byte)(mtd_info *mtd, u8 byte);
  void (*write_buf)(mtd_info *mtd, const u8 *buf, int len);
  void (*read_buf)(mtd_info *mtd, u8 *buf, int len);
  void (*select_chip)(mtd_info *mtd, int chip);
  int (*block_bad)(mtd_info *mtd, s64 ofs);
  int (*block_markbad)(mtd_info *mtd, s64 ofs);
  void (*cmd_ctrl)(mtd_info *mtd, int dat, unsigned ctrl);
  int (*dev_ready)(mtd_info *mtd);
  void (*cmdfunc)(mtd_info *mtd, unsigned command, int column, int page_addr);
  int (*waitfunc)(mtd_info *mtd, nand_chip *chip);
  int (*erase)(mtd_info *mtd, int page);
  int (*scan_bbt)(mtd_info *mtd);
  int (*onfi_set_features)(mtd_info *mtd, nand_chip *chip, int feature_addr, u8 *subfeature_para);
  int (*onfi_get_features)(mtd_info *mtd, nand_chip *chip, int feature_addr, u8 *subfeature_para);
  int (*setup_read_retry)(mtd_info *mtd, int retry_mode);
  int (*setup_data_interface)(mtd_info *mtd, int chipnr, const nand_data_interface *conf);

  int chip_delay;
  u32 options;
  u32 bbt_options;
  int page_shift;
  int phys_erase_shift;
  int bbt_erase_shift;
  int chip_shift;
  int numchips;
  u64 chipsize;
  int pagemask;
  int pagebuf;
  unsigned pagebuf_bitflips;
  int subpagesize;
  u8 bits_per_cell;
  u16 ecc_strength_ds;
  u16 ecc_step_ds;
  int onfi_timing_mode_default;
  int badblockpos;
  int badblockbits;
  nand_id id;
  int onfi_version;
  int jedec_version;
  u8 param_page[JEDEC_PAGE_LEN];  // the ONFI (first 256 bytes) or JEDEC page
  u16 max_bb_per_die;
  u32 blocks_per_die;
  nand_data_interface *data_interface;
  int read_retries;
  nand_state state;
  u8 *oob_poi;
  nand_hw_control *controller;
  nand_ecc_ctrl ecc;
  nand_buffers *buffers;
  unsigned long buf_align;
  nand_hw_control hwcontrol;
  u8 *bbt;
  nand_bbt_descr *bbt_td;
  nand_bbt_descr *bbt_md;
  nand_bbt_descr *badblock_pattern;
  void *priv;
  struct {
    const nand_manufacturer *desc;
    void *priv;
  } manufacturer;
};

static_assert(__builtin_offsetof(nand_chip, mtd) == 0, "an MTD device and its chip convert by a cast");

inline nand_chip *mtd_to_nand(mtd_info *mtd) { return reinterpret_cast<nand_chip *>(mtd); }
inline mtd_info *nand_to_mtd(nand_chip *chip) { return &chip->mtd; }
inline void *nand_get_controller_data(nand_chip *chip) { return chip->priv; }
inline void nand_set_controller_data(nand_chip *chip, void *priv) { chip->priv = priv; }
inline void mtd_set_ooblayout(mtd_info *mtd, const mtd_ooblayout_ops *ops) { mtd->ooblayout = ops; }

// ONFI page fields.
u16 onfi_opt_cmd(const nand_chip *chip);
inline bool onfi_feature_supported(const nand_chip *chip) { return chip->onfi_version && (onfi_opt_cmd(chip) & 0x4); }

// ---- Command layer -----------------------------------------------------------------
void nand_set_defaults(nand_chip *chip);
void nand_command(mtd_info *mtd, unsigned command, int column, int page_addr);
void nand_command_lp(mtd_info *mtd, unsigned command, int column, int page_addr);
int nand_wait(mtd_info *mtd, nand_chip *chip);
void nand_wait_ready(mtd_info *mtd);
int nand_reset(nand_chip *chip, int chipnr);
int nand_check_wp(mtd_info *mtd);
int nand_get_device(mtd_info *mtd, nand_state new_state);
void nand_release_device(mtd_info *mtd);
int nand_erase_nand(mtd_info *mtd, erase_info *instr, int allowbbt);
int nand_block_isbad(mtd_info *mtd, s64 offs);
int nand_block_markbad(mtd_info *mtd, s64 ofs);
int nand_onfi_get_set_features_notsupp(mtd_info *mtd, nand_chip *chip, int addr, u8 *subfeature_param);
int nand_setup_data_interface(nand_chip *chip, int chipnr);
// The factory bad-block marker of the block at ofs: 1 bad, 0 good, or a
// read error.
int nand_block_bad(mtd_info *mtd, s64 ofs);
// The chip's erase of one block, which the scan installs.
extern int (*const nand_single_erase)(mtd_info *, int);
// The MTD operations of the command layer, and those of the page layer.
void nand_install_mtd_ops(mtd_info *mtd);

// ---- Page I/O ------------------------------------------------------------------------
int nand_check_erased_ecc_chunk(void *data, int datalen, void *ecc, int ecclen, void *extraoob, int extraooblen,
                                int threshold);
int nand_read_page_raw(mtd_info *mtd, nand_chip *chip, u8 *buf, int oob_required, int page);
int nand_write_page_raw(mtd_info *mtd, nand_chip *chip, const u8 *buf, int oob_required, int page);
int nand_read_oob_std(mtd_info *mtd, nand_chip *chip, int page);
int nand_write_oob_std(mtd_info *mtd, nand_chip *chip, int page);
int nand_read_oob_syndrome(mtd_info *mtd, nand_chip *chip, int page);
int nand_write_oob_syndrome(mtd_info *mtd, nand_chip *chip, int page);
int nand_do_read_oob_locked(mtd_info *mtd, s64 from, mtd_oob_ops *ops);
int nand_do_write_oob_locked(mtd_info *mtd, s64 to, mtd_oob_ops *ops);
int nand_do_read_ops(mtd_info *mtd, s64 from, mtd_oob_ops *ops);
int nand_do_write_ops(mtd_info *mtd, s64 to, mtd_oob_ops *ops);
void nand_install_mtd_io_ops(mtd_info *mtd);
// The ECC accessor sets the scan picks: software Hamming, and the defaults
// of the hardware and syndrome modes for what the controller left unset.
void nand_ecc_soft_hamming_accessors(nand_ecc_ctrl *ecc);
void nand_ecc_hw_defaults(nand_ecc_ctrl *ecc, bool oob_first);
void nand_ecc_syndrome_defaults(nand_ecc_ctrl *ecc);
// The default hardware-ECC page accessors: the scan refuses hardware ECC
// when the controller supplies neither its own accessors nor its ECC hooks.
extern int (*const nand_generic_read_page_hwecc)(mtd_info *, nand_chip *, u8 *, int, int);
extern int (*const nand_generic_write_page_hwecc)(mtd_info *, nand_chip *, const u8 *, int, int);

// ---- Scan ------------------------------------------------------------------------------
int nand_scan_ident(mtd_info *mtd, int maxchips, const nand_flash_dev *table);
int nand_scan_tail(mtd_info *mtd);
int nand_scan(mtd_info *mtd, int maxchips);
void nand_release(mtd_info *mtd);
void nand_cleanup(nand_chip *chip);
void nand_decode_ext_id(nand_chip *chip);
void sanitize_string(u8 *s, size_t len);
u16 onfi_crc16(u16 crc, const u8 *p, size_t len);
extern const mtd_ooblayout_ops nand_ooblayout_sp_ops, nand_ooblayout_lp_ops, nand_ooblayout_lp_hamming_ops;

// ECC capability of a controller: step sizes, each with its strengths.
struct nand_ecc_step_info {
  int stepsize;
  const int *strengths;
  int nstrengths;
};
struct nand_ecc_caps {
  const nand_ecc_step_info *stepinfos;
  int nstepinfos;
  int (*calc_ecc_bytes)(int step_size, int strength);
};
int nand_check_ecc_caps(nand_chip *chip, const nand_ecc_caps *caps, int oobavail);
int nand_match_ecc_req(nand_chip *chip, const nand_ecc_caps *caps, int oobavail);
int nand_maximize_ecc(nand_chip *chip, const nand_ecc_caps *caps, int oobavail);

// Timings.
const nand_sdr_timings *onfi_async_timing_mode_to_sdr_timings(int mode);
int onfi_init_data_interface(nand_chip *chip, nand_data_interface *iface, nand_data_interface_type type,
                             int timing_mode);
const nand_data_interface *nand_get_default_data_interface();

// ---- Bad-block table ------------------------------------------------------------------
int nand_default_bbt(mtd_info *mtd);
int nand_isbad_bbt(mtd_info *mtd, s64 offs, int allowbbt);
int nand_isreserved_bbt(mtd_info *mtd, s64 offs);
int nand_markbad_bbt(mtd_info *mtd, s64 offs);

// ---- Software Hamming ECC ---------------------------------------------------------------
void __nand_calculate_ecc(const u8 *buf, unsigned eccsize, u8 *code);
int nand_calculate_ecc(mtd_info *mtd, const u8 *buf, u8 *code);
int __nand_correct_data(u8 *buf, u8 *read_ecc, u8 *calc_ecc, unsigned eccsize);
int nand_correct_data(mtd_info *mtd, u8 *buf, u8 *read_ecc, u8 *calc_ecc);

// Little-endian fields of the parameter pages.
inline u16 nand_le16(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 nand_le32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

}  // namespace zavik
