#' Default grids of the pK sweep
#'
#' `default_pk()` gives the neighbourhood sizes tried when pK is chosen
#' automatically, as proportions of all points (real and artificial):
#' 0.0005, 0.001, 0.005, then 0.01 to 0.30 by 0.01. `default_pn()` gives the
#' proportions of artificial doublets simulated for the sweep: 0.05 to 0.30
#' by 0.05.
#'
#' @return A numeric vector.
#' @examples
#' default_pk()
#' default_pn()
#' @export
default_pk <- function() c(0.0005, 0.001, 0.005, seq(0.01, 0.30, by = 0.01))

#' @rdname default_pk
#' @export
default_pn <- function() seq(0.05, 0.30, by = 0.05)

#' Choose pK by a sweep over artificial-doublet proportions
#'
#' For each pN of `pN`, simulates artificial doublets, computes the principal
#' components of real and artificial cells, and scores the real cells' pANN
#' at every neighbourhood size of `pK` with a single neighbour search per
#' cell. For each (pN, pK) it computes the bimodality coefficient of the real
#' cells' pANN values; a good neighbourhood size separates the cells into a
#' low and a high group whatever the pN. With more than 2,000 cells, the
#' coefficients are computed over 2,000 cells drawn at random (the same cells
#' for every pN), among all real and artificial points: at the largest sizes
#' every cell's neighbourhood holds a third of all points, so measuring every
#' cell would cost the square of the number of cells, while the chosen pK
#' varies as much from one seed to the next as with the sample (see
#' `docs/design.md` in the package's source repository). The criterion of a
#' pK is the mean of
#' its coefficients over pN divided by their variance (their mean alone when
#' there is a single pN), and the pK with the largest criterion is chosen.
#'
#' Set a seed with [set.seed()] beforehand for reproducible results; they do
#' not depend on `threads`.
#'
#' @param counts A count matrix (genes x cells, a `dgCMatrix` or anything
#'   `as(counts, "CsparseMatrix")` accepts), a `SingleCellExperiment` (its
#'   `counts` assay) or a `Seurat` object (the counts of its default assay).
#' @param pN Proportions of artificial doublets among all points, each
#'   above 0 and at most 0.9.
#' @param pK Neighbourhood sizes as proportions of all points. Sizes that
#'   would round to fewer than 5 neighbours at some pN are left out: pANN
#'   over so few neighbours takes so few values that its bimodality
#'   coefficient reflects the rounding rather than the cells (over one
#'   neighbour it is always about 1).
#' @param n_pcs Number of principal components.
#' @param threads Number of worker threads for the native code.
#' @param n_genes Number of highly variable genes used for the components.
#' @param verbose `TRUE` or `FALSE`: show a progress bar.
#' @return A data frame of class `pairsieve_sweep`, one row per (pN, pK):
#'   `pN`, `pK`, `k` (the neighbourhood size in points), `bimodality` (the
#'   bimodality coefficient), `criterion` (the pK's criterion, repeated over
#'   its rows) and `chosen` (whether the row's pK was chosen). The chosen pK
#'   is also the attribute `"pK"`.
#' @seealso [find_doublets()], which runs the sweep when `pK = NULL`;
#'   [plot_sweep()].
#' @examples
#' ex <- simulate_counts(n_cells = 600, n_genes = 1000)
#' set.seed(1)
#' sweep <- sweep_pk(ex$counts, pN = c(0.1, 0.2, 0.3), pK = c(0.01, 0.05, 0.1, 0.2))
#' attr(sweep, "pK")
#' head(sweep)
#' @export
sweep_pk <- function(counts, pN = default_pn(), pK = default_pk(), n_pcs = 10,
                     threads = 1, n_genes = 1000, verbose = TRUE) {
  counts <- counts_of(counts)
  plan <- run_plan(pN = pN, pK = pK, n_pcs = n_pcs, threads = threads, n_genes = n_genes,
                   verbose = verbose, method = "pann", sweep = TRUE)
  check_cells(ncol(counts), plan$n_pcs)
  run_sweep(counts, prepare_real(counts, plan$threads), plan)$table
}

