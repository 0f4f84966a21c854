#!/usr/bin/env python3
# Writes the firmware-like tree the SquashFS benchmarks share into the directory argv[1]:
# host executables and libraries, text configuration, web pages, duplicates, an
# all-zero file; some tens of MB, the same on every run of one host.
import os, random, shutil, sys
root = sys.argv[1]
rng = random.Random(2024)
def put(path, data):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
budget = 28 << 20
for d in ("/usr/bin", "/usr/sbin", "/usr/lib/x86_64-linux-gnu"):
    for name in sorted(os.listdir(d)):
        src = os.path.join(d, name)
        if budget <= 0 or not os.path.isfile(src) or os.path.islink(src):
            continue
        size = os.path.getsize(src)
        if size > 4 << 20:
            continue
        sub = os.path.join(root, "bin" if "bin" in d else "lib")
        os.makedirs(sub, exist_ok=True)
        shutil.copyfile(src, os.path.join(sub, name))
        budget -= size
words = ["tuner", "channel", "satellite", "transponder", "symbol_rate", "polarisation",
         "frequency", "lnb", "diseqc", "epg", "service_id", "pmt_pid", "pcr_pid", "audio"]
for i in range(400):
    lines = []
    for j in range(rng.randint(20, 600)):
        lines.append("%s=%d %s %s" % (rng.choice(words), rng.randint(0, 99999),
                                      rng.choice(words), rng.choice(words)))
    put("etc/conf%03d/settings_%03d.conf" % (i // 40, i), ("\n".join(lines) + "\n").encode())
for i in range(120):
    body = "".join("<div class='%s'>%s %d</div>\n" % (rng.choice(words), rng.choice(words), k)
                   for k in range(rng.randint(50, 900)))
    put("www/page_%03d.html" % i, ("<html><body>\n%s</body></html>\n" % body).encode())
blob = bytes(rng.getrandbits(8) for _ in range(3 << 20))
put("data/keys.bin", blob)
put("data/keys_copy.bin", blob)
put("data/zeros.img", bytes(6 << 20))
for i in range(30):
    put("share/locale/%02d/messages.txt" % i, ("msg %d\n" % i).encode() * 200)
