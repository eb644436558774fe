#!/usr/bin/env bash
# Runs a command (by default the e2e stories) in a sandbox of its own:
#   - a private network namespace, so stories can take the machine "offline" and back for real
#     without touching the host's network (only lo is up at first; network.js adds the rest);
#   - an X display of 1920 × 1080 from Xvfb;
#   - a D-Bus session with an unlocked keyring of its own, in a temporary home, and a stand-in of
#     the desktop's Settings portal (settings_portal.py);
#   - with --wayland, also a Wayland compositor (Weston, start-weston.sh) nested in that X display,
#     covering it whole, with GDK_BACKEND=wayland and WAYLAND_DISPLAY set for everything started
#     inside, and BRIGHTLOOM_E2E_DISPLAY=wayland so that stories know (x11 otherwise). Weston takes
#     its pointer and keyboard from its X window, so input sent to the X display reaches Wayland
#     clients through the compositor's seat, as a real mouse's would.
# Everything started inside is ended with the namespace, even when the run fails.
#
#   tests/e2e/support/run-in-sandbox.sh                   # all stories under tests/e2e/
#   tests/e2e/support/run-in-sandbox.sh node --test tests/e2e/host.test.js
#   tests/e2e/support/run-in-sandbox.sh --wayland node --test tests/e2e/host.test.js
set -euo pipefail

WAYLAND_SOCKET=brightloom-e2e
SCREEN_WIDTH=1920
SCREEN_HEIGHT=1080

# Weston on the X display (start-weston.sh), and the variables that send GTK there.
start_weston() {
  local log="$XDG_RUNTIME_DIR/$WAYLAND_SOCKET.log" pid
  "$(dirname "${BASH_SOURCE[0]}")/start-weston.sh" "$WAYLAND_SOCKET" "$SCREEN_WIDTH" "$SCREEN_HEIGHT" &
  pid=$!
  for _ in $(seq 100); do
    if [[ -S "$XDG_RUNTIME_DIR/$WAYLAND_SOCKET" ]] && grep -q "launching '.*weston-desktop-shell'" "$log" 2>/dev/null; then
      export WAYLAND_DISPLAY="$WAYLAND_SOCKET" GDK_BACKEND=wayland
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run-in-sandbox.sh: Weston did not start; the end of its log:" >&2
  tail -n 20 "$log" >&2 || true
  exit 1
}

if [[ "${1:-}" == --inside ]]; then
  shift
  # gnome-keyring reads the password from standard input; this keyring lives in the sandbox home.
  eval "$(printf 'e2e' | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  # The desktop's Settings portal, stood in (settings_portal.py says why); stories drive it through
  # desktop-services.js.
  /usr/bin/python3 -m dbusmock --session -t "$(dirname "${BASH_SOURCE[0]}")/settings_portal.py" \
    >"$XDG_RUNTIME_DIR/settings-portal.log" 2>&1 &
  gdbus wait --session --timeout 10 org.freedesktop.portal.Desktop
  if [[ "${BRIGHTLOOM_E2E_DISPLAY:-x11}" == wayland ]]; then
    start_weston
  else
    # A developer's own Wayland session must not pull the X11 leg's apps onto it.
    unset WAYLAND_DISPLAY GDK_BACKEND
  fi
  exec "$@"
fi

display=x11
if [[ "${1:-}" == --wayland ]]; then
  display=wayland
  shift
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
if [[ $# -eq 0 ]]; then
  set -- node --test --test-concurrency=1 "$root/tests/e2e/"
fi
if [[ $EUID -ne 0 ]]; then
  echo "run-in-sandbox.sh: creating a network namespace needs root (or run it under sudo)" >&2
  exit 2
fi

ns="brightloom-e2e-$$-$RANDOM"
work="$(mktemp -d /tmp/brightloom-sandbox.XXXXXX)"
cleanup() {
  local pids
  mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
  if [[ ${#pids[@]} -gt 0 ]]; then
    kill "${pids[@]}" 2>/dev/null || true
    sleep 1
    mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
    [[ ${#pids[@]} -eq 0 ]] || kill -9 "${pids[@]}" 2>/dev/null || true
  fi
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$work" "/etc/netns/$ns"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
# Name lookups inside go to loopback, where nothing answers: they fail at once instead of waiting
# for a name server that the namespace can't reach.
mkdir -p "/etc/netns/$ns"
echo "nameserver 127.0.0.1" > "/etc/netns/$ns/resolv.conf"
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"

cd "$root"
ip netns exec "$ns" env \
  BRIGHTLOOM_E2E_NETNS="$ns" \
  BRIGHTLOOM_E2E_DISPLAY="$display" \
  HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/runtime" \
  XDG_DATA_HOME="$work/home/.local/share" \
  NO_AT_BRIDGE=1 \
  MESA_SHADER_CACHE_DIR="$work/mesa-shader-cache" \
  xvfb-run -a -s "-screen 0 ${SCREEN_WIDTH}x${SCREEN_HEIGHT}x24 -nolisten tcp" \
  dbus-run-session -- "$root/tests/e2e/support/run-in-sandbox.sh" --inside "$@"
