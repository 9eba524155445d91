// The registers a new program starts with: a program of a few instructions,
// no library, whose first instruction begins storing every register (below
// the stack pointer) and which writes them to descriptor 3, is executed by
// a child that filled at, the temporaries, HI and LO first. Every register
// but sp is zero, except k0 and k1, which may hold an EntryLo word the TLB
// refill of the first instruction loaded of the new program's page table.
#include <zu.h>

using namespace zu;

extern "C" const unsigned char regs_exec_stub[], regs_exec_stub_end[];

// regs_execve(path, argv, envp): execve with 0x2b000000 + number in at,
// t0-t9 and HI (+ 32), LO (+ 33); returns only on failure (minus the error).
extern "C" long regs_execve(const char *path, char *const *argv, char *const *envp);

asm(R"(
	.text
	.set noreorder
	.set noat
	.globl regs_exec_stub
regs_exec_stub:
	sw $1, -132($29)
	sw $2, -128($29)
	sw $3, -124($29)
	sw $4, -120($29)
	sw $5, -116($29)
	sw $6, -112($29)
	sw $7, -108($29)
	sw $8, -104($29)
	sw $9, -100($29)
	sw $10, -96($29)
	sw $11, -92($29)
	sw $12, -88($29)
	sw $13, -84($29)
	sw $14, -80($29)
	sw $15, -76($29)
	sw $16, -72($29)
	sw $17, -68($29)
	sw $18, -64($29)
	sw $19, -60($29)
	sw $20, -56($29)
	sw $21, -52($29)
	sw $22, -48($29)
	sw $23, -44($29)
	sw $24, -40($29)
	sw $25, -36($29)
	sw $26, -32($29)
	sw $27, -28($29)
	sw $28, -24($29)
	sw $29, -20($29)
	sw $30, -16($29)
	sw $31, -12($29)
	mfhi $8
	sw $8, -8($29)
	mflo $8
	sw $8, -4($29)
	sw $0, -136($29)
	li $2, 4004			/* write(3, sp - 136, 136) */
	li $4, 3
	addiu $5, $29, -136
	li $6, 136
	syscall
	li $2, 4246			/* exit_group(0) */
	move $4, $0
	syscall
	.globl regs_exec_stub_end
regs_exec_stub_end:

	.globl regs_execve
	.type regs_execve, @function
regs_execve:
	li $8, 0x2b000020
	mthi $8
	li $8, 0x2b000021
	mtlo $8
	li $1, 0x2b000001
	li $3, 0x2b000003
	li $8, 0x2b000008
	li $9, 0x2b000009
	li $10, 0x2b00000a
	li $11, 0x2b00000b
	li $12, 0x2b00000c
	li $13, 0x2b00000d
	li $14, 0x2b00000e
	li $15, 0x2b00000f
	li $24, 0x2b000018
	li $25, 0x2b000019
	li $2, 4011			/* execve */
	syscall
	jr $31
	 subu $2, $0, $2
	.size regs_execve, . - regs_execve
	.set at
	.set reorder
)");

namespace {

constexpr int O_CREAT = 0x100, O_TRUNC = 0x200;
constexpr u32 BASE = 0x00400000;

// A static big-endian o32 executable: the header, one loadable segment
// (the whole file, read and execute) and the stub right behind them.
int write_program(const char *path) {
  static u32 image[256];
  unsigned char *b = reinterpret_cast<unsigned char *>(image);
  const size_t code_off = 52 + 32;
  size_t code_len = size_t(regs_exec_stub_end - regs_exec_stub);
  size_t total = code_off + code_len;
  if (total > sizeof(image))
    return -1;
  static const unsigned char ident[16] = {0x7f, 'E', 'L', 'F', 1 /* 32-bit */, 2 /* big-endian */, 1};
  for (int i = 0; i < 16; i++)
    b[i] = ident[i];
  auto half = [&](size_t off, unsigned v) {
    b[off] = u8(v >> 8);
    b[off + 1] = u8(v);
  };
  auto word = [&](size_t off, u32 v) {
    for (int i = 0; i < 4; i++)
      b[off + i] = u8(v >> (24 - 8 * i));
  };
  half(16, 2);                    // executable
  half(18, 8);                    // MIPS
  word(20, 1);                    // version
  word(24, BASE + u32(code_off)); // entry
  word(28, 52);                   // program headers
  word(36, 0x70001001);           // mips32r2, o32, noreorder
  half(40, 52);
  half(42, 32);
  half(44, 1);
  word(52, 1);                    // PT_LOAD
  word(56, 0);                    // from the start of the file
  word(60, BASE);
  word(64, BASE);
  word(68, u32(total));
  word(72, u32(total));
  word(76, 5);                    // read, execute
  word(80, 4096);
  for (size_t i = 0; i < code_len; i++)
    b[code_off + i] = regs_exec_stub[i];
  long fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0)
    return int(fd);
  long n = write(int(fd), b, total);
  close(int(fd));
  return n == long(total) ? 0 : -1;
}

}  // namespace

int main(int, char **, char **envp) {
  char path[48];
  snprintf(path, sizeof(path), "/tmp/regs_exec.%ld", getpid());
  if (int r = write_program(path); r != 0) {
    printf("regs_exec: FAILED: writing %s: %d\n", path, r);
    return 1;
  }
  int fds[2];
  if (zu_syscall(NR_pipe2, long(fds), 0) != 0) {
    printf("regs_exec: FAILED: pipe2\n");
    return 1;
  }
  long pid = fork();
  if (pid == 0) {
    dup2(fds[1], 3);
    char *argv[] = {path, nullptr};
    long r = regs_execve(path, argv, envp);
    printf("regs_exec: FAILED: execve: error %ld\n", -r);
    zu_syscall(NR_exit_group, 1);
  }
  close(fds[1]);
  u32 regs[34];
  size_t got = 0;
  for (long n; got < sizeof(regs) && (n = read(fds[0], reinterpret_cast<char *>(regs) + got, sizeof(regs) - got)) > 0;)
    got += size_t(n);
  int status = 0;
  wait4(pid, &status, 0);
  zu_syscall(NR_unlink, long(path));
  if (got != sizeof(regs) || !exited(status) || exit_code(status) != 0) {
    printf("regs_exec: FAILED: %u bytes of registers, status %x\n", unsigned(got), status);
    return 1;
  }
  static const char *const names[] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3",
                                      "t4",   "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                      "t8",   "t9", "k0", "k1", "gp", "sp", "fp", "ra", "hi", "lo"};
  int bad = 0;
  for (int r = 0; r < 34; r++) {
    bool ok = r == 29 ? regs[r] != 0 && regs[r] < 0x80000000u : r == 26 || r == 27 ? regs[r] < 0x04000000u : regs[r] == 0;
    if (!ok) {
      printf("regs_exec: FAILED: %s = %08x at the first instruction\n", names[r], regs[r]);
      bad++;
    }
  }
  return bad ? 1 : 0;
}
