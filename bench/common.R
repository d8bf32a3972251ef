# Shared pieces of the benchmarks: clustered embeddings and timing.
suppressPackageStartupMessages(library(pairsieve))

# n_real points around 12 cluster centres, then n_artificial midpoints of
# random pairs of real points.
clustered_embedding <- function(n_real, n_artificial, n_dims, seed = 1) {
  set.seed(seed)
  centres <- matrix(rnorm(12 * n_dims, sd = 4), 12, n_dims)
  real <- centres[sample.int(12, n_real, replace = TRUE), , drop = FALSE] +
    matrix(rnorm(n_real * n_dims), n_real, n_dims)
  a <- sample.int(n_real, n_artificial, replace = TRUE)
  b <- sample.int(n_real, n_artificial, replace = TRUE)
  rbind(real, (real[a, , drop = FALSE] + real[b, , drop = FALSE]) / 2)
}

# Median elapsed seconds of `reps` evaluations of `expr`.
time_it <- function(expr, reps = 3) {
  f <- eval.parent(substitute(function() expr))
  f()  # warm-up
  median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], numeric(1)))
}

peak_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}

# Area under the ROC curve of `score` for the logical `truth` (rank formula).
auroc <- function(score, truth) {
  r <- rank(score)
  n1 <- sum(truth)
  n0 <- sum(!truth)
  (sum(r[truth]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

# Average precision: the mean over true doublets of the precision among the
# cells scoring at least as high.
auprc <- function(score, truth) {
  hits <- truth[order(score, decreasing = TRUE)]
  mean((cumsum(hits) / seq_along(hits))[hits])
}
