#' Exact nearest neighbours of the real cells
#'
#' @param pcs Numeric matrix of coordinates, one row per point: the real cells
#'   in its first `n_real` rows, artificial doublets after them.
#' @param n_real Number of real cells.
#' @param k Number of neighbours per real cell, from 1 to `nrow(pcs) - 1`.
#' @param threads Number of worker threads for this call, from 1 to 4 times
#'   the number of cores.
#' @return An integer matrix of `n_real` rows and `k` columns: row `i` holds
#'   the row numbers in `pcs` of the `k` nearest other points of row `i`,
#'   nearest first. Equal distances are broken by the lower row number, so the
#'   result never depends on `threads`.
#' @examples
#' pcs <- example_embedding(n_real = 20, n_artificial = 5)
#' nearest_neighbors(pcs, n_real = 20, k = 3)
#' @export
nearest_neighbors <- function(pcs, n_real, k, threads = 1L) {
  args <- check_search(pcs, n_real, k, threads, scalar = TRUE)
  # The native table (8 bytes an entry) and the R matrix (4 bytes an entry).
  check_memory(12 * args$n_real * args$k, "The neighbour table")
  rs_find_neighbors(as_double_matrix(pcs), args$n_real, args$k, args$threads)
}

#' Proportion of artificial nearest neighbours (pANN)
#'
#' `pann()` scores each real cell at one neighbourhood size `k`;
#' `pann_sweep()` scores it at every size of `ks` with a single neighbour
#' search per cell.
#'
#' @inheritParams nearest_neighbors
#' @param ks Integer vector of neighbourhood sizes, in any order.
#' @return `pann()`: a numeric vector of length `n_real`. `pann_sweep()`: a
#'   numeric matrix with `n_real` rows and one column per entry of `ks`.
#' @examples
#' pcs <- example_embedding(n_real = 30, n_artificial = 10)
#' pann(pcs, n_real = 30, k = 5)
#' pann_sweep(pcs, n_real = 30, ks = c(2, 5, 10))
#' @export
pann <- function(pcs, n_real, k, threads = 1L) {
  args <- check_search(pcs, n_real, k, threads, scalar = TRUE)
  rs_compute_pann(as_double_matrix(pcs), args$n_real, args$k, args$threads)
}

#' @rdname pann
#' @export
pann_sweep <- function(pcs, n_real, ks, threads = 1L) {
  args <- check_search(pcs, n_real, ks, threads, scalar = FALSE, arg_k = "ks")
  # Rows and columns of scores natively, then the R matrix: 8 bytes each.
  check_memory(24 * args$n_real * length(args$k), "The matrix of scores")
  rs_pann_sweep(as_double_matrix(pcs), args$n_real, args$k, args$threads)
}

# The checks shared by the searches, each naming its argument: the
# coordinates, n_real from 0 to the number of points, the sizes and threads.
check_search <- function(pcs, n_real, k, threads, scalar, arg_k = "k") {
  check_pcs(pcs)
  n_real <- check_count(n_real, "n_real", min = 0, max = nrow(pcs))
  k <- check_sizes(k, arg_k, nrow(pcs), scalar = scalar)
  threads <- check_threads(threads)
  list(n_real = n_real, k = k, threads = threads)
}

#' A small generated embedding for examples
#'
#' Real cells drawn around a few cluster centres, followed by artificial
#' points placed halfway between two random real cells.
#'
#' @param n_real,n_artificial Numbers of real and artificial points.
#' @param n_dims Number of dimensions.
#' @param seed Seed for the random draws.
#' @return A numeric matrix of `n_real + n_artificial` rows and `n_dims`
#'   columns, real points first.
#' @examples
#' dim(example_embedding())
#' @export
example_embedding <- function(n_real = 200, n_artificial = 50, n_dims = 10, seed = 1) {
  check_count(n_real, "n_real")
  check_count(n_artificial, "n_artificial", min = 0)
  check_count(n_dims, "n_dims")
  with_seed(seed, {
    centres <- matrix(stats::rnorm(4 * n_dims, sd = 5), 4, n_dims)
    real <- centres[sample.int(4, n_real, replace = TRUE), , drop = FALSE] +
      matrix(stats::rnorm(n_real * n_dims), n_real, n_dims)
    a <- sample.int(n_real, n_artificial, replace = TRUE)
    b <- sample.int(n_real, n_artificial, replace = TRUE)
    rbind(real, (real[a, , drop = FALSE] + real[b, , drop = FALSE]) / 2)
  })
}

as_double_matrix <- function(x) {
  if (is.matrix(x) && is.numeric(x) && !is.double(x)) storage.mode(x) <- "double"
  x
}

# Evaluates `code` with the random seed set, restoring the caller's stream.
with_seed <- function(seed, code) {
  keeping_stream({
    set.seed(seed)
    code
  })
}

# Evaluates `code`, then puts R's random stream back as it was (absent if it
# was absent), whatever `code` drew from it.
keeping_stream <- function(code) {
  env <- globalenv()
  old <- if (exists(".Random.seed", envir = env, inherits = FALSE)) get(".Random.seed", envir = env)
  on.exit(if (is.null(old)) {
    if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
  } else {
    assign(".Random.seed", old, envir = env)
  })
  code
}
