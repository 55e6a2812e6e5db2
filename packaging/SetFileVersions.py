#!/usr/bin/env python3
"""Writes each file's version and language into the File table of a package that wixl built
(wixl leaves both empty), from the file's own version information: its VS_FIXEDFILEINFO file
version and the first language of its translation list. Windows Installer then replaces a file
by its version rules instead of by dates. A versioned file's MsiFileHash row goes: that table is
for unversioned files.

usage: SetFileVersions.py MSI DIR    (DIR: where the package's files came from, wixl's BinDir)
Exit status: 0, or 1 with a line saying which file or tool failed.
"""
import os
import struct
import subprocess
import sys

FIXED_FILE_INFO = struct.pack("<I", 0xFEEF04BD)
TRANSLATION = "Translation\0".encode("utf-16-le")


def version_of(data):
    """("a.b.c.d", language) from a PE file's version resource; None when it has none."""
    at = data.find(FIXED_FILE_INFO)
    if at < 0:
        return None
    most, least = struct.unpack_from("<II", data, at + 8)
    version = f"{most >> 16}.{most & 0xFFFF}.{least >> 16}.{least & 0xFFFF}"
    key = data.find(TRANSLATION)
    if key < 0:
        return version, ""
    start = key - 6  # the Var block: wLength, wValueLength, wType, then the key
    value = start + ((key + len(TRANSLATION) - start + 3) & ~3)
    return version, str(struct.unpack_from("<H", data, value)[0])


def file_rows(msi):
    """(File key, file name) of each row of the File table."""
    table = subprocess.run(["msiinfo", "export", msi, "File"], capture_output=True, text=True, check=True)
    rows = []
    for line in table.stdout.splitlines()[3:]:
        fields = line.rstrip("\r").split("\t")
        rows.append((fields[0], fields[2].split("|")[-1]))
    return rows


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    msi, directory = argv[1], argv[2]
    queries = []
    for key, name in file_rows(msi):
        with open(os.path.join(directory, name), "rb") as f:
            found = version_of(f.read())
        if found is None:
            continue
        version, language = found
        queries += ["-q", f"UPDATE `File` SET `Version` = '{version}', `Language` = '{language}' "
                          f"WHERE `File` = '{key}'",
                    "-q", f"DELETE FROM `MsiFileHash` WHERE `File_` = '{key}'"]
    if queries:
        subprocess.run(["msibuild", msi] + queries, check=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"SetFileVersions.py: {error}", file=sys.stderr)
        sys.exit(1)
