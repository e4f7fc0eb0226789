# Sourced by the scripts that need a display. ensure_display starts Xvfb on a free display number
# when DISPLAY is unset or does not answer, and stops it when the calling script exits.
ensure_display() {
  if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
    return 0
  fi
  local number
  for number in $(seq 90 120); do
    [[ -e /tmp/.X11-unix/X$number || -e /tmp/.X$number-lock ]] && continue
    Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$number"
    local tries
    for tries in $(seq 1 50); do
      if xdpyinfo >/dev/null 2>&1; then
        trap 'kill "$XVFB_PID" 2>/dev/null || true' EXIT
        return 0
      fi
      sleep 0.1
    done
    kill "$XVFB_PID" 2>/dev/null || true
  done
  echo "could not start Xvfb" >&2
  return 1
}
