#!/usr/bin/env python3
"""Facts about a created image, worked out apart from Tarnwick's own code.

    image_facts.py IMAGE [DEVICE]

Prints key=value lines: the header's fields (header.*), the size, byte sum,
MD5 and SHA-1 of the data after the 512-byte header (data.*) and, when a
device is given, the same of the device's first data.size bytes (drive.*)
and whether those bytes equal the image data (same=1 or 0).
"""
import hashlib
import struct
import sys


def text(field):
    units = field.decode("utf-16-le")
    return units.split("\0", 1)[0]


def facts(prefix, data):
    return {
        prefix + ".size": len(data),
        prefix + ".sum": sum(data) % (1 << 64),
        prefix + ".md5": hashlib.md5(data).hexdigest().upper(),
        prefix + ".sha1": hashlib.sha1(data).hexdigest().upper(),
    }


def main():
    with open(sys.argv[1], "rb") as image:
        whole = image.read()
    header, data = whole[:512], whole[512:]
    major, minor, build, _reserved, size, byte_sum = struct.unpack_from("<IIIIQQ", header, 32)
    out = {
        "header.magic": text(header[0:32]),
        "header.version": "%d.%d.%d" % (major, minor, build),
        "header.size": size,
        "header.sum": byte_sum,
        "header.md5": text(header[64:130]),
        "header.sha1": text(header[130:212]),
        "header.rest_zero": int(not any(header[44:48]) and not any(header[212:512])),
    }
    out.update(facts("data", data))
    if len(sys.argv) > 2:
        with open(sys.argv[2], "rb") as device:
            drive = device.read(len(data))
        out.update(facts("drive", drive))
        out["same"] = int(drive == data)
    for key, value in out.items():
        print("%s=%s" % (key, value))


main()
