# Sourced by the scripts that run Windows programs under Wine. prepare_wine_prefix FOLDER makes a
# fresh Wine prefix there (once), starts its server before any test runs and points the fonts
# that Windows would use for Chinese text at an installed CJK font.

# wine_retrying ARGS...: runs `wine ARGS...` quietly, up to five times. On a loaded machine a
# program started in a prefix that Wine has only just made was seen to fail once (CI, while the
# fonts were being set); what it printed the last time is shown when all five fail.
wine_retrying() {
  local tries output
  for tries in 1 2 3 4 5; do
    if output=$(wine "$@" 2>&1); then
      return 0
    fi
    sleep 2
  done
  echo "wine $*: failed five times; the last time it said:" >&2
  echo "$output" >&2
  return 1
}

prepare_wine_prefix() {
  export WINEPREFIX
  WINEPREFIX=$(readlink -f "$1")
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  mkdir -p "$WINEPREFIX"
  # A server started here, not by the first test: otherwise Wine's background processes inherit
  # CTest's output pipe and a passing test waits out its time-out.
  wineserver -p 2>/dev/null || true  # already running for this prefix is fine
  if [[ ! -f $WINEPREFIX/.fonts-set ]]; then
    wine cmd /c exit >/dev/null 2>&1 || true
    local key='HKCU\Software\Wine\Fonts\Replacements' face
    for face in "Microsoft YaHei UI" "Microsoft YaHei" "SimSun" "NSimSun" "SimHei" \
                "MS Shell Dlg" "MS Shell Dlg 2" "Segoe UI" "Tahoma"; do
      wine_retrying reg add "$key" /v "$face" /t REG_SZ /d "Noto Sans CJK SC" /f
    done
    touch "$WINEPREFIX/.fonts-set"
  fi
  wine cmd /c exit >/dev/null 2>&1 || true
}
