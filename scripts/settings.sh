#!/usr/bin/env bash
# Writes the settings table (settings/settings.cpp) into the places that
# show it: the options and --help of pca9685-virtual, and its manual page.
# The tests fail while any of them differs from the table.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
exerciser_setup build
cmake -S . -B build/native >/dev/null
cmake --build build/native --target settings_doc -j "$(nproc)" >/dev/null
build/native/settings/settings_doc write "$PWD"
