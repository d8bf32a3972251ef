#!/usr/bin/env bash
# Fresh Debian 12 machine: installs everything pairsieve needs, builds and
# installs the package with its vignette (README's two install commands),
# and runs its main job on the built-in example.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^Version: *//p' DESCRIPTION)
tools/install-deps.sh
# R CMD build runs the vignette (installing the package once to do so);
# the tarball it makes installs with the vignette built.
R CMD build . >/dev/null && R CMD INSTALL "pairsieve_$version.tar.gz" >/dev/null
Rscript tools/example.R
