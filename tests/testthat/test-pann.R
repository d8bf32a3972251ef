compute_pann <- pairsieve:::rs_compute_pann
pann_sweep <- pairsieve:::rs_pann_sweep

# Six distinct points in two dimensions.
pcs6 <- matrix(c(0, 1, 3, 6, 10, 15,
                 0, 0, 1, 1, 2, 2), ncol = 2)

# Points on a line, with many exact ties, the first 30 real.
tied_points <- function(seed) {
  set.seed(seed)
  matrix(sample(0:12, 50, replace = TRUE) * 1.0)
}

test_that("rs_compute_pann reports the first failing check in check order", {
  nan_pcs <- matrix(NaN, 6, 2)
  no_dims <- matrix(numeric(0), 6, 0)
  cases <- list(
    failure("Expected Matrix, got Doubles", pcs = c(1, 2, 3), n_real = "a"),
    failure("Expected Matrix, got List", pcs = data.frame(a = c(1, 2))),
    failure("Type mismatch", pcs = matrix(1:12, 6, 2)),
    failure("Expected Numeric, got Strings", n_real = "3", k = NA),
    failure("Must not be NA.", k = NA, threads = "1"),
    failure(float_message("underflow", "-inf"), threads = -Inf),
    failure("Expected Numeric, got Logicals", n_real = -1L, threads = TRUE),
    failure("`n_real` must be non-negative, got -1", n_real = -1, k = -1L, threads = -1L),
    failure("`k` must be non-negative, got -2", k = -2L, threads = -1L),
    failure("`threads` must be non-negative, got -5", threads = -5L, pcs = nan_pcs),
    failure("invalid argument: threads must be at least 1", threads = 0L, pcs = nan_pcs, n_real = 99L),
    failure("invalid argument: embedding has no dimensions", pcs = no_dims, n_real = 99L),
    failure("invalid argument: embedding contains NaN or infinite values",
            pcs = replace(pcs6, 3, NA), n_real = 99L, k = 0L),
    failure("invalid argument: n_real (7) exceeds number of points (6)", n_real = 7L, k = 0L),
    failure("invalid argument: k must be in 1..6 (number of points), got 0", k = 0L),
    failure("invalid argument: k must be in 1..6 (number of points), got 6", k = 6L)
  )
  expect_error_table(compute_pann, list(pcs = pcs6, n_real = 3L, k = 2L, threads = 1L), cases)
})

test_that("rs_pann_sweep reports the first failing check in check order", {
  nan_pcs <- matrix(NaN, 6, 2)
  no_dims <- matrix(numeric(0), 6, 0)
  k_range <- "invalid argument: k must be in 1..6 (number of points), got "
  cases <- list(
    failure("Expected Matrix, got Doubles", pcs = c(1, 2, 3), n_real = "a", ks = c(1, 2)),
    failure("Type mismatch", pcs = matrix(1:12, 6, 2), ks = c(1, 2)),
    failure("Expected Numeric, got Strings", n_real = "3", ks = c(1, 2)),
    failure("Expected Integers got Doubles", ks = c(5, 10), threads = "1"),
    failure("Expected Integers got Doubles", ks = 2),
    failure("Expected Integers got Strings", ks = "2"),
    failure("Expected Integers got Logicals", ks = TRUE),
    failure("Expected Integers got List", ks = list(2L)),
    failure("Expected Integers got Null", ks = NULL),
    failure("Expected Scalar, got Integers", threads = 1:2, n_real = -1L),
    # sign checks: n_real, then every entry of ks in order, then threads
    failure("`n_real` must be non-negative, got -1", n_real = -1L, ks = -1L),
    failure("`k` must be non-negative, got -2147483648", ks = c(3L, NA, -1L)),
    failure("`k` must be non-negative, got -1", ks = c(3L, -1L, NA), threads = -1L),
    failure("`threads` must be non-negative, got -1", threads = -1L, pcs = nan_pcs),
    failure("invalid argument: threads must be at least 1", threads = 0L, pcs = nan_pcs, ks = integer(0)),
    failure("invalid argument: embedding has no dimensions", pcs = no_dims, n_real = 99L),
    failure("invalid argument: embedding contains NaN or infinite values",
            pcs = replace(pcs6, 12, Inf), n_real = 99L, ks = integer(0)),
    failure("invalid argument: n_real (7) exceeds number of points (6)", n_real = 7L, ks = integer(0)),
    # the largest size is checked first, then zero sizes
    failure(paste0(k_range, "0"), ks = integer(0)),
    failure(paste0(k_range, "0"), ks = c(0L, 0L)),
    failure(paste0(k_range, "6"), ks = c(2L, 6L, 1L)),
    failure(paste0(k_range, "9"), ks = c(0L, 9L)),
    failure("invalid argument: every k must be at least 1", ks = c(0L, 3L)),
    failure("invalid argument: every k must be at least 1", ks = c(3L, 1L, 0L))
  )
  expect_error_table(pann_sweep, list(pcs = pcs6, n_real = 3L, ks = c(1L, 2L), threads = 1L), cases)
})

