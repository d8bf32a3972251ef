# The package's main job on its built-in example: find the doublets of a
# generated count matrix whose true doublets are known, with pK chosen
# automatically, and measure the calls against the truth.
suppressPackageStartupMessages(library(pairsieve))

ex <- simulate_counts(seed = 1)
cat(sprintf("Built-in example: %d genes x %d cells, %d true doublets\n\n",
            nrow(ex$counts), ncol(ex$counts), sum(ex$is_doublet)))

set.seed(1)
res <- find_doublets(ex$counts, expected_rate = 0.08, threads = 2)
cat("\n")
print(res)

truth <- ifelse(ex$is_doublet, "true doublet", "true singlet")
cat("\nCalls against the truth:\n")
print(table(call = res$cells$call, truth = truth))

# AUROC by the rank formula: the probability that a true doublet scores
# above a true singlet; for the score the calls rank by, and for pANN.
auroc <- function(score) {
  r <- rank(score)
  n1 <- sum(ex$is_doublet)
  n0 <- sum(!ex$is_doublet)
  (sum(r[ex$is_doublet]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}
cat(sprintf("\nAUROC against the truth: %.3f (doublet score), %.3f (pANN)\n",
            auroc(res$cells$score), auroc(res$cells$pANN)))
