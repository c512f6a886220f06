#!/bin/sh
# Installs Debian's FluidSynth development package, used only by the
# benchmark that renders the same voices in FluidSynth for comparison. The
# SoundFont it plays is written by the benchmark itself. Run as root, then
# re-run CMake so that the comparison is built.
set -e
apt-get install -y --no-install-recommends libfluidsynth-dev pkg-config
