#!/usr/bin/env python3
"""A block map of another format version, made from a 2.0 map and its image,
apart from Tarnwick's own code (Python's hashlib).

    bmap_versions.py MAP IMAGE VERSION OUT

VERSION is one of the formats maps come in:
  1.0        ranges only, no checksums
  1.1, 1.2   a sha1 attribute on every range (1.2 with MappedBlocksCount
             after the ranges, as the old writer put it)
  1.3        as 1.2, and BmapFileSHA1: the SHA-1 of the file with its own
             value as zeros
  1.4        the 2.0 layout under the number 1.4
  2.0-upper  the 2.0 map with every checksum in upper-case hex
IMAGE is the raw image the map describes (the checksums are taken of it).
"""
import hashlib
import re
import sys


def ranges_of(text):
    found = []
    for body in re.findall(r"<Range[^>]*>([^<]*)</Range>", text):
        parts = [int(p) for p in body.strip().split("-")]
        found.append((parts[0], parts[-1]))
    return found


def field(text, name):
    return re.search(r"<%s>\s*([^<]*?)\s*</%s>" % (name, name), text).group(1)


def range_sha1(image, block_size, first, last):
    image.seek(first * block_size)
    return hashlib.sha1(image.read((last - first + 1) * block_size)).hexdigest()


def own_checksum(text, zeros, kind):
    digest = hashlib.new(kind, text.encode()).hexdigest()
    return text.replace(zeros, digest, 1)


def main():
    source, image_path, version, out = sys.argv[1:5]
    text = open(source).read()
    size = field(text, "ImageSize")
    block_size = int(field(text, "BlockSize"))
    blocks = field(text, "BlocksCount")
    mapped = field(text, "MappedBlocksCount")
    ranges = ranges_of(text)

    if version in ("1.4", "2.0-upper"):
        if version == "1.4":
            text = text.replace('<bmap version="2.0">', '<bmap version="1.4">', 1)
        old = field(text, "BmapFileChecksum")
        zeros = "0" * len(old)
        text = text.replace(old, zeros, 1)
        if version == "2.0-upper":
            text = re.sub(r'chksum="([0-9a-f]{64})"', lambda m: m.group(0).upper().replace("CHKSUM", "chksum"), text)
        text = own_checksum(text, zeros, "sha256")
        if version == "2.0-upper":
            digest = field(text, "BmapFileChecksum")
            text = text.replace(digest, digest.upper(), 1)
        open(out, "w").write(text)
        return

    with open(image_path, "rb") as image:
        lines = ['<?xml version="1.0" ?>', "<!-- A map in the layout of format %s. -->" % version,
                 '<bmap version="%s">' % version, "    <ImageSize> %s </ImageSize>" % size,
                 "    <BlockSize> %d </BlockSize>" % block_size, "    <BlocksCount> %s </BlocksCount>" % blocks]
        if version != "1.2":
            lines.append("    <MappedBlocksCount> %s </MappedBlocksCount>" % mapped)
        if version == "1.3":
            lines.append("    <BmapFileSHA1> %s </BmapFileSHA1>" % ("0" * 40))
        lines.append("    <BlockMap>")
        for first, last in ranges:
            body = str(first) if first == last else "%d-%d" % (first, last)
            if version == "1.0":
                lines.append("        <Range> %s </Range>" % body)
            else:
                lines.append('        <Range sha1="%s"> %s </Range>' %
                             (range_sha1(image, block_size, first, last), body))
        lines.append("    </BlockMap>")
        if version == "1.2":
            lines.append("    <MappedBlocksCount> %s </MappedBlocksCount>" % mapped)
        lines.append("</bmap>")
    text = "\n".join(lines) + "\n"
    if version == "1.3":
        text = own_checksum(text, "0" * 40, "sha1")
    open(out, "w").write(text)


if __name__ == "__main__":
    main()
