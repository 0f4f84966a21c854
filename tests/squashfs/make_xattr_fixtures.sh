#!/bin/sh
# Makes tests/fixtures/squashfs4/v4_xattrs*.sqsh with mksquashfs -xattrs, as root (trusted.*
# and security.* need it), and their manifests; then run manifest_to_tree.py.
set -e
out=$(cd "$(dirname "$0")/../fixtures/squashfs4" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
t=$work/tree
mkdir -p "$t/bin" "$t/etc" "$t/usr/share" "$t/lib" "$t/dev"
printf 'root:x:0:0:root:/root:/bin/sh\n' > "$t/etc/passwd"
printf 'root:*:19000:0:99999:7:::\n' > "$t/etc/shadow"
printf 'ping binary\n' > "$t/bin/ping"
printf 'httpd binary\n' > "$t/bin/httpd"
printf 'twin binary\n' > "$t/bin/twin"
printf 'no attributes\n' > "$t/plain.txt"
for n in a b c; do printf '%s\n' $n > "$t/usr/share/$n.txt"; done
ln "$t/bin/ping" "$t/bin/ping6"
ln -s ../etc/passwd "$t/lib/link"
mknod "$t/dev/null" c 1 3
mkfifo "$t/dev/fifo"
chown 0:42 "$t/etc/shadow" && chmod 0640 "$t/etc/shadow"
label() { setfattr -h -n security.selinux -v "$1" "$2"; }
label 0x73797374656d5f753a6f626a6563745f723a6574635f743a733000 "$t/etc"          # etc_t, NUL-ended
label 0x73797374656d5f753a6f626a6563745f723a6574635f743a733000 "$t/etc/passwd"
label 0x73797374656d5f753a6f626a6563745f723a736861646f775f743a733000 "$t/etc/shadow"
setfattr -n user.comment -v accounts "$t/etc/passwd"
setfattr -n security.capability -v 0x0100000200200000000000000000000000000000 "$t/bin/ping"
setfattr -n security.capability -v 0x0100000200040000000000000000000000000000 "$t/bin/httpd"
setfattr -n security.capability -v 0x0100000200040000000000000000000000000000 "$t/bin/twin"
# Three 3000-byte values: the key/value stream crosses a metadata block.
for n in a b c; do
  setfattr -n user.blob -v "0s$(head -c 3000 /dev/zero | tr '\0' $n | base64 -w0)" "$t/usr/share/$n.txt"
done
setfattr -n user.empty "$t/usr/share/a.txt"
setfattr -n user.bin -v 0x00ff80017f "$t/usr/share/a.txt"
setfattr -n trusted.overlay.opaque -v y "$t/usr"
setfattr -h -n trusted.link -v t "$t/lib/link"
setfattr -n trusted.dev -v null "$t/dev/null"
setfattr -n trusted.fifo -v pipe "$t/dev/fifo"
find "$t" -exec touch -h -d @1262304000 {} +

make() {  # name, covers, extra mksquashfs options
  img=$out/$1.sqsh
  mksquashfs "$t" "$img" -comp xz -xattrs -noappend -mkfs-time 1262304000 -processors 1 -quiet -no-progress $3 >/dev/null
  python3 - "$t" "$img" "$1" "$2" "mksquashfs TREE $1.sqsh -comp xz -xattrs -noappend -mkfs-time 1262304000 -processors 1 -quiet -no-progress $3" <<'PY'
import hashlib, json, os, stat, struct, sys
tree, img, name, covers, command = sys.argv[1:]
data = open(img, "rb").read()
f = struct.unpack("<IIIIIHHHHHHQQQQQQQQ", data[:96])
entries = []
for dirpath, dirs, files in os.walk(tree):
    dirs.sort()
    for n in [None] + sorted(files + [d for d in dirs if os.path.islink(os.path.join(dirpath, d))]):
        p = dirpath if n is None else os.path.join(dirpath, n)
        if n is None and dirpath != tree and os.path.islink(p):
            continue
        st = os.lstat(p)
        rel = os.path.relpath(p, tree)
        e = {"path": rel, "mode": "%04o" % stat.S_IMODE(st.st_mode), "uid": st.st_uid, "gid": st.st_gid,
             "mtime": int(st.st_mtime)}
        if stat.S_ISDIR(st.st_mode): e["type"] = "dir"
        elif stat.S_ISREG(st.st_mode):
            b = open(p, "rb").read()
            e.update(type="file", size=len(b), sha256=hashlib.sha256(b).hexdigest(), nlink=st.st_nlink)
        elif stat.S_ISLNK(st.st_mode): e.update(type="symlink", target=os.readlink(p), size=len(os.readlink(p)))
        elif stat.S_ISCHR(st.st_mode): e.update(type="chardev", major=os.major(st.st_rdev), minor=os.minor(st.st_rdev))
        elif stat.S_ISFIFO(st.st_mode): e["type"] = "fifo"
        x = {k: os.getxattr(p, k, follow_symlinks=False).hex() for k in sorted(os.listxattr(p, follow_symlinks=False))}
        if x: e["xattrs"] = x
        entries.append(e)
m = {"image": name + ".sqsh", "expect": "accept", "covers": covers,
     "source_tree": "made by tests/squashfs/make_xattr_fixtures.sh as root; xattr values in hex",
     "format": "SquashFS 4.0", "made_by": "mksquashfs (squashfs-tools 4.5.1)", "command": command,
     "read_back_with": "unsquashfs -xattrs (squashfs-tools 4.5.1) and getfattr -d -m -, as root",
     "superblock": {"inodes": f[1], "block_size": f[3], "flags": "0x%04x" % f[7], "no_ids": f[8],
                    "bytes_used": f[12], "id_table_start": f[13], "xattr_id_table_start": f[14]},
     "image_size": len(data), "image_sha256": hashlib.sha256(data).hexdigest(), "entries": entries}
open(img[:-5] + ".json", "w").write(json.dumps(m, indent=1) + "\n")
PY
}
make v4_xattrs "xattrs of all three namespaces on a directory, files, a hard link, a symlink, a device and a fifo; SELinux labels with a shared out-of-line value, two files with one capability set (one id), 3000-byte values whose pairs cross a key/value block, an empty and a binary value" ""
make v4_xattrs_noX "the same tree with the xattr blocks stored uncompressed (flag 0x0100)" "-noX"
