#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for the given number of seconds:
# load (raw stored bytes), sync (messages) and body (a saved document's body,
# framed and checksummed by the target, seeded with the bodies of saved
# documents).
#   crdt-native/fuzz/run.sh [seconds per target, default 60] [build dir]
# Needs clang-16 and libclang-rt-16-dev. libstdc++ 12 offers std::expected
# only when the compiler announces C++20 concepts in full, which clang 16
# implements but does not announce; the define below says so.
set -euo pipefail

seconds="${1:-60}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${2:-$root/build/crdt-fuzz}"
cxx="${CXX_FUZZ:-clang++-16}"
if ! command -v "$cxx" >/dev/null; then
  echo "run.sh: $cxx not found; install clang-16 and libclang-rt-16-dev" >&2
  exit 1
fi
mkdir -p "$out/obj" "$out/corpus/load" "$out/corpus/sync" "$out/corpus/body" "$out/artifacts"

flags=(-std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
  -I"$root" -I"$root/crdt-native/include" $(pkg-config --cflags libutf8proc libzstd))
libs=($(pkg-config --libs libutf8proc libzstd) -lcrypto)

objs=()
for src in "$root"/crdt-native/core/*.cpp "$root"/crdt-native/src/*.cpp; do
  case "$src" in *_test.cpp) continue ;; esac
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
    "$cxx" "${flags[@]}" -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done
# Headers change too: rebuild when any is newer than the archive.
rm -f "$out/libcrdt.a"
ar rcs "$out/libcrdt.a" "${objs[@]}"

san=(-fsanitize=fuzzer,address,undefined)
for target in load sync body; do
  "$cxx" "${flags[@]}" "${san[@]}" "$here/${target}_fuzzer.cpp" "$out/libcrdt.a" "${libs[@]}" \
    -o "$out/${target}_fuzzer"
done
"$cxx" "${flags[@]/-fsanitize=fuzzer-no-link,address,undefined/-fsanitize=address,undefined}" \
  "$here/seed_corpus.cpp" "$out/libcrdt.a" "${libs[@]}" -o "$out/seed_corpus"
"$out/seed_corpus" "$out/corpus/load" "$out/corpus/sync" "$out/corpus/body" "$root"/crdt-native/testdata/*.qcrd

status=0
for target in load sync body; do
  echo "== ${target}_fuzzer for ${seconds}s"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "$out/${target}_fuzzer" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/${target}-" -print_final_stats=1 \
    "$out/corpus/$target" || status=1
done
exit $status
