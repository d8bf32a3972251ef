# The default doublet score: two independent kinds of evidence, each turned
# into ranks among the cells of a sample, the ranks into normal scores, and
# the two scores into one by Stouffer's sum, mapped back into (0, 1).
#
# * Neighbours: the real cells are mixed with as many artificial doublets as
#   there are cells, and each cell scores the share of artificial doublets
#   among its `combined_depth` nearest neighbours, the r-th nearest weighing
#   1 / sqrt(r) (see neighbour_weights()); this is repeated for
#   `combined_simulations` independent simulations and averaged, so that no
#   single draw of parents decides a cell's score.
# * Co-expression: the pairs of the `combined_genes` most variable genes
#   that cells detect together far less often than chance would
#   have it (the markers of different cell types), averaged over the pairs
#   that a cell detects together (see rs_coexpression_scores()). It needs no
#   simulation and no embedding, and sees doublets that lie between clusters
#   too thinly to stand out among neighbours.
#
# How these defaults were chosen is written in the README (real labelled data
# sets, one set of defaults for all of them).
combined_depth <- 100L
combined_simulations <- 2L
combined_genes <- 2000L

combined_score <- function(counts, real, n_pcs, n_genes, threads) {
  neighbours <- neighbour_evidence(counts, real, n_pcs, n_genes, threads)
  coexpression <- coexpression_evidence(counts, real, threads)
  stats::pnorm((normal_score(neighbours) + normal_score(coexpression)) / sqrt(2))
}

# Normal scores of the ranks (ties averaged): where each value would fall
# among as many draws from a standard normal distribution. Ranks make the two
# kinds of evidence comparable whatever their scales; normal scores, unlike
# plain ranks, let a cell that is extreme on one of them stand out.
normal_score <- function(x) stats::qnorm((rank(x, ties.method = "average") - 0.5) / length(x))

# Mean over simulations of each real cell's weighted share of artificial
# doublets among its nearest neighbours.
neighbour_evidence <- function(counts, real, n_pcs, n_genes, threads) {
  n <- ncol(counts)
  weights <- neighbour_weights(min(combined_depth, 2L * n - 1L))
  total <- numeric(n)
  for (s in seq_len(combined_simulations)) {
    pcs <- simulate_and_embed(counts, real, n, n_pcs, n_genes, threads)$pcs
    artificial <- rs_find_neighbors(pcs, n, length(weights), threads) > n
    total <- total + as.vector(artificial %*% weights)
  }
  total / combined_simulations
}

# Weight of the r-th nearest neighbour, 1 / sqrt(r), scaled to sum to 1.
# The nearest neighbours say most about where a cell lies, the farther ones
# steady the share against the draw of the artificial doublets; this decays
# smoothly between the two, where a plain pANN at one size would cut off.
neighbour_weights <- function(k) {
  w <- 1 / sqrt(seq_len(k))
  w / sum(w)
}

# Co-expression score of every cell over the `combined_genes` genes of
# highest variance of log-normalised expression among the real cells (the
# same measure and rule that pick the genes of the embedding).
coexpression_evidence <- function(counts, real, threads) {
  rs_coexpression_scores(counts@i, counts@p, counts@x, nrow(counts), ncol(counts), real$sum,
                         real$sum_squares, combined_genes, integer(0), integer(0), threads)
}
