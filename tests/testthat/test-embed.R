# Plain R versions of the native steps, on a small matrix with stored zeros,
# genes without counts and a gene stored only as zeros.
small_counts <- function() {
  set.seed(21)
  m <- Matrix::rsparsematrix(70, 90, density = 0.35, rand.x = function(n) rpois(n, 3) + 1)
  m[1:3, ] <- 0                               # genes without counts
  m <- methods::as(Matrix::drop0(m), "dgCMatrix")
  m@x[m@i == 3] <- 0                          # a gene stored only as zeros
  m@x[seq(1, length(m@x), by = 17)] <- 0      # and other stored zeros
  colnames(m) <- paste0("c", seq_len(ncol(m)))
  m
}

log_normalise_r <- function(counts) {
  d <- as.matrix(counts)
  log1p(sweep(d, 2, 1e4 / colSums(d), `*`))
}

test_that("real-cell library sizes and gene sums match plain R", {
  m <- small_counts()
  expect_true(any(m@x == 0))
  real <- pairsieve:::prepare_real(m, threads = 2)
  norm <- log_normalise_r(m)
  expect_equal(real$library_size, unname(colSums(as.matrix(m))))
  expect_equal(real$sum, unname(rowSums(norm)), tolerance = 1e-12)
  expect_equal(real$sum_squares, unname(rowSums(norm^2)), tolerance = 1e-12)
  expect_identical(real$sum[1:4], rep(0, 4))
})

test_that("genes and components of a simulation match plain R", {
  m <- small_counts()
  real <- pairsieve:::prepare_real(m)
  # Genes scaled to unit variance (the classic score) or only centred (the
  # default score), with each eigensolver.
  # Given genes replace the choice by variance (the default score's genes
  # above the trend); gene 4 is stored only as zeros and does not vary.
  given <- c(4L, 9L, 10L, 23L, 31L, 32L, 47L, 58L, 66L, 70L)
  cases <- list(list(n_genes = 40, n_pcs = 5, scale = TRUE),    # iterative solver
                list(n_genes = 12, n_pcs = 5, scale = TRUE),    # exact solver
                list(n_genes = 40, n_pcs = 5, scale = FALSE),
                list(n_genes = 12, n_pcs = 5, scale = FALSE),
                list(n_genes = 12, n_pcs = 5, scale = FALSE, genes = given),
                list(n_genes = 12, n_pcs = 5, scale = TRUE, genes = given))
  for (case in cases) {
    info <- paste(case$n_genes, "genes, scaled:", case$scale, "given:", !is.null(case$genes))
    set.seed(3)
    plan <- pairsieve:::run_plan(n_pcs = case$n_pcs, n_genes = case$n_genes)
    out <- pairsieve:::simulate_and_embed(m, real, 30, plan, scale_genes = case$scale,
                                          genes = if (is.null(case$genes)) integer() else case$genes)
    set.seed(3)
    parents <- pairsieve:::draw_parents(ncol(m), 30)
    expect_identical(out[c("parent_a", "parent_b")], list(parent_a = parents$a, parent_b = parents$b))

    doublets <- (m[, parents$a] + m[, parents$b]) / 2
    all <- cbind(log_normalise_r(m), log_normalise_r(doublets))
    variance <- apply(all, 1, var)
    varying <- which(variance > 1e-10)
    genes <- if (is.null(case$genes)) {
      sort(varying[order(variance[varying], decreasing = TRUE)[seq_len(case$n_genes)]])
    } else case$genes
    expect_identical(out$genes, genes, info = info)

    # A gene that does not vary is centred to zeros, never divided by zero.
    values <- t(all[genes, ])
    sd <- ifelse(variance[genes] > 0, sqrt(variance[genes]), 1)
    values <- sweep(values, 2, colMeans(values))
    if (case$scale) values <- sweep(values, 2, sd, `/`)
    pca <- stats::prcomp(values, center = FALSE, scale. = FALSE, rank. = case$n_pcs)
    expect_identical(dim(out$pcs), c(ncol(m) + 30L, as.integer(case$n_pcs)))
    signs <- sign(colSums(out$pcs * pca$x))
    expect_equal(out$pcs, unname(sweep(pca$x, 2, signs, `*`)), tolerance = 1e-6, info = info)
  }
})

