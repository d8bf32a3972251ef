# Exact neighbour search against BiocNeighbors' exact KMKNN search and RANN,
# on the same clustered data, 1 thread unless stated; the pANN sweep against
# KMKNN at k = 4,000. Prints a table of times and ratios.
#   Rscript bench/knn_compare.R
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
suppressPackageStartupMessages({
  library(BiocNeighbors)
  library(RANN)
})

# KMKNN's own k nearest of the first n_real points, the point itself excluded.
kmknn <- function(pcs, n_real, k) {
  index <- buildIndex(pcs, BNPARAM = KmknnParam())
  findKNN(BNINDEX = index, k = k, subset = seq_len(n_real), get.distance = FALSE, warn.ties = FALSE)
}
rann <- function(pcs, n_real, k) RANN::nn2(pcs, pcs[seq_len(n_real), , drop = FALSE], k = k + 1)

shapes <- list(
  list(n_real = 10000, n_art = 3333, dims = 10, k = 100),
  list(n_real = 10000, n_art = 3333, dims = 50, k = 100),
  list(n_real = 50000, n_art = 16667, dims = 10, k = 100)
)
rows <- list()
for (s in shapes) {
  pcs <- clustered_embedding(s$n_real, s$n_art, s$dims)
  ours <- time_it(pairsieve:::rs_find_neighbors(pcs, as.integer(s$n_real), as.integer(s$k), 1L), reps = 3)
  ours2 <- time_it(pairsieve:::rs_find_neighbors(pcs, as.integer(s$n_real), as.integer(s$k), 2L), reps = 3)
  km <- time_it(kmknn(pcs, s$n_real, s$k), reps = 3)
  rn <- time_it(rann(pcs, s$n_real, s$k), reps = 3)
  rows[[length(rows) + 1]] <- data.frame(
    shape = sprintf("%d / %d / %d / k=%d", s$n_real, s$n_real + s$n_art, s$dims, s$k),
    pairsieve_1t = ours, pairsieve_2t = ours2, kmknn = km, rann = rn,
    vs_kmknn = ours / km, speedup_2t = ours / ours2)
}

pcs <- clustered_embedding(10000, 3333, 10)
pk <- c(0.0005, 0.001, 0.005, seq(0.01, 0.30, by = 0.01))
ks <- as.integer(round(pk * nrow(pcs)))
ours <- time_it(pairsieve:::rs_pann_sweep(pcs, 10000L, ks, 1L), reps = 1)
ours2 <- time_it(pairsieve:::rs_pann_sweep(pcs, 10000L, ks, 2L), reps = 1)
km <- time_it(kmknn(pcs, 10000, max(ks)), reps = 1)
rows[[length(rows) + 1]] <- data.frame(
  shape = sprintf("10000 / 13333 / 10 / sweep of %d sizes to %d", length(ks), max(ks)),
  pairsieve_1t = ours, pairsieve_2t = ours2, kmknn = km, rann = NA,
  vs_kmknn = ours / km, speedup_2t = ours / ours2)

table <- do.call(rbind, rows)
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("peak RSS of this run %.0f MB\n", peak_rss_mb()))
