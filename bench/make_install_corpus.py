#!/usr/bin/env python3
"""Generates a synthetic installed application, the release that follows it, and the delta package
between them, for timing the update transaction against the standard tools.

    make_install_corpus.py OUT --files N --megabytes M [--seed S] --differ PROGRAM [ARG...]

The differ is run as `PROGRAM [ARG...] OLD NEW PATCH` for every changed binary (Debian's bsdiff, or
`make-delta diff`). OUT receives:

    old/             the installation before the update (restore it before every timed run)
    new/             what the installation must look like afterwards
    package.zip      the delta package: manifest.json, files/<path> (deflated), patches (stored)
    lists/           the same work spelled out for the standard-tools pipeline (standard_update.sh)
    summary.txt      counts and sizes, for the benchmark report
    .complete        written last: a corpus without it is incomplete and gets rebuilt

The installation mixes the kinds of files a desktop application ships: machine-code-like binaries
(a few large ones among many small), text (scripts, markup, translations), incompressible assets
(images, packed resources) and zero-heavy data files. About 10 % of the files change the way a
recompile changes them (binaries: shifted blocks and scattered small edits; they become bsdiff
entries), 2 % are added and 1 % deleted.
"""

import argparse
import hashlib
import json
import math
import os
import random
import shutil
import subprocess
import sys
import zipfile

DELTA_FORMAT = "varnel-delta-v1"
BASE_VERSION_CODE = 100
LAUNCH_FILE = "Ostrelle.exe"

# Kinds of file: share of the file count, median size in bytes, folders and name extensions.
KINDS = {
    "code": (0.15, 160_000, ["bin", "lib", "plugins/codecs", "plugins/platforms", "plugins/tools"],
             [".dll", ".dll", ".exe", ".pyd"]),
    "text": (0.50, 6_000, ["web/js", "web/css", "web/html", "locales", "scripts", "docs",
                          "qml/controls", "qml/views", "资源/说明"],
             [".js", ".css", ".html", ".json", ".qml", ".txt", ".xml", ".ini"]),
    "opaque": (0.25, 30_000, ["resources/images", "resources/icons", "resources/fonts", "media",
                              "资源/图片"],
               [".png", ".jpg", ".pak", ".woff2", ".ogg"]),
    "sparse": (0.10, 60_000, ["data", "data/models", "resources/tables"], [".dat", ".bin", ".res"]),
}
# The few large binaries every release has, with their kind and share of the total size. All of
# them change in every update, so that even a tiny corpus patches code and zero-heavy data.
LARGE_BINARIES = [(LAUNCH_FILE, "code", 0.08), ("bin/core.dll", "code", 0.16),
                  ("bin/renderer.dll", "code", 0.08), ("data/tables.dat", "sparse", 0.04)]
# Files that the application keeps beside its own and that an update never names.
USER_FILES = {"assets/config.json": b'{"theme": "dark", "autostart": true}\n',
              "assets/运行日志.txt": "启动\n退出\n".encode()}

CHANGED_SHARE = 0.10
ADDED_SHARE = 0.02
DELETED_SHARE = 0.01


