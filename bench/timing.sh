# Sourced by the bench scripts: medians and wall times of whole processes.
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# date starts in a millisecond; an interpreter's start would weigh on jobs this short.
now() { date +%s.%N; }
elapsed() { t0=$(now); "$@" >/dev/null 2>&1; t1=$(now); awk "BEGIN {print $t1 - $t0}"; }

# measure <label> <ours> <theirs> [wrapper...]: RUNS runs of each in turn, the medians
# and their ratio on one line.
measure() {
  label=$1; o=$2; t=$3; shift 3
  i=0; : > "$WORK/o"; : > "$WORK/t.times"
  while [ $i -lt "$RUNS" ]; do
    elapsed $o "$@" >> "$WORK/o"
    elapsed $t "$@" >> "$WORK/t.times"
    i=$((i + 1))
  done
  O=$(median < "$WORK/o"); T=$(median < "$WORK/t.times")
  python3 -c "print('%-30s ours %7.2f s   theirs %7.2f s   ratio %.2f' % ('$label', $O, $T, $O / $T))"
}
