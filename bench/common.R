# Shared pieces of the benchmarks: clustered embeddings, timing, measures of
# accuracy and the peers run beside pairsieve.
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

# find_doublets() with its defaults (`method = "pann"` for the classic
# score) as a tool beside the peers below: score, default calls and the
# two kinds of evidence the score joins.
pairsieve_tool <- function(threads, method = "combined") {
  function(counts) {
    res <- find_doublets(counts, threads = threads, verbose = FALSE, method = method)
    list(score = res$cells$score, call = res$cells$call == "Doublet",
         evidence = res$cells[c("evidence_neighbours", "evidence_coexpression")])
  }
}

# The peers installed by ../shared/peers/install.sh into `peer_lib`, each a
# function of a genes x cells count matrix giving a score (higher meaning
# doublet) and the tool's own default calls (logical, NULL when it makes
# none). An empty list when the library is missing.
peer_tools <- function(peer_lib) {
  if (!dir.exists(file.path(peer_lib, "scDblFinder")) || !dir.exists(file.path(peer_lib, "scds"))) {
    return(list())
  }
  .libPaths(c(peer_lib, .libPaths()))
  suppressPackageStartupMessages({
    library(SingleCellExperiment)
    library(scDblFinder)
    library(scds)
  })
  list(
    scDblFinder = function(counts) {
      sce <- scDblFinder(SingleCellExperiment(list(counts = counts)), verbose = FALSE,
                         BPPARAM = BiocParallel::SerialParam())
      list(score = sce$scDblFinder.score, call = sce$scDblFinder.class == "doublet")
    },
    `scds cxds` = function(counts) {
      sce <- cxds(SingleCellExperiment(list(counts = counts)))
      list(score = sce$cxds_score, call = NULL)
    },
    `scds hybrid` = function(counts) {
      sce <- cxds_bcds_hybrid(SingleCellExperiment(list(counts = counts)))
      list(score = sce$hybrid_score, call = NULL)
    })
}

# Mean of `v` and its range, as the accuracy tables print them.
range_text <- function(v) sprintf("%.3f (%.3f-%.3f)", mean(v), min(v), max(v))

# F1 of logical calls against the logical truth.
f1_score <- function(call, truth) 2 * sum(call & truth) / (sum(call) + sum(truth))

# A real set's singlets with doublets added (bench/added.R,
# bench/size_left_out.R); `keep` is the share of molecules
# each added doublet keeps.
with_doublets <- function(data, keep, seed) {
  set.seed(seed)
  single <- which(!data$truth)
  aside <- sample(single, round(0.3 * length(single)))
  kept <- setdiff(single, aside)
  n_doublets <- round(0.1 * length(kept))
  parents <- matrix(sample(aside, 2 * n_doublets), ncol = 2)
  doublets <- data$counts[, parents[, 1], drop = FALSE] + data$counts[, parents[, 2], drop = FALSE]
  if (keep < 1) {
    doublets <- as(doublets, "CsparseMatrix")
    doublets@x <- as.numeric(stats::rbinom(length(doublets@x), doublets@x, keep))
    doublets <- Matrix::drop0(doublets)
  }
  counts <- cbind(data$counts[, kept, drop = FALSE], doublets)
  colnames(counts) <- paste0("c", seq_len(ncol(counts)))
  list(counts = counts, truth = rep(c(FALSE, TRUE), c(length(kept), n_doublets)))
}

# Generated kinds: droplets of four types; deep cells of five types with
# 13% doublets (as sorted plates give); deep cells of eight types with 27%
# doublets; deep droplets of six types; a small plate of six types with a
# quarter of doublets, where the rule of thumb's rate is far below theirs;
# and two small deep plates sorted for multiplets, 40% and 52% of doublets.
# Arguments of simulate_counts() (bench/real.R, bench/size_left_out.R).
generated_kinds <- list(
  droplets = list(n_cells = 1917, n_types = 4, doublet_rate = 0.11, depth = 3000),
  plates = list(n_cells = 909, n_types = 5, doublet_rate = 0.13, depth = 20000),
  `plates, 27% doublets` = list(n_cells = 571, n_types = 8, doublet_rate = 0.27, depth = 50000),
  `deep droplets` = list(n_cells = 2000, n_types = 6, doublet_rate = 0.1, depth = 10000),
  `small plates, 25% doublets` = list(n_cells = 400, n_types = 6, doublet_rate = 0.25, depth = 5000),
  `plates sorted for multiplets, 40%` = list(n_cells = 300, n_types = 4, doublet_rate = 0.4, depth = 20000),
  `plates sorted for multiplets, 52%` = list(n_cells = 169, n_types = 3, doublet_rate = 0.52, depth = 50000))

