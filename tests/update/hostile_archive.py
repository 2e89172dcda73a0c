#!/usr/bin/env python3
"""Writes a .tar.gz that holds a valid-looking console folder plus one hostile entry, for the
updater's tests: python3 hostile_archive.py OUT KIND [VERSION] (KIND: dotdot, absolute,
symlink_out, symlink_absolute, hardlink, device, through_symlink, link_through_link, two_folders,
bomb; VERSION, default 6.6.6, goes into the folder's VERSION file).

link_through_link: "bin/up" -> ".." stays in the folder, and so does "escape" -> "bin/up/.." read
as text; followed on disk, bin/up is the folder itself and escape its parent.

bomb: a 4 MiB file that unpacks to a 4 GiB member. gzip allows a stream of members one after
another, so one compressed MiB of zeros repeated 4096 times is a bomb made in a moment."""

import gzip
import io
import sys
import tarfile

BOMB_MIB = 4096


def write_bomb(out, version):
    def header(name, kind, size=0, mode=0o755):
        info = tarfile.TarInfo(name)
        info.type = kind
        info.size = size
        info.mode = mode
        return info.tobuf(format=tarfile.GNU_FORMAT)

    def padded(data):
        return data + bytes(-len(data) % 512)

    program = b"#!/bin/sh\necho bomb\n"
    version_text = (version + "\n").encode()
    head = b"".join([
        header("kalvora-teacher/", tarfile.DIRTYPE),
        header("kalvora-teacher/bin/", tarfile.DIRTYPE),
        header("kalvora-teacher/bin/kalvora-teacher", tarfile.REGTYPE, len(program)),
        padded(program),
        header("kalvora-teacher/VERSION", tarfile.REGTYPE, len(version_text), 0o644),
        padded(version_text),
        header("kalvora-teacher/filler", tarfile.REGTYPE, BOMB_MIB << 20, 0o644),
    ])
    mib_of_zeros = gzip.compress(bytes(1 << 20), compresslevel=9, mtime=0)
    with open(out, "wb") as f:
        f.write(gzip.compress(head, mtime=0))
        for _ in range(BOMB_MIB):
            f.write(mib_of_zeros)
        f.write(gzip.compress(bytes(1024), mtime=0))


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
    version = sys.argv[3] if len(sys.argv) > 3 else "6.6.6"
    if kind == "bomb":
        return write_bomb(out, version)
    with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        add(tar, "kalvora-teacher", tarfile.DIRTYPE)
        add(tar, "kalvora-teacher/bin", tarfile.DIRTYPE)
        add_file(tar, "kalvora-teacher/bin/kalvora-teacher", b"#!/bin/sh\necho hostile\n", 0o755)
        add_file(tar, "kalvora-teacher/VERSION", (version + "\n").encode())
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
        elif kind == "link_through_link":
            add(tar, "kalvora-teacher/bin/up", tarfile.SYMTYPE, "..")
            add(tar, "kalvora-teacher/escape", tarfile.SYMTYPE, "bin/up/..")
        elif kind == "two_folders":
            add(tar, "other", tarfile.DIRTYPE)
        else:
            raise SystemExit(f"unknown kind {kind}")


if __name__ == "__main__":
    main()
