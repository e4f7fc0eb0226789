#!/usr/bin/env python3
"""Sorts the samples of `perf script` (recorded with call graphs) into the phases of an update and
prints the share of CPU time of each, as a Markdown table.

    perf script -i perf.data | perf_phases.py

Each sample is attributed by the first frame, walking from the sampled function towards main, that
names a phase: the engine's own functions (sha256_file, apply_bsdiff, safe_extract, ...) and the
library calls that do the work (std::filesystem::copy_file, rename, unlink). Copies are told apart
by their caller: a copy made while staging is a payload copy, one made in the replacement or
delete pass is a backup copy.
"""

import re
import sys
from collections import Counter

# (phase, pattern on the symbol), tried in this order on each frame from the leaf outwards.
MARKERS = [
    ("hashing", re.compile(r"sha256_file")),
    ("patching", re.compile(r"apply_bsdiff|decode_bzip2_jobs|ParallelDecoder|decode_located_block"
                            r"|Bzip2StreamReader|ControlDecoder|walk_triples|TripleWalk")),
    ("extraction", re.compile(r"safe_extract")),
    ("copying", re.compile(r"filesystem.*copy_file|copy_with_metadata")),
    ("renames", re.compile(r"replace_with_retry|filesystem.*rename")),
    ("work folder removal", re.compile(r"remove_tree_ignoring_errors|clean_up")),
    ("deletions", re.compile(r"delete_pass")),
    ("manifest", re.compile(r"read_manifest|nlohmann|check_format|check_base_version")),
    ("process start and exit", re.compile(r"_dl_start|dl_main|_dl_fini|__libc_start_main_impl$"
                                          r"|exit$|_dl_relocate")),
]
# Finer split of the patching and extraction phases, by the innermost frame that matches.
DETAILS = {
    "patching": [("bzip2 decoding", re.compile(r"BZ2_|bzip2|Bzip2|unRLE|huff")),
                 ("reading the old file", re.compile(r"PositionalFile|observe_old_file")),
                 ("writing the new file", re.compile(r"SequentialWriter")),
                 ("applying the triples", re.compile(r"."))],
    "extraction": [("inflate", re.compile(r"inflate|adler|crc32")),
                   ("writing", re.compile(r"write|archive_write")),
                   ("reading and parsing the archive", re.compile(r"."))],
    "copying": [("payload copies (staging)", re.compile(r"stage_entry|staging_pass")),
                ("backup copies", re.compile(r"replacement_pass|delete_pass")),
                ("unattributed copies", re.compile(r"."))],
}


def samples(lines):
    frames = None
    for line in lines:
        if not line.strip():
            if frames is not None:
                yield frames
            frames = None
        elif not line[0].isspace():
            frames = []
        elif frames is not None:
            parts = line.split(None, 1)
            symbol = parts[1] if len(parts) > 1 else ""
            frames.append(re.sub(r"\+0x[0-9a-f]+ \(.*\)$|\s\(.*\)$", "", symbol).strip())
    if frames is not None:
        yield frames


def classify(frames):
    for index, symbol in enumerate(frames):
        for phase, pattern in MARKERS:
            if pattern.search(symbol):
                detail = None
                for name, detail_pattern in DETAILS.get(phase, []):
                    scope = frames[:index + 1] if phase != "copying" else frames[index:]
                    if any(detail_pattern.search(frame) for frame in scope):
                        detail = name
                        break
                return phase, detail
    return "other", None


def main():
    phases = Counter()
    details = Counter()
    total = 0
    for frames in samples(sys.stdin):
        phase, detail = classify(frames)
        phases[phase] += 1
        if detail:
            details[(phase, detail)] += 1
        total += 1
    if total == 0:
        sys.exit("perf_phases.py: no samples on standard input")
    print(f"{total} samples (all threads).\n")
    print("| phase | share of CPU samples |")
    print("|---|---|")
    for phase, count in phases.most_common():
        print(f"| {phase} | {100.0 * count / total:.1f} % |")
        for (owner, detail), detail_count in sorted(details.items(), key=lambda item: -item[1]):
            if owner == phase:
                print(f"| &nbsp;&nbsp;{detail} | {100.0 * detail_count / total:.1f} % |")


if __name__ == "__main__":
    main()
