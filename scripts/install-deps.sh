#!/usr/bin/env bash
# Installs every Debian 12 package Pellory needs to build, run and test.
# Idempotent: safe to run again; apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  # Qt 6 and friends
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-websockets-dev qt6-multimedia-dev qt6-qpa-plugins qcoro-qt6-dev
  qtkeychain-qt6-dev libqt6keychain1 libgl-dev libxkbcommon-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qml6-module-qtmultimedia qml6-module-qtqml
  # crypto, JSON, server
  libssl-dev openssl nlohmann-json3-dev libboost-dev libsqlite3-dev sqlite3
  # several signaling nodes sharing Redis (the client library; the server for tests)
  libhiredis-dev redis-server
  # GStreamer / WebRTC
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  # the viewer's vectorised YUV to RGB conversion
  libyuv-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-x gstreamer1.0-nice
  gstreamer1.0-tools libnice-dev
  # X11 and audio host services
  libx11-dev libxtst-dev libxrandr-dev libxfixes-dev libxdamage-dev libpulse-dev
  xvfb x11-utils x11-xserver-utils xauth pulseaudio pulseaudio-utils sox
  # screenshots and driving the windows under Xvfb
  imagemagick xdotool x11-xkb-utils
  # the accessibility bus the first-start test reads the window through
  at-spi2-core
  # tests and real peers
  libgtest-dev libgmock-dev googletest dbus dbus-x11 gnome-keyring libsecret-1-0
  trayer desktop-file-utils iproute2 procps psmisc curl
  # Windows backend: cross compiler and Wine
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
  # browser interop
  chromium chromium-driver
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${#missing[@]} packages"
