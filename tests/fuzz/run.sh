#!/usr/bin/env bash
# Builds every libFuzzer target of tests/fuzz with clang-19 and runs each for
# SECONDS (default 30) over a scratch copy of its seed corpus, so that runs
# never grow the corpus kept in the repository. Exits non-zero when a target
# crashes, leaks, times out or trips a sanitizer; the input that did it is
# kept in <build>/fuzz-artifacts/<target>/.
#
# Usage: tests/fuzz/run.sh [SECONDS]
# The build directory is build-fuzz in the repository (BROX_FUZZ_BUILD_DIR
# overrides it).
set -euo pipefail

seconds=${1:-30}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BROX_FUZZ_BUILD_DIR:-$repo/build-fuzz}

# clang-14 cannot compile libstdc++ 12's std::expected; clang-19 can.
missing=()
command -v clang++-19 >/dev/null 2>&1 || missing+=(clang-19)
dpkg-query -W -f='${Status}' libclang-rt-19-dev 2>/dev/null | grep -q 'install ok installed' ||
  missing+=(libclang-rt-19-dev)
if ((${#missing[@]})); then
  echo "installing ${missing[*]}"
  apt_log=$(mktemp)
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } \
      </dev/null >"$apt_log" 2>&1; then
    cat "$apt_log" >&2
    exit 1
  fi
  rm -f "$apt_log"
fi

CC=clang-19 CXX=clang++-19 cmake -S "$repo" -B "$build" \
  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBROX_FUZZ=ON

targets=()
for source in "$here"/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# The front policy's fuzzer also compares with the core's own reading when
# the core-reading program can be built (Go and yaml.v3 installed).
if [[ -z ${BROX_CORE_READING:-} ]] && cmake --build "$build" --target core_reading >/dev/null 2>&1 &&
    [[ -x $build/core-reading ]]; then
  export BROX_CORE_READING=$build/core-reading
fi
echo "core-reading: ${BROX_CORE_READING:-not built, the front policy is not compared with it}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# The targets run side by side (each is one process on one CPU), at most
# as many at once as there are CPUs; each one's output is shown when it ends.
slots=$(nproc)
declare -A running=()  # pid -> target
failed=()
finish_one() {
  local pid
  wait -n -p pid "${!running[@]}" && status=0 || status=$?
  local target=${running[$pid]}
  unset "running[$pid]"
  echo "== $target: ${seconds}s"
  cat "$scratch/$target.log"
  ((status == 0)) || failed+=("$target")
}
for target in "${targets[@]}"; do
  corpus="$scratch/$target"
  mkdir -p "$corpus"
  seeds="$here/corpus/${target%_fuzz}"
  if [[ -d $seeds ]]; then cp -R "$seeds/." "$corpus/"; fi
  artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$artifacts"
  ((${#running[@]} < slots)) || finish_one
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$scratch/$target.log" 2>&1 &
  running[$!]=$target
done
while ((${#running[@]})); do finish_one; done

if ((${#failed[@]})); then
  echo "fuzz targets failed: ${failed[*]} (inputs in $build/fuzz-artifacts/)"
  exit 1
fi
echo "fuzz targets passed: ${targets[*]}"
