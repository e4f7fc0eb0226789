#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each corpus is small and shows the fuzzer the shapes that matter: real patches made by Debian's
bsdiff plus hand-made ones for every patch fault, ZIP packages written with Python's zipfile
with every method and every kind of hostile member name, manifests covering every key and type,
the path values of the path rules, and signature files of a fixed package (signed with openssl).
Run it again after changing it; it replaces the corpora.

Usage: python3 fuzz/make_seeds.py
"""
import bz2
import io
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")


def write_corpus(target, seeds):
    folder = os.path.join(CORPUS, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


# ---- patches ---------------------------------------------------------------------------------


def offout(value):
    """The patch format's 8-byte sign-and-magnitude integer."""
    magnitude = abs(value)
    raw = bytearray(struct.pack("<Q", magnitude))
    if value < 0:
        raw[7] |= 0x80
    return bytes(raw)


def negative_zero():
    return b"\0" * 7 + b"\x80"


def patch(control_triples, diff, extra, new_size, control=None, raw_header=None):
    control_block = control if control is not None else bz2.compress(
        b"".join(offout(a) + offout(c) + offout(s) for a, c, s in control_triples))
    diff_block = bz2.compress(diff) if isinstance(diff, bytes) else diff.block
    extra_block = bz2.compress(extra) if isinstance(extra, bytes) else extra.block
    header = raw_header if raw_header is not None else (
        b"BSDIFF40" + offout(len(control_block)) + offout(len(diff_block)) + offout(new_size))
    return header + control_block + diff_block + extra_block


class Raw:
    """A block given as its compressed bytes."""

    def __init__(self, block):
        self.block = block


def bsdiff_input(old, patch_bytes, new_file_exists=False):
    word = len(old) | (0x80000000 if new_file_exists else 0)
    return struct.pack("<I", word) + old + patch_bytes


def parts_input(old, triples, diff, extra, new_size, control=None):
    """The fuzz target's other input form: the patch's parts before compression."""
    raw_control = control if control is not None else b"".join(
        offout(a) + offout(c) + offout(s) for a, c, s in triples)
    word = len(old) | 0x40000000
    return (struct.pack("<I", word) + old + offout(new_size)
            + struct.pack("<II", len(raw_control), len(diff)) + raw_control + diff + extra)


def debian_bsdiff(old, new):
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, name) for name in ("old", "new", "patch")]
        for path, data in zip(paths, (old, new)):
            with open(path, "wb") as out:
                out.write(data)
        subprocess.run(["bsdiff", *paths], check=True)
        with open(paths[2], "rb") as source:
            return source.read()


