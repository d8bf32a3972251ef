# A result-shaped fixture: cells of clusters at given centres in a
# two-component embedding, with scores and calls.
fake_result <- function(centres, sizes, called, samples = NULL) {
  cluster <- rep(names(sizes), sizes)
  pcs <- centres[cluster, , drop = FALSE] + 0.01 * sin(seq_along(cluster))
  dimnames(pcs) <- list(NULL, c("PC1", "PC2"))
  call <- ifelse(seq_along(cluster) %in% called, "Doublet", "Singlet")
  cells <- data.frame(score = ifelse(call == "Doublet", 0.9, 0.1), call = call)
  if (!is.null(samples)) cells$sample <- samples
  structure(list(cells = cells, embedding = list(real = pcs)), class = "pairsieve_result")
}

test_that("a cluster between two others, with many calls, comes first", {
  centres <- rbind(A = c(0, 0), B = c(10, 0), AB = c(5, 1), C = c(0, 12))
  sizes <- c(A = 40, B = 30, AB = 10, C = 20)
  res <- fake_result(centres, sizes, called = c(1, 71:78))
  out <- doublet_clusters(res, rep(names(sizes), sizes))
  expect_identical(out$cluster, c("AB", "A", "B", "C"))
  expect_identical(out$between, c(TRUE, FALSE, FALSE, FALSE))
  expect_identical(out$parents[1], "A + B")
  expect_equal(out$mix[1], 0.5, tolerance = 0.01)
  expect_identical(out$n_called, c(8L, 1L, 0L, 0L))
  expect_equal(out$called_share[1:2], c(0.8, 1 / 40))
  expect_equal(out$mean_score[1], (8 * 0.9 + 2 * 0.1) / 10)
})

test_that("clusters are taken within each sample, and too few clusters are never between", {
  centres <- rbind(A = c(0, 0), B = c(10, 0), AB = c(5, 0))
  sizes <- c(A = 10, B = 10, AB = 10)
  samples <- rep(c("s1", "s2"), 15)
  res <- fake_result(centres, sizes, called = 21:30, samples = samples)
  out <- doublet_clusters(res, rep(names(sizes), sizes))
  expect_identical(nrow(out), 6L)
  expect_identical(out$sample[1:2], c("s1", "s2"))
  expect_true(all(out$between[out$cluster == "AB"]))
  two <- doublet_clusters(fake_result(centres[1:2, ], sizes[1:2], called = 1), rep(c("A", "B"), 10))
  expect_identical(two$between, c(FALSE, FALSE))
  expect_true(all(is.na(two$parents)))
})

test_that("the cells of a failed sample are left out", {
  # A failed sample's cells have no score, call, components or cluster of
  # the run's own; the other sample's table is as without them.
  centres <- rbind(A = c(0, 0), B = c(10, 0), AB = c(5, 0))
  sizes <- c(A = 10, B = 10, AB = 10)
  samples <- rep(c("s1", "s2"), 15)
  res <- fake_result(centres, sizes, called = 21:30, samples = samples)
  res$cells$cluster <- rep(names(sizes), sizes)
  alone <- doublet_clusters(res)
  lost <- samples == "s2"
  res$cells[lost, c("score", "call", "cluster")] <- NA
  res$embedding$real[lost, ] <- NA
  for (given in list(NULL, rep(names(sizes), sizes))) {
    out <- if (is.null(given)) doublet_clusters(res) else doublet_clusters(res, given)
    expect_identical(out, alone[alone$sample == "s1", ], ignore_attr = TRUE)
  }
  res$cells$score <- NA_real_
  expect_error(doublet_clusters(res), "every sample failed", class = "pairsieve_input_error")
})

test_that("labels holding \"+\" keep the two parents apart", {
  centres <- rbind(A = c(0, 0), B = c(10, 0), AB = c(5, 1), C = c(0, 12))
  sizes <- c(A = 40, B = 30, AB = 10, C = 20)
  res <- fake_result(centres, sizes, called = 71:78)
  labels <- c(A = "t1+t1", B = "t2", AB = "t1+t2", C = "t3")
  out <- doublet_clusters(res, rep(labels[names(sizes)], sizes))
  expect_identical(out$cluster[1], "t1+t2")
  expect_identical(sort(c(out$parent_1[1], out$parent_2[1])), c("t1+t1", "t2"))
  expect_identical(out$parents[1], paste(out$parent_1[1], out$parent_2[1], sep = " + "))
})

test_that("a real run's clusters made of doublets lie between two others, its single cells do not", {
  # Generated cells of three types, 10% doublets: the run finds clusters of
  # its own, and those made of doublets sit where the artificial doublets
  # of two other clusters lie, though not on the line between the two
  # centres (the log of a mean is not the mean of the logs).
  ex <- simulate_counts(n_cells = 1500, n_genes = 1500, n_types = 3, doublet_rate = 0.1, seed = 3)
  set.seed(3)
  res <- find_doublets(ex$counts, verbose = FALSE)
  out <- doublet_clusters(res)
  share <- tapply(ex$is_doublet, res$cells$cluster, mean)[out$cluster]
  expect_true(any(share > 0.9))
  expect_true(all(out$between[share > 0.9]))
  expect_false(any(out$between[share < 0.1]))
  # The artificial doublets' parents are the run's cells.
  parents <- res$embedding$artificial_parents
  expect_identical(dim(parents), c(nrow(res$embedding$artificial), 2L))
  expect_true(all(parents >= 1 & parents <= 1500))
})

test_that("doublet_clusters refuses what it cannot read", {
  res <- fake_result(rbind(A = c(0, 0), B = c(1, 1)), c(A = 3, B = 3), called = 1)
  cases <- list(
    list(res = list(), clusters = rep("A", 6), msg = "must be a result of"),
    list(res = res, clusters = rep("A", 5), msg = "has 5 values but the counts have 6 cells"),
    list(res = res, clusters = c(rep("A", 5), NA), msg = "has NA values"),
    list(res = res, clusters = NULL, msg = "holds no clusters")
  )
  for (case in cases) {
    expect_error(doublet_clusters(case$res, case$clusters), case$msg, fixed = TRUE,
                 class = "pairsieve_input_error")
  }
})
