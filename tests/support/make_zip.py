#!/usr/bin/env python3
"""Writes a ZIP archive for the tests from a JSON description read on standard input.

{"zip64": false,
 "members": [{"name": "a.txt", "data_hex": "6869", "method": "deflate",
              "raw_name_hex": null, "symlink": false, "directory": false}]}

method is one of stored, deflate, bzip2, lzma. raw_name_hex writes the name as those exact bytes
with the UTF-8 flag (bit 11) clear, which Python's zipfile cannot do by itself. symlink marks the
member as a Unix symbolic link whose target is its data.
"""
import json
import sys
import zipfile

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
            if member.get("symlink"):
                info.create_system = 3
                info.external_attr = (0o120777 << 16)
            elif member.get("directory"):
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = (0o100644 << 16)
            with archive.open(info, "w", force_zip64=bool(layout.get("zip64"))) as stream:
                stream.write(data)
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
