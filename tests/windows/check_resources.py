#!/usr/bin/python3
"""Checks the resources of the cross-built KvAgent.exe and its modules with an independent PE
reader (pefile).

Usage: /usr/bin/python3 tests/windows/check_resources.py [--version X.Y.Z.W] FILE...
KvAgent.exe must carry the message table, the version information, the icon and the manifest;
a module DLL its version information. The version is the project's (default 1.0.0.0).
Exit status 0 when every file is as it must be; otherwise 1, with one line per problem.
(Debian's python3-pefile serves /usr/bin/python3.)
"""

import os
import struct
import sys

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MESSAGETABLE, RT_MANIFEST = 3, 14, 16, 11, 24
ENGLISH_US = 1033

MESSAGES = {
    100: "The %1 service was installed.\r\n",
    101: "The %1 service was removed.\r\n",
    102: "The %1 service could not be removed.\r\n",
    103: "The control handler could not be installed.\r\n",
    104: "The initialization process failed.\r\n",
    105: "The service was started.\r\n",
    106: "The service received an unsupported request.\r\n",
    107: "Debug: %1\r\n",
    108: "The service was stopped.\r\n",
}

WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def resources(pe, type_id):
    """{(name id, language): bytes} of one resource type."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory is not None else []:
        if kind.id != type_id:
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                found[(name.id, language.id)] = pe.get_data(entry.OffsetToData, entry.Size)
    return found


def parse_message_table(data):
    messages = {}
    (blocks,) = struct.unpack_from("<I", data, 0)
    for block in range(blocks):
        low, high, offset = struct.unpack_from("<III", data, 4 + 12 * block)
        for message_id in range(low, high + 1):
            length, flags = struct.unpack_from("<HH", data, offset)
            if flags != 1:
                raise ValueError("message %d is not UTF-16 (flags %d)" % (message_id, flags))
            text = data[offset + 4:offset + length].decode("utf-16-le")
            messages[message_id] = text.split("\0", 1)[0]
            offset += length
    return messages


def check_messages(pe, problems):
    tables = resources(pe, RT_MESSAGETABLE)
    if list(tables) != [(1, ENGLISH_US)]:
        problems.append("message tables %s, want exactly name 1, language 1033" % list(tables))
        return
    data = tables[(1, ENGLISH_US)]
    try:
        messages = parse_message_table(data)
    except (ValueError, struct.error) as error:
        problems.append("message table unreadable: %s" % error)
        return
    if messages != MESSAGES:
        problems.append("message table %r, want %r" % (messages, MESSAGES))
    # The POSIX executable carries the same bytes, made by our own generator from the same source.
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "..", "resources"))
    import MessageTableSource
    with open(os.path.join(here, "..", "..", "resources", "Messages.mc"), "rb") as source:
        generated = MessageTableSource.build_table(MessageTableSource.parse_mc(source.read()))
    if generated != data:
        problems.append("the POSIX message table differs from the Windows one")


def check_version(pe, problems, file_name, version):
    if (1, ENGLISH_US) not in resources(pe, RT_VERSION):
        problems.append("no version information (name 1, language 1033)")
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    parts = [int(p) for p in version.split(".")]
    want = ((parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3])
    if (fixed.FileVersionMS, fixed.FileVersionLS) != want:
        problems.append("file version %x.%x, want %s" % (fixed.FileVersionMS, fixed.FileVersionLS, version))
    expected = {"ProductName": "Velmora Agent", "FileVersion": version, "ProductVersion": version,
                "OriginalFilename": file_name}
    strings = {}
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    for key, value in expected.items():
        if strings.get(key) != value:
            problems.append("version string %s is %r, want %r" % (key, strings.get(key), value))
    if not strings.get("FileDescription"):
        problems.append("no FileDescription")


def check_icon(pe, problems):
    groups = resources(pe, RT_GROUP_ICON)
    icons = resources(pe, RT_ICON)
    if len(groups) != 1:
        problems.append("%d icon groups, want 1" % len(groups))
        return
    group = next(iter(groups.values()))
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    if (reserved, kind) != (0, 1) or count < 1:
        problems.append("icon group header %r" % ((reserved, kind, count),))
        return
    for index in range(count):
        width, height, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
        images = [data for (name, _), data in icons.items() if name == icon_id]
        if len(images) != 1 or len(images[0]) != size:
            problems.append("icon %d missing or of the wrong size" % icon_id)
            continue
        header_size, image_width, image_height = struct.unpack_from("<Iii", images[0], 0)
        if header_size != 40 or image_width != (width or 256) or image_height != 2 * (height or 256):
            problems.append("icon %d is not a %dx%d bitmap" % (icon_id, width, height))


def check_manifest(pe, problems, version):
    manifests = resources(pe, RT_MANIFEST)
    if list(manifests) != [(1, ENGLISH_US)]:
        problems.append("manifests %s, want exactly id 1, language 1033" % list(manifests))
        return
    import xml.etree.ElementTree as ElementTree
    try:
        root = ElementTree.fromstring(manifests[(1, ENGLISH_US)])
    except ElementTree.ParseError as error:
        problems.append("manifest is not XML: %s" % error)
        return
    def all_named(tag):
        return [e for e in root.iter() if e.tag.rsplit("}", 1)[-1] == tag]
    levels = [e.get("level") for e in all_named("requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        problems.append("execution levels %s, want asInvoker" % levels)
    if WINDOWS_10_AND_11 not in [e.get("Id") for e in all_named("supportedOS")]:
        problems.append("no supportedOS id for Windows 10/11")
    if all_named("longPathAware"):
        problems.append("longPathAware, but the agent's paths live in fixed 260/520-character buffers")
    identities = [e.get("version") for e in all_named("assemblyIdentity")]
    if identities != [version]:
        problems.append("assembly identity versions %s, want %s" % (identities, version))


def check_file(path, version):
    pe = pefile.PE(path)
    name = os.path.basename(path)
    problems = []
    check_version(pe, problems, name, version)
    if name.lower().endswith(".exe"):
        check_messages(pe, problems)
        check_icon(pe, problems)
        check_manifest(pe, problems, version)
    for problem in problems:
        print("%s: %s" % (path, problem))
    if not problems:
        print("%s: %s in place" % (path, "message table, version information, icon and manifest"
                                    if name.lower().endswith(".exe") else "version information"))
    return problems


def main(argv):
    version = "1.0.0.0"
    if len(argv) >= 2 and argv[0] == "--version":
        version, argv = argv[1], argv[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    failed = [path for path in argv if check_file(path, version)]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
