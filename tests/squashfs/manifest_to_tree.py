#!/usr/bin/env python3
"""Turns the JSON manifests of tests/fixtures/squashfs{3,4} into NAME.tree files that
the tests compare with a loaded tree: one line per path, fields separated by tabs:
path type mode uid gid mtime detail, where detail is "size:sha256" for files, the
target for links, "major:minor" for devices and "-" otherwise; an entry with xattrs
has an eighth field, its name=hex pairs in name order joined by commas."""
import json
import pathlib
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "fixtures")
for manifest in sorted(root.glob("squashfs[34]/*.json")):
    m = json.loads(manifest.read_text())
    if m.get("expect") != "accept":
        continue
    lines = []
    for e in m["entries"]:
        t = e["type"]
        if t == "file":
            detail = "%d:%s" % (e["size"], e["sha256"])
        elif t == "symlink":
            detail = e["target"]
        elif t in ("chardev", "blockdev"):
            detail = "%d:%d" % (e["major"], e["minor"])
        else:
            detail = "-"
        fields = [e["path"], t, e["mode"], str(e["uid"]), str(e["gid"]), str(e["mtime"]), detail]
        if e.get("xattrs"):
            fields.append(",".join("%s=%s" % kv for kv in sorted(e["xattrs"].items())))
        lines.append("\t".join(fields))
    manifest.with_suffix(".tree").write_text("\n".join(lines) + "\n")
