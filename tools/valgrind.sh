#!/usr/bin/env bash
# Runs the R test suite under valgrind's memcheck, with the package installed
# from this tree into a scratch library. Fails when valgrind reports, in a
# stack that passes through pairsieve's shared library, an invalid read or
# write, a use of uninitialised memory, a bad free, or a definitely lost
# block. Reports from R itself are not ours and are only counted. Slow (tens
# of minutes); not part of CI.
#
#   tools/valgrind.sh [test filter]   e.g. tools/valgrind.sh interrupt
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${VALGRIND_DIR:-$(mktemp -d)}
mkdir -p "$work/lib"
filter=${1:-}

if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed" >&2
  exit 2
fi

echo "== installing into $work/lib"
R CMD INSTALL --preclean --library="$work/lib" . >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}

cat >"$work/run.R" <<RSCRIPT
res <- as.data.frame(testthat::test_dir("$root/tests/testthat", package = "pairsieve",
  load_package = "installed", reporter = "summary", stop_on_failure = FALSE,
  filter = if (nzchar("$filter")) "$filter" else NULL))
bad <- res\$failed > 0 | res\$error
cat("testthat:", sum(!bad & !res\$skipped), "passed,", sum(bad), "failed\n")
RSCRIPT

echo "== R test suite under memcheck (log: $work/valgrind.log)"
# Timing bounds of the tests are relaxed: everything runs tens of times slower.
PAIRSIEVE_SLOW_RUN=1 R_LIBS="$work/lib" R --vanilla -d "valgrind --tool=memcheck \
  --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --track-origins=yes --num-callers=40 --log-file=$work/valgrind.log" \
  -f "$work/run.R" 2>&1 | tail -n 5

# Splits the log into reports (a report ends at a line holding only the
# pid prefix) and keeps those of the kinds above whose stack passes through
# pairsieve.so.
ours=$(awk '
  /^==[0-9]+== *$/ { if (block != "") print_block(); block = ""; next }
  { block = block $0 "\n" }
  function print_block() {
    if (block ~ /(Invalid (read|write|free)|uninitialised|Mismatched free|definitely lost|overlap|Syscall param)/ &&
        block ~ /pairsieve\.so/) { printf "%s\n", block; n++ }
  }
  END { if (block != "") print_block() }
' "$work/valgrind.log")
summary=$(grep -E "ERROR SUMMARY|definitely lost:" "$work/valgrind.log" | tail -n 2)
echo "== valgrind, whole process: $summary"
if [ -n "$ours" ]; then
  echo "$ours"
  echo "valgrind: reports in pairsieve's code"
  exit 1
fi
echo "valgrind: no reports in pairsieve's code"
