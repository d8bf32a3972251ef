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

auroc <- function(score, truth) {
  r <- rank(score)
  n1 <- sum(truth)
  n0 <- sum(!truth)
  (sum(r[truth]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}
