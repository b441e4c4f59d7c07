#!/usr/bin/python3
"""Firmware images for the management stand-in, valid or broken, for tests and benchmarks.

    scripts/firmware.py -o OUT --size BYTES [--random] [--corrupt OFFSET]

An image is a 256-byte tag (the magic "QVIMAGE1", the payload's length and CRC-32, both
big-endian, then zeros) followed by the payload. --size is the whole image's; the payload
is a fixed pattern, or random bytes with --random. --corrupt flips the byte at OFFSET of
the image, so that its tag no longer matches (an offset past the tag breaks the CRC).
"""
import argparse
import os
import struct
import sys
import zlib

MAGIC = b"QVIMAGE1"
TAG_SIZE = 256


def image(payload):
    """The image the stand-in accepts for this payload."""
    tag = MAGIC + struct.pack(">II", len(payload), zlib.crc32(payload))
    return tag + bytes(TAG_SIZE - len(tag)) + payload


def corrupt(data, offset):
    """The image with the byte at offset flipped (a negative offset counts from the end)."""
    broken = bytearray(data)
    broken[offset] ^= 0xFF
    return bytes(broken)


def pattern(size, step=7, start=0):
    """size bytes of a repeating pattern that shows where a byte went astray."""
    return bytes((i * step + start) & 0xFF for i in range(size))


def main():
    p = argparse.ArgumentParser(prog="firmware", description="Write a firmware image for the stand-in.")
    p.add_argument("-o", "--output", required=True, help="the file to write")
    p.add_argument("--size", type=int, required=True, help=f"bytes of the whole image, at least {TAG_SIZE}")
    p.add_argument("--random", action="store_true", help="a random payload instead of the pattern")
    p.add_argument("--corrupt", type=int, metavar="OFFSET", help="flip the byte at OFFSET of the image")
    args = p.parse_args()
    if args.size < TAG_SIZE:
        p.error(f"--size: an image holds its {TAG_SIZE}-byte tag at least")
    if args.corrupt is not None and not -args.size <= args.corrupt < args.size:
        p.error(f"--corrupt: an offset inside the image's {args.size} bytes")
    size = args.size - TAG_SIZE
    data = image(os.urandom(size) if args.random else pattern(size))
    if args.corrupt is not None:
        data = corrupt(data, args.corrupt)
    try:
        with open(args.output, "wb") as f:
            f.write(data)
    except OSError as e:
        sys.stderr.write(f"firmware: {args.output}: {e.strerror}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
