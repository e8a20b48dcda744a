#!/usr/bin/env bash
# Blob transfer through the sync server's signed URLs: BlobSync Upload (the
# upload-URL request and the signed PUT) and Download (the download-URL
# request, the signed GET, the SHA-256 check and the cache store) of a new
# 50 MiB blob, beside curl PUT and GET of a 50 MiB file to the same fake
# server's signed route, in the same run; medians of 5.
# Target: each within 1.5 x curl.
# Usage: bench/blob_sync.sh <release build dir> [MiB] [runs]
set -euo pipefail
build=${1:-build/release}
mib=${2:-50}
runs=${3:-5}
build="$(cd "$build" && pwd)"
fake="$build/bench/remote_sync_fake"
[ -x "$fake" ] || { echo "no $fake" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed (package curl)" >&2; exit 1; }

tmp=$(mktemp -d)
fake_pid=""
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
"$fake" serve "$tmp/port" &
fake_pid=$!
for ((i = 0; i < 100; i++)); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(cat "$tmp/port")

read -r up down < <("$fake" blob "$port" "$mib" "$runs")

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
puts=() gets=()
for ((i = 0; i < runs; i++)); do
  head -c $((mib * 1048576)) /dev/urandom >"$tmp/blob"
  name="curl-$i"
  s=$EPOCHREALTIME
  curl -s -o /dev/null -H "Expect:" -T "$tmp/blob" "http://127.0.0.1:$port/signed/$name"
  m=$EPOCHREALTIME
  curl -s -o "$tmp/out" "http://127.0.0.1:$port/signed/$name"
  e=$EPOCHREALTIME
  puts+=("$(awk -v a="$s" -v b="$m" 'BEGIN { print b - a }')")
  gets+=("$(awk -v a="$m" -v b="$e" 'BEGIN { print b - a }')")
done
curl_put=$(printf '%s\n' "${puts[@]}" | median)
curl_get=$(printf '%s\n' "${gets[@]}" | median)
awk -v u="$up" -v d="$down" -v p="$curl_put" -v g="$curl_get" -v m="$mib" 'BEGIN {
  printf "Upload   %d MiB: %.0f ms   curl PUT: %.0f ms   ratio %.2f (target 1.5)\n", m, u * 1000, p * 1000, u / p
  printf "Download %d MiB: %.0f ms   curl GET: %.0f ms   ratio %.2f (target 1.5)\n", m, d * 1000, g * 1000, d / g
}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
