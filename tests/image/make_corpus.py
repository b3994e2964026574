#!/usr/bin/env python3
"""Writes the seed corpus of the image fuzz target into corpus/: small
images of both formats and the near misses around their recognition."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def ttune(name=b"XMIL T-TUNE", protect=0, fmt=1, freq=8000, size=0, pos=0, payload=b""):
    return (b"TAPE" + name.ljust(17, b"\0")[:17] + bytes(5) + bytes([protect, fmt])
            + struct.pack("<III", freq, size, pos) + payload)


SEEDS = {
    "x1emu-empty": struct.pack("<I", 8000),
    "x1emu-8000": struct.pack("<I", 8000) + bytes([0xff, 0x00, 0xf0, 0x0f, 0xaa, 0x55]),
    "x1emu-1000": struct.pack("<I", 1000) + b"\x80",
    "x1emu-200000": struct.pack("<I", 200000) + bytes(16),
    "rate-999": struct.pack("<I", 999) + bytes(4),
    "rate-200001": struct.pack("<I", 200001) + bytes(4),
    "three-bytes": b"\x40\x1f\x00",
    "tape-only": b"TAPE",
    "ttune-39": ttune()[:39],
    "ttune-empty": ttune(),
    "ttune-payload": ttune(size=48, payload=bytes([0xcc] * 6)),
    "ttune-odd-fields": ttune(name=b"ABCDEFGHIJKLMNOPQ", protect=0x80, fmt=2, freq=0xffffffff,
                              size=0x80000000, pos=0xfffffffe, payload=b"\x01"),
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