class Content:
    """Deterministic generators of the four kinds of content."""

    def __init__(self, rng):
        self.rng = rng
        # Machine code: a vocabulary of short byte sequences with a skewed (Zipf-like) frequency,
        # which compresses about as well as real code does.
        self.tokens = [rng.randbytes(rng.randint(1, 7)) for _ in range(4096)]
        weights = [1.0 / (rank + 1) ** 1.05 for rank in range(len(self.tokens))]
        self.token_weights = list(_accumulate(weights))
        self.words = ["".join(chr(rng.randint(97, 122)) for _ in range(rng.randint(2, 10)))
                      for _ in range(3000)]
        self.word_weights = list(_accumulate(1.0 / (rank + 1) for rank in range(len(self.words))))

    def code(self, size):
        out = bytearray()
        while len(out) < size:
            count = max(1, (size - len(out)) // 4 + 1)
            count = min(count, 1 << 18)
            out += b"".join(self.rng.choices(self.tokens, cum_weights=self.token_weights, k=count))
        return bytes(out[:size])

    def text(self, size):
        lines = []
        length = 0
        while length < size:
            indent = "  " * self.rng.randint(0, 4)
            words = self.rng.choices(self.words, cum_weights=self.word_weights,
                                     k=self.rng.randint(3, 14))
            line = indent + " ".join(words) + self.rng.choice([";", ",", " {", "}", ".", ""]) + "\n"
            lines.append(line)
            length += len(line.encode())
        return "".join(lines).encode()[:size]

    def opaque(self, size):
        return self.rng.randbytes(size)

    def sparse(self, size):
        # Mostly zero, with islands of table-like data covering about a sixth of the file.
        out = bytearray(size)
        position = 0
        while position < size:
            position += self.rng.randint(1024, 65536)
            island = min(self.rng.randint(256, 12288), max(0, size - position))
            if island:
                out[position:position + island] = self.code(island)
            position += island
        return bytes(out)

    def make(self, kind, size):
        return getattr(self, kind)(size)

    def recompile(self, data):
        """What a recompile does to a binary: blocks of code inserted and removed (so the rest
        shifts), and 32-bit displacements and addresses changed by small amounts throughout. On
        real shared objects this gives patches of a few percent of the file's size."""
        out = bytearray(data)
        blocks = len(out) // 150_000 + 2
        for _ in range(blocks):
            position = self.rng.randrange(len(out) + 1)
            out[position:position] = self.code(self.rng.randint(32, 6000))
        for _ in range(blocks):
            if len(out) > 8192:
                position = self.rng.randrange(len(out) - 4096)
                del out[position:position + self.rng.randint(16, 4000)]
        for _ in range(max(1, len(out) // 150)):
            position = self.rng.randrange(max(1, len(out) - 4))
            field = int.from_bytes(out[position:position + 4], "little")
            field = (field + self.rng.randint(1, 256) * 4) & 0xFFFFFFFF
            out[position:position + 4] = field.to_bytes(4, "little")[:len(out) - position]
        return bytes(out)

    def edit_text(self, data):
        lines = data.split(b"\n")
        for _ in range(max(1, len(lines) // 20)):
            lines[self.rng.randrange(len(lines))] = self.text(self.rng.randint(10, 120)).rstrip()
        return b"\n".join(lines)

    def change(self, kind, data):
        if kind in ("code", "sparse"):
            return self.recompile(data)
        if kind == "text":
            return self.edit_text(data)
        return self.opaque(len(data))


def _accumulate(values):
    total = 0.0
    for value in values:
        total += value
        yield total


def plan_files(rng, file_count, total_bytes):
    """Relative path -> (kind, size) for the old installation."""
    files = {}
    for path, kind, share in LARGE_BINARIES:
        files[path] = (kind, max(4096, int(total_bytes * share)))
    remaining_bytes = total_bytes - sum(size for _, size in files.values())
    kinds = list(KINDS)
    shares = [KINDS[kind][0] for kind in kinds]
    planned = []
    while len(planned) + len(files) < file_count:
        kind = rng.choices(kinds, weights=shares)[0]
        _, median, folders, extensions = KINDS[kind]
        size = max(16, int(median * math.exp(rng.gauss(0.0, 1.2))))
        path = f"{rng.choice(folders)}/{kind}_{len(planned):05d}{rng.choice(extensions)}"
        planned.append((path, kind, size))
    scale = remaining_bytes / max(1, sum(size for _, _, size in planned))
    for path, kind, size in planned:
        files[path] = (kind, max(16, min(int(size * scale), 24 << 20)))
    return files


def sha256_of(data):
    return hashlib.sha256(data).hexdigest()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--files", type=int, required=True)
    parser.add_argument("--megabytes", type=float, required=True)
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--differ", nargs=argparse.REMAINDER, required=True)
    options = parser.parse_args()

    out = options.out
    if os.path.exists(out):
        shutil.rmtree(out)
    rng = random.Random(options.seed)
    content = Content(rng)
    total_bytes = int(options.megabytes * 1_000_000)
    plan = plan_files(rng, options.files, total_bytes)

    old_dir, new_dir, lists_dir = (os.path.join(out, name) for name in ("old", "new", "lists"))
    patch_dir = os.path.join(out, "patches")
    old_data = {}
    for path, (kind, size) in sorted(plan.items()):
        old_data[path] = content.make(kind, size)
        write(os.path.join(old_dir, path), old_data[path])
    for path, data in USER_FILES.items():
        write(os.path.join(old_dir, path), data)
        write(os.path.join(new_dir, path), data)

    paths = sorted(plan)
    large = [path for path, _, _ in LARGE_BINARIES]
    others = [path for path in paths if path not in large]
    count = len(paths)
    changed = list(large)
    changed += rng.sample(others, max(1, round(count * CHANGED_SHARE)) - len(changed))
    untouched = [path for path in others if path not in set(changed)]
    deleted = rng.sample(untouched, max(1, round(count * DELETED_SHARE)))
    added = {}
    kinds = list(KINDS)
    for index in range(max(1, round(count * ADDED_SHARE))):
        kind = rng.choice(kinds)
        _, median, folders, extensions = KINDS[kind]
        folder = rng.choice(folders + ["plugins/new_feature", "web/js/modules/new"])
        size = max(16, int(median * math.exp(rng.gauss(0.0, 1.0))))
        added[f"{folder}/added_{index:04d}{rng.choice(extensions)}"] = content.make(kind, size)

    new_data = {path: data for path, data in old_data.items() if path not in set(deleted)}
    for path in changed:
        new_data[path] = content.change(plan[path][0], old_data[path])
    new_data.update(added)
    for path, data in new_data.items():
        write(os.path.join(new_dir, path), data)
    # An update deletes files, never folders: a folder emptied by the deletions stays.
    for path in deleted:
        os.makedirs(os.path.dirname(os.path.join(new_dir, path)), exist_ok=True)

    manifest_files = []
    bspatch_rows, replace_rows, sha_rows, base_rows = [], [], [], []
    patch_bytes = 0
    for path in changed + sorted(added):
        kind = plan[path][0] if path in plan else None
        if kind in ("code", "sparse"):
            member = f"patches/{path}.bsdiff"
            patch_file = os.path.join(patch_dir, member)
            os.makedirs(os.path.dirname(patch_file), exist_ok=True)
            subprocess.run(options.differ + [os.path.join(old_dir, path),
                                             os.path.join(new_dir, path), patch_file], check=True,
                           stdout=subprocess.DEVNULL)
            patch_bytes += os.path.getsize(patch_file)
            manifest_files.append({"path": path, "mode": "bsdiff", "payload": member,
                                   "baseSha256": sha256_of(old_data[path]),
                                   "sha256": sha256_of(new_data[path])})
            bspatch_rows.append(f"{path}\t{member}\tstaged/{path}")
            base_rows.append(f"{sha256_of(old_data[path])}  {path}")
            sha_rows.append(f"{sha256_of(new_data[path])}  staged/{path}")
        else:
            member = f"files/{path}"
            manifest_files.append({"path": path, "sha256": sha256_of(new_data[path])})
            replace_rows.append(f"{path}\t{member}")
            sha_rows.append(f"{sha256_of(new_data[path])}  {member}")

    manifest = {"format": DELTA_FORMAT, "baseVersionCode": BASE_VERSION_CODE,
                "launchPath": LAUNCH_FILE, "files": manifest_files, "delete": sorted(deleted)}
    package = os.path.join(out, "package.zip")
    with zipfile.ZipFile(package, "w") as archive:
        archive.writestr("manifest.json", json.dumps(manifest, ensure_ascii=False, indent=1),
                         compress_type=zipfile.ZIP_DEFLATED)
        for entry in manifest_files:
            member = entry.get("payload") or f"files/{entry['path']}"
            if entry.get("mode") == "bsdiff":
                archive.write(os.path.join(patch_dir, member), member,
                              compress_type=zipfile.ZIP_STORED)
            else:
                archive.writestr(member, new_data[entry["path"]],
                                 compress_type=zipfile.ZIP_DEFLATED)
    shutil.rmtree(patch_dir, ignore_errors=True)

    replaced_existing = [path for path in changed]
    os.makedirs(lists_dir)
    listing = {
        "bspatch.tsv": bspatch_rows,                       # base, patch member, staged output
        "replace.tsv": replace_rows,                       # installed path, extracted payload
        "new.sha256": sha_rows,                            # sha256sum -c, in the work folder
        "base.sha256": base_rows,                          # sha256sum -c, in the installation
        "backup.txt": replaced_existing + sorted(deleted),  # existing files to copy aside
        "delete.txt": sorted(deleted),
        "targets.txt": [entry["path"] for entry in manifest_files],
    }
    for name, rows in listing.items():
        with open(os.path.join(lists_dir, name), "w", encoding="utf-8") as listing_file:
            listing_file.writelines(row + "\n" for row in rows)

    old_bytes = sum(len(data) for data in old_data.values())
    with open(os.path.join(out, "summary.txt"), "w", encoding="utf-8") as summary:
        summary.write(f"installation: {len(old_data)} files, {old_bytes / 1e6:.1f} MB\n")
        summary.write(f"package: {os.path.getsize(package) / 1e6:.1f} MB; "
                      f"{len(bspatch_rows)} bsdiff entries ({patch_bytes / 1e6:.2f} MB of patches), "
                      f"{len(replace_rows)} replace entries ({len(added)} of them new files), "
                      f"{len(deleted)} deletions\n")
        changed_bytes = sum(len(new_data[path]) for path in changed)
        summary.write(f"changed files: {len(changed)}, {changed_bytes / 1e6:.1f} MB new content\n")
    with open(os.path.join(out, ".complete"), "w", encoding="utf-8") as marker:
        marker.write(" ".join(sys.argv[1:]) + "\n")


if __name__ == "__main__":
    main()
