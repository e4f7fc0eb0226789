#!/usr/bin/env python3
"""Writes a ZIP archive for the tests from a JSON description read on standard input.

{"zip64": false,
 "members": [{"name": "a.txt", "data_hex": "6869", "method": "deflate",
              "raw_name_hex": null, "symlink": false, "directory": false}]}

method is one of stored, deflate, bzip2, lzma. raw_name_hex writes the name as those exact bytes
with the UTF-8 flag (bit 11) clear, which Python's zipfile cannot do by itself. symlink marks the
member as a Unix symbolic link whose target is its data. Optional: "unix_mode" (the permission
bits stored as Unix attributes; -1 stores no Unix attributes), "unicode_path" (an Info-ZIP
Unicode Path extra field with this name, its CRC taken over the stored name unless
"unicode_path_bad_crc"), "declared_size" (the uncompressed size written into both headers in
place of the real one), and at the top level "comment_size" (an archive comment of that many
bytes).
"""
import json
import struct
import sys
import zipfile
import zlib

METHODS = {
    "stored": zipfile.ZIP_STORED,
    "deflate": zipfile.ZIP_DEFLATED,
    "bzip2": zipfile.ZIP_BZIP2,
    "lzma": zipfile.ZIP_LZMA,
}


def main() -> None:
    layout = json.load(sys.stdin)
    out = sys.argv[1]
    raw_names = []
    with zipfile.ZipFile(out, "w", allowZip64=True) as archive:
        for index, member in enumerate(layout["members"]):
            data = bytes.fromhex(member.get("data_hex", ""))
            raw = member.get("raw_name_hex")
            # A placeholder ASCII name of the same length is patched to the raw bytes below. Its
            # first letter differs for every member, so no placeholder is part of another.
            name = member["name"] if raw is None else chr(65 + index % 58) + "~" * (len(raw) // 2 - 1)
            if raw is not None:
                raw_names.append((name.encode("ascii"), bytes.fromhex(raw)))
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = METHODS[member.get("method", "deflate")]
            if "unicode_path" in member:
                stored = bytes.fromhex(raw) if raw is not None else name.encode("utf-8")
                crc = zlib.crc32(stored) ^ (1 if member.get("unicode_path_bad_crc") else 0)
                text = member["unicode_path"].encode("utf-8")
                info.extra = struct.pack("<HHBI", 0x7075, 5 + len(text), 1, crc) + text
            if member.get("symlink"):
                info.create_system = 3
                info.external_attr = (0o120777 << 16)
            elif member.get("directory"):
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = (0o100644 << 16)
            mode = member.get("unix_mode")
            if mode is not None and mode < 0:
                info.create_system = 0
                info.external_attr = 0
            elif mode is not None:
                info.create_system = 3
                info.external_attr = (0o100000 | mode) << 16
            with archive.open(info, "w", force_zip64=bool(layout.get("zip64"))) as stream:
                stream.write(data)
        if layout.get("comment_size"):
            archive.comment = b"c" * layout["comment_size"]
    declared = [(m["name"].encode("utf-8"), m["declared_size"])
                for m in layout["members"] if "declared_size" in m]
    if declared:
        blob = bytearray(open(out, "rb").read())
        for name, size in declared:
            for signature, size_at, name_length_at, fixed in ((b"PK\x03\x04", 22, 26, 30),
                                                               (b"PK\x01\x02", 24, 28, 46)):
                at = blob.find(signature)
                while at >= 0:
                    length = struct.unpack_from("<H", blob, at + name_length_at)[0]
                    if bytes(blob[at + fixed:at + fixed + length]) == name:
                        struct.pack_into("<I", blob, at + size_at, size)
                    at = blob.find(signature, at + 4)
        open(out, "wb").write(bytes(blob))
    if raw_names:
        blob = open(out, "rb").read()
        for placeholder, raw in raw_names:
            if len(placeholder) != len(raw):
                sys.exit("raw name placeholder length mismatch")
            count = blob.count(placeholder)
            if count != 2:
                sys.exit(f"placeholder {placeholder!r} found {count} times")
            blob = blob.replace(placeholder, raw)
        open(out, "wb").write(blob)


if __name__ == "__main__":
    main()
