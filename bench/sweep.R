# pANN sweep: 10,000 real + 3,333 artificial points, 10 dimensions, the 33
# sizes round(pK * 13,333) for pK in 0.0005, 0.001, 0.005, 0.01 .. 0.30,
# with 1 and 2 threads.
#   Rscript bench/sweep.R
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

pcs <- clustered_embedding(10000, 3333, 10)
pk <- c(0.0005, 0.001, 0.005, seq(0.01, 0.30, by = 0.01))
ks <- as.integer(round(pk * nrow(pcs)))
for (threads in c(1L, 2L)) {
  t <- time_it(pairsieve:::rs_pann_sweep(pcs, 10000L, ks, threads), reps = 1)
  cat(sprintf("rs_pann_sweep  10000+3333 x 10  %d sizes up to k=%d  threads=%d  %.3f s\n",
              length(ks), max(ks), threads, t))
}
cat(sprintf("peak RSS %.0f MB\n", peak_rss_mb()))
