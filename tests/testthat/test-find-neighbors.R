find_neighbors <- pairsieve:::rs_find_neighbors

# Six distinct points in two dimensions.
pcs6 <- matrix(c(0, 1, 3, 6, 10, 15,
                 0, 0, 1, 1, 2, 2), ncol = 2)

# Plain R search: the full order of every other point by squared distance,
# summed over the dimensions in order, ties going to the lower row number.
reference_neighbors <- function(pcs, n_real, k) {
  n <- nrow(pcs)
  out <- matrix(0L, n_real, k)
  for (q in seq_len(n_real)) {
    d <- numeric(n)
    for (j in seq_len(ncol(pcs))) d <- d + (pcs[q, j] - pcs[, j])^2
    others <- seq_len(n)[-q]
    out[q, ] <- others[order(d[others], others)][seq_len(k)]
  }
  out
}

test_that("rs_find_neighbors reports the first failing check in check order", {
  nan_pcs <- matrix(NaN, 6, 2)
  no_dims <- matrix(numeric(0), 6, 0)
  cases <- list(
    # pcs is converted first
    failure("Expected Matrix, got Doubles", pcs = c(1, 2, 3)),
    failure("Expected Matrix, got List", pcs = data.frame(a = c(1, 2), b = c(3, 4))),
    failure("Expected Matrix, got Null", pcs = NULL),
    failure("Expected Matrix, got Strings", pcs = "a"),
    failure("Type mismatch", pcs = matrix(1:12, 6, 2)),
    failure("Type mismatch", pcs = matrix(TRUE, 6, 2)),
    failure("Expected Matrix, got Doubles", pcs = c(1, 2), n_real = "a"),
    # then n_real, k and threads, in this order
    failure("Expected Numeric, got Strings", n_real = "3"),
    failure("Must not be NA.", n_real = NA_real_, k = "2"),
    failure("Expected non zero length", k = NULL, threads = NULL),
    failure(float_message("not a whole number", "2.5"), k = 2.5, threads = NULL),
    failure("Expected non zero length", threads = integer(0)),
    failure("Expected Scalar, got Doubles", threads = c(1, 2)),
    failure("Expected Numeric, got Logicals", threads = TRUE),
    # sign checks, only after every conversion
    failure("`n_real` must be non-negative, got -1", n_real = -1),
    failure("`n_real` must be non-negative, got -2147483648", n_real = -2147483648),
    failure("Expected Numeric, got Strings", n_real = -1L, threads = "1"),
    failure(float_message("overflow", "inf"), n_real = -1L, k = Inf),
    failure("`n_real` must be non-negative, got -1", n_real = -1L, k = -1L, threads = -1L),
    failure("`k` must be non-negative, got -3", k = -3L, threads = -1L),
    failure("`threads` must be non-negative, got -1", threads = -1L, pcs = nan_pcs),
    # threads = 0 after the sign checks, before pcs is looked at
    failure("`k` must be non-negative, got -1", k = -1L, threads = 0L),
    failure("invalid argument: threads must be at least 1", threads = 0L),
    failure("invalid argument: threads must be at least 1", threads = 0L, pcs = nan_pcs),
    failure("invalid argument: threads must be at least 1",
            threads = 0L, pcs = no_dims, n_real = 99L, k = 0L),
    # the embedding is validated before n_real and k are compared with it
    failure("invalid argument: embedding has no dimensions", pcs = no_dims),
    failure("invalid argument: embedding has no dimensions", pcs = no_dims, n_real = 99L, k = 0L),
    failure("invalid argument: embedding contains NaN or infinite values", pcs = replace(pcs6, 1, NaN)),
    failure("invalid argument: embedding contains NaN or infinite values", pcs = replace(pcs6, 12, NA)),
    failure("invalid argument: embedding contains NaN or infinite values", pcs = replace(pcs6, 5, Inf)),
    failure("invalid argument: embedding contains NaN or infinite values",
            pcs = replace(pcs6, 8, -Inf), n_real = 99L, k = 0L),
    # then n_real, then k, against the number of rows
    failure("invalid argument: n_real (7) exceeds number of points (6)", n_real = 7L),
    failure("invalid argument: n_real (7) exceeds number of points (6)", n_real = 7L, k = 0L),
    failure("invalid argument: k must be in 1..6 (number of points), got 0", k = 0L),
    failure("invalid argument: k must be in 1..6 (number of points), got 6", k = 6L),
    failure("invalid argument: k must be in 1..6 (number of points), got 6", n_real = 6L, k = 6L),
    failure("invalid argument: k must be in 1..0 (number of points), got 1",
            pcs = matrix(numeric(0), 0, 2), n_real = 0L, k = 1L),
    failure("invalid argument: k must be in 1..1 (number of points), got 1",
            pcs = matrix(1, 1, 2), n_real = 1L, k = 1L)
  )
  expect_error_table(find_neighbors, list(pcs = pcs6, n_real = 3L, k = 2L, threads = 1L), cases)
})

