#!/bin/sh
# Runs a command against a real Secret Service that touches nothing of the
# user's: a private D-Bus session, a private home, and a throw-away keyring
# unlocked with a fixed password. Usage: with_keyring.sh COMMAND [ARG...]
set -eu

scratch=$(mktemp -d "${TMPDIR:-/tmp}/brightloom-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"

# The keyring daemon leaves with the session bus when dbus-run-session ends.
dbus-run-session -- sh -c '
  eval "$(printf test | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@"
' sh "$@" 2> "$scratch/stderr" || status=$?
# dbus-daemon warns that it cannot raise its file limit; show everything else.
grep -v -e "Failed to set fd limit" -e "^dbus-daemon\[" "$scratch/stderr" >&2 || true
exit "${status:-0}"
