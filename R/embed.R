# From counts to principal components of real and artificial cells.
#
# All the numeric work is native and reads the count matrix's slots in
# place. The real cells' library sizes and per-gene sums of log-normalised
# values do not depend on the artificial doublets, so they are computed once
# per run (`prepare_real()`) and reused for every pN of a sweep. Each
# simulation then draws its parents here, with R's generator, and one
# native call builds the doublets' statistics straight from their parents'
# columns, selects the highly variable genes of all points, gathers their
# centred (and, for the classic score, scaled) values and takes the
# principal components; no artificial count matrix is ever formed.

# Library sizes and per-gene sums of the real cells: list(library_size, sum,
# sum_squares, n).
prepare_real <- function(counts, threads = 1L) {
  rs_prepare_real(counts@i, counts@p, counts@x, nrow(counts), ncol(counts), threads)
}

# One simulation: `n_doublets` artificial doublets drawn from the real
# cells, and the principal components (the plan's `n_pcs`) of real and
# artificial cells together, over the rows `genes` of `counts` or, when none
# are given, the plan's `n_genes` most variable genes of all points.
# Returns `pcs` (one row per point: real cells, then artificial
# ones), the parents of each doublet (`parent_a`, `parent_b`, 1-based) and
# `genes`, the rows of `counts` the components were computed from. With
# `scale_genes`, each gene is scaled to unit variance before the components
# are taken (the classic score); without, genes weigh by how much they vary
# (the default score, see docs/design.md).
simulate_and_embed <- function(counts, real, n_doublets, plan, scale_genes = TRUE, genes = integer()) {
  draws <- draw_simulation(counts, n_doublets, plan)
  out <- rs_embed_simulation(counts@i, counts@p, counts@x, nrow(counts), ncol(counts),
                             real$library_size, real$sum, real$sum_squares,
                             draws$a, draws$b, plan$n_pcs, plan$n_genes, as.integer(genes), draws$start,
                             scale_genes, plan$threads)
  check_varying_genes(out$genes)
  list(pcs = out$pcs, parent_a = draws$a, parent_b = draws$b, genes = out$genes)
}

# What a simulation draws from R's stream, so that set.seed() governs it:
# the parents `a`, `b` of `n_doublets` artificial doublets, then the start
# of the eigensolver (`start`).
draw_simulation <- function(counts, n_doublets, plan) {
  parents <- draw_parents(ncol(counts), n_doublets)
  parents$start <- stats::runif(min(plan$n_genes, nrow(counts))) - 0.5
  parents
}

check_varying_genes <- function(genes) {
  if (length(genes) < 2) abort_input("Too few genes vary across the cells to compute components.")
}

# The `n_genes` genes whose variance of log-normalised expression among the
# real cells stands highest above the trend of variance on mean expression
# (a local linear fit, loess, over the genes that vary), as increasing rows
# of the counts; every varying gene when there are no more. Variance alone
# favours genes by their level of expression: in shallow droplets, many
# barely expressed genes vary by sampling alone about as much as the markers
# that tell cell types apart. Above the trend, a gene stands out for varying
# more than genes of its level do. When no trend can be fitted, the genes of
# largest variance.
trend_genes <- function(real, n_genes) {
  n <- real$n
  mean <- real$sum / n
  variance <- pmax((real$sum_squares - n * mean^2) / (n - 1), 0)
  varying <- which(variance > min_gene_variance)
  if (length(varying) <= n_genes) return(varying)
  above <- tryCatch({
    fit <- suppressWarnings(stats::loess(variance[varying] ~ mean[varying], span = trend_span, degree = 1,
                                         control = stats::loess.control(trace.hat = "approximate")))
    variance[varying] - stats::fitted(fit)
  }, error = function(e) NULL)
  if (is.null(above) || !all(is.finite(above))) above <- variance[varying]
  sort(varying[order(-above)[seq_len(n_genes)]])
}

# Share of the genes each point of the trend's local fit draws on.
trend_span <- 0.3

# Variances at or below this are rounding error of the sums of squares, as
# the native gene selection reads them.
min_gene_variance <- 1e-10
