#!/usr/bin/env python3
"""Turns a message-compiler (.mc) file into the message table that the POSIX executable carries.

The table has the layout of a Windows message-table resource block, so both hosts read the same
bytes:

    u32 block count
    per block: u32 lowest id, u32 highest id, u32 offset of its first entry (from the table start)
    per entry: u16 entry length in bytes (header included, a multiple of 4), u16 flags (1 = UTF-16),
               UTF-16LE text, zero-terminated, zero-padded to the entry length

All integers are little-endian; a block covers consecutive ids, one entry per id.

Only the .mc subset that resources/Messages.mc uses is accepted (LanguageNames, MessageId with a
value, SymbolicName, Language); anything else is refused rather than guessed at. Line endings are
kept as written, as windmc keeps them, so CRLF input gives messages that end in "\\r\\n".

Usage: MessageTableSource.py INPUT.mc --cpp OUT.cpp [--section NAME] [--bin OUT.bin]
"""

import argparse
import struct
import sys


class McError(Exception):
    pass


def parse_mc(data):
    """Returns {id: text} for the one language of the file."""
    messages = {}
    lines = data.splitlines(keepends=True)
    index = 0
    pending_id = None
    while index < len(lines):
        line = lines[index]
        index += 1
        stripped = line.strip()
        if not stripped or stripped.startswith(b";"):
            continue
        key, _, value = stripped.partition(b"=")
        key = key.strip().lower()
        value = value.strip()
        if key == b"languagenames":
            if value.count(b"=") != 1 or b"1033" not in value:
                raise McError("only one language, 1033, is supported: %r" % value)
        elif key == b"messageid":
            if not value:
                raise McError("MessageId needs a value (line %d)" % index)
            pending_id = int(value, 0)
            if pending_id in messages:
                raise McError("MessageId %d given twice" % pending_id)
        elif key == b"symbolicname":
            pass
        elif key == b"language":
            if pending_id is None:
                raise McError("Language before MessageId (line %d)" % index)
            body = []
            while True:
                if index >= len(lines):
                    raise McError("message %d has no closing '.'" % pending_id)
                text_line = lines[index]
                index += 1
                if text_line.rstrip(b"\r\n") == b".":
                    break
                body.append(text_line)
            messages[pending_id] = b"".join(body).decode("utf-8")
            pending_id = None
        else:
            raise McError("unsupported keyword %r (line %d)" % (key, index))
    if not messages:
        raise McError("no messages")
    return messages


def entry_bytes(text):
    encoded = text.encode("utf-16-le") + b"\0\0"
    length = (4 + len(encoded) + 3) & ~3
    if length > 0xFFFF:
        raise McError("message too long: %r" % text[:40])
    return struct.pack("<HH", length, 1) + encoded + b"\0" * (length - 4 - len(encoded))


def build_table(messages):
    ids = sorted(messages)
    blocks = []
    for message_id in ids:
        if blocks and blocks[-1][1] == message_id - 1:
            blocks[-1][1] = message_id
        else:
            blocks.append([message_id, message_id])
    offset = 4 + 12 * len(blocks)
    header = struct.pack("<I", len(blocks))
    entries = b""
    for low, high in blocks:
        header += struct.pack("<III", low, high, offset + len(entries))
        for message_id in range(low, high + 1):
            entries += entry_bytes(messages[message_id])
    return header + entries


def cpp_source(table, section, source_name):
    rows = []
    for start in range(0, len(table), 16):
        rows.append("    " + ", ".join("0x%02x" % b for b in table[start:start + 16]) + ",")
    return (
        "// Generated from %s by MessageTableSource.py; edit the .mc file instead.\n"
        "// The executable's message table, found by the event log through its ELF section.\n"
        "__attribute__((section(\"%s\"), used, aligned(4)))\n"
        "static const unsigned char kvMessageTable[%d] = {\n%s\n};\n"
        % (source_name, section, len(table), "\n".join(rows)))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("--cpp", required=True)
    parser.add_argument("--section", default=".kvmsgtab")
    parser.add_argument("--bin")
    args = parser.parse_args(argv)
    with open(args.input, "rb") as handle:
        data = handle.read()
    try:
        table = build_table(parse_mc(data))
    except McError as error:
        print("%s: %s" % (args.input, error), file=sys.stderr)
        return 1
    with open(args.cpp, "w", newline="\n") as handle:
        handle.write(cpp_source(table, args.section, args.input.replace("\\", "/").split("/")[-1]))
    if args.bin:
        with open(args.bin, "wb") as handle:
            handle.write(table)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
