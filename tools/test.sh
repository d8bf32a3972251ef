#!/usr/bin/env bash
# Runs every test of pairsieve: the core library's GoogleTest suite through
# ctest, then the R package's testthat suite against a fresh install, then a
# study of several samples on a one-node SLURM cluster (as root).
# Ends with the line "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${PAIRSIEVE_BUILD_DIR:-$root/build/core}
status=0

echo "== core library (GoogleTest)"
core_passed=0
core_failed=0
if cmake -S src/pairsieve_core -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
   cmake --build "$build" -j"$(nproc)" >/dev/null; then
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" | tee "$build/ctest.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$build/ctest.log" | tail -n 1)
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
  core_failed=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  core_passed=$((total - core_failed))
else
  echo "core library failed to build"
  core_failed=1
  status=1
fi

echo "== R package (testthat)"
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
echo "0 1" >"$lib/counts"
if R CMD INSTALL --preclean --library="$lib" . >"$lib/install.log" 2>&1; then
  R_LIBS="$lib" COUNTS="$lib/counts" Rscript -e '
    res <- as.data.frame(testthat::test_dir("tests/testthat", package = "pairsieve",
      load_package = "installed", reporter = "progress", stop_on_failure = FALSE))
    bad <- res$failed > 0 | res$error
    writeLines(paste(sum(!bad & !res$skipped), sum(bad)), Sys.getenv("COUNTS"))' || status=1
else
  cat "$lib/install.log"
  echo "R package failed to install"
  status=1
fi
read -r r_passed r_failed <"$lib/counts"
[ "${r_failed:-1}" -eq 0 ] || status=1

# A study through a real scheduler: a one-node SLURM cluster started here
# (about a minute). It needs root; PAIRSIEVE_SKIP_SLURM=1 leaves it out.
echo "== SLURM study (tools/slurm-test.sh)"
if [ "$(id -u)" -ne 0 ] || [ "${PAIRSIEVE_SKIP_SLURM:-0}" = 1 ]; then
  echo "skipped (needs root; PAIRSIEVE_SKIP_SLURM=${PAIRSIEVE_SKIP_SLURM:-0})"
elif PAIRSIEVE_LIB="$lib" tools/slurm-test.sh; then
  r_passed=$((r_passed + 1))
else
  r_failed=$((r_failed + 1))
  status=1
fi

echo "$((core_passed + r_passed)) passed, $((core_failed + r_failed)) failed"
exit $status
