#!/usr/bin/env python3
"""Writes the agent's icon: one 32x32 image, 32 bits per pixel, in the .ico container.

The picture is drawn here (a ring in the product colour), so no artwork file is kept.
Usage: MakeIcon.py OUT.ico
"""

import struct
import sys

SIZE = 32


def pixel(x, y):
    dx, dy = x - 15.5, y - 15.5
    distance = (dx * dx + dy * dy) ** 0.5
    if 9 <= distance <= 14:
        return (0xB0, 0x5A, 0x1E, 0xFF)  # blue, green, red, alpha
    if distance < 5:
        return (0xE0, 0xE0, 0xE0, 0xFF)
    return (0, 0, 0, 0)


def icon_bytes():
    # Rows are stored bottom-up; the AND mask follows, one bit per pixel, rows padded to 32 bits.
    colour = b"".join(bytes(pixel(x, y)) for y in reversed(range(SIZE)) for x in range(SIZE))
    mask_row = (SIZE + 31) // 32 * 4
    mask = b""
    for y in reversed(range(SIZE)):
        bits = 0
        for x in range(SIZE):
            if pixel(x, y)[3] == 0:
                bits |= 1 << (SIZE - 1 - x)
        mask += bits.to_bytes(SIZE // 8, "big") + b"\0" * (mask_row - SIZE // 8)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(colour) + len(mask),
                         0, 0, 0, 0)
    image = header + colour + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[0], "wb") as handle:
        handle.write(icon_bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
