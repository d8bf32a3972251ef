# Doublet building: 3,333 doublets from a 20,000 genes x 10,000 cells
# dgCMatrix with about 2,000 stored entries per cell, with 1 and 2 threads,
# beside the same result computed with Matrix.
#   Rscript bench/doublets.R
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
suppressPackageStartupMessages(library(Matrix))

set.seed(1)
n_genes <- 20000L
n_cells <- 10000L
per_cell <- 2000L
i <- as.vector(vapply(seq_len(n_cells), function(c) sort(sample.int(n_genes, per_cell)) - 1L,
                      integer(per_cell)))
m <- new("dgCMatrix", i = i, p = c(0L, cumsum(rep(per_cell, n_cells))),
         x = as.double(rpois(length(i), 2) + 1), Dim = c(n_genes, n_cells))
a <- sample.int(n_cells, 3333, replace = TRUE)
b <- sample.int(n_cells, 3333, replace = TRUE)

build <- function(threads) pairsieve:::rs_build_doublets(m@i, m@p, m@x, n_genes, n_cells, a, b, threads)
t_matrix <- time_it({
  d <- (m[, a] + m[, b]) / 2
  list(i = d@i, p = d@p, x = d@x)
})
expected <- (m[, a] + m[, b]) / 2
stopifnot(identical(build(1L), list(i = expected@i, p = expected@p, x = expected@x)))
cat(sprintf("Matrix (m[, a] + m[, b]) / 2          %.3f s\n", t_matrix))
for (threads in c(1L, 2L)) {
  t <- time_it(build(threads))
  cat(sprintf("rs_build_doublets  threads=%d         %.3f s  (%.1fx Matrix)\n", threads, t, t_matrix / t))
}
cat(sprintf("peak RSS %.0f MB\n", peak_rss_mb()))
