#!/usr/bin/env bash
# Fresh Debian 12 machine: installs everything pairsieve needs, installs the
# package, and runs its main job on the built-in example.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
R CMD INSTALL --preclean . >/dev/null
Rscript tools/example.R
