build_doublets <- pairsieve:::rs_build_doublets

# 4 genes x 3 cells: column 1 holds rows 0 and 2, column 2 rows 1 and 3,
# column 3 row 0 (0-based rows, as in the slots).
counts <- list(i = c(0L, 2L, 1L, 3L, 0L), p = c(0L, 2L, 4L, 5L), x = c(1, 2, 3, 4, 5))

call_build <- function(m, cell_a, cell_b, threads = 1L) {
  build_doublets(m@i, m@p, m@x, nrow(m), ncol(m), cell_a, cell_b, threads)
}

# A random count matrix of positive values (Matrix keeps them all stored),
# with two empty columns.
random_counts <- function(seed) {
  set.seed(seed)
  m <- Matrix::rsparsematrix(60, 25, density = 0.3,
                             rand.x = function(n) round(stats::runif(n, 0.1, 20), 2))
  m[, c(4, 17)] <- 0
  Matrix::drop0(m)
}

test_that("rs_build_doublets reports the first failing check in check order", {
  csc <- "invalid argument: invalid CSC matrix: "
  cases <- list(
    # conversions: n_genes, n_cells, cell_a, cell_b, threads; slots come later
    failure("Expected Numeric, got Strings", n_genes = "4", n_cells = NA, i = 1.5),
    failure(float_message("not a whole number", "3.5"), n_cells = 3.5, cell_a = c(1, 2)),
    failure("Expected Integers got Doubles", cell_a = c(1, 2), cell_b = "2"),
    failure("Expected Integers got Strings", cell_b = "2", threads = NULL),
    failure("Expected non zero length", threads = NULL, x = 1:5),
    failure("Must not be NA.", threads = NA, n_genes = -1L),
    # slot types, i then p then x, before any sign check
    failure("`i` slot must be integer", i = as.double(counts$i), p = as.double(counts$p)),
    failure("`i` slot must be integer", i = NULL),
    failure("`p` slot must be integer", p = as.double(counts$p), x = 1:5),
    failure("`x` slot must be double", x = 1:5, n_genes = -1L),
    failure("`x` slot must be double", x = as.character(counts$x)),
    # signs of the dimensions, before the matrix is checked
    failure("`n_genes` must be non-negative, got -1", n_genes = -1L, n_cells = -1L),
    failure("`n_cells` must be non-negative, got -3", n_cells = -3, p = -1L),
    # the slots against the dimensions, in the order of the matrix checks
    failure(paste0(csc, "indptr has 4 entries, expected 5"), n_cells = 4L, x = 1),
    failure(paste0(csc, "5 indices but 4 values"), x = c(1, 2, 3, 4), p = c(0L, -1L, 4L, 5L)),
    failure(paste0(csc, "negative column pointer"), p = c(0L, -1L, 4L, 5L)),
    failure(paste0(csc, "negative column pointer"), p = c(1L, 2L, 4L, -5L)),
    failure(paste0(csc, "column pointers must run from 0 to the number of non-zeros"), p = c(1L, 2L, 4L, 5L)),
    failure(paste0(csc, "column pointers must run from 0 to the number of non-zeros"), p = c(0L, 2L, 4L, 4L)),
    failure(paste0(csc, "column pointers decrease at column 1"), p = c(0L, 2L, 1L, 5L)),
    # column 0 runs past the entries; the fall is only seen at column 1
    failure(paste0(csc, "column pointers decrease at column 1"),
            n_cells = 2L, i = c(0L, 1L), p = c(0L, 3L, 2L), x = c(1, 1)),
    failure(paste0(csc, "row indices in column 0 must be increasing and below 4"), i = c(0L, 0L, 1L, 3L, 0L)),
    failure(paste0(csc, "row indices in column 1 must be increasing and below 4"), i = c(0L, 2L, 3L, 1L, 0L)),
    failure(paste0(csc, "row indices in column 1 must be increasing and below 4"), i = c(0L, 2L, 1L, 4L, 0L)),
    failure(paste0(csc, "row indices in column 2 must be increasing and below 4"), i = c(0L, 2L, 1L, 3L, -1L)),
    failure(paste0(csc, "row indices in column 0 must be increasing and below 0"), n_genes = 0L),
    failure(paste0(csc, "negative column pointer"), p = c(0L, -1L, 4L, 5L), cell_a = 1:3),
    # parent lists: same length, then each position, cell_a before cell_b
    failure("`cell_a` and `cell_b` must have the same length", cell_a = 1:3, cell_b = 1:2),
    failure("`cell_a` and `cell_b` must have the same length", cell_a = c(1L, 0L, 1L), threads = -1L),
    failure("`cell_a` must be non-negative, got -1", cell_a = c(1L, 0L), threads = -1L),
    failure("`cell_b` must be non-negative, got -6", cell_b = c(1L, -5L)),
    failure("`cell_b` must be non-negative, got -1", cell_a = c(1L, 0L), cell_b = c(0L, 1L)),
    failure("`cell_a` must be non-negative, got -1", cell_a = c(0L, 1L), cell_b = c(0L, 1L)),
    failure("`cell_a` must be non-negative, got -2147483648", cell_a = c(-2147483647L, 1L)),
    failure("`threads` must be non-negative, got -1", threads = -1L, cell_a = c(9L, 1L)),
    failure("invalid argument: threads must be at least 1", threads = 0L, cell_a = c(9L, 1L)),
    # parents above n_cells reach the range check, shown 0-based
    failure("invalid argument: pair (3, 0) out of range for 3 cells", cell_a = c(1L, 4L), cell_b = c(2L, 1L)),
    failure("invalid argument: pair (1, 3) out of range for 3 cells", cell_a = c(2L, 9L), cell_b = c(4L, 1L)),
    failure("invalid argument: pair (0, 2147483647) out of range for 3 cells", cell_a = 1:2, cell_b = c(NA, 1L)),
    failure("invalid argument: pair (0, 0) out of range for 0 cells",
            i = integer(0), p = 0L, x = numeric(0), n_cells = 0L, cell_a = 1L, cell_b = 1L)
  )
  valid <- c(counts, list(n_genes = 4L, n_cells = 3L, cell_a = 1:2, cell_b = 2:3, threads = 1L))
  expect_error_table(build_doublets, valid, cases)
})

