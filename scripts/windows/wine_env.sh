# Sourced by the scripts that run Windows programs under Wine. prepare_wine_prefix FOLDER makes a
# fresh Wine prefix there (once), starts its server before any test runs and points the fonts
# that Windows would use for Chinese text at an installed CJK font.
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
      wine reg add "$key" /v "$face" /t REG_SZ /d "Noto Sans CJK SC" /f >/dev/null 2>&1
    done
    touch "$WINEPREFIX/.fonts-set"
  fi
  wine cmd /c exit >/dev/null 2>&1 || true
}
