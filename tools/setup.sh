#!/usr/bin/env bash
# Fresh Debian 12 machine: installs everything pairsieve needs, builds and
# installs the package with its vignette (README's two install commands),
# and runs its main job on the built-in example.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
version=$(sed -n 's/^Version: *//p' DESCRIPTION)
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
# R CMD build runs the vignette (installing the package once to do so);
# the tarball it makes then installs with the vignette built.
(cd "$build" && R CMD build --no-manual "$OLDPWD" >/dev/null && R CMD INSTALL "pairsieve_$version.tar.gz" >/dev/null)
Rscript tools/example.R