test_that("integer scalars follow the conversion rules, floats shown shortest with a fraction digit", {
  too_many <- "invalid argument: k must be in 1..6 (number of points), got "
  cases <- list(
    # accepted: the converted value shows in the next check's message
    failure(NA_character_, k = 5L),
    failure(NA_character_, k = 5),
    failure(paste0(too_many, "0"), k = -0.0),
    failure(paste0(too_many, "2147483647"), k = 2147483647),
    failure("`k` must be non-negative, got -2147483648", k = -2147483648),
    failure("`k` must be non-negative, got -7", k = -7),
    # doubles that are not 32-bit whole numbers
    failure(float_message("not a whole number", "5.5"), k = 5.5),
    failure(float_message("not a whole number", "2.5"), k = 2.5),
    failure(float_message("not a whole number", "-0.5"), k = -0.5),
    failure(float_message("not a whole number", "0.1"), k = 0.1),
    failure(float_message("not a whole number", "0.0001"), k = 1e-4),
    failure(float_message("not a whole number", "1.5e-5"), k = 1.5e-5),
    failure(float_message("not a whole number", "5e-324"), k = 5e-324),
    failure(float_message("not a whole number", "NaN"), k = NaN),
    failure(float_message("not a whole number", "2147483647.5"), k = 2147483647.5),
    failure(float_message("not a whole number", "-2147483648.5"), k = -2147483648.5),
    failure(float_message("overflow", "10000000000.0"), k = 1e10),
    failure(float_message("overflow", "2147483648.0"), k = 2147483648),
    failure(float_message("overflow", "9999999999999998.0"), k = 9999999999999998),
    failure(float_message("overflow", "1e16"), k = 1e16),
    failure(float_message("overflow", "1e20"), k = 1e20),
    failure(float_message("overflow", "1.7976931348623157e308"), k = .Machine$double.xmax),
    failure(float_message("overflow", "inf"), k = Inf),
    failure(float_message("underflow", "-2147483649.0"), k = -2147483649),
    failure(float_message("underflow", "-1e20"), k = -1e20),
    failure(float_message("underflow", "-inf"), k = -Inf),
    # missing values of every type
    failure("Must not be NA.", k = NA),
    failure("Must not be NA.", k = NA_integer_),
    failure("Must not be NA.", k = NA_real_),
    failure("Must not be NA.", k = NA_character_),
    failure("Must not be NA.", k = NA_complex_),
    failure("Must not be NA.", k = complex(real = NA_real_, imaginary = 1)),
    # length is judged before NA and type
    failure("Expected non zero length", k = NULL),
    failure("Expected non zero length", k = integer(0)),
    failure("Expected non zero length", k = character(0)),
    failure("Expected Scalar, got Integers", k = c(1L, 2L)),
    failure("Expected Scalar, got Doubles", k = c(1, 2)),
    failure("Expected Scalar, got Logicals", k = c(NA, NA)),
    failure("Expected Scalar, got List", k = list(1, 2)),
    # other types of length one
    failure("Expected Numeric, got Strings", k = "5"),
    failure("Expected Numeric, got Logicals", k = TRUE),
    failure("Expected Numeric, got List", k = list(1)),
    failure("Expected Numeric, got Complexes", k = 5+0i),
    failure("Expected Numeric, got Complexes", k = complex(real = 1, imaginary = NA_real_)),
    failure("Expected Numeric, got Raw", k = as.raw(5)),
    failure("Expected Numeric, got Symbol", k = quote(k))
  )
  expect_error_table(find_neighbors, list(pcs = pcs6, n_real = 3L, k = 2L, threads = 1L), cases)
})

