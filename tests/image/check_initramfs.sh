#!/usr/bin/env bash
# Packs a small tree and unpacks it with Debian's xz and cpio: names, modes,
# contents and the LZMA header the kernel expects must all survive.
set -euo pipefail
tool="$(realpath "$1")"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/in/bin" "$tmp/in/dev" "$tmp/in/empty"
printf '#!/bin/sh\necho hi\n' > "$tmp/in/init"
chmod 755 "$tmp/in/init"
head -c 300000 /dev/urandom > "$tmp/in/bin/blob"
ln -s ../init "$tmp/in/bin/link"
"$tool" "$tmp/in" "$tmp/img.lzma"
# Properties 0x6D (lc 1, lp 2, pb 2), 1 MiB dictionary, unknown size.
hdr="$(od -An -tx1 -N13 "$tmp/img.lzma" | tr -d ' \n')"
[ "$hdr" = "6d00001000ffffffffffffffff" ] || { echo "FAIL: header $hdr"; exit 1; }
mkdir "$tmp/out"
(cd "$tmp/out" && xz --format=lzma -dc "$tmp/img.lzma" | cpio -idm --quiet)
diff -r --no-dereference "$tmp/in" "$tmp/out" || { echo "FAIL: unpacked tree differs"; exit 1; }
[ "$(stat -c %a "$tmp/out/init")" = 755 ] || { echo "FAIL: mode of init"; exit 1; }
[ "$(readlink "$tmp/out/bin/link")" = ../init ] || { echo "FAIL: symlink"; exit 1; }
# The format is newc: its magic opens the archive.
[ "$(xz --format=lzma -dc "$tmp/img.lzma" | head -c 6)" = 070701 ] || { echo "FAIL: not newc"; exit 1; }
# A file named as plain goes into a second, uncompressed archive from the
# next 4-byte boundary, and only there: the two unpack to the whole tree.
"$tool" "$tmp/in" "$tmp/two.lzma" bin/blob
python3 - "$tmp/two.lzma" "$tmp/first.cpio" "$tmp/second.cpio" <<'EOF'
import lzma, sys
data = open(sys.argv[1], "rb").read()
dec = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
open(sys.argv[2], "wb").write(dec.decompress(data))
rest = dec.unused_data
start = len(data) - len(rest)
pad = -start % 4
if rest[:pad] != bytes(pad) or rest[pad:pad + 6] != b"070701":
    sys.exit("FAIL: the second archive does not follow at a 4-byte boundary")
open(sys.argv[3], "wb").write(rest[pad:])
EOF
mkdir "$tmp/two"
(cd "$tmp/two" && cpio -idm --quiet < "$tmp/first.cpio")
[ ! -e "$tmp/two/bin/blob" ] || { echo "FAIL: the plain file is in the compressed archive"; exit 1; }
(cd "$tmp/two" && cpio -idm --quiet < "$tmp/second.cpio")
diff -r --no-dereference "$tmp/in" "$tmp/two" || { echo "FAIL: the two archives unpack to another tree"; exit 1; }
# Bad use is refused with a message, and no output appears anywhere.
refused() {  # WHAT OUTPUT DIR [PLAIN...]
  local what="$1" out="$2" dir="$3" before after
  shift 3
  before="$(find "$tmp" | LC_ALL=C sort)"
  if "$tool" "$dir" "$out" "$@" 2> "$tmp/err"; then echo "FAIL: $what accepted"; exit 1; fi
  grep -q "^zavik-mkinitramfs: " "$tmp/err" || { echo "FAIL: $what: no message"; cat "$tmp/err"; exit 1; }
  rm -f "$tmp/err"
  after="$(find "$tmp" | LC_ALL=C sort)"
  [ "$before" = "$after" ] || { echo "FAIL: $what left files behind"; diff <(echo "$before") <(echo "$after"); exit 1; }
}
refused "a missing directory" "$tmp/x" "$tmp/nonexistent"
mkdir "$tmp/outdir"
refused "an output that is a directory" "$tmp/outdir" "$tmp/in"
refused "an output inside the tree" "$tmp/in/bin/self.lzma" "$tmp/in"
(cd "$tmp/in" && refused "an output inside the tree, relative" "img.lzma" ".")
for p in /init ../in/init bin//blob bin/link bin dev/none ""; do
  refused "the plain path '$p'" "$tmp/p.lzma" "$tmp/in" "$p"
done
truncate -s 4294967296 "$tmp/in/huge"   # sparse: one byte more than newc can record
refused "a file over 4 GiB" "$tmp/big.lzma" "$tmp/in"
rm -f "$tmp/in/huge"
echo "initramfs packer: all checks passed"
