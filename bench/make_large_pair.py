#!/usr/bin/env python3
"""Makes a large old/new pair and the BSDIFF40 patch between them without diffing anything.

  make_large_pair.py SIZE_MIB DIR [EDITS]

The old file is random bytes; the new one is the old with EDITS scattered edits: each changes
64 bytes in place, and every tenth also inserts 4 KiB of new bytes and drops 1 KiB of old ones.
The patch is written straight from those known edits (one triple per edit: add up to and over the
edit, copy the inserted bytes, seek past the dropped ones), its three blocks compressed with
bzip2 as Debian's bsdiff does, so a pair of several GiB is made in a minute or two instead of the
hours (and tens of GiB of memory) that diffing it would take. Writes DIR/old, DIR/new and
DIR/bsdiff.patch.
"""
import bz2
import os
import random
import struct
import sys

CHUNK = 1 << 20


def offout(value):
    magnitude = abs(value)
    data = bytearray(struct.pack("<Q", magnitude))
    if value < 0:
        data[7] |= 0x80
    return bytes(data)


class Compressed:
    """A bzip2 stream written to a temporary file as the bytes come."""

    def __init__(self, path):
        self.path = path
        self.file = open(path, "wb")
        self.compressor = bz2.BZ2Compressor(9)

    def write(self, data):
        self.file.write(self.compressor.compress(data))

    def close(self):
        self.file.write(self.compressor.flush())
        self.file.close()
        return os.path.getsize(self.path)


def main():
    size = int(sys.argv[1]) << 20
    folder = sys.argv[2]
    edits = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(25)
    old_path = os.path.join(folder, "old")
    with open(old_path, "wb") as old:
        left = size
        while left > 0:
            old.write(os.urandom(min(CHUNK, left)))
            left -= CHUNK
    positions = sorted(rng.sample(range(0, size - 8192, 4096), edits))
    control = Compressed(os.path.join(folder, "control.bz2"))
    diff = Compressed(os.path.join(folder, "diff.bz2"))
    extra = Compressed(os.path.join(folder, "extra.bz2"))
    zeros = bytes(CHUNK)
    new_size = 0
    with open(old_path, "rb") as old, open(os.path.join(folder, "new"), "wb") as new:
        at = 0  # old position
        for index, position in enumerate(positions):
            if position < at:
                continue
            # Unchanged bytes up to the edit: diff zeros, the new file copies the old.
            unchanged = position - at
            left = unchanged
            while left > 0:
                step = min(CHUNK, left)
                diff.write(zeros[:step])
                new.write(old.read(step))
                left -= step
            # 64 bytes changed in place.
            before = old.read(64)
            after = bytes(rng.randrange(256) for _ in range(64))
            diff.write(bytes((a - b) & 0xFF for a, b in zip(after, before)))
            new.write(after)
            inserted = os.urandom(4096) if index % 10 == 9 else b""
            dropped = 1024 if inserted else 0
            extra.write(inserted)
            new.write(inserted)
            old.seek(dropped, os.SEEK_CUR)
            control.write(offout(unchanged + 64) + offout(len(inserted)) + offout(dropped))
            new_size += unchanged + 64 + len(inserted)
            at = position + 64 + dropped
        tail = size - at
        left = tail
        while left > 0:
            step = min(CHUNK, left)
            diff.write(zeros[:step])
            new.write(old.read(step))
            left -= step
        control.write(offout(tail) + offout(0) + offout(0))
        new_size += tail
    lengths = [control.close(), diff.close(), extra.close()]
    with open(os.path.join(folder, "bsdiff.patch"), "wb") as patch:
        patch.write(b"BSDIFF40" + offout(lengths[0]) + offout(lengths[1]) + offout(new_size))
        for name in ("control.bz2", "diff.bz2", "extra.bz2"):
            path = os.path.join(folder, name)
            with open(path, "rb") as block:
                while True:
                    data = block.read(CHUNK)
                    if not data:
                        break
                    patch.write(data)
            os.remove(path)
    print(f"{folder}: old {size} bytes, new {new_size} bytes, patch "
          f"{os.path.getsize(os.path.join(folder, 'bsdiff.patch'))} bytes, {edits} edits")


if __name__ == "__main__":
    main()
