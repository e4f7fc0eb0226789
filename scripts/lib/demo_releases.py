#!/usr/bin/env python3
"""Writes two releases of a small sample application for the demo: version 41 and version 42.

Usage: demo_releases.py OLD_DIR NEW_DIR
"""
import os
import random
import sys

LAUNCHER = """#!/bin/sh
# The sample application: says which version started, and where.
echo "Ostrelle {version} started in $(pwd)" > ../relaunched.txt
"""


def write(path: str, content: bytes, mode: int = 0o644) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)
    os.chmod(path, mode)


def library(seed: int, size: int) -> bytearray:
    generator = random.Random(seed)
    # Code-like: repeated instruction patterns with varying operands, so that it compresses a bit.
    words = [generator.randbytes(4) for _ in range(512)]
    blob = bytearray()
    while len(blob) < size:
        blob += generator.choice(words) + generator.randbytes(2)
    return blob[:size]


def main() -> None:
    old_dir, new_dir = sys.argv[1], sys.argv[2]
    old_library = library(41, 3_000_000)
    new_library = bytearray(old_library)
    edits = random.Random(42)
    for _ in range(300):  # a recompile: scattered small changes
        at = edits.randrange(len(new_library) - 8)
        new_library[at : at + 4] = edits.randbytes(4)
    new_library[1_000_000:1_000_000] = b"a new function" * 200  # and a shifted block

    write(f"{old_dir}/bin/ostrelle", LAUNCHER.format(version=41).encode(), 0o755)
    write(f"{old_dir}/lib/libcore.so", bytes(old_library))
    write(f"{old_dir}/docs/readme.txt", "Ostrelle 41\n".encode())
    write(f"{old_dir}/docs/old-notes.txt", b"Notes that version 42 no longer ships.\n")

    write(f"{new_dir}/bin/ostrelle", LAUNCHER.format(version=42).encode(), 0o755)
    write(f"{new_dir}/lib/libcore.so", bytes(new_library))
    write(f"{new_dir}/docs/readme.txt", "Ostrelle 42: faster start, 新的拼写检查。\n".encode())
    write(f"{new_dir}/plugins/spellcheck/words.txt", "更新\nupdate\n".encode())


if __name__ == "__main__":
    main()