def bsdiff_seeds():
    text_old = b"The quick brown fox jumps over the lazy dog.\n" * 8
    text_new = text_old.replace(b"lazy", b"sleepy").replace(b"fox", b"cat", 3) + b"tail\n"
    binary_old = bytes(range(256)) * 3
    binary_new = binary_old[:300] + b"\x00" * 40 + binary_old[280:]
    seeds = {
        "debian-text-edit": bsdiff_input(text_old, debian_bsdiff(text_old, text_new)),
        "debian-binary-insert": bsdiff_input(binary_old, debian_bsdiff(binary_old, binary_new)),
        # Debian's bsdiff cannot map an empty file, so these come as close as it allows.
        "debian-from-one-byte": bsdiff_input(b"x", debian_bsdiff(b"x", b"all new content\n")),
        "debian-to-one-byte": bsdiff_input(b"old content\n", debian_bsdiff(b"old content\n", b"y")),
        "debian-over-existing-new-file": bsdiff_input(
            text_old, debian_bsdiff(text_old, text_new), new_file_exists=True),
    }
    old = b"\x02\x10\x20\x30"
    hand_made = {
        "header-only-empty-output": b"BSDIFF40" + offout(0) * 3,
        "negative-zero-header": b"BSDIFF40" + negative_zero() * 3,
        "negative-new-size": b"BSDIFF40" + offout(0) * 2 + offout(-1),
        "short-header": b"BSDIFF40" + b"\0" * 23,
        "lowercase-magic": b"bsdiff40" + offout(0) * 3,
        "add-wraps": patch([(1, 0, 0)], b"\xff", b"", 1),
        "add-at-negative-old-position": patch([(0, 0, -3), (4, 0, 0)], b"\x01\x02\x03\x04", b"", 4),
        "add-past-old-end": patch([(0, 0, 3), (3, 0, 0)], b"\x05\x06\x07", b"", 3),
        "add-and-copy-exactly-fill": patch([(2, 3, 1), (1, 0, 0)], b"\x01\x02\x03", b"xyz", 6),
        "add-and-copy-one-past-end": patch([(2, 3, 0)], b"\x01\x02", b"xyz", 4),
        "negative-add": patch([(-1, 0, 0)], b"", b"", 1),
        "seek-only-triples": patch([(0, 0, 5)] * 4, b"", b"", 2),
        "partial-last-triple": patch([], b"", b"", 1, control=bz2.compress(offout(1) + offout(0))),
        "new-size-zero-with-triples": patch([(5, 0, 0)], b"abcde", b"", 0),
        "short-diff-block": patch([(4, 0, 0)], b"\x01\x02", b"", 4),
        "short-extra-block": patch([(0, 4, 0)], b"", b"ab", 4),
        "leftover-triples-and-bytes": patch([(1, 1, 0), (9, 9, 9)], b"\x01\x02\x03", b"abc", 2),
        "huge-seek": patch([(0, 0, (1 << 63) - 1), (0, 0, (1 << 63) - 1), (1, 0, 0)], b"\x09", b"", 1),
        "two-streams-in-extra": patch([(0, 6, 0)], b"", Raw(bz2.compress(b"abc") + bz2.compress(b"def")), 6),
        "trailing-bytes-after-stream": patch([(0, 3, 0)], b"", Raw(bz2.compress(b"abc") + b"junk"), 3),
        "corrupt-control-block": patch([], b"", b"", 1, control=b"BZh91AY&SYnot really bzip2"),
        # No triple needs the diff block, so the applier may leave its bad data unexamined. The
        # second is a bzip2 block whose header is sound but whose data is not (found by fuzzing).
        "corrupt-unused-diff-block": patch([], Raw(b"BZh91AY&SY" + bytes(30)), b"", 0),
        "corrupt-unused-diff-block-sound-header": patch([(5, 0, 0)], Raw(bytes.fromhex(
            "425a6839314159265359a35b4df400000001003dfe20002183419a025c7177245385090a35b4df40")),
            b"", 0),
        "control-length-past-end": b"BSDIFF40" + offout(1 << 40) + offout(0) + offout(1)
        + bz2.compress(offout(0) + offout(1) + offout(0)),
        "enormous-new-size": b"BSDIFF40" + offout(0) * 2 + offout((1 << 62) + 5),
    }
    for name, data in hand_made.items():
        seeds[name] = bsdiff_input(old, data)
    # The triple rules again, as parts that the fuzzer can mutate without breaking bzip2 data.
    parts = {
        "add-copy-seek": ([(2, 1, -2), (2, 0, 0)], b"\x01\x02\x03\x04", b"x", 5),
        "add-wraps": ([(1, 0, 0)], b"\xff", b"", 1),
        "add-outside-old-file": ([(0, 0, -3), (4, 0, 5), (2, 0, 0)], b"\x01" * 6, b"", 6),
        "exact-fill-then-leftovers": ([(2, 3, 1), (1, 0, 0), (7, 7, 7)], b"\x01\x02\x03", b"xyz", 6),
        "one-past-new-size": ([(2, 3, 0)], b"\x01\x02", b"xyz", 4),
        "seek-between-productive": ([(0, 0, 2), (1, 0, 0), (0, 0, -1), (1, 1, 0)], b"\x01\x02", b"e", 3),
        "empty-control": ([], b"", b"", 3),
        "partial-triple": ([], b"", b"", 1, offout(1) + offout(0)),
        "short-diff": ([(4, 0, 0)], b"\x01\x02", b"", 4),
        "short-extra": ([(0, 4, 0)], b"", b"ab", 4),
        "negative-lengths": ([(-1, 2, 0)], b"", b"ab", 2),
        "huge-seeks": ([(0, 0, (1 << 63) - 1), (0, 0, (1 << 63) - 1), (1, 0, 0)], b"\x09", b"", 1),
    }
    for name, (triples, diff, extra, new_size, *control) in parts.items():
        seeds["parts-" + name] = parts_input(old, triples, diff, extra, new_size, *control)
    return seeds


