# Threads of this R process, or NA where the system does not say.
threads_of_process <- function() {
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0),
                     warning = function(w) character(0))
  line <- grep("^Threads:", status, value = TRUE)
  if (length(line) != 1L) NA_integer_ else as.integer(sub("^Threads:\\s*", "", line))
}

# "interrupted" when evaluating `expr` raised R's interrupt, otherwise "returned".
outcome_of <- function(expr) {
  tryCatch({
    expr
    "returned"
  }, interrupt = function(e) "interrupted")
}

# Makes the n-th poll of every native call report a user interrupt.
with_interrupt_at_poll <- function(n, expr) {
  old <- Sys.getenv("PAIRSIEVE_INTERRUPT_AFTER_POLLS", unset = NA)
  Sys.setenv(PAIRSIEVE_INTERRUPT_AFTER_POLLS = n)
  on.exit(if (is.na(old)) Sys.unsetenv("PAIRSIEVE_INTERRUPT_AFTER_POLLS")
          else Sys.setenv(PAIRSIEVE_INTERRUPT_AFTER_POLLS = old))
  expr
}

# Seconds allowed for what takes a fraction of one; more under a memory
# checker (tools/valgrind.sh), which slows everything down tens of times.
time_scale <- if (nzchar(Sys.getenv("PAIRSIEVE_SLOW_RUN"))) 30 else 1

# Inputs on which each routine runs for seconds; the first poll, as the pool
# starts, reports the interrupt.
big <- local({
  set.seed(3)
  pcs <- matrix(rnorm(4e5), 40000, 10)
  counts <- Matrix::rsparsematrix(20000, 2000, density = 0.05, rand.x = function(n) rpois(n, 3) + 1)
  list(pcs = pcs, counts = counts)
})
native_calls <- list(
  find_neighbors = function() pairsieve:::rs_find_neighbors(big$pcs, 30000L, 3000L, 2L),
  compute_pann = function() pairsieve:::rs_compute_pann(big$pcs, 30000L, 5000L, 2L),
  pann_sweep = function() pairsieve:::rs_pann_sweep(big$pcs, 30000L, seq(100L, 5000L, by = 100L), 2L),
  build_doublets = function() with(big, pairsieve:::rs_build_doublets(
    counts@i, counts@p, counts@x, nrow(counts), ncol(counts),
    rep(1:2000, 20L), rep(c(2:2000, 1L), 20L), 1L))
)

test_that("an interrupt during any native call stops it early and the session goes on", {
  before <- threads_of_process()
  pcs <- example_embedding(60, 20)
  expected <- pann_sweep(pcs, 60, c(3, 10))
  for (name in names(native_calls)) {
    took <- system.time(got <- with_interrupt_at_poll(1, outcome_of(native_calls[[name]]())))
    expect_identical(got, "interrupted", info = name)
    # Each call runs for seconds when not interrupted.
    expect_lt(took[["elapsed"]], 1 * time_scale)
    if (!is.na(before)) expect_identical(threads_of_process(), before, info = name)
    expect_identical(pann_sweep(pcs, 60, c(3, 10)), expected, info = name)
  }
})

test_that("a time limit reached during a native call raises R's own error, as in R code", {
  # What R raises when a limit of setTimeLimit() runs out: the class and
  # message of the condition, and whether the call was cut short.
  limited <- function(limit, expr) {
    on.exit(setTimeLimit())
    start <- Sys.time()
    got <- tryCatch({
      do.call(setTimeLimit, c(limit, transient = TRUE))
      expr
      "returned"
    }, error = function(e) c(class(e), conditionMessage(e)),
    interrupt = function(e) "interrupted")
    setTimeLimit()
    list(got = got, took = as.numeric(difftime(Sys.time(), start, units = "secs")))
  }
  pcs <- example_embedding(60, 20)
  expected_sweep <- pann_sweep(pcs, 60, c(3, 10))
  for (limit in list(list(elapsed = 0.3), list(cpu = 0.3))) {
    in_r <- limited(limit, repeat NULL)$got
    expect_identical(in_r[1:3], c("simpleError", "error", "condition"))
    for (name in names(native_calls)) {
      info <- paste(names(limit), name)
      native <- limited(limit, native_calls[[name]]())
      expect_identical(native$got, in_r, info = info)
      # Each call runs for 8 s or more without the limit; find_neighbors first
      # fills its table of 90 million entries, which takes seconds by itself.
      if (name != "find_neighbors") expect_lt(native$took, 3 * time_scale)
      expect_identical(pairsieve:::rs_live_workers(), 0L, info = info)
      expect_identical(pann_sweep(pcs, 60, c(3, 10)), expected_sweep, info = info)
    }
  }
})

test_that("an interrupt is raised even when the call finished before it was seen", {
  # A tiny call ends before its first poll can cancel it; the interrupt is not
  # lost, and no result is returned.
  small <- example_embedding(30, 10)
  result <- "untouched"
  got <- with_interrupt_at_poll(1, outcome_of(result <- pann(small, 30, 3)))
  expect_identical(got, "interrupted")
  expect_identical(result, "untouched")
})

test_that("Ctrl-C from outside during a long call returns control to R within a second", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")), "timing on a check machine")
  skip_if(time_scale > 1, "the sweep takes too long under a memory checker")
  pcs <- matrix(stats::rnorm(6e5), 60000, 10)
  # A child process sends SIGINT after 1 s, as a terminal does; the sweep
  # alone would run for well over ten seconds.
  system(sprintf("(sleep 1; kill -INT %d)", Sys.getpid()), wait = FALSE)
  start <- Sys.time()
  got <- outcome_of({
    pann_sweep(pcs, 48000, seq(50, 10000, by = 50), threads = 2)
    Sys.sleep(10)  # if the call ended first, the signal lands here
  })
  expect_identical(got, "interrupted")
  expect_lt(as.numeric(difftime(Sys.time(), start, units = "secs")), 3)
})
