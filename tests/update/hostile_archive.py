#!/usr/bin/env python3
"""Writes a .tar.gz that holds a valid-looking console folder plus one hostile entry, for the
updater's tests: python3 hostile_archive.py OUT KIND (KIND: dotdot, absolute, symlink_out,
symlink_absolute, hardlink, device, through_symlink, two_folders)."""

import io
import sys
import tarfile


def add_file(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    tar.addfile(info, io.BytesIO(data))


def add(tar, name, kind, target=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    tar.addfile(info)


def main():
    out, kind = sys.argv[1], sys.argv[2]
    with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        add(tar, "kalvora-teacher", tarfile.DIRTYPE)
        add(tar, "kalvora-teacher/bin", tarfile.DIRTYPE)
        add_file(tar, "kalvora-teacher/bin/kalvora-teacher", b"#!/bin/sh\necho hostile\n", 0o755)
        add_file(tar, "kalvora-teacher/VERSION", b"6.6.6\n")
        if kind == "dotdot":
            add_file(tar, "kalvora-teacher/../x", b"escaped\n")
        elif kind == "absolute":
            add_file(tar, "/tmp/kalvora-hostile-absolute", b"escaped\n")
        elif kind == "symlink_out":
            add(tar, "kalvora-teacher/share", tarfile.SYMTYPE, "../../..")
        elif kind == "symlink_absolute":
            add(tar, "kalvora-teacher/share", tarfile.SYMTYPE, "/etc")
        elif kind == "hardlink":
            add(tar, "kalvora-teacher/passwd", tarfile.LNKTYPE, "kalvora-teacher/VERSION")
        elif kind == "device":
            add(tar, "kalvora-teacher/null", tarfile.CHRTYPE)
        elif kind == "through_symlink":
            add(tar, "kalvora-teacher/lib", tarfile.SYMTYPE, "bin")
            add_file(tar, "kalvora-teacher/lib/x", b"through\n")
        elif kind == "two_folders":
            add(tar, "other", tarfile.DIRTYPE)
        else:
            raise SystemExit(f"unknown kind {kind}")


if __name__ == "__main__":
    main()
