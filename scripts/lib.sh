# Shared by scripts/run, scripts/test and scripts/install-deps. Source it; don't run it.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"
# build/ unless told otherwise; the sanitizer and fuzz builds go beside it (build-asan/, build-fuzz/).
BUILD_DIR="${BRIGHTLOOM_BUILD_DIR:-$ROOT/build}"
export BRIGHTLOOM_BUILD_DIR="$BUILD_DIR"

# The Debian packages this project needs, kept in this one place.
BUILD_PACKAGES=(
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libbrotli-dev libsecret-1-dev libsqlite3-dev
  # The engine's web content sandbox, which the app turns on: needed to run what is built.
  bubblewrap xdg-dbus-proxy
)
TEST_PACKAGES=(
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools webkit2gtk-driver
  xdotool imagemagick iproute2 x11-utils python3-gi python3-xlib gir1.2-webkit2-4.1 weston
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  clang-format clang-tidy dpkg-dev desktop-file-utils appstream file fonts-inter
  at-spi2-core libatk-adaptor python3-pyatspi python3-dbusmock
  # The stories read and plant the workspace's database beside the running app.
  sqlite3
)
# Node.js from Debian (18) is enough; a newer one already on the machine is used as it is.
NODE_PACKAGES=(nodejs npm)

log() {
  printf '==> %s\n' "$*" >&2
}

die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

as_root() {
  if [[ $EUID -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    die "need root for: $* (install sudo or run as root)"
  fi
}

missing_packages() {
  local package status
  for package in "$@"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
    [[ "$status" == installed ]] || printf '%s\n' "$package"
  done
}

ensure_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  if [[ ${#missing[@]} -eq 0 ]]; then
    return 0
  fi
  log "installing Debian packages: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

ensure_build_packages() {
  ensure_packages "${BUILD_PACKAGES[@]}"
}

ensure_test_packages() {
  ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  if ! command -v node >/dev/null; then
    ensure_packages "${NODE_PACKAGES[@]}"
  fi
  ensure_node_modules
}

# npm ci wipes node_modules, so only run it when the lock file changed since the last install.
ensure_node_modules() {
  local stamp="$ROOT/node_modules/.package-lock.json"
  if [[ -f "$stamp" && "$stamp" -nt "$ROOT/package-lock.json" && "$stamp" -nt "$ROOT/package.json" ]]; then
    return 0
  fi
  log "installing npm dev dependencies (npm ci)"
  (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error)
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir="$1"
  shift
  log "building in ${dir#"$ROOT"/}"
  # Chained, so that a failed configure stops here also when the caller tests the status.
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j"$JOBS"
}

# build_release [cmake options...]: the release build in $BUILD_DIR.
build_release() {
  configure_and_build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "$@"
}
