# A small generated data set with known doublets, shared by the workflow
# tests, and the AUROC of a score against the truth.
small_set <- local({
  cached <- NULL
  function() {
    if (is.null(cached)) {
      cached <<- pairsieve::simulate_counts(n_cells = 400, n_genes = 600, n_types = 4,
                                            doublet_rate = 0.1, seed = 3)
      # Gene names without underscores, which Seurat would rewrite.
      rownames(cached$counts) <<- sub("_", "", rownames(cached$counts))
    }
    cached
  }
})

# find_doublets() quietly, at a fixed pK unless told otherwise, from a seed.
run <- function(x, ..., pK = 0.05, seed = 1) {
  set.seed(seed)
  find_doublets(x, ..., pK = pK, verbose = FALSE)
}

auroc <- function(score, truth) {
  r <- rank(score)
  n1 <- sum(truth)
  n0 <- sum(!truth)
  (sum(r[truth]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

# The real ECCITE-seq set with hashtag-called doublets: the package's own
# data when it ships them, else the benchmark copy in the source tree.
eccite_set <- function() {
  shipped <- tryCatch(get("eccite", envir = asNamespace("pairsieve")), error = function(e) NULL)
  if (is.null(shipped)) {
    env <- new.env()
    if (isTRUE(tryCatch(utils::data("eccite", package = "pairsieve", envir = env), warning = function(w) FALSE) == "eccite")) {
      shipped <- env$eccite
    }
  }
  if (!is.null(shipped)) return(shipped)
  path <- testthat::test_path("..", "..", "bench", "data", "eccite.rds")
  testthat::skip_if_not(file.exists(path), "the real example data are not available")
  readRDS(path)
}

auprc <- function(score, truth) {
  hits <- truth[order(score, decreasing = TRUE)]
  mean((cumsum(hits) / seq_along(hits))[hits])
}