# ---- packages --------------------------------------------------------------------------------


ZIP_METHODS = {
    "stored": zipfile.ZIP_STORED,
    "deflate": zipfile.ZIP_DEFLATED,
    "bzip2": zipfile.ZIP_BZIP2,
    "lzma": zipfile.ZIP_LZMA,
}


def make_zip(members, zip64=False):
    """A ZIP archive of members {"name", "data", "method", "raw_name", "symlink", "directory"}.

    raw_name writes the name as those exact bytes with the UTF-8 flag (bit 11) clear, which
    zipfile cannot do by itself. symlink marks the member as a Unix symbolic link whose target is
    its data.
    """
    buffer = io.BytesIO()
    raw_names = []
    with warnings.catch_warnings(), zipfile.ZipFile(buffer, "w", allowZip64=True) as archive:
        # Some seeds repeat a name on purpose.
        warnings.simplefilter("ignore", UserWarning)
        for index, member in enumerate(members):
            raw = member.get("raw_name")
            # A placeholder ASCII name of the same length is patched to the raw bytes below. Its
            # first letter differs for every member, so no placeholder is part of another.
            name = member["name"] if raw is None else chr(65 + index % 58) + "~" * (len(raw) - 1)
            if raw is not None:
                raw_names.append((name.encode("ascii"), raw))
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = ZIP_METHODS[member.get("method", "deflate")]
            if member.get("symlink"):
                info.create_system = 3
                info.external_attr = 0o120777 << 16
            elif member.get("directory"):
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = 0o100644 << 16
            with archive.open(info, "w", force_zip64=zip64) as stream:
                stream.write(member.get("data", b""))
    blob = buffer.getvalue()
    for placeholder, raw in raw_names:
        count = blob.count(placeholder)
        if count != 2:
            sys.exit(f"placeholder {placeholder!r} found {count} times")
        blob = blob.replace(placeholder, raw)
    return blob


def set_encrypted_flag(archive):
    """Sets general-purpose flag bit 0 (encrypted) in every local and central header."""
    data = bytearray(archive)
    for signature, flag_offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        start = 0
        while (start := data.find(signature, start)) != -1:
            data[start + flag_offset] |= 0x01
            start += 4
    return bytes(data)


def corrupt_first_stored_byte(archive, content):
    at = archive.find(content)
    return archive[:at] + bytes([archive[at] ^ 0xFF]) + archive[at + 1:]


