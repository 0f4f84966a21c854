#!/usr/bin/env python3
"""The runner behind bench/ratios.sh:
   python3 ratios.py ROMSMITH DRIVER WORKDIR RUNS [BASE_ROMSMITH BASE_DRIVER]"""
import lzma, os, random, shutil, statistics, subprocess, sys, time, zlib

from benchlib import run, tree_files

romsmith, driver, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
base = sys.argv[5:7] if len(sys.argv) >= 7 else None  # a base tree's romsmith and driver
NPROC = os.cpu_count() or 1
TREE = os.path.join(work, "tree")
os.chdir(work)


def make_tree():
    """Host executables and libraries, text configuration and UI files, web pages, media,
    a duplicate, an all-zero file and links: about 3,000 files and 60 MB."""
    rng = random.Random(2026)

    def put(rel, data):
        p = os.path.join(TREE, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    budget = 32 << 20
    for d in ("/usr/bin", "/usr/sbin", "/usr/lib/x86_64-linux-gnu"):
        if not os.path.isdir(d):
            continue
        for name in sorted(os.listdir(d)):
            src = os.path.join(d, name)
            if budget <= 0 or os.path.islink(src) or not os.path.isfile(src):
                continue
            size = os.path.getsize(src)
            if size == 0 or size > 4 << 20 or not os.access(src, os.R_OK):
                continue
            put(("usr/bin/" if "bin" in d else "usr/lib/") + name, open(src, "rb").read())
            budget -= size
    words = ("tuner channel satellite transponder symbol_rate polarisation frequency lnb "
             "diseqc epg service_id pmt_pid pcr_pid audio video menu enable disable").split()
    for i in range(600):
        lines = ["%s=%d %s" % (rng.choice(words), rng.randint(0, 99999), rng.choice(words))
                 for _ in range(rng.randint(20, 500))]
        put("etc/conf%02d/%03d.conf" % (i // 40, i), ("\n".join(lines) + "\n").encode())
    for i in range(1900):
        items = "".join("<item id='%d' name='%s'>%s</item>\n" % (k, rng.choice(words), rng.choice(words))
                        for k in range(rng.randint(2, 90)))
        put("usr/share/ui/%02d/item%04d.xml" % (i % 30, i), ("<ui>\n%s</ui>\n" % items).encode())
    for i in range(100):
        body = "".join("<div class='%s'>%s %d</div>\n" % (rng.choice(words), rng.choice(words), k)
                       for k in range(rng.randint(50, 900)))
        put("www/page_%03d.html" % i, ("<html><body>\n%s</body></html>\n" % body).encode())
    for i in range(20):
        put("usr/share/media/clip%02d.bin" % i, rng.randbytes(rng.randint(100_000, 400_000)))
    blob = rng.randbytes(2 << 20)
    put("data/keys.bin", blob)
    put("data/keys_copy.bin", blob)
    put("data/zeros.img", bytes(4 << 20))
    for i in range(20):
        os.symlink("../lib/lib%02d.so" % i, os.path.join(TREE, "usr/bin/link%02d" % i))


def conf(name, line):
    with open(name, "w") as f:
        f.write(line)


make_tree()
files = tree_files(TREE)
total = sum(os.path.getsize(p) for p in files)
print("tree: %d files, %.1f MB, %d processors, %d runs (medians)" % (len(files), total / 1e6, NPROC, runs))

# Inputs: the raw partition (the tree's bytes), the SquashFS and cramfs images and the
# flash images holding them.
with open("raw.bin", "wb") as f:
    for p in files:
        f.write(open(p, "rb").read())
subprocess.run(["mksquashfs", TREE, "sq.sqsh", "-comp", "xz", "-b", "131072", "-noappend", "-quiet",
                "-no-progress"], check=True, stdout=subprocess.DEVNULL)
subprocess.run(["mkfs.cramfs", TREE, "cr.img"], check=True, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)


def part_size(path):
    return (os.path.getsize(path) + 0xFFFF) // 0x10000 * 0x10000 + 0x100000


HEAD = "flash_size auto\ntable_version 1\nTABLE NULL false RAW ro 0 1 0 0x10000 0\n"
conf("zlib.conf", "flash_size auto\nzlibmode true\ntable_version 1\n"
     "TABLE NULL false RAW ro 0 1 0 0x10000 0\nDATA raw.bin true RAW ro 1 3 auto %d 0\n" % part_size("raw.bin"))
conf("sq.conf", HEAD + "ROOT sq.sqsh true SQUASHFS ro 1 3 auto %d 0\n" % part_size("sq.sqsh"))
conf("cr.conf", HEAD + "ROOT cr.img true CRAMFS ro 1 3 auto %d 0\n" % part_size("cr.img"))
for c, out in (("sq.conf", "sq_flash.bin"), ("cr.conf", "cr_flash.bin")):
    subprocess.run([romsmith, "mkflash", c, out, "unchanged_fs"], check=True, stdout=subprocess.DEVNULL)
print("images: SquashFS %.1f MB, cramfs %.1f MB, raw partition %.1f MB" %
      (os.path.getsize("sq.sqsh") / 1e6, os.path.getsize("cr.img") / 1e6, os.path.getsize("raw.bin") / 1e6))

ZLIB_REF = "import zlib,sys; open(sys.argv[2],'wb').write(zlib.compress(open(sys.argv[1],'rb').read(),9))"
# Raw XZ, one process on one core (or on N threads, the machine's own ceiling for the
# builder: coders that share a memory system slow each other), of the blocks a SquashFS
# builder compresses for this tree: every block of files of a block or more, and the smaller files packed end to
# end into fragment blocks, duplicates and all-zero blocks left out; the encoder set up
# as the builder's (preset 6, CRC32 check, dictionary of the block size).
XZ_REF = r"""
import hashlib, lzma, os, sys, time
B = 131072
filt = [{"id": lzma.FILTER_LZMA2, "preset": 6, "dict_size": B}]
blocks, seen, frag = [], set(), b""
for root, dirs, names in os.walk(sys.argv[1]):
    dirs.sort()
    for n in sorted(names):
        p = os.path.join(root, n)
        if not os.path.isfile(p) or os.path.islink(p):
            continue
        d = open(p, "rb").read()
        h = hashlib.sha1(d).digest()
        if not d or h in seen:
            continue
        seen.add(h)
        if len(d) < B:
            if len(frag) + len(d) > B:
                blocks.append(frag)
                frag = b""
            frag += d
        else:
            blocks += [d[i:i + B] for i in range(0, len(d), B) if d[i:i + B].count(0) != len(d[i:i + B])]
if frag:
    blocks.append(frag)
code = lambda b: lzma.compress(b, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32, filters=filt)
threads = int(sys.argv[2]) if len(sys.argv) > 2 else 1
if threads > 1:  # the module lets go of the interpreter lock while it codes
    from concurrent.futures import ThreadPoolExecutor
    pool = ThreadPoolExecutor(max_workers=threads)
    list(pool.map(abs, range(4 * threads)))  # threads started before the clock
t = time.perf_counter()
if threads > 1:
    list(pool.map(code, blocks))
else:
    for b in blocks:
        code(b)
sys.stderr.write("build %.6f\n" % (time.perf_counter() - t))
"""

# Each set of binaries (this tree's, and a base tree's when given) against the same
# reference runs, interleaved run by run so that load on the machine hits all alike.
sets = [("now", romsmith, driver)] + ([("base", base[0], base[1])] if base else [])
refs = {
    "zlib": (["python3", "-c", ZLIB_REF, "raw.bin", "raw.z"], None),
    "sq": (["mksquashfs", TREE, "sq_ref.sqsh", "-comp", "xz", "-b", "131072", "-noappend", "-quiet",
            "-no-progress"], None),
    "cr": (["mkfs.cramfs", TREE, "cr_ref.img"], None),
    "open": (["unsquashfs", "-d", "unsq", "sq.sqsh"], None),  # into a new directory: removed untimed
}


def ours(name, bin_):
    sh = lambda script: ([bin_], script.encode())
    return {
        "zlib": ([bin_, "mkflash", "zlib.conf", "zlib_%s.bin" % name], None),
        "sq": sh("open sq_flash.bin\nsave sq_saved.bin\nexit\n"),
        "cr": sh("open cr_flash.bin\nsave cr_saved.bin\nexit\n"),
        "mk": ([bin_, "mkcramfs", TREE, "cr_mk.img"], None),
        "open": sh("open sq_flash.bin\nexit\n"),
    }


res = {}
builder = {}


def build_seconds(cmd):
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    return float(r.stderr.decode().split("build ")[-1].split()[0])


for _ in range(runs):
    for k, (cmd, stdin) in refs.items():
        shutil.rmtree("unsq", ignore_errors=True)
        res.setdefault(("ref", k), []).append(run(cmd, stdin))
    builder.setdefault("ref", []).append(build_seconds(["python3", "-c", XZ_REF, TREE]))
    builder.setdefault("par", []).append(build_seconds(["python3", "-c", XZ_REF, TREE, str(NPROC)]))
    for name, bin_, drv in sets:
        for k, (cmd, stdin) in ours(name, bin_).items():
            res.setdefault((name, k), []).append(run(cmd, stdin))
        builder.setdefault(name, []).append(build_seconds([drv, "sq.sqsh", "sq_driver.sqsh"]))


def med(who, k, i=0):
    return statistics.median(r[i] for r in res[(who, k)])


xz1 = statistics.median(builder["ref"])
xzn = statistics.median(builder["par"])
rows = [  # label, goal, unit, ours(who), reference
    ("zlib-mode mkflash / one zlib -9 stream", "0.15", "s", lambda w: med(w, "zlib"), med("ref", "zlib")),
    ("SquashFS rebuild / mksquashfs -comp xz", "0.6", "s", lambda w: med(w, "sq"), med("ref", "sq")),
    ("builder alone / (1-core XZ blocks / %d)" % NPROC, "1.15", "s",
     lambda w: statistics.median(builder[w]), xz1 / NPROC),
    ("  the same / %d-thread XZ of the blocks" % NPROC, "-", "s",
     lambda w: statistics.median(builder[w]), xzn),
    ("cramfs rebuild through save / mkfs.cramfs", "0.3", "s", lambda w: med(w, "cr"), med("ref", "cr")),
    ("  our own mkcramfs / mkfs.cramfs", "-", "s", lambda w: med(w, "mk"), med("ref", "cr")),
    ("open SquashFS flash / unsquashfs -d", "1.0", "s", lambda w: med(w, "open"), med("ref", "open")),
    ("  CPU of the same", "-", "s", lambda w: med(w, "open", 1), med("ref", "open", 1)),
    ("peak memory, cramfs save / mkfs.cramfs", "2", "MiB", lambda w: med(w, "cr", 2) / 1024,
     med("ref", "cr", 2) / 1024),
    ("peak memory, SquashFS save / mksquashfs", "1.0", "MiB", lambda w: med(w, "sq", 2) / 1024,
     med("ref", "sq", 2) / 1024),
]
print()
head = "%-44s %10s" % ("job", "reference") + "".join("  %10s %6s" % (n, "ratio") for n, _, _ in sets)
print(head + "   goal")
for label, goal, unit, fn, ref in rows:
    line = "%-44s %10.3f" % (label, ref)
    for name, _, _ in sets:
        v = fn(name)
        line += "  %10.3f %6.2f" % (v, v / ref)
    print(line + "   %s %s" % ("<=" if goal != "-" else "", goal if goal != "-" else ""))
print("(seconds, memory in MiB)")
print("%d-thread XZ of the blocks / (1-core XZ / %d): %.2f, the ceiling of the builder's ratio here" %
      (NPROC, NPROC, xzn / (xz1 / NPROC)))

z = open("zlib_now.bin", "rb").read()
at = z.rfind(b"DATA\0\0\0\0")
if at >= 0:
    n = int.from_bytes(z[at + 8:at + 12], "little")
    data = zlib.decompress(z[at + 12:at + 12 + n])
    one = len(zlib.compress(data, 9))
    print("zlib-mode partition: one stream of %d bytes, one-call compress2 %d bytes (%+.3f%%)" %
          (n, one, 100.0 * (n - one) / one))
