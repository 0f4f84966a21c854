#!/usr/bin/env python3
"""The rows of edits that reuse coded blocks, run by bench/ratios.sh after ratios.py in
the same work directory (its tree, sq.sqsh, sq_flash.bin and cr_flash.bin):
   python3 reuse_ratios.py ROMSMITH WORKDIR RUNS [BASE_ROMSMITH]
A base romsmith (one from before reuse) runs the same jobs its own way: its `save`
codes every block, its `mkflash` takes no base=."""
import os, random, shutil, statistics, subprocess, sys

from benchlib import run, tree_files

romsmith, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
base = sys.argv[4] if len(sys.argv) > 4 else None
os.chdir(work)
os.environ["SOURCE_DATE_EPOCH"] = "1700000000"  # builds with and without base= compare by bytes
TREE = "tree"


def part_size(n):
    return (n + 0xFFFF) // 0x10000 * 0x10000 + 0x100000


def conf(name, text):
    with open(name, "w") as f:
        f.write("flash_size auto\ntable_version 1\nTABLE NULL false RAW ro 0 1 0 0x10000 0\n" + text)


def sh(*cmd, env=None):
    subprocess.run(list(cmd), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)


# 1% of the files edited (a line added at the end), as new files beside the tree and in
# tree2, a copy of the tree with the edits made.
files = [os.path.relpath(p, TREE) for p in tree_files(TREE) if not any(c.isspace() for c in p)]
edited = files[::100]
os.makedirs("edits", exist_ok=True)
shutil.rmtree("tree2", ignore_errors=True)
shutil.copytree(TREE, "tree2", symlinks=True)
for i, rel in enumerate(edited):
    data = open(os.path.join(TREE, rel), "rb").read() + b"\n# edited %d\n" % i
    for p in ("edits/%d" % i, os.path.join("tree2", rel)):
        with open(p, "wb") as f:
            f.write(data)
replace = "".join("add ROOT//%s edits/%d\n" % (rel, i) for i, rel in enumerate(edited))

# 20,000 small text files in 200 directories, built by romsmith into a flash image.
rng = random.Random(26)
words = "tuner channel lnb diseqc epg service audio video menu enable disable".split()
small = 0
for d in range(200):
    os.makedirs("small/d%03d" % d, exist_ok=True)
    for k in range(100):
        body = "".join("%s=%d\n" % (rng.choice(words), rng.randint(0, 99999)) for _ in range(rng.randint(5, 150)))
        with open("small/d%03d/f%03d.conf" % (d, k), "w") as f:
            small += f.write(body)
for n in ("a", "b"):
    with open("new_%s.txt" % n, "w") as f:
        f.write("new file %s\n" % n * 50)
conf("small.conf", "ROOT small true SQUASHFS ro 1 3 auto %d 0\n" % part_size(small))
sh(romsmith, "mkflash", "small.conf", "small_flash.bin")

# The tree built by romsmith (the previous release), then tree2 with it as the base.
room = part_size(os.path.getsize("sq.sqsh")) + (2 << 20)
conf("dir.conf", "ROOT tree true SQUASHFS ro 1 3 auto %d 0\n" % room)
sh(romsmith, "mkflash", "dir.conf", "dir_flash.bin")
conf("dir2.conf", "ROOT tree2 true SQUASHFS ro 1 3 auto %d 0\n" % room)
conf("dir2_base.conf", "ROOT tree2 true SQUASHFS ro 1 3 auto %d 0 base=dir_flash.bin\n" % room)

# Flash images with room for the edited file systems (an edited file no longer shares
# the blocks of its duplicate).
for n, img in (("sq", "sq.sqsh"), ("cr", "cr.img")):
    kind = "SQUASHFS" if n == "sq" else "CRAMFS"
    conf("ed_%s.conf" % n, "ROOT %s true %s ro 1 3 auto %d 0\n" % (img, kind, part_size(os.path.getsize(img)) + (8 << 20)))
    sh(romsmith, "mkflash", "ed_%s.conf" % n, "ed_%s.bin" % n, "unchanged_fs")

# Two 256 MiB images for diff: the tree and tree2 in ROOT, and a raw DATA partition of
# random bytes, 16 of them changed in B.
host_times = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}  # as sq.sqsh was made
sh("mksquashfs", "tree2", "sq2.sqsh", "-comp", "xz", "-b", "131072", "-noappend", "-quiet", "-no-progress",
   env=host_times)
