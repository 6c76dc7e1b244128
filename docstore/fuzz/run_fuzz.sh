#!/usr/bin/env bash
# Builds the docstore message fuzzer with clang in BUILD_DIR and runs it for
# SECONDS from the checked-in seeds (0: build only). Exits 77 (skipped) when
# clang is absent.
#   run_fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-30}"
clangxx="$(command -v clang++ || command -v clang++-14 || true)"
if [ -z "$clangxx" ]; then
  echo "clang++ not found; skipping the fuzz run" >&2
  exit 77
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" >/dev/null
[ "$seconds" -gt 0 ] || exit 0
corpus="$build/corpus"
mkdir -p "$corpus"
cp -n "$here"/seeds/* "$corpus"/ 2>/dev/null || true
# A finding makes libFuzzer exit non-zero and leave the crashing input in $build.
cd "$build"
./docstore_message_fuzzer -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$here/wire.dict" -print_final_stats=1 "$corpus"