# The sweep proper, over the plan's grids of `pN` and `pK`. Returns the table and, per pN, the pANN matrix (real
# cells x pK), so a final run at one of these pN can reuse it; with
# `keep_pN`, also the components of the simulation at that pN (`pcs`, NULL
# when it is not one of `pN`).
run_sweep <- function(counts, real, plan, keep_pN = NULL) {
  n_real <- ncol(counts)
  verbose <- plan$verbose
  pN <- sort(unique(plan$pN))
  pK <- sweep_sizes(sort(unique(plan$pK)), n_real, pN, verbose)
  queried <- sweep_cells(n_real)
  if (verbose) {
    bar <- cli::cli_progress_bar("Sweeping pK", total = length(pN), clear = TRUE,
                                 .envir = environment())
  }
  pann <- vector("list", length(pN))
  k <- vector("list", length(pN))
  kept <- NULL
  for (j in seq_along(pN)) {
    pcs <- simulate_and_embed(counts, real, n_artificial(n_real, pN[j]), plan)$pcs
    k[[j]] <- as.integer(round(pK * nrow(pcs)))
    pann[[j]] <- if (is.null(queried)) {
      rs_pann_sweep(pcs, n_real, k[[j]], plan$threads)
    } else {
      rs_pann_sweep_cells(pcs, n_real, k[[j]], queried, plan$threads)
    }
    if (!is.null(keep_pN) && abs(pN[j] - keep_pN) < 1e-9) kept <- pcs
    if (verbose) cli::cli_progress_update(id = bar)
  }
  if (verbose) cli::cli_progress_done(id = bar)
  list(table = sweep_table(pann, pN, pK, k), pann = pann, pN = pN, pcs = kept,
       queried = queried)
}

# The cells whose pANN the sweep measures: all of them (NULL) up to
# `sweep_sample` cells, else that many drawn at random, the same for every
# pN. A cell's neighbourhood at the largest pK holds a third of all points,
# so measuring every cell would cost the square of the cells; the
# bimodality coefficient of a sample this large lands on the same pK.
sweep_sample <- 2000L

sweep_cells <- function(n_real) {
  if (n_real <= sweep_sample) return(NULL)
  sort(sample.int(n_real, sweep_sample))
}

# The sweep's table from the pANN matrices (real cells x pK) of each pN.
sweep_table <- function(pann, pN, pK, k) {
  rows <- lapply(seq_along(pN), function(j) {
    data.frame(pN = pN[j], pK = pK, k = k[[j]],
               bimodality = apply(pann[[j]], 2, bimodality_coefficient))
  })
  choose_pk(do.call(rbind, rows))
}

# Below this many neighbours pANN takes so few values that its bimodality
# coefficient measures the rounding, not the cells: at one neighbour it is 1
# whatever the data, and such sizes would win every sweep.
min_sweep_k <- 5L

# pK values giving at least `min_sweep_k` neighbours at every pN (and fewer
# than all other points); the others are dropped with a message.
sweep_sizes <- function(pK, n_real, pN, verbose) {
  if (n_artificial(n_real, min(pN)) < 1) {
    abort_input("Too few cells for the requested sizes: {n_real} cells give no artificial doublet at pN = {format_number(min(pN))}.")
  }
  fewest <- n_real + n_artificial(n_real, min(pN))
  most <- n_real + n_artificial(n_real, max(pN))
  ok <- round(pK * fewest) >= min_sweep_k & round(pK * most) <= most - 1
  if (!any(ok)) {
    abort_input(c("Too few cells for the requested neighbourhood sizes.",
                  i = "With {n_real} cells no pK of the sweep gives between {min_sweep_k} and {most - 1} neighbours."))
  }
  if (!all(ok) && verbose) {
    cli::cli_inform("Leaving out pK {format_number(pK[!ok])}: fewer than {min_sweep_k} neighbours with {n_real} cells.")
  }
  pK[ok]
}

