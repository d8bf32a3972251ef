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

test_that("the co-expression routine refuses bad gene lists with the core's messages", {
  m <- Matrix::sparseMatrix(i = c(1, 2, 3, 1), j = c(1, 1, 2, 3), x = 1, dims = c(3, 3))
  call <- function(genes) {
    pairsieve:::rs_coexpression_scores(m@i, m@p, m@x, 3L, 3L, genes, 1L)
  }
  cases <- list(
    list(genes = c(1L, 4L), message = "invalid argument: gene 3 out of range for 3 genes"),
    list(genes = c(2L, 2L), message = "invalid argument: gene list must be strictly increasing"),
    list(genes = c(1L, NA), message = "invalid argument: gene 2147483647 out of range for 3 genes"),
    list(genes = c(0L, 1L), message = "`genes` must be non-negative, got -1")
  )
  for (case in cases) {
    expect_error(call(case$genes), case$message, fixed = TRUE, info = case$message)
  }
  # Genes 1 and 3 are never detected together, so only a cell with both
  # could score; none has both here.
  expect_identical(call(1:3), c(0, 0, 0))
})
