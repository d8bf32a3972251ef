# Number of threads of this R process, or NA where the system does not say.
process_threads <- function() {
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0), warning = function(w) character(0))
  line <- grep("^Threads:", status, value = TRUE)
  if (length(line) != 1L) return(NA_integer_)
  as.integer(sub("^Threads:\\s*", "", line))
}

pcs <- matrix(c(0, 1, 3, 6, 10, 15, 0, 0, 1, 1, 2, 2), ncol = 2)
counts <- list(i = c(0L, 2L, 1L, 3L, 0L), p = c(0L, 2L, 4L, 5L), x = c(1, 2, 3, 4, 5))

# One call per routine, good or failing, each on 4 workers.
calls <- list(
  function() pairsieve:::rs_find_neighbors(pcs, 3L, 2L, 4L),
  function() pairsieve:::rs_find_neighbors(pcs, 3L, 6L, 4L),
  function() pairsieve:::rs_find_neighbors(replace(pcs, 1, NaN), 3L, 2L, 4L),
  function() pairsieve:::rs_compute_pann(pcs, 3L, 2L, 4L),
  function() pairsieve:::rs_compute_pann(pcs, 7L, 2L, 4L),
  function() pairsieve:::rs_pann_sweep(pcs, 3L, c(2L, 1L), 4L),
  function() pairsieve:::rs_pann_sweep(pcs, 3L, c(0L, 2L), 4L),
  function() with(counts, pairsieve:::rs_build_doublets(i, p, x, 4L, 3L, 1:3, 3:1, 4L)),
  function() with(counts, pairsieve:::rs_build_doublets(i, p, x, 4L, 3L, 1:2, c(1L, 9L), 4L)),
  function() with(counts, pairsieve:::rs_build_doublets(i, p, x, 4L, 3L, 1:2, 1:2, -1L))
)

test_that("no worker outlives its call, on success or failure", {
  before <- process_threads()
  # Workers are joined before a call returns: the pool's own count of live
  # workers is back to 0 at once. The system's count of threads may lag a
  # moment behind (a joined thread is still listed while the kernel ends it),
  # so it is only required to come back to where it was.
  live <- integer(50)
  outcomes <- vapply(seq_len(50), function(n) {
    ok <- is.na(error_message(calls[[(n - 1L) %% length(calls) + 1L]]()))
    live[n] <<- pairsieve:::rs_live_workers()
    ok
  }, logical(1))
  # both good and failing calls have run
  expect_true(any(outcomes) && !all(outcomes))
  expect_identical(unique(live), 0L)
  skip_if(is.na(before), "the number of threads of the process is not available")
  deadline <- Sys.time() + 5
  while (process_threads() != before && Sys.time() < deadline) Sys.sleep(0.01)
  expect_identical(process_threads(), before)
})

test_that("a failed call leaves nothing behind for the next call", {
  outcome <- function(f) tryCatch(f(), error = conditionMessage)
  for (n in seq_along(calls)) {
    alone <- outcome(calls[[n]])
    # two failures with other messages just before
    error_message(pairsieve:::rs_compute_pann(c(1, 2), 1L, 1L, 1L))
    error_message(pairsieve:::rs_pann_sweep(pcs, 3L, c(3L, -1L), 0L))
    expect_identical(outcome(calls[[n]]), alone, info = paste("call", n))
  }
})
