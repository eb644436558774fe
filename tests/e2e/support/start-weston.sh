#!/usr/bin/env bash
# Runs Weston as a client of the X display in $DISPLAY, serving Wayland clients on the socket
# $XDG_RUNTIME_DIR/SOCKET, until it is ended:
#
#   tests/e2e/support/start-weston.sh SOCKET WIDTH HEIGHT
#
# Its one output is an X window of WIDTH × HEIGHT at the screen's origin (there is no window
# manager to move it), so given the screen's size, output and screen coordinates are the same.
# Weston takes its pointer and keyboard from that window, so input sent to the X display reaches
# Wayland clients through the compositor's seat. No panel (nothing but the clients draws), a plain
# background, no idle fade or lock during long runs, and the debug protocol, which lets a caller
# read the compositor's scene graph (weston-debug scene-graph). The log is $XDG_RUNTIME_DIR/SOCKET.log;
# Weston is ready once the socket exists and the log says it launched weston-desktop-shell.
set -euo pipefail

socket="$1" width="$2" height="$3"
config="$XDG_RUNTIME_DIR/$socket.ini"
cat >"$config" <<INI
[shell]
panel-position=none
background-color=0xff1e1e1e
locking=false
startup-animation=none
close-animation=none
INI
exec weston --backend=x11-backend.so --socket="$socket" --width="$width" --height="$height" --use-pixman \
  --debug --idle-time=0 --config="$config" --log="$XDG_RUNTIME_DIR/$socket.log" >>"$XDG_RUNTIME_DIR/$socket.out" 2>&1