test_that("neighbours match a full sort by squared distance with ties to the lower row", {
  # Four points on a line, 0, 1, -1 and 2: equal distances go to the lower row.
  expect_identical(find_neighbors(matrix(c(0, 1, -1, 2)), 2L, 2L, 1L),
                   matrix(c(2L, 1L, 3L, 4L), 2, 2))

  set.seed(42)
  # Half-integer grid: exact distances, many ties; duplicated rows give
  # twins at distance 0, shuffled so twins sit on both sides of each other.
  grid <- matrix(sample(-2:2, 40 * 3, replace = TRUE) * 0.5, 40, 3)
  grid <- rbind(grid, grid[c(3, 3, 7, 12, 25), ])[sample(45), ]
  gauss <- matrix(rnorm(80 * 10), 80, 10)
  gauss <- rbind(gauss, gauss[c(2, 50, 70), ])
  fixtures <- list(
    list(grid, 30L, 1L), list(grid, 30L, 10L), list(grid, 30L, 25L), list(grid, 45L, 44L),
    list(gauss, 60L, 21L), list(gauss, 83L, 5L),
    # distances that overflow to +infinity come last, in row order
    list(matrix(c(0, 1, 1e200, -1e200, 2e200, 3)), 6L, 5L),
    # negative zero and subnormal coordinates are ordinary points
    list(matrix(c(0, -0, 5e-324, 1, -1, -5e-324)), 6L, 5L)
  )
  for (f in fixtures) {
    got <- find_neighbors(f[[1]], f[[2]], f[[3]], 2L)
    expect_identical(got, reference_neighbors(f[[1]], f[[2]], f[[3]]),
                     info = sprintf("%d x %d, n_real %d, k %d", nrow(f[[1]]), ncol(f[[1]]), f[[2]], f[[3]]))
  }
})

test_that("neighbours do not depend on the number of threads", {
  set.seed(7)
  big <- matrix(sample(-3:3, 400 * 4, replace = TRUE), 400, 4) * 1.0
  small <- big[1:9, ]
  for (f in list(list(big, 300L, 30L), list(small, 3L, 8L))) {
    one <- find_neighbors(f[[1]], f[[2]], f[[3]], 1L)
    expect_identical(find_neighbors(f[[1]], f[[2]], f[[3]], 2L), one)
    expect_identical(find_neighbors(f[[1]], f[[2]], f[[3]], 8L), one)
  }
})

test_that("the neighbour matrix is an n_real x k integer matrix with only a dim attribute", {
  res <- find_neighbors(pcs6, 4L, 3L, 1L)
  expect_identical(typeof(res), "integer")
  expect_identical(attributes(res), list(dim = c(4L, 3L)))
  # the row's own number never appears
  expect_false(any(res == seq_len(4L)))

  expect_identical(find_neighbors(pcs6, 0L, 3L, 1L), matrix(integer(0), 0, 3))
  expect_identical(find_neighbors(pcs6, 0, 5, 1), matrix(integer(0), 0, 5))
})
