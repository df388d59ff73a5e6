#!/usr/bin/env bash
# The long fuzzing run, by hand: every target (or the ones named) for 10 minutes each, or the
# number of seconds given first. What the targets find is kept in build/fuzz/corpus/<target>/
# and grows from one run to the next; copy an input worth keeping into fuzz/corpus/<target>/.
#
#   fuzz/run-long.sh [SECONDS] [TARGET...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=600
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
exec bash "$root/fuzz/run.sh" --seconds "$seconds" \
  --corpus "${FUZZ_BUILD_DIR:-$root/build/fuzz}/corpus" "$@"
