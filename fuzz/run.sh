#!/bin/sh
# Runs every fuzz target of a libFuzzer build for a set time.
#   fuzz/run.sh <build dir> [seconds each] [targets running at once]
# New inputs go to <build dir>/fuzz/work/<target>/ (the repository's corpora are only
# read); findings to <build dir>/fuzz/findings/<target>/. Fails when any target finds one.
set -u
build=${1:?usage: run.sh <build dir> [seconds] [parallel]}
seconds=${2:-60}
parallel=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
# Absolute: the targets change directory while they run an input, and a finding is
# written from there.
bin="$(cd "$build" && pwd)/fuzz"
targets=${FUZZ_TARGETS:-$(cd "$bin" && ls *_fuzz 2>/dev/null | sed 's/_fuzz$//')}
[ -n "$targets" ] || { echo "no fuzz targets in $bin" >&2; exit 1; }

run_one() {
  t=$1
  work="$bin/work/$t"; found="$bin/findings/$t"
  mkdir -p "$work" "$found"
  began=$(date +%s)
  dict=""
  [ -f "$here/dict/$t.dict" ] && dict="-dict=$here/dict/$t.dict"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  "$bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$found/" $dict \
    "$work" "$here/corpus/$t" >"$bin/$t.log" 2>&1
  rc=$?
  stats=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$bin/$t.log" | tail -1)
  echo "$t: exit $rc; $stats"
  echo "$(date -u +%FT%TZ) $t $(( $(date +%s) - began ))s exit $rc; $stats" >>"$bin/stats.txt"
  return $rc
}

status=0
running=0
pids=""
for t in $targets; do
  run_one "$t" &
  pids="$pids $!"
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    for p in $pids; do wait "$p" || status=1; done
    pids=""; running=0
  fi
done
for p in $pids; do wait "$p" || status=1; done
[ "$status" -eq 0 ] || echo "findings under $bin/findings/" >&2
exit $status
