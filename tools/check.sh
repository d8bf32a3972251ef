#!/usr/bin/env bash
# Builds the source tarball (R CMD build) and checks it as CRAN would
# (R CMD check --as-cran), in a scratch directory. Exits non-zero when the
# check reports an ERROR or a WARNING; NOTEs are listed at the end (see
# DEVELOPERS.md for the expected ones).
#
# Suggested packages that are not installed are not required
# (_R_CHECK_FORCE_SUGGESTS_=false), and the incoming checks that need the
# network are off unless CHECK_REMOTE=1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${CHECK_DIR:-$(mktemp -d)}
mkdir -p "$out"

export _R_CHECK_FORCE_SUGGESTS_=${_R_CHECK_FORCE_SUGGESTS_:-false}
if [ "${CHECK_REMOTE:-0}" != 1 ]; then
  export _R_CHECK_CRAN_INCOMING_REMOTE_=false
fi

cd "$out"
R CMD build --no-manual "$root"
tarball=$(ls -t pairsieve_*.tar.gz | head -n 1)
status=0
R CMD check --as-cran --no-manual "$tarball" || status=$?

log=pairsieve.Rcheck/00check.log
echo "== summary ($out/$log)"
grep -E '^\* checking .*\.\.\. (NOTE|WARNING|ERROR)' "$log" || true
tail -n 1 "$log"
if grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then status=1; fi
exit $status
