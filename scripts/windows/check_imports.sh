#!/usr/bin/env bash
# Fails unless the given Windows program imports only DLLs that every Windows installation has:
# an updater must not load a DLL from its own folder, which the update may be replacing.
# Usage: scripts/windows/check_imports.sh PROGRAM.exe
set -euo pipefail
program=$1
allowed='^(kernel32|user32|gdi32|comctl32|comdlg32|shell32|advapi32|ole32|oleaut32|uxtheme|shlwapi|version|ws2_32|oleacc|msvcrt|crypt32|bcrypt|winspool\.drv|winmm|rpcrt4|imm32|uuid|dwmapi|msimg32|api-ms-win-.*)(\.dll)?$'
imports=$(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
bad=$(grep -Ev "$allowed" <<<"$imports" || true)
echo "$(basename "$program") imports: $(tr '\n' ' ' <<<"$imports")"
if [[ -n $bad ]]; then
  echo "not a Windows system DLL: $bad" >&2
  exit 1
fi