test_that("given genes out of range, out of order or not positive are refused", {
  m <- small_counts()
  real <- pairsieve:::prepare_real(m)
  plan <- pairsieve:::run_plan(n_pcs = 3, n_genes = 12)
  embed <- function(genes) pairsieve:::simulate_and_embed(m, real, 10, plan, genes = genes)
  cases <- list(list(genes = c(3L, 71L), msg = "gene 70 out of range for 70 genes"),
                list(genes = c(9L, 5L), msg = "gene list must be strictly increasing"),
                list(genes = c(5L, 5L), msg = "gene list must be strictly increasing"),
                list(genes = c(0L, 5L), msg = "`genes` must be positive row numbers"),
                list(genes = c(NA, 5L), msg = "`genes` must be positive row numbers"))
  for (case in cases) expect_error(embed(case$genes), case$msg, fixed = TRUE)
})

test_that("the genes above the trend lead where variance alone follows expression", {
  # 2,000 genes whose variance rises with their mean, as sampling makes it;
  # gene 5 is barely expressed but varies far above genes of its level, and
  # gene 2000, expressed the most, varies most of all but only just above
  # genes of its level.
  n <- 200
  set.seed(5)
  mean <- seq(0.05, 3, length.out = 2000)
  variance <- 0.5 * mean * exp(stats::rnorm(2000, sd = 0.05))
  variance[5] <- 0.6
  variance[2000] <- 0.5 * mean[2000] * 1.2
  real <- list(sum = mean * n, sum_squares = (n - 1) * variance + n * mean^2, n = n)
  chosen <- pairsieve:::trend_genes(real, 10)
  expect_true(5 %in% chosen)
  expect_identical(chosen, sort(chosen))
  by_variance <- order(variance, decreasing = TRUE)[1:10]
  expect_false(5 %in% by_variance)
  expect_true(2000 %in% by_variance)

  # Every varying gene when there are no more than asked for; genes that
  # do not vary are never chosen.
  flat <- real
  flat$sum_squares[1:1995] <- flat$sum[1:1995]^2 / n
  expect_identical(pairsieve:::trend_genes(flat, 10), 1996:2000)
  # No trend can be fitted through genes of one level: variance decides.
  level <- list(sum = rep(n, 50), sum_squares = (n - 1) * (1:50) / 50 + n, n = n)
  expect_identical(pairsieve:::trend_genes(level, 5), 46:50)
})

test_that("a simulation gives the same components for 1 and 2 threads", {
  ex <- small_set()
  real <- pairsieve:::prepare_real(ex$counts, threads = 2)
  expect_identical(pairsieve:::prepare_real(ex$counts, threads = 1), real)
  runs <- lapply(1:2, function(threads) {
    set.seed(8)
    pairsieve:::simulate_and_embed(ex$counts, real, 300, pairsieve:::run_plan(n_genes = 200, threads = threads))
  })
  expect_identical(runs[[1]], runs[[2]])
})

test_that("counts that are not counts, and cells without any, are refused naming the cell", {
  m <- small_counts()[, 1:10]
  with_value <- function(value, cell = 4) { m[5, cell] <- value; m }
  without_names <- function(x) { x@Dimnames <- list(NULL, NULL); x }
  cases <- list(
    list(x = with_value(NA), msg = "`x` has NA counts (first in cell 4, \"c4\")."),
    list(x = with_value(NaN), msg = "`x` has NaN counts (first in cell 4, \"c4\")."),
    list(x = with_value(Inf), msg = "`x` has infinite counts (first in cell 4, \"c4\")."),
    list(x = with_value(-2), msg = "`x` has negative counts (first in cell 4, \"c4\")."),
    list(x = with_value(0.5), msg = "`x` must hold counts; it looks log-normalised: it has fractions (first in cell 4, \"c4\") and no value above 20. i Pass the raw counts, or counts corrected for ambient RNA."),
    list(x = without_names(with_value(NA, cell = 2)), msg = "`x` has NA counts (first in cell 2)."),
    list(x = { m[, 6] <- 0; m }, msg = "`x` has cells without counts (first: cell 6, \"c6\"); remove them first.")
  )
  for (case in cases) {
    expect_error(find_doublets(case$x, pK = 0.1, verbose = FALSE), class = "pairsieve_input_error")
    got <- error_message(find_doublets(case$x, pK = 0.1, verbose = FALSE))
    expect_identical(gsub("\\s+", " ", got), case$msg)
  }
})
