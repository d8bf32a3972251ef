test_that("artificial doublets are the mean of two distinct parents drawn under set.seed()", {
  ex <- small_set()
  set.seed(4)
  sim <- simulate_doublets(ex$counts, n_doublets = 60, threads = 2)
  expect_true(all(sim$parent_a != sim$parent_b))
  expected <- (ex$counts[, sim$parent_a] + ex$counts[, sim$parent_b]) / 2
  colnames(expected) <- paste0("artificial_", 1:60)
  expect_identical(sim$counts, expected)
  set.seed(4)
  expect_identical(simulate_doublets(ex$counts, n_doublets = 60), sim)
})

test_that("generated counts hold doublets made of summed molecules", {
  set.seed(10)
  before <- runif(1)
  ex <- simulate_counts(n_cells = 500, n_genes = 400, n_types = 3, doublet_rate = 0.2, seed = 5)
  set.seed(10)
  expect_identical(runif(1), before)  # the caller's stream is left alone
  expect_identical(ex, simulate_counts(n_cells = 500, n_genes = 400, n_types = 3,
                                       doublet_rate = 0.2, seed = 5))

  expect_s4_class(ex$counts, "dgCMatrix")
  expect_identical(dim(ex$counts), c(400L, 500L))
  expect_identical(sum(ex$is_doublet), 100L)
  expect_identical(grepl("+", ex$cell_type, fixed = TRUE), ex$is_doublet)
  size <- Matrix::colSums(ex$counts)
  expect_gt(median(size[ex$is_doublet]) / median(size[!ex$is_doublet]), 1.6)
})
