test_that("on real cells the default score ranks hashtag doublets above a floor pANN misses", {
  data <- eccite_set()
  set.seed(1)
  res <- find_doublets(data$counts, threads = 2, verbose = FALSE)
  cells <- res$cells
  # Over seeds 1 to 10 pANN alone never reaches AUPRC 0.42 on this set
  # (0.31 to 0.42) and averages AUROC 0.68; the score stays above both
  # floors. With this seed pANN falls below them, the score above. The
  # score's own floors hold on every one of those seeds (AUROC 0.725 to
  # 0.737, AUPRC 0.478 to 0.492), and a co-expression score divided by
  # the genes a cell detects rather than by its pairs falls under them.
  expect_gt(auroc(cells$score, data$truth), 0.72)
  expect_gt(auprc(cells$score, data$truth), 0.47)
  expect_lt(auroc(cells$pANN, data$truth), 0.70)
  expect_lt(auprc(cells$pANN, data$truth), 0.43)
})

test_that("method pann is the classic run: its score is the pANN of the default run", {
  ex <- small_set()
  combined <- run(ex$counts, pK = NULL, expected_rate = 0.1, seed = 5)
  classic <- run(ex$counts, pK = NULL, expected_rate = 0.1, seed = 5, method = "pann")
  expect_identical(classic$cells$pANN, combined$cells$pANN)
  expect_identical(classic$cells$score, classic$cells$pANN)
  expect_identical(classic$sweep, combined$sweep)
  expect_identical(classic$params$method, "pann")
  expect_identical(classic$cells$call, pairsieve:::call_doublets(classic$cells$pANN, 40L))
  expect_false(identical(combined$cells$call, classic$cells$call))
})

test_that("method must name one of the scores", {
  ex <- small_set()
  for (bad in list("PANN", c("pann", "combined"), 1, NA_character_)) {
    expect_error(run(ex$counts, method = bad), "must be one of", class = "pairsieve_input_error",
                 info = deparse(bad))
  }
})

test_that("the co-expression routine scores over the most variable genes of the cells", {
  # Genes 1 and 3 mark two kinds of cells (genes in rows, cells in columns
  # after the transpose); only cell 5 detects both. Gene 2 is everywhere and
  # gene 4 nowhere.
  m <- Matrix::Matrix(c(3, 0, 0, 2, 4, 0,
                        1, 2, 1, 1, 1, 2,
                        0, 5, 1, 0, 2, 4,
                        0, 0, 0, 0, 0, 0), 6, 4, sparse = TRUE)
  m <- Matrix::t(m)
  real <- pairsieve:::prepare_real(m)
  call <- function(n_top = 3L, sum = real$sum, sum_squares = real$sum_squares) {
    pairsieve:::rs_coexpression_scores(m@i, m@p, m@x, 4L, 6L, sum, sum_squares, n_top, integer(0), integer(0), 1L)
  }
  scores <- call()
  expect_length(scores, 6L)
  expect_identical(which(scores > 0), 5L)
  # The two marker genes vary most: over them alone cell 5 detects one pair
  # instead of three, and only that pair has weight (gene 2 adds none).
  expect_equal(call(2L), scores * 3)
  expect_identical(call(0L), rep(0, 6))
  expect_error(call(sum = real$sum[-1]), "`sum` and `sum_squares` must have one value per gene",
               fixed = TRUE)
  expect_error(call(-1L), "`n_top_genes` must be non-negative, got -1", fixed = TRUE)
})
