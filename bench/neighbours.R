# Exact neighbour search: 10,000 real + 3,333 artificial points, 10
# dimensions, k = 100, with 1 and 2 threads.
#   Rscript bench/neighbours.R
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

pcs <- clustered_embedding(10000, 3333, 10)
for (threads in c(1L, 2L)) {
  t <- time_it(pairsieve:::rs_find_neighbors(pcs, 10000L, 100L, threads))
  cat(sprintf("rs_find_neighbors  10000+3333 x 10  k=100  threads=%d  %.3f s\n", threads, t))
}
cat(sprintf("peak RSS %.0f MB\n", peak_rss_mb()))