test_that("a doublet is the mean of its parents, every stored row kept", {
  # Rows 0-based. Column 1: rows 0, 1, 2 = 3, 2, 7; column 2: rows 0, 1 = 1, -2.
  i <- c(0L, 1L, 2L, 0L, 1L)
  p <- c(0L, 3L, 5L)
  x <- c(3, 2, 7, 1, -2)
  res <- build_doublets(i, p, x, 3L, 2L, c(1L, 2L, 1L), c(2L, 1L, 1L), 1L)
  # 3 and 1 give 2; 2 and -2 give a stored 0; 7 alone gives 3.5
  expect_identical(res, list(i = c(0L, 1L, 2L, 0L, 1L, 2L, 0L, 1L, 2L),
                             p = c(0L, 3L, 6L, 9L),
                             x = c(2, 0, 3.5, 2, 0, 3.5, 3, 2, 7)))

  # a cell paired with itself gives its own column
  for (cell in 1:3) {
    stored <- seq(counts$p[cell] + 1L, length.out = counts$p[cell + 1L] - counts$p[cell])
    expect_identical(build_doublets(counts$i, counts$p, counts$x, 4L, 3L, cell, cell, 1L),
                     list(i = counts$i[stored], p = c(0L, length(stored)), x = counts$x[stored]))
  }

  swapped <- build_doublets(counts$i, counts$p, counts$x, 4L, 3L, c(1L, 2L), c(2L, 1L), 1L)
  expect_identical(swapped$p, c(0L, 4L, 8L))
  expect_identical(swapped$i[1:4], swapped$i[5:8])
  expect_identical(swapped$x[1:4], swapped$x[5:8])

  expect_identical(build_doublets(counts$i, counts$p, counts$x, 4L, 3L, integer(0), integer(0), 1L),
                   list(i = integer(0), p = 0L, x = numeric(0)))
})

test_that("doublets equal the mean of the parent columns computed with Matrix", {
  m <- random_counts(1)
  set.seed(2)
  a <- sample.int(ncol(m), 200, replace = TRUE)
  b <- sample.int(ncol(m), 200, replace = TRUE)
  b[1:10] <- a[1:10]
  a[11:12] <- c(4L, 17L)
  b[11:12] <- c(17L, 4L)
  expected <- (m[, a] + m[, b]) / 2
  res <- call_build(m, a, b)
  expect_identical(res$i, expected@i)
  expect_identical(res$p, expected@p)
  expect_identical(res$x, expected@x)
  expect_identical(attributes(res), list(names = c("i", "p", "x")))
})

test_that("doublets do not depend on the number of threads", {
  m <- random_counts(3)
  set.seed(4)
  a <- sample.int(ncol(m), 1000, replace = TRUE)
  b <- sample.int(ncol(m), 1000, replace = TRUE)
  one <- call_build(m, a, b, 1L)
  expect_identical(call_build(m, a, b, 2L), one)
  expect_identical(call_build(m, a, b, 8L), one)
  expect_identical(call_build(m, a[1:3], b[1:3], 8L), call_build(m, a[1:3], b[1:3], 1L))
})
