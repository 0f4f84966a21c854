#!/bin/sh
# Times `romsmith mkminifs` on a generated tree of about 3000 files / 15 MB and
# `romsmith unminifs` of the result, next to zlib level 9 compressing the same content
# in 8 KiB blocks (the work the format cannot avoid). Prints medians of several runs and
# the ratio mkminifs / zlib.
# Usage: bench/minifs_bench.sh [path/to/romsmith] [runs]
set -eu
ROMSMITH=${1:-build-rel/src/shell/romsmith}
RUNS=${2:-5}
ROMSMITH=$(cd "$(dirname "$ROMSMITH")" && pwd)/$(basename "$ROMSMITH")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/minifs_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

python3 - <<'PY'
import os, random
random.seed(1)
words = [''.join(random.choice('abcdefghij') for _ in range(random.randint(2, 9))) for _ in range(2000)]
total = 0
for i in range(3000):
    d = 'tree/d%d/s%d' % (i % 30, i % 7)
    os.makedirs(d, exist_ok=True)
    n = random.randint(200, 10000)
    if i % 5 == 0:
        data = os.urandom(n)
    else:
        data = (' '.join(random.choice(words) for _ in range(n // 5))).encode()[:n]
    with open('%s/f%d.txt' % (d, i), 'wb') as f:
        f.write(data)
    total += len(data)
print('tree: 3000 files, %d bytes' % total)
PY

python3 - "$ROMSMITH" "$RUNS" <<'PY'
import os, shutil, statistics, subprocess, sys, time, zlib
romsmith, runs = sys.argv[1], int(sys.argv[2])

def timed(fn):
    t = []
    for _ in range(runs):
        s = time.perf_counter(); fn(); t.append(time.perf_counter() - s)
    return statistics.median(t)

files = []
for root, _, names in os.walk('tree'):
    for n in names:
        with open(os.path.join(root, n), 'rb') as f:
            files.append(f.read())

def zlib_blocks():
    for data in files:
        for at in range(0, len(data), 8192):
            block = data[at:at + 8192].ljust(8192, b'\0')
            zlib.compress(block, 9)

def mk():
    subprocess.run([romsmith, 'mkminifs', 'tree', 'img.minifs', '0x2000000'], check=True,
                   stdout=subprocess.DEVNULL)

def un():
    shutil.rmtree('out', ignore_errors=True)
    subprocess.run([romsmith, 'unminifs', 'img.minifs', 'out'], check=True, stdout=subprocess.DEVNULL)

z = timed(zlib_blocks)
m = timed(mk)
u = timed(un)
print('image: %d bytes' % os.path.getsize('img.minifs'))
print('zlib -9, 8 KiB blocks: %.3f s' % z)
print('mkminifs:              %.3f s  (%.2fx zlib)' % (m, m / z))
print('unminifs:              %.3f s  (%.2fx zlib)' % (u, u / z))
PY
