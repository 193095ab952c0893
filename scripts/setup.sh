#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: installed packages are skipped, and `apt-get update` runs only
# when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 libblkid-dev
  libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libasio-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  libqrcodegencpp-dev
  librust-blake3-dev b3sum
  iproute2 util-linux procps
  # file system images for the tests: made with mkfs or mksquashfs, loop-mounted
  # or mounted through FUSE (fuse2fs)
  e2fsprogs dosfstools xfsprogs squashfs-tools fuse2fs
  zbar-tools rsync
  qt6-base-dev qt6-declarative-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-dialogs qml6-module-qtquick-templates qml6-module-qtquick-window
  qml6-module-qtqml-workerscript qml6-module-qt-labs-folderlistmodel qt6-qpa-plugins
  fonts-material-design-icons-iconfont fonts-noto-color-emoji fonts-dejavu-core
  dbus-daemon
  # the window host kavri_app and its tests: X11 headers, an X server and
  # the X tools, software OpenGL for Qt Quick under it
  libxcb1-dev libgl1-mesa-dri xvfb xauth x11-utils xdotool
  # the app's network services: the HTTP request reader, and the browser test
  libhttp-parser-dev chromium
)
# Node runs the browser test's driver (built-in modules only, Node 18 or
# later). A machine may already have its own Node; Debian's is added only
# when none is there.
if ! command -v node >/dev/null; then PACKAGES+=(nodejs); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
