# From counts to principal components of real and artificial cells.
#
# The real cells' normalised values do not depend on the artificial ones, so
# they are computed once per run (`prepare_real()`) and reused for every pN
# of a sweep; only the artificial doublets are normalised each time, and the
# merged gene statistics are sums of the two parts. The genes x cells matrix
# is never dense: the selected genes stay sparse and the truncated PCA
# centres and scales them implicitly, which is also faster here than forming
# the scaled matrix. Only tiny problems take a dense full SVD.

scale_factor <- 1e4

# Library-size normalisation and log1p, on the stored values only, a block
# of cells at a time so that temporaries stay small. The result shares its
# row indices with `counts`.
log_normalise <- function(counts) {
  factor <- scale_factor / Matrix::colSums(counts)
  p <- counts@p
  x <- counts@x
  for (cells in column_blocks(counts)) {
    stored <- stored_range(p, cells)
    per_value <- rep.int(factor[cells], diff(p[c(cells, cells[length(cells)] + 1L)]))
    x[stored] <- log1p(x[stored] * per_value)
  }
  counts@x <- x
  counts
}

# Per-gene sums of values and of squared values.
gene_sums <- function(norm) {
  squares <- norm
  squares@x <- norm@x^2
  list(s1 = Matrix::rowSums(norm), s2 = Matrix::rowSums(squares), n = ncol(norm))
}

# Consecutive column ranges of `m` holding about `size` stored values each.
column_blocks <- function(m, size = 2^16) {
  p <- m@p
  total <- p[length(p)]
  ends <- findInterval(seq_len(total %/% size) * size, p[-1L])
  ends <- unique(c(ends[ends > 0L], ncol(m)))
  starts <- c(1L, utils::head(ends, -1L) + 1L)
  Map(seq.int, starts, ends)
}

# Positions in the stored values of the columns `cells` (consecutive).
stored_range <- function(p, cells) {
  from <- p[cells[1]]
  to <- p[cells[length(cells)] + 1L]
  if (to > from) (from + 1L):to else integer()
}

prepare_real <- function(counts) {
  norm <- log_normalise(counts)
  c(list(norm = norm), gene_sums(norm))
}

# Highly variable genes: the `n_genes` genes of highest variance of
# log-normalised expression, in gene order.
select_genes <- function(variance, n_genes) {
  varying <- which(variance > 1e-10)  # above the rounding error of sums of squares
  if (length(varying) <= n_genes) return(varying)
  sort(varying[order(variance[varying], decreasing = TRUE)[seq_len(n_genes)]])
}

# One simulation: `n_doublets` artificial doublets drawn from the real
# cells, and the principal components of real and artificial cells
# together. Returns `pcs` (one row per point: real cells, then artificial
# ones) and the parents of each doublet (`parent_a`, `parent_b`, 1-based).
simulate_and_embed <- function(counts, real, n_doublets, n_pcs, n_genes, threads) {
  sim <- build_artificial(counts, n_doublets, threads)
  list(pcs = embed(real, sim$counts, n_pcs, n_genes), parent_a = sim$parent_a,
       parent_b = sim$parent_b)
}

# Principal components (one row per point: real cells, then artificial
# ones) of the merged, normalised, selected and scaled data.
embed <- function(real, artificial_counts, n_pcs, n_genes) {
  # Large intermediates are dropped as soon as they are used: at 10,000 cells
  # each is a few hundred MB.
  norm <- log_normalise(artificial_counts)
  rm(artificial_counts)
  extra <- gene_sums(norm)
  n <- real$n + extra$n
  mean <- (real$s1 + extra$s1) / n
  variance <- pmax((real$s2 + extra$s2 - n * mean^2) / (n - 1), 0)
  genes <- select_genes(variance, n_genes)
  if (length(genes) < 2) abort_input("Too few genes vary across the cells to compute components.")
  selected <- cbind(real$norm[genes, , drop = FALSE], norm[genes, , drop = FALSE])
  rm(norm)
  merged <- Matrix::t(selected)
  rm(selected)
  principal_components(merged, mean[genes], sqrt(variance[genes]), n_pcs)
}

# Scores of the first `n_pcs` components of `x` centred and scaled by
# column. Truncated SVD unless the problem is so small that a full one is
# the better tool.
principal_components <- function(x, centre, scale, n_pcs) {
  n_pcs <- min(n_pcs, nrow(x) - 1L, ncol(x))
  if (n_pcs * 3 >= min(dim(x))) {
    dense <- scale(as.matrix(x), center = centre, scale = scale)
    s <- svd(dense, nu = n_pcs, nv = 0)
    return(sweep(s$u, 2, s$d[seq_len(n_pcs)], `*`))
  }
  s <- irlba::irlba(x, nv = n_pcs, center = centre, scale = scale)
  sweep(s$u, 2, s$d, `*`)
}
