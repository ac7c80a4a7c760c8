#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quarrybox need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git \
  libssl-dev openssl zlib1g-dev \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  qt6-base-dev qt6-tools-dev libqt6opengl6-dev libsecret-1-dev libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas \
  gnome-keyring dbus dbus-x11 dbus-user-session \
  tinyproxy python3 tar diffutils xdg-utils \
  clang libclang-rt-14-dev xvfb xauth
# The screenshot check under Xvfb (scripts/screenshots.sh): a small window manager with its core fonts,
# window lookup and key presses, and ImageMagick's import.
$SUDO apt-get install -y --no-install-recommends imagemagick x11-utils xdotool twm xfonts-base