root_part = part_size(max(os.path.getsize("sq.sqsh"), os.path.getsize("sq2.sqsh")))
data_part = (256 << 20) - 0x10000 - root_part
blob = bytearray(random.Random(7).randbytes(data_part - 0x10000))
open("big_a.bin", "wb").write(blob)
for k in range(16):
    blob[k * (len(blob) // 16)] ^= 0x5A
open("big_b.bin", "wb").write(blob)
del blob
for side, sq in (("a", "sq.sqsh"), ("b", "sq2.sqsh")):
    conf("diff_%s.conf" % side, "ROOT %s true SQUASHFS ro 1 3 auto %d 0\nDATA big_%s.bin true RAW ro 1 3 auto %d 0\n"
         % (sq, root_part, side, data_part))
    sh(romsmith, "mkflash", "diff_%s.conf" % side, "diff_%s.bin" % side, "unchanged_fs")
larger = max(os.path.getsize("diff_a.bin"), os.path.getsize("diff_b.bin"))
print("reuse rows: %d files edited of %d, %d small files (%.1f MB), diff images of %.1f MiB" %
      (len(edited), len(files), 20000, small / 1e6, larger / 2**20))

refs = {
    "sq": ["mksquashfs", TREE, "ref.sqsh", "-comp", "xz", "-b", "131072", "-noappend", "-quiet", "-no-progress"],
    "sq2": ["mksquashfs", "tree2", "ref2.sqsh", "-comp", "xz", "-b", "131072", "-noappend", "-quiet", "-no-progress"],
    "cr": ["mkfs.cramfs", TREE, "ref.cramfs"],
    "unsq": ["unsquashfs", "-no-progress", "-d", "unsq_ref", "sq.sqsh"],
}


def ours(who, bin_):
    """Each job: the command, its standard input, the exit statuses that pass, and what
    it must write (a session from standard input ends with 0 whatever failed in it)."""
    new = who == "now"
    full = " --full" if new else ""
    shell = lambda script, out: ([bin_], (script % out).encode(), (0,), out)
    add2 = "open small_flash.bin\nadd ROOT//d000/new_a.txt new_a.txt\nadd ROOT//d100/new_b.txt new_b.txt\n"
    return {
        "save": shell("open sq_flash.bin\nsave %s\nexit\n", "saved_%s.bin" % who),
        "edit": shell("open ed_sq.bin\n" + replace + "save %s\nexit\n", "edited_%s.bin" % who),
        "small": shell(add2 + "save %s\nexit\n", "small_%s.bin" % who),
        "small_full": shell(add2 + "save %s" + full + "\nexit\n", "small_full_%s.bin" % who),
        "mk": ([bin_, "mkflash", "dir2_base.conf" if new else "dir2.conf", "dir2_%s.bin" % who], None, (0,),
               "dir2_%s.bin" % who),
        "mk_full": ([bin_, "mkflash", "dir2.conf", "dir2_full_%s.bin" % who], None, (0,), "dir2_full_%s.bin" % who),
        "cr": shell("open ed_cr.bin\n" + replace + "save %s\nexit\n", "cr_edited_%s.bin" % who),
        "diff": ([bin_, "diff", "diff_a.bin", "diff_b.bin"], None, (0, 1), None),
        # Two images of a SquashFS partition, the second with the edits (from this run),
        # and the same of a cramfs partition.
        "diff_fs": ([bin_, "diff", "ed_sq.bin", "edited_now.bin"], None, (0, 1), None),
        "diff_cr": ([bin_, "diff", "ed_cr.bin", "cr_edited_now.bin"], None, (0, 1), None),
        "unpack": ([bin_, "unpack", "sq_flash.bin", "unp_%s" % who], None, (0,), "unp_%s" % who),
    }


sets = [("now", romsmith)] + ([("base", base)] if base else [])
res = {}


def timed(key, cmd, stdin=None, ok=(0,), out=None):
    """One run of a job, what it writes removed first (outside the time) and there after."""
    if out and os.path.isdir(out):
        shutil.rmtree(out)
    elif out and os.path.exists(out):
        os.remove(out)
    res.setdefault(key, []).append(run(cmd, stdin, ok=ok))
    if out and not os.path.exists(out):
        sys.exit("%s wrote no %s" % (" ".join(cmd), out))


for _ in range(runs):  # interleaved run by run, so that load on the machine hits all alike
    for k, cmd in refs.items():
        timed(("ref", k), cmd, out=cmd[-2] if k == "unsq" else None)
    for who, bin_ in sets:
        for k, (cmd, stdin, ok, out) in ours(who, bin_).items():
            timed((who, k), cmd, stdin, ok, out)


def med(who, k, i=0):
    return statistics.median(r[i] for r in res[(who, k)])


rows = [  # label, goal, ours(who), reference
    ("open + save, unedited / mksquashfs -comp xz", "0.2", lambda w: med(w, "save"), med("ref", "sq")),
    ("open + replace 1% + save / the same", "0.25", lambda w: med(w, "edit"), med("ref", "sq")),
    ("20,000 files: open + add 2 + save / --full", "0.1", lambda w: med(w, "small"), med("now", "small_full")),
    ("mkflash base= after 1% / mksquashfs", "0.25", lambda w: med(w, "mk"), med("ref", "sq2")),
    ("  mkflash without base= / mksquashfs", "-", lambda w: med(w, "mk_full"), med("ref", "sq2")),
    ("cramfs: open + replace 1% + save / mkfs.cramfs", "0.15", lambda w: med(w, "cr"), med("ref", "cr")),
    ("peak memory of diff / the larger image", "1.0", lambda w: med(w, "diff", 2) / 1024, larger / 2**20),
    ("  the same, SquashFS flash / its size", "1.0", lambda w: med(w, "diff_fs", 2) / 1024,
     os.path.getsize("ed_sq.bin") / 2**20),
    ("  the same, cramfs flash / its size", "1.0", lambda w: med(w, "diff_cr", 2) / 1024,
     os.path.getsize("ed_cr.bin") / 2**20),
    ("unpack / unsquashfs -d", "1.0", lambda w: med(w, "unpack"), med("ref", "unsq")),
    ("  CPU of the same", "-", lambda w: med(w, "unpack", 1), med("ref", "unsq", 1)),
]
print()
print("%-48s %10s" % ("job", "reference") + "".join("  %10s %6s" % (n, "ratio") for n, _ in sets) + "   goal")
for label, goal, fn, ref in rows:
    line = "%-48s %10.3f" % (label, ref)
    for who, _ in sets:
        v = fn(who)
        line += "  %10.3f %6.2f" % (v, v / ref)
    print(line + ("   <= " + goal if goal != "-" else ""))
print("(seconds, memory in MiB)")
same = open("dir2_now.bin", "rb").read() == open("dir2_full_now.bin", "rb").read()
print("mkflash with base= and without: %s" % ("identical bytes" if same else "DIFFERENT BYTES"))
