"""What the ratio runners under bench/ share: the files of a tree, timing one whole process."""
import os, subprocess, sys, time


def run(cmd, stdin=None, env=None, ok=(0,)):
    """Runs one whole process in the current directory; returns (wall s, cpu s, peak RSS
    KiB). A process ending with a status not in `ok` ends the run with its message."""
    tf = os.path.abspath("time.out")
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-v", "-o", tf] + cmd, input=stdin,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    wall = time.perf_counter() - t0
    if r.returncode not in ok:
        sys.exit("failed (%d): %s\n%s" % (r.returncode, " ".join(cmd), r.stderr.decode()[-2000:]))
    user = sys_ = rss = 0.0
    for line in open(tf):
        k, _, v = line.strip().rpartition(": ")
        if k == "User time (seconds)": user = float(v)
        elif k == "System time (seconds)": sys_ = float(v)
        elif k == "Maximum resident set size (kbytes)": rss = float(v)
    return wall, user + sys_, rss


def tree_files(top):
    """The regular files under `top`, in a stable order (links left out)."""
    out = []
    for root, dirs, names in os.walk(top):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(root, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out.append(p)
    return out
