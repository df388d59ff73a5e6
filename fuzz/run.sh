#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each one for a bounded time, starting from its seeds in fuzz/corpus/<target>/.
#
#   fuzz/run.sh [--seconds N] [--corpus DIR] [--seed N] [TARGET...]
#
#   --seconds N   fuzzing time per target (default 5)
#   --corpus DIR  keep what each target finds in DIR/<target>/ (default: a folder that is removed
#                 afterwards); the seeds in fuzz/corpus/ are only read
#   --seed N      libFuzzer's random seed (default: a new one each run)
#   TARGET...     only these targets (default: every target)
#
# The build goes to $FUZZ_BUILD_DIR (default build/fuzz) and is incremental. A crash, leak,
# undefined behaviour or failed property stops that target; its input is kept as
# $FUZZ_BUILD_DIR/artifacts/<target>-crash-…, and the script exits with 1 after the summary.
# Reproduce one with: $FUZZ_BUILD_DIR/fuzz_<target> <artifact>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"

seconds=5
corpus_root=""
seed=""
targets=()
while (($#)); do
  case $1 in
  --seconds) seconds=$2; shift 2 ;;
  --corpus) corpus_root=$2; shift 2 ;;
  --seed) seed=$2; shift 2 ;;
  -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
  *) targets+=("$1"); shift ;;
  esac
done

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing; run scripts/install-deps" >&2
  exit 1
fi

# Configure once; later runs only rebuild what changed.
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
if ((${#targets[@]} == 0)); then
  cmake --build "$build" -- -j2 >"$build/build.log" || { cat "$build/build.log" >&2; exit 1; }
  mapfile -t targets <"$build/targets.txt"
else
  build_targets=()
  for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
  cmake --build "$build" --target "${build_targets[@]}" -- -j2 >"$build/build.log" ||
    { cat "$build/build.log" >&2; exit 1; }
fi

work_tmp=""
if [[ -z $corpus_root ]]; then
  work_tmp="$(mktemp -d)"
  corpus_root="$work_tmp"
  trap 'rm -rf "$work_tmp"' EXIT
fi
mkdir -p "$build/artifacts" "$build/logs"

failed=0
summary=()
for t in "${targets[@]}"; do
  work="$corpus_root/$t"
  seeds="$root/fuzz/corpus/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/artifacts/$t-")
  [[ -n $seed ]] && args+=(-seed="$seed")
  echo "fuzz: $t for ${seconds}s"
  status=ok
  if ! "$build/fuzz_$t" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
    status=FAILED
    failed=1
    grep -E -A30 'ERROR: |runtime error|property failed|SUMMARY' "$log" | head -60 >&2 || true
    grep -E 'Test unit written to' "$log" >&2 || true
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  summary+=("$(printf '%-16s %12s runs  %s' "$t" "${runs:-?}" "$status")")
done

echo "fuzz: summary (${seconds}s per target; logs in $build/logs)"
printf '  %s\n' "${summary[@]}"
exit $failed
