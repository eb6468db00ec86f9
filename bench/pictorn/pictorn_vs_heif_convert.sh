#!/usr/bin/env bash
# Converts the same HEIF files with Pictorn (-mode mem -width 256 -height 256)
# and with heif-convert, and reports wall time (ratio Pictorn / heif-convert,
# target <= 1.0x) and peak memory of each.
#   bench/pictorn/pictorn_vs_heif_convert.sh <release build dir> [runs]
set -euo pipefail
build=${1:?usage: $0 <release build dir> [runs]}
runs=${2:-5}
pictorn="$build/bin/Pictorn"
[ -x "$pictorn" ] || { echo "missing $pictorn (build the release tree first)" >&2; exit 1; }
for tool in heif-enc heif-convert python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/packages/pictorn.txt)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Source pictures as Y4M (a smooth field with texture), encoded by heif-enc.
make_source() {  # name width height
  python3 - "$work/$1.y4m" "$2" "$3" <<'PY'
import sys
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
base = bytes(((x * 255) // w + ((x * 7919) % 23)) & 255 for x in range(2 * w))
with open(path, "wb") as f:
    f.write(b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\nFRAME\n" % (w, h))
    for y in range(h):
        s = (y * 37) % w
        f.write(base[s:s + w])
    cw, ch = (w + 1) // 2, (h + 1) // 2
    for y in range(ch):
        f.write(bytes([96 + (y * 64) // ch]) * cw)
    for y in range(ch):
        f.write(bytes([160 - (y * 64) // ch]) * cw)
PY
  heif-enc -q 80 -o "$work/$1.heic" "$work/$1.y4m" >/dev/null 2>&1
  rm -f "$work/$1.y4m"
}
make_source photo-12mp 4032 3024
make_source hd 1920 1080

# Median wall seconds and peak resident KiB of a command over $runs runs.
measure() {
  local times=() peak=0
  for ((i = 0; i < runs; i++)); do
    local out
    /usr/bin/time -o "$work/time" -f '%e %M' "$@" >/dev/null 2>&1
    out=$(tail -1 "$work/time")
    times+=("${out% *}")
    local kb=${out#* }
    ((kb > peak)) && peak=$kb
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "$median $peak"
}

printf '%-12s %12s %12s %8s %14s %14s\n' file pictorn_s heifconv_s ratio pictorn_KiB heifconv_KiB
for f in "$work"/*.heic; do
  name=$(basename "$f" .heic)
  read -r pt pm < <(measure "$pictorn" -mode mem -in "$f" -width 256 -height 256)
  read -r ht hm < <(measure heif-convert "$f" "$work/out.jpg")
  ratio=$(awk -v a="$pt" -v b="$ht" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "n/a" }')
  printf '%-12s %12s %12s %8s %14s %14s\n' "$name" "$pt" "$ht" "$ratio" "$pm" "$hm"
done
