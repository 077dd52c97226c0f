#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail
# libblis-serial-dev: only the benchmark that compares product libraries.
packages=(cmake g++ make pkg-config libsndfile1-dev libfftw3-dev libopenblas-openmp-dev libgtest-dev
          libblis-serial-dev libbenchmark-dev libcairo2-dev nlohmann-json3-dev zlib1g-dev python3-numpy
          pybind11-dev python3-pytest "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
