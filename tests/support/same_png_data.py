#!/usr/bin/env python3
"""Exits 0 when two PNG files hold the same header and the same image data
once inflated, 1 otherwise. The deflate stream of a receipt may differ from
run to run (it is written as the rows become ready), the picture never."""
import struct
import sys
import zlib


def image(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG file")
    pos, header, idat = 8, None, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    return header, zlib.decompress(idat)


sys.exit(0 if image(sys.argv[1]) == image(sys.argv[2]) else 1)
