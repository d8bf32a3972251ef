test_that("the sweep chooses the pK whose pANN is bimodal at every pN", {
  # Three sizes over four pN: the first never bimodal, the second bimodal at
  # every pN, the third more bimodal on average but only at some pN. Mean
  # over variance prefers the steady second size; the mean alone would not.
  set.seed(1)
  n <- 400
  one_mode <- function(j) if (j %% 2 == 1) stats::runif(n) else stats::rnorm(n)
  steady <- function() c(stats::rnorm(n * 0.9, 0, 0.1), stats::rnorm(n * 0.1, 0.5, 0.1))
  unsteady <- function(j) {
    if (j %% 2 == 1) c(stats::rnorm(n / 2, 0, 0.05), stats::rnorm(n / 2, 1, 0.05)) else stats::runif(n)
  }
  pN <- c(0.1, 0.15, 0.2, 0.25)
  pann <- lapply(seq_along(pN), function(j) cbind(one_mode(j), steady(), unsteady(j)))
  pK <- c(0.01, 0.05, 0.1)
  k <- lapply(pN, function(p) as.integer(round(pK * n / (1 - p))))
  sweep <- pairsieve:::sweep_table(pann, pN, pK, k)

  expect_identical(attr(sweep, "pK"), 0.05)
  expect_identical(sweep$pK[sweep$chosen], rep(0.05, 4))
  expect_identical(nrow(sweep), 12L)
  bc <- tapply(sweep$bimodality, sweep$pK, c)
  expect_gt(mean(bc[["0.1"]]), mean(bc[["0.05"]]))
  expect_equal(unique(sweep$criterion[sweep$pK == 0.05]), mean(bc[["0.05"]]) / var(bc[["0.05"]]))
})

test_that("sweep_pk covers every pN and pK, leaves out sizes below one neighbour, and agrees with find_doublets", {
  ex <- small_set()
  set.seed(2)
  expect_message(
    sweep <- sweep_pk(ex$counts, pN = c(0.3, 0.1), pK = c(0.0005, 0.02, 0.1), n_pcs = 8),
    "Leaving out pK 0.0005:"
  )
  expect_s3_class(sweep, "pairsieve_sweep")
  expect_identical(sweep$pN, c(0.1, 0.1, 0.3, 0.3))
  expect_identical(sweep$pK, c(0.02, 0.1, 0.02, 0.1))
  points <- 400 + round(400 / (1 - sweep$pN) - 400)
  expect_identical(sweep$k, as.integer(round(sweep$pK * points)))
  expect_true(all(sweep$bimodality > 0 & sweep$bimodality < 1))

  set.seed(2)
  res <- find_doublets(ex$counts, pK = NULL, n_pcs = 8, verbose = FALSE, method = "pann")
  set.seed(2)
  alone <- sweep_pk(ex$counts, n_pcs = 8, verbose = FALSE)
  expect_identical(res$params$pK, attr(alone, "pK"))
  expect_equal(res$sweep[names(alone)], as.data.frame(unclass(alone))[names(alone)],
               ignore_attr = TRUE)
})

test_that("the bimodality coefficient separates one mode from two", {
  set.seed(1)
  cases <- list(
    list(x = stats::qnorm(ppoints(5000)), value = 1 / 3),
    list(x = ppoints(5000), value = 5 / 9),
    list(x = rep(0:1, 2500), value = 1)
  )
  for (case in cases) expect_equal(bimodality_coefficient(case$x), case$value, tolerance = 0.01)
  expect_identical(bimodality_coefficient(rep(0.2, 10)), NA_real_)
  # The scale does not matter, not even where the fourth powers overflow.
  shape <- c(-1, -1, 1, 1, 0)
  for (scale in c(1e-150, 1e100, 1e200)) {
    expect_equal(bimodality_coefficient(scale * shape), bimodality_coefficient(shape), info = scale)
  }
  expect_identical(bimodality_coefficient(c(1, 2, Inf, 4, 5)), NA_real_)
})

test_that("a sweep measured on a sample of the cells still scores every cell", {
  ex <- small_set()
  ns <- asNamespace("pairsieve")
  kept <- ns$sweep_sample
  unlockBinding("sweep_sample", ns)
  assign("sweep_sample", 150L, envir = ns)
  on.exit({
    assign("sweep_sample", kept, envir = ns)
    lockBinding("sweep_sample", ns)
  })

  runs <- lapply(1:2, function(threads) {
    set.seed(4)
    find_doublets(ex$counts, n_pcs = 8, threads = threads, verbose = FALSE, method = "pann")
  })
  expect_identical(runs[[1]]$cells, runs[[2]]$cells)
  expect_identical(runs[[1]]$sweep, runs[[2]]$sweep)
  res <- runs[[1]]
  # The final pANN covers all 400 cells, at the chosen size, among the very
  # points of the run's simulation at the final pN.
  points <- rbind(res$embedding$real, res$embedding$artificial)
  expect_identical(unname(res$cells$pANN),
                   pairsieve:::rs_compute_pann(unname(points), 400L, res$params$k, 1L))
})

test_that("the first rows of a sweep still say what the sweep covered", {
  ex <- simulate_counts(n_cells = 300, n_genes = 800, seed = 1)
  set.seed(1)
  sweep <- sweep_pk(ex$counts, pN = c(0.1, 0.2, 0.3), pK = c(0.02, 0.05, 0.1, 0.2), verbose = FALSE)
  cases <- list(
    list(x = sweep, header = "pK sweep over 3 pN x 4 pK"),
    list(x = head(sweep), header = "6 of the 12 rows of a pK sweep over 3 pN x 4 pK"),
    list(x = sweep[sweep$pN == 0.1, ], header = "4 of the 12 rows of a pK sweep over 3 pN x 4 pK")
  )
  for (case in cases) {
    expect_match(capture.output(print(case$x))[1], case$header, fixed = TRUE)
  }
})