test_that("pANN is the share of artificial points among the k nearest", {
  # Real cells (first 8): one beside three artificial points, a tight real
  # cluster, and a cluster with one artificial point among two real ones.
  pcs <- matrix(c(0, 100, 101, 102, 103, 200, 201, 202,
                  0.1, 0.2, 0.3, 200.5))
  expect_identical(compute_pann(pcs, 8L, 3L, 1L), c(1, 0, 0, 0, 0, 1/3, 1/3, 1/3))

  # Equally, the share of neighbour row numbers beyond the real cells.
  pcs <- tied_points(3)
  for (k in c(1L, 4L, 25L)) {
    nb <- pairsieve:::rs_find_neighbors(pcs, 30L, k, 1L)
    expect_identical(compute_pann(pcs, 30L, k, 1L), rowSums(nb > 30L) / k)
  }
})

test_that("every sweep column equals pANN at its size, in the order of ks", {
  pcs <- tied_points(11)
  for (ks in list(c(10L, 5L), c(5L, 5L), 5L, c(1L, 7L, 3L, 22L, 7L, 49L))) {
    sweep <- pann_sweep(pcs, 30L, ks, 1L)
    expect_identical(attributes(sweep), list(dim = c(30L, length(ks))))
    for (j in seq_along(ks)) {
      expect_identical(sweep[, j], compute_pann(pcs, 30L, ks[j], 1L),
                       info = sprintf("ks = %s, column %d", deparse(ks), j))
    }
  }
})

test_that("pANN results have their shapes and nothing else", {
  pann <- compute_pann(pcs6, 4L, 2L, 1L)
  expect_identical(typeof(pann), "double")
  expect_length(pann, 4L)
  expect_null(attributes(pann))

  expect_identical(compute_pann(pcs6, 0L, 2L, 1L), numeric(0))
  expect_identical(pann_sweep(pcs6, 0L, c(2L, 1L, 3L), 1L), matrix(numeric(0), 0, 3))
})

test_that("pANN does not depend on the number of threads", {
  set.seed(5)
  pcs <- matrix(sample(-3:3, 500 * 3, replace = TRUE) * 1.0, 500, 3)
  one <- compute_pann(pcs, 350L, 20L, 1L)
  swept <- pann_sweep(pcs, 350L, c(20L, 3L, 40L), 1L)
  for (threads in c(2L, 8L)) {
    expect_identical(compute_pann(pcs, 350L, 20L, threads), one)
    expect_identical(pann_sweep(pcs, 350L, c(20L, 3L, 40L), threads), swept)
  }
})

test_that("the sweep of listed cells gives their rows of the whole sweep", {
  set.seed(6)
  pcs <- matrix(sample(-3:3, 400 * 2, replace = TRUE) * 1.0, 400, 2)
  ks <- c(30L, 4L, 399L)
  whole <- pann_sweep(pcs, 300L, ks, 1L)
  cells <- c(1L, 2L, 57L, 58L, 200L, 300L)
  for (threads in c(1L, 3L)) {
    expect_identical(pairsieve:::rs_pann_sweep_cells(pcs, 300L, ks, cells, threads),
                     whole[cells, , drop = FALSE])
  }
  expect_identical(pairsieve:::rs_pann_sweep_cells(pcs, 300L, ks, integer(0), 1L),
                   matrix(numeric(0), 0, 3))
  cases <- list(
    failure("`cells` must be non-negative, got -1", cells = c(3L, 0L)),
    # NA wraps to the largest index and fails the range check
    failure("invalid argument: cell 2147483647 is not a real point (n_real = 300)",
            cells = c(3L, NA, 4L)),
    failure("invalid argument: cell 300 is not a real point (n_real = 300)", cells = c(3L, 301L)),
    failure("invalid argument: cell list must be strictly increasing", cells = c(3L, 3L)),
    failure("invalid argument: k must be in 1..400 (number of points), got 400",
            ks = c(5L, 400L), cells = 5L)
  )
  expect_error_table(pairsieve:::rs_pann_sweep_cells,
                     list(pcs = pcs, n_real = 300L, ks = ks, cells = cells, threads = 1L), cases)
})