def extract_seeds():
    manifest = json.dumps({"format": "varnel-delta-v1", "baseVersionCode": 12,
                           "files": [{"path": "app.txt", "sha256": "00"}]}).encode()
    payload = b"new application text\n" * 4

    def named(name, **extra):
        return make_zip([{"name": "manifest.json", "data": manifest, "method": "stored"},
                         {"name": name, "data": payload, "method": "stored", **extra}])

    seeds = {
        "package-" + method: make_zip([
            {"name": "manifest.json", "data": manifest, "method": method},
            {"name": "files/app.txt", "data": payload, "method": method},
            {"name": "files/", "directory": True, "method": "stored"},
        ])
        for method in ("stored", "deflate", "bzip2", "lzma")
    }
    seeds.update({
        "package-zip64": make_zip([{"name": "manifest.json", "data": manifest},
                                   {"name": "files/app.txt", "data": payload}], zip64=True),
        "name-utf8": named("files/账号文件夹/说明.txt"),
        "name-cp437": named("", raw_name=b"files/caf\x82.txt"),
        "name-backslashes": named("files\\sub\\app.txt"),
        "name-dot-dot-inside": named("a/../b.txt"),
        "name-dot-dot-escape": named("../x.dll"),
        "name-deep-escape": named("a/../../../x.dll"),
        "name-into-sibling-link": named("../link_to_outside/sentinel.txt"),
        "name-backslash-escape": named("..\\outside\\sentinel.txt"),
        "name-absolute": named("/x.dll"),
        "name-drive": named("C:/x.dll"),
        "name-drive-relative": named("C:x.dll"),
        "name-only-dots": named("./"),
        "member-symlink": named("link", symlink=True, data=b"../outside"),
        "member-symlink-then-through-it": make_zip([
            {"name": "link", "data": b"../outside", "symlink": True, "method": "stored"},
            {"name": "link/sentinel.txt", "data": payload, "method": "stored"},
        ]),
        "member-same-name-twice": make_zip([
            {"name": "a.txt", "data": b"first", "method": "stored"},
            {"name": "a.txt", "data": b"second", "method": "deflate"},
        ]),
        "member-file-then-folder": make_zip([
            {"name": "a", "data": b"file", "method": "stored"},
            {"name": "a/b.txt", "data": b"below a file", "method": "stored"},
        ]),
    })
    plain = named("files/app.txt")
    seeds["member-encrypted"] = set_encrypted_flag(plain)
    seeds["member-bad-crc"] = corrupt_first_stored_byte(plain, payload)
    seeds["package-cut-short"] = plain[: len(plain) // 2]
    return seeds


# ---- manifests -------------------------------------------------------------------------------


def manifest_seeds():
    digest = "ab" * 32
    documents = {
        "full": {
            "format": "varnel-delta-v1", "baseVersionCode": 12, "launchPath": "bin/Ostrelle.exe",
            "files": [
                {"path": "readme.txt", "sha256": digest.upper()},
                {"path": "bin/core.dll", "mode": "bsdiff", "payload": "patches/core.dll.bsdiff",
                 "basePath": "bin/core_old.dll", "baseSha256": digest, "sha256": digest},
                {"path": "\\assets\\logo.png", "mode": "", "payload": None, "sha256": digest},
            ],
            "delete": ["old/obsolete.txt", "./a/./b/"],
        },
        "minimal": {"format": "varnel-delta-v1", "baseVersionCode": -1},
        "version-text": {"format": "varnel-delta-v1", "baseVersionCode": " -1 "},
        "version-fraction": {"format": "varnel-delta-v1", "baseVersionCode": 12.9},
        "version-null": {"format": "varnel-delta-v1", "baseVersionCode": None},
        "version-bool": {"format": "varnel-delta-v1", "baseVersionCode": True},
        "version-huge": {"format": "varnel-delta-v1", "baseVersionCode": 18446744073709551615},
        "version-huge-text": {"format": "varnel-delta-v1", "baseVersionCode": "99999999999999999999"},
        "format-wrong": {"format": "varnel-delta-v2", "baseVersionCode": 12},
        "format-number": {"format": 1, "baseVersionCode": 12},
        "empty-values": {"format": "varnel-delta-v1", "baseVersionCode": 12, "files": [],
                         "delete": None, "launchPath": ""},
        "files-not-objects": {"format": "varnel-delta-v1", "baseVersionCode": 12,
                              "files": ["a.txt", 3]},
        "files-object": {"format": "varnel-delta-v1", "baseVersionCode": 12, "files": {"a": 1}},
        "delete-text": {"format": "varnel-delta-v1", "baseVersionCode": 12, "delete": "a.txt"},
        "hostile-paths": {
            "format": "varnel-delta-v1", "baseVersionCode": 12,
            "files": [{"path": "../x.dll", "payload": "payloads/app.log"},
                      {"path": ["a"], "mode": 7, "sha256": 5},
                      {"path": "assets/config.json\u0000", "basePath": {"a": None}}],
            "delete": ["C:/Windows/x.dll", "账号文件夹/a.json", "data/cache.DB", None],
            "launchPath": 12,
        },
    }
    seeds = {name: json.dumps(doc, ensure_ascii=False).encode() for name, doc in documents.items()}
    seeds["byte-order-mark"] = b"\xef\xbb\xbf" + seeds["minimal"]
    seeds["not-an-object"] = b'["varnel-delta-v1"]'
    seeds["invalid-utf8"] = b'{"format": "varnel-delta-v1", "launchPath": "\xff.exe"}'
    seeds["deep-nesting"] = b'{"format": "varnel-delta-v1", "launchPath": ' + b"[" * 1200 + b"]" * 1200 + b"}"
    seeds["duplicate-keys"] = b'{"format": "x", "format": "varnel-delta-v1", "baseVersionCode": 12}'
    return seeds


# ---- path values -----------------------------------------------------------------------------


def path_seeds():
    values = [
        "app.txt", "\\assets\\logo.png", "//assets//logo.png", "./a/./b/", ".", "./", "/\\/",
        "x/..", "a/../b", "...", "..x", "C:/Windows/x.dll", "C:x.dll", "\\C:\\x.dll", "d:",
        "./C:/x", "ASSETS\\Config.JSON", "assets/运行日志.TXT", "Assets/Violation_Monitor.DB",
        ".//账号文件夹//a.json", "\\任务表格目录\\list.xlsx", "账号文件夹/", "账号文件夹2/a.json",
        "assets/账号文件夹/a.json", "data/cache.DB", "logs/App.Log", "cache.db/",
        "cache.db/readme.txt", "app.log.1", "../账号文件夹/a.db", "é:/x", "files/caf\u00e9.txt",
    ]
    seeds = {f"value-{index:02d}": value.encode() for index, value in enumerate(values)}
    seeds["invalid-utf8"] = b"files/\xff\xfe.txt"
    seeds["nul-inside"] = b"assets/config.json\x00.txt"
    return seeds


# ---- signature files -------------------------------------------------------------------------

# The fixed key and package of fuzz/fuzz_signature_file.cpp (the seed is RFC 8032's first test key).
SIGNATURE_PACKAGE = (b"a stand-in for a delta package: the signature covers the file's bytes, "
                     b"whatever they are\n")
SIGNATURE_SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
# PKCS#8 for an Ed25519 private key, before its 32-byte seed.
ED25519_PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")
SIGNATURE_HEADER = b"varnel-update-signature 1\n"


def ed25519(args, data=None):
    """Runs openssl with the fixed key in a scratch folder; returns its output."""
    with tempfile.TemporaryDirectory() as scratch:
        key = os.path.join(scratch, "key.der")
        with open(key, "wb") as out:
            out.write(ED25519_PKCS8_PREFIX + SIGNATURE_SEED)
        message = os.path.join(scratch, "message")
        with open(message, "wb") as out:
            out.write(data or b"")
        command = ["openssl"] + [key if a == "KEY" else message if a == "MESSAGE" else a
                                 for a in args]
        return subprocess.run(command, check=True, capture_output=True).stdout


def signature_seeds():
    public = ed25519(["pkey", "-in", "KEY", "-inform", "DER", "-pubout", "-outform", "DER"])[-32:]
    key_id = hashlib.sha256(public).hexdigest()[:16].encode()
    message = SIGNATURE_HEADER + hashlib.sha512(SIGNATURE_PACKAGE).digest()
    signature = ed25519(["pkeyutl", "-sign", "-inkey", "KEY", "-keyform", "DER", "-rawin",
                         "-in", "MESSAGE"], message)

    def text(key=key_id, sig=signature.hex().encode(), header=SIGNATURE_HEADER):
        return header + b"key-id " + key + b"\n" + b"ed25519-sha512 " + sig + b"\n"

    genuine = text()
    flipped = bytearray(signature)
    flipped[10] ^= 0x01
    return {
        "genuine": genuine,
        "other-key-id": text(key=b"0123456789abcdef"),
        "signature-byte-flipped": text(sig=bytes(flipped).hex().encode()),
        "truncated": genuine[:100],
        "crlf": genuine.replace(b"\n", b"\r\n"),
        "upper-case": text(sig=signature.hex().upper().encode()),
        "trailing-newline": genuine + b"\n",
        "version-2": text(header=b"varnel-update-signature 2\n"),
        "version-huge": b"varnel-update-signature 99999999999999999999\n",
        "version-leading-zero": text(header=b"varnel-update-signature 01\n"),
        "empty": b"",
        "oversized": genuine + b"#" * 4000,
    }


def main():
    write_corpus("fuzz_bsdiff_apply", bsdiff_seeds())
    write_corpus("fuzz_safe_extract", extract_seeds())
    write_corpus("fuzz_manifest", manifest_seeds())
    write_corpus("fuzz_safe_relative", path_seeds())
    write_corpus("fuzz_signature_file", signature_seeds())
    for target in sorted(os.listdir(CORPUS)):
        folder = os.path.join(CORPUS, target)
        sizes = [os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder)]
        print(f"{target}: {len(sizes)} seeds, {sum(sizes)} bytes")


if __name__ == "__main__":
    main()
