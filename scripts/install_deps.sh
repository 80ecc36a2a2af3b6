#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; installs only what is missing.
set -euo pipefail

PACKAGES=(
    g++ cmake ninja-build pkg-config zip unzip
    libboost-dev libboost-thread-dev libboost-system-dev libboost-filesystem-dev libboost-chrono-dev
    libboost-date-time-dev libboost-serialization-dev libboost-program-options-dev
    libopencv-dev libeigen3-dev libglm-dev libassimp-dev libnlopt-cxx-dev libcrypto++-dev libzfp-dev
    zlib1g-dev libminizip-dev libdeflate-dev libspdlog-dev
    libgtest-dev libgmock-dev libbenchmark-dev libceres-dev
    python3.11 libpython3.11-dev pybind11-dev
    libegl-dev libgl-dev libopengl-dev libgl1-mesa-dri libosmesa6-dev
    qemu-user
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "All build dependencies are installed."
    exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
