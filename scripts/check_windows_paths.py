#!/usr/bin/env python3
"""Fails where a Windows source file hands a path to the system in its ordinary form.

Windows refuses an ordinary path past 260 characters unless the long-path policy is on, which it
is not by default; the extended-length form (base/extended_path.h) passes whatever the policy.
Wine has no such limit, so no test under Wine can see a call that forgot it: this check reads the
code instead. In every *_win.cpp below src/ and tools/, a std::filesystem::path variable's
c_str() is refused unless the variable holds the shell's short form (shell_form), which the shell
needs instead. Usage: scripts/check_windows_paths.py
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PATH_DECLARATION = re.compile(r"(?:std::filesystem|fs)::path\s*&?\s+(\w+)")
SHORT_FORM = re.compile(r"(\w+)\s*=\s*(?:detail::)?shell_form\(")
C_STR = re.compile(r"\b(\w+)\.c_str\(\)")


def main() -> int:
    bad = 0
    for source in sorted([*ROOT.glob("src/**/*_win.cpp"), *ROOT.glob("tools/**/*_win.cpp")]):
        text = source.read_text(encoding="utf-8")
        paths = set(PATH_DECLARATION.findall(text)) - set(SHORT_FORM.findall(text))
        for match in C_STR.finditer(text):
            if match.group(1) in paths:
                line = text.count("\n", 0, match.start()) + 1
                print(f"{source.relative_to(ROOT)}:{line}: {match.group(1)}.c_str() goes to the "
                      "system without extended_path()", file=sys.stderr)
                bad = 1
    return bad


if __name__ == "__main__":
    sys.exit(main())