choose_pk <- function(table) {
  pks <- unique(table$pK)
  criterion <- vapply(pks, function(p) {
    b <- table$bimodality[table$pK == p]
    if (length(b) == 1) b else mean(b) / stats::var(b)
  }, numeric(1))
  criterion[!is.finite(criterion)] <- NA
  if (all(is.na(criterion))) {
    abort_input("The sweep could not choose pK: the pANN values never vary across the cells.")
  }
  chosen <- pks[which.max(criterion)]
  table$criterion <- criterion[match(table$pK, pks)]
  table$chosen <- table$pK == chosen
  # The grid's size travels with the table, so that its first rows
  # (head()) still say what the sweep covered.
  structure(table, class = c("pairsieve_sweep", "data.frame"), pK = chosen,
            grid = c(pN = length(unique(table$pN)), pK = length(pks)))
}

#' Bimodality coefficient
#'
#' `(g^2 + 1) / (K + 3 (n - 1)^2 / ((n - 2) (n - 3)))`, with `g` the sample
#' skewness and `K` the sample excess kurtosis, both bias-corrected. Values
#' above 5/9 (about 0.555, the value of a uniform distribution) suggest a
#' bimodal distribution.
#'
#' @param x Numeric vector of at least four values.
#' @return A number; `NA` when `x` has fewer than four values, values that
#'   are missing or infinite, or does not vary.
#' @examples
#' set.seed(1)
#' bimodality_coefficient(rnorm(500))
#' bimodality_coefficient(c(rnorm(250, -3), rnorm(250, 3)))
#' @export
bimodality_coefficient <- function(x) {
  if (!is.numeric(x)) abort_input("{.arg x} must be a numeric vector.")
  n <- length(x)
  if (n < 4 || !all(is.finite(x))) return(NA_real_)
  d <- x - mean(x)
  m2 <- mean(d^2)
  if (!is.finite(mean(d^4)) || (m2^2 == 0 && any(d != 0))) {
    # Values so large (or so small) that their fourth powers overflow (or
    # vanish): the coefficient does not change with the scale of x, so it
    # is taken on x scaled to at most 1.
    d <- x / max(abs(x))
    d <- d - mean(d)
    m2 <- mean(d^2)
  }
  if (m2 <= 0) return(NA_real_)
  g1 <- mean(d^3) / m2^1.5
  g2 <- mean(d^4) / m2^2 - 3
  skew <- g1 * sqrt(n * (n - 1)) / (n - 2)
  kurt <- (n - 1) / ((n - 2) * (n - 3)) * ((n + 1) * g2 + 6)
  (skew^2 + 1) / (kurt + 3 * (n - 1)^2 / ((n - 2) * (n - 3)))
}

#' @export
print.pairsieve_sweep <- function(x, ...) {
  if (is.null(attr(x, "pK")) || !all(c("pN", "pK") %in% names(x))) return(NextMethod())
  grid <- attr(x, "grid")
  if (is.null(grid)) grid <- c(pN = length(unique(x$pN)), pK = length(unique(x$pK)))
  part <- if (nrow(x) < prod(grid)) sprintf("%d of the %d rows of a ", nrow(x), prod(grid)) else ""
  cat(sprintf("%spK sweep over %d pN x %d pK; chosen pK = %s\n", part, grid[["pN"]], grid[["pK"]],
              format_number(attr(x, "pK"))))
  print(as.data.frame(utils::head(unclass_sweep(x), 10)), ...)
  if (nrow(x) > 10) cat(sprintf("... %d more rows\n", nrow(x) - 10))
  invisible(x)
}

unclass_sweep <- function(x) {
  attr(x, "pK") <- NULL
  attr(x, "grid") <- NULL
  class(x) <- "data.frame"
  x
}
