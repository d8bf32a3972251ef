test_that("on real cells the default score ranks hashtag doublets above a floor pANN misses", {
  data <- eccite_set()
  set.seed(1)
  res <- find_doublets(data$counts, threads = 2, verbose = FALSE)
  cells <- res$cells
  # Over seeds 1 to 10 pANN alone never reaches AUPRC 0.42 on this set
  # (0.31 to 0.42) and averages AUROC 0.68; the score stays above both
  # floors. With this seed pANN falls below them, the score above. The
  # score's own floors hold on every one of those seeds (AUROC 0.701 to
  # 0.715, AUPRC 0.442 to 0.459).
  expect_gt(auroc(cells$score, data$truth), 0.70)
  expect_gt(auprc(cells$score, data$truth), 0.435)
  set.seed(1)
  classic <- find_doublets(data$counts, threads = 2, verbose = FALSE, method = "pann")$cells
  expect_lt(auroc(classic$pANN, data$truth), 0.70)
  expect_lt(auprc(classic$pANN, data$truth), 0.43)
})

test_that("the neighbours scored among grow with the sample, within their bounds", {
  # A tenth of the cells, at least 20 (fewer only where fewer other points
  # exist: n cells and n artificial doublets leave 2n - 1) and at most 100.
  cases <- data.frame(n = c(5, 11, 150, 400, 999, 1000, 50000),
                      k = c(9, 20, 20, 40, 100, 100, 100))
  expect_identical(vapply(cases$n, pairsieve:::neighbour_depth, integer(1)), as.integer(cases$k))
})

test_that("method pann is the classic run: its score is its pANN, its calls the expected rate's", {
  ex <- small_set()
  classic <- run(ex$counts, pK = NULL, expected_rate = 0.1, seed = 5, method = "pann")
  expect_identical(classic$cells$score, classic$cells$pANN)
  expect_true(all(is.na(classic$cells[c("evidence_neighbours", "evidence_coexpression")])))
  expect_false(is.null(classic$sweep))
  expect_identical(classic$params$method, "pann")
  expect_identical(classic$params$threshold_from, "expected_rate")
  expect_identical(classic$params$score_from, "pANN")
  expect_identical(classic$cells$call, pairsieve:::call_doublets(classic$cells$pANN, 40L))
  # Without a rate the classic run still calls by the rule of thumb.
  ruled <- run(ex$counts, seed = 5, method = "pann")
  expect_identical(ruled$params$threshold_from, "expected_rate")
  expect_identical(ruled$params$n_doublets, as.integer(round(0.008 * 400 / 1000 * 400)))
})

test_that("the default score is a probability in the order of the evidence, called by the scores", {
  ex <- small_set()
  res <- run(ex$counts, pK = NULL, seed = 2, threads = 2)
  p <- res$params
  cells <- res$cells
  # No sweep: pANN is the share among the first simulation's 40 nearest
  # (a tenth of the cells).
  expect_null(res$sweep)
  expect_identical(c(p$pN, p$k, p$n_artificial), c(0.5, 40, 400))
  expect_lt(max(abs(cells$pANN * 40 - round(cells$pANN * 40))), 1e-9)
  expect_true(all(cells$score > 0 & cells$score < 1))
  expect_identical(p$threshold_from, "scores")
  expect_identical(p$score_from, "model")
  # The generated set holds 10% doublets, far above the rule of thumb
  # (0.32% here): the scores, not the rule, set how many are called.
  expect_gt(p$n_doublets, 20)
  expect_lt(p$n_doublets, 70)
  doublet <- cells$call == "Doublet"
  expect_identical(p$n_doublets, sum(doublet))
  expect_identical(p$threshold, min(cells$score[doublet]))
  expect_true(all(cells$score[!doublet] < p$threshold))
  # A quarter of the generated doublets join two cells of one type and look
  # like singlets; most calls are still doublets.
  expect_gt(mean(ex$is_doublet[doublet]), 0.55)
  # Each kind of evidence comes apart too, on its own scale, and the score
  # rises with the soft maximum of each kind's distance from its median in
  # units of twice its spread. (Size does not join them here: the share of
  # two cells' molecules read from this small sample is below where it
  # would.)
  expect_identical(p$size_weight, 0)
  expect_true(all(cells$evidence_neighbours >= 0 & cells$evidence_neighbours <= 1))
  expect_true(all(cells$evidence_coexpression >= 0))
  spread <- function(x) (x - median(x)) / (2 * mad(x))
  expect_identical(order(cells$score), order(log(exp(spread(cells$evidence_neighbours)) +
                                                   exp(spread(cells$evidence_coexpression)))))
  # A rate the user gives decides the number called, and the scores stay.
  given <- run(ex$counts, pK = NULL, seed = 2, expected_rate = 0.05)
  expect_identical(given$params$threshold_from, "expected_rate")
  expect_identical(given$params$n_doublets, 20L)
  expect_identical(given$cells$score, cells$score)
  # The same for any number of threads.
  expect_identical(run(ex$counts, pK = NULL, seed = 2, threads = 1)$cells, cells)
})

test_that("without a model the score is the evidence on a scale of 0 to 1, and params say so", {
  # No natural sample is known to leave the model unfitted, so the model's
  # fit is made to fail for this run.
  ns <- asNamespace("pairsieve")
  fit <- get("doublet_probability", ns)
  unlockBinding("doublet_probability", ns)
  assign("doublet_probability", function(evidence, cells = TRUE, at = evidence$real) NULL, envir = ns)
  on.exit({
    assign("doublet_probability", fit, envir = ns)
    lockBinding("doublet_probability", ns)
  })
  ex <- small_set()
  res <- run(ex$counts, pK = NULL, seed = 2, threads = 2)
  cells <- res$cells
  joined <- pairsieve:::join_kinds(list(real = cells$evidence_neighbours, artificial = numeric()),
                                   list(real = cells$evidence_coexpression, artificial = numeric()))
  expect_equal(cells$score, stats::pnorm(joined$real))
  expect_true(all(cells$score > 0 & cells$score < 1))
  expect_identical(res$params$score_from, "evidence")
  # The calls are still the scores' threshold, and read the same way.
  doublet <- cells$call == "Doublet"
  expect_identical(res$params$threshold_from, "scores")
  expect_identical(res$params$threshold, min(cells$score[doublet]))
  expect_true(all(cells$score[!doublet] < res$params$threshold))
})

test_that("the threshold from the scores weighs missed artificial doublets, called cells and the rate", {
  threshold <- pairsieve:::threshold_from_scores
  real <- c(seq(-2, 1, length.out = 90), seq(2.5, 4, length.out = 10))
  apart <- seq(2.6, 5, length.out = 100)
  cases <- list(
    # Artificial doublets all above the real cells' bulk: the cut falls
    # between the bulk and the ten cells among the artificial doublets.
    list(artificial = apart, expected = 0.1, want = 2.5),
    # The same scores with a rule of thumb far below: the scores still decide.
    list(artificial = apart, expected = 0.01, want = 2.5),
    # Nothing to call, or nothing to compare with.
    list(artificial = apart, expected = 0, want = Inf),
    list(artificial = numeric(0), expected = 0.1, want = Inf),
    # Artificial doublets that look like the real cells: calling a cell
    # costs more than the artificial doublet it would catch, so the scores
    # say nothing and the rate decides: two cells of 100.
    list(artificial = real, expected = 0.02, want = sort(real, decreasing = TRUE)[2])
  )
  for (case in cases) {
    expect_identical(threshold(real, case$artificial, case$expected), case$want,
                     info = paste(case$expected, length(case$artificial)))
  }
  # A sample with no cell like any artificial doublet: calling none misses
  # nothing, where calling its top cell would cost a called cell.
  bulk <- seq(-2, 1, length.out = 100)
  expect_identical(threshold(bulk, seq(3, 5, length.out = 100), 0.005), Inf)
  # Half of them at the bulk's top: calling none misses those.
  expect_identical(threshold(bulk, c(rep(1, 50), seq(3, 5, length.out = 50)), 0.005), 1)
  expect_identical(threshold(numeric(0), apart, 0.1), Inf)
  # Half the cells doublets among the artificial doublets, the rule of thumb
  # at 0.5%: counted as singlets called, they cost more than the artificial
  # doublets missed, and the calls stay near the rule; with the share the
  # neighbours suggest, the calls find them and no singlet.
  crowded <- c(seq(-2, 1, length.out = 50), seq(2.5, 4, length.out = 50))
  among <- seq(2.5, 4.2, length.out = 100)
  expect_lt(sum(crowded >= threshold(crowded, among, 0.005)), 10)
  called <- crowded >= threshold(crowded, among, 0.5, share = 0.5)
  expect_identical(which(called), 51:100)
})

test_that("artificial doublets of doublets or of one cluster do not hold the threshold", {
  threshold <- pairsieve:::threshold_from_scores
  # A sample where 30 of 100 cells are doublets. Half the artificial doublets
  # were made of those doublets and lie far beyond them: counted as missed,
  # they keep the cut above nearly every doublet; weighed out, the calls
  # find the doublets and no single cell.
  real <- c(seq(-2, 1, length.out = 70), seq(2.5, 4, length.out = 30))
  artificial <- c(seq(2.5, 4.1, length.out = 100), seq(8, 10, length.out = 100))
  weights <- rep(c(1, 0), c(100, 100))
  expect_lte(sum(real >= threshold(real, artificial, 0.005)), 2)
  called <- real >= threshold(real, artificial, 0.005, weights)
  expect_gte(sum(called[71:100]), 25)
  expect_false(any(called[1:70]))
  expect_identical(threshold(real, artificial, 0.005, rep(0, 200)), Inf)

  # The weights: both parents single (1 - score each), of two clusters; one
  # per scored artificial doublet, the first two of each simulation.
  weigh <- pairsieve:::artificial_weights
  evidence <- list(parent_a = list(c(1L, 2L, 2L), c(3L, 1L, 3L)), parent_b = list(c(2L, 3L, 3L), c(3L, 2L, 1L)),
                   scored = 2L)
  probability <- c(0, 0.5, 0.2)
  clusters <- factor(c("x", "x", "y"))
  cases <- list(
    list(probability = NULL, clusters = NULL, want = c(1, 1, 1, 1)),
    list(probability = probability, clusters = NULL, want = c(0.5, 0.4, 0.64, 0.5)),
    list(probability = NULL, clusters = clusters, want = c(0, 1, 0, 0)),
    list(probability = probability, clusters = clusters, want = c(0, 0.4, 0, 0)),
    # One cluster only: it tells no pair apart, and is left out.
    list(probability = probability, clusters = factor(c("x", "x", "x")), want = c(0.5, 0.4, 0.64, 0.5))
  )
  for (case in cases) {
    expect_equal(weigh(evidence, case$probability, case$clusters), case$want,
                 info = paste(is.null(case$probability), is.null(case$clusters)))
  }
})

test_that("the calls weigh artificial doublets by the run's own clusters, known doublets as doublets", {
  skip_if_not_installed("igraph")
  ex <- small_set()
  known <- ex$is_doublet & seq_along(ex$is_doublet) %% 2 == 0
  seen <- new.env()
  ns <- asNamespace("pairsieve")
  suppressMessages(trace("artificial_weights", where = ns, print = FALSE, tracer = bquote(
    assign("args", list(probability = probability, clusters = clusters), envir = .(seen)))))
  on.exit(suppressMessages(untrace("artificial_weights", where = ns)))
  # Two clusters given, cut with no regard to the four cell types: the
  # weights read the clusters the run found instead.
  coarse <- rep(c("a", "b"), length.out = ncol(ex$counts))
  res <- run(ex$counts, pK = NULL, known_doublets = known, clusters = coarse)
  expect_gt(length(unique(seen$args$clusters)), 2)
  expect_identical(res$cells$cluster, coarse)
  expect_true(all(seen$args$probability[known] == 1))
  expect_true(all(seen$args$probability[!known] < 1))
})

test_that("what the caller draws after a run does not depend on whether clusters were found", {
  skip_if_not_installed("igraph")
  ex <- small_set()
  # The first run finds clusters (for the calls and the origins), the
  # second needs none (rate and clusters given).
  after <- function(...) {
    run(ex$counts, pK = NULL, ...)
    stats::runif(1)
  }
  expect_identical(after(), after(expected_rate = 0.05, clusters = ex$cell_type))
})

test_that("the default calls find most doublets where they are a quarter of the cells", {
  cases <- list(
    # Deep cells of eight types, 27% doublets, as on plates sorted for
    # multiplets: the rule of thumb expects 0.5%. Counting the artificial
    # doublets made of doublets as missed, the calls held 6 to 14 cells.
    deep = list(args = list(n_cells = 571, n_genes = 3000, n_types = 8, doublet_rate = 0.27,
                            depth = 50000, seed = 7), seeds = 1, f1 = 0.8),
    # 400 cells, 30% doublets: the rule of thumb expects 0.32%; when the
    # rate weighed more, the calls held 4 to 16 of the 120 doublets.
    small = list(args = list(n_cells = 400, n_genes = 2000, n_types = 8, de_sd = 5,
                             doublet_rate = 0.3, seed = 1), seeds = 1:2, f1 = 0.6),
    # Half the wells of a small deep plate sorted with two or more cells:
    # the rule of thumb expects 0.1%, and without the share the neighbours
    # suggest the calls held 4 to 9 of the 88 doublets (F1 0.10 to 0.19).
    multiplets = list(args = list(n_cells = 169, n_genes = 3000, n_types = 3, doublet_rate = 0.52,
                                  depth = 50000, seed = 3), seeds = 1, f1 = 0.4)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    ex <- do.call(simulate_counts, case$args)
    for (seed in case$seeds) {
      called <- run(ex$counts, pK = NULL, seed = seed)$cells$call == "Doublet"
      f1 <- 2 * sum(called & ex$is_doublet) / (sum(called) + sum(ex$is_doublet))
      expect_gt(f1, case$f1, label = paste(name, seed))
    }
  }
})

test_that("the join follows the kind that sets a few cells apart over one that trails off", {
  # 190 singlets and 10 doublets (the last). Neighbours set the doublets far
  # apart from a tight bulk; co-expression is noise with a long smooth tail
  # here, as on cell lines whose singlets of one line score high. Joined as
  # normal scores of their ranks, the noise's top singlets rank among the
  # doublets; on each kind's own spread, the doublets lead.
  set.seed(3)
  doublet <- rep(c(FALSE, TRUE), c(190, 10))
  neighbours <- c(abs(rnorm(190, 0.2, 0.05)), runif(10, 0.6, 0.9))
  coexpression <- c(rexp(190), rexp(10) * 1.2)
  joined <- pairsieve:::join_kinds(list(real = neighbours, artificial = c(0.7, 0.1)),
                                   list(real = coexpression, artificial = c(3, 0.5)))
  expect_identical(joined$by, "spread")
  expect_setequal(order(-joined$real)[1:10], which(doublet))
  ranks <- pairsieve:::join_evidence(pairsieve:::normal_score(neighbours),
                                     pairsieve:::normal_score(coexpression))
  expect_lt(sum(doublet[order(-ranks)[1:10]]), 10)
  # The artificial doublets are placed among the real cells' joined values:
  # the first beside the doublets, the second in the bulk.
  expect_gt(joined$artificial[1], quantile(joined$real, 0.9))
  expect_lt(joined$artificial[2], quantile(joined$real, 0.9))
})

test_that("each kind's spread falls back to the mean deviation, then to ranks", {
  robust <- pairsieve:::robust_score
  cases <- list(
    # The median absolute deviation, scaled to a standard deviation.
    list(reference = c(1, 2, 3, 4, 100), x = 5, want = (5 - 3) / (1.4826 * 1)),
    # Most cells share one value (no artificial doublet near them): the
    # mean absolute deviation, scaled alike, still orders the few others.
    list(reference = c(0, 0, 0, 0, 0, 0.5, 1), x = 1, want = 1 / (1.5 / 7 * sqrt(pi / 2))),
    # One value for every cell: no scale at all.
    list(reference = rep(0.2, 6), x = 1, want = NULL)
  )
  for (case in cases) {
    got <- robust(case$x, case$reference)
    if (is.null(case$want)) expect_null(got) else expect_equal(got$x, case$want, tolerance = 1e-6)
  }
  # Without a scale for one kind the two are joined as ranks, as normal
  # scores, and say so.
  joined <- pairsieve:::join_kinds(list(real = rep(0, 5), artificial = c(0, 1)),
                                   list(real = c(5, 1, 4, 2, 3), artificial = c(6, 0)))
  expect_identical(joined$by, "ranks")
  expect_equal(joined$real, pairsieve:::join_evidence(pairsieve:::normal_score(rep(0, 5)),
                                                      pairsieve:::normal_score(c(5, 1, 4, 2, 3))))
})

test_that("the neighbours suggest a share of doublets only where they crowd", {
  suggest <- pairsieve:::rate_from_neighbours
  # Shares of artificial doublets among each cell's neighbours: the top
  # 0.5% (at least 3) give the estimate r = mean((1 - s) / s), trusted as
  # r^2 / 0.25, at most 0.75.
  cases <- list(
    # Doublets few: the top cells' neighbours are nearly all artificial.
    few = list(share = c(rep(0.1, 597), 0.95, 0.96, 0.97), want = mean((1 - c(0.95, 0.96, 0.97)) /
                                                                      c(0.95, 0.96, 0.97))^2 / 0.25),
    # Half the cells doublets: the top cells share their neighbours with
    # as many real doublets as artificial ones.
    crowded = list(share = c(rep(0.2, 100), rep(0.5, 100)), want = 1),
    # Some top cell without any artificial neighbour: nothing to read.
    none = list(share = rep(0, 50), want = 0),
    empty = list(share = numeric(0), want = 0)
  )
  wants <- vapply(cases, function(case) min(case$want, 0.75), numeric(1))
  expect_equal(vapply(cases, function(case) suggest(case$share), numeric(1)), wants)
  expect_lt(wants[["few"]], 0.01)
})

test_that("values are placed among reference values as their own normal scores are", {
  x <- c(3, 1, 4, 1, 5, 9, 2, 6)
  expect_equal(pairsieve:::normal_score_among(x, x), pairsieve:::normal_score(x))
  # Beyond every reference value: half a rank past the end.
  expect_equal(pairsieve:::normal_score_among(c(-1, 10), x), qnorm(c(0.5, 7.5) / 8))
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
  # The two marker genes vary most: over them alone cell 5 detects two
  # genes instead of three, and only their pair has weight (gene 2 adds
  # none), so its weight is divided by 2, not 3.
  expect_equal(call(2L), scores * 3 / 2)
  expect_identical(call(0L), rep(0, 6))
  expect_error(call(sum = real$sum[-1]), "`sum` and `sum_squares` must have one value per gene",
               fixed = TRUE)
  expect_error(call(-1L), "`n_top_genes` must be non-negative, got -1", fixed = TRUE)
  # Doublets of pairs detect what either parent detects: cells 1 and 3
  # together detect what cell 5 does; a cell with itself is that cell.
  pairs <- pairsieve:::rs_coexpression_scores(m@i, m@p, m@x, 4L, 6L, real$sum, real$sum_squares, 3L,
                                              c(1L, 3L), c(3L, 3L), 2L)
  expect_identical(pairs, c(scores, scores[5], scores[3]))
  expect_error(pairsieve:::rs_coexpression_scores(m@i, m@p, m@x, 4L, 6L, real$sum, real$sum_squares,
                                                  3L, 7L, 1L, 1L),
               "pair (6, 0) out of range for 6 cells", fixed = TRUE)
})

test_that("known doublets are always called and the others are called as before among the rest", {
  ex <- small_set()
  known <- seq_len(400) %in% c(3, 50, 120)
  res <- run(ex$counts, pK = NULL, seed = 4, known_doublets = known)
  cells <- res$cells
  expect_true(all(cells$call[known] == "Doublet"))
  expect_identical(res$params$n_known, 3L)
  expect_identical(res$params$n_doublets, sum(cells$call == "Doublet"))
  # The threshold is where the calls by score start, known doublets aside.
  expect_identical(res$params$threshold, min(cells$score[cells$call == "Doublet" & !known]))
  # A given rate counts the other cells: 5% of 397, plus the three known.
  given <- run(ex$counts, pK = NULL, seed = 4, known_doublets = known, expected_rate = 0.05)
  expect_identical(given$params$n_doublets, 3L + as.integer(round(0.05 * 397)))
  expect_true(all(given$cells$call[known] == "Doublet"))
  classic <- run(ex$counts, seed = 4, known_doublets = known, expected_rate = 0.05, method = "pann")
  expect_identical(classic$params$n_doublets, 3L + as.integer(round(0.05 * 397)))
  # No known doublet at all is the run without them.
  expect_identical(run(ex$counts, pK = NULL, seed = 4, known_doublets = rep(FALSE, 400))$cells,
                   run(ex$counts, pK = NULL, seed = 4)$cells)
})

test_that("known doublets must be TRUE or FALSE for every cell", {
  ex <- small_set()
  cases <- list(
    list(known = rep(TRUE, 399), msg = "`known_doublets` has 399 values but the counts have 400 cells"),
    list(known = c(NA, rep(FALSE, 399)), msg = "`known_doublets` has NA values (first at cell 1)"),
    list(known = rep(1, 400), msg = "`known_doublets` must be TRUE or FALSE per cell")
  )
  for (case in cases) {
    expect_error(run(ex$counts, known_doublets = case$known), case$msg, fixed = TRUE,
                 class = "pairsieve_input_error")
  }
  skip_if_not_installed("SingleCellExperiment")
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = ex$counts))
  sce$hashtag_doublet <- seq_len(400) == 7
  res <- run(sce, pK = NULL, known_doublets = "hashtag_doublet")
  expect_identical(res$pairsieve_call[7], "Doublet")
  expect_identical(S4Vectors::metadata(res)$pairsieve$params$n_known, 1L)
  expect_error(run(sce, known_doublets = "no_such_column"), "names no column", class = "pairsieve_input_error")
})

test_that("co-expression ranks deep doublets above their parents' kind at any depth", {
  # Deep cells detect most genes; a doublet adds the genes of a second type
  # and many ubiquitous ones. Its co-expression must still rise: a mean
  # over the pairs it detects would fall under the pairs of no weight that
  # the ubiquitous genes add (AUROC 0.2 on the deep set).
  aurocs <- vapply(c(shallow = 2000, deep = 20000), function(depth) {
    ex <- simulate_counts(n_cells = 600, n_genes = 3000, n_types = 5, doublet_rate = 0.13,
                          depth = depth, seed = 11)
    res <- run(ex$counts, pK = NULL, seed = 1)
    auroc(res$cells$evidence_coexpression, ex$is_doublet)
  }, numeric(1))
  expect_true(all(aurocs > 0.85), info = paste(names(aurocs), round(aurocs, 3), collapse = ", "))
})

test_that("the evidence is joined by a soft maximum that neither overflows nor loses the smaller", {
  join <- pairsieve:::join_evidence
  cases <- data.frame(a = c(0, 1, -2, 3, 800, -800), b = c(0, -1, 2, 3, 0, -801))
  want <- c(log(2), log(exp(1) + exp(-1)), log(exp(-2) + exp(2)), 3 + log(2), 800, -800 + log1p(exp(-1)))
  expect_equal(join(cases$a, cases$b), want, tolerance = 1e-12)
  expect_identical(join(cases$a, cases$b), join(cases$b, cases$a))
  # One strong kind of evidence outranks two middling ones.
  expect_gt(join(3, -1), join(1, 1))
})

test_that("a sample's evidence in one call is that of the separate routines, for any threads", {
  ex <- small_set()
  m <- ex$counts
  n <- ncol(m)
  real <- pairsieve:::prepare_real(m)
  plan <- pairsieve:::run_plan(n_pcs = 8, n_genes = 300)
  genes <- pairsieve:::trend_genes(real, plan$n_genes)
  set.seed(4)
  draws <- lapply(1:2, function(s) pairsieve:::draw_simulation(m, n, plan))
  sample <- list(genes = genes, k = 30L, coexpression_genes = 500L, fit_points = 0L, scored_doublets = 0L,
                 simulations = 2L,
                 parent_a = unlist(lapply(draws, `[[`, "a")), parent_b = unlist(lapply(draws, `[[`, "b")),
                 start = unlist(lapply(draws, `[[`, "start")))
  one_call <- function(threads) {
    pairsieve:::rs_sample_evidence(m@i, m@p, m@x, nrow(m), n, real,
                                   pairsieve:::plan_with(plan, threads = threads), sample)
  }
  made <- one_call(1L)
  expect_identical(one_call(2L), made)

  for (s in 1:2) {
    d <- draws[[s]]
    sim <- pairsieve:::rs_embed_simulation(m@i, m@p, m@x, nrow(m), n, real$library_size, real$sum,
                                           real$sum_squares, d$a, d$b, plan$n_pcs, plan$n_genes,
                                           genes, d$start, FALSE, 1L)
    if (s == 1) expect_identical(made[c("pcs", "genes")], sim[c("pcs", "genes")])
    expect_identical(made$nearest[[s]], pairsieve:::rs_find_neighbors(sim$pcs, 2L * n, 30L, 1L), info = s)
  }
  expect_identical(made$coexpression,
                   pairsieve:::rs_coexpression_scores(m@i, m@p, m@x, nrow(m), n, real$sum, real$sum_squares,
                                                      500L, sample$parent_a, sample$parent_b, 1L))
  # Scoring only the first doublets of each simulation keeps every doublet
  # a point among which the others find their neighbours: the rows made are
  # those of the run that scores all.
  some <- pairsieve:::rs_sample_evidence(m@i, m@p, m@x, nrow(m), n, real, pairsieve:::plan_with(plan, threads = 2L),
                                         utils::modifyList(sample, list(scored_doublets = 50L)))
  expect_identical(some$pcs, made$pcs)
  for (s in 1:2) expect_identical(some$nearest[[s]], made$nearest[[s]][seq_len(n + 50), ], info = s)
  expect_identical(some$coexpression, made$coexpression[c(seq_len(n + 50), 2 * n + seq_len(50))])

  # The plan and the sample's draws are read by name and checked at the
  # boundary, each failure naming what it read.
  cases <- list(
    list(plan = list(n_pcs = 8L, n_genes = 300L), sample = sample, message = "`plan$threads` is missing"),
    list(plan = pairsieve:::plan_with(plan, threads = -1L), sample = sample,
         message = "`threads` must be non-negative, got -1"),
    list(plan = pairsieve:::plan_with(plan, threads = 0L), sample = sample,
         message = "threads must be at least 1"),
    list(plan = pairsieve:::plan_with(plan, n_pcs = c(1L, 2L)), sample = sample,
         message = "`plan$n_pcs`: Expected Scalar"),
    list(plan = plan, sample = utils::modifyList(sample, list(simulations = 3L)),
         message = "must hold an equal part per simulation"),
    list(plan = plan, sample = utils::modifyList(sample, list(parent_b = sample$parent_b[-1])),
         message = "`cell_a` and `cell_b` must have the same length"),
    list(plan = plan, sample = utils::modifyList(sample, list(parent_a = replace(sample$parent_a, 3, 0L))),
         message = "`cell_a` must be non-negative, got -1"),
    list(plan = plan, sample = utils::modifyList(sample, list(k = 2L * n)),
         message = "k"),
    list(plan = unname(unclass(plan)), sample = sample, message = "Expected a named list, got List"))
  for (case in cases) {
    expect_error(pairsieve:::rs_sample_evidence(m@i, m@p, m@x, nrow(m), n, real, case$plan, case$sample),
                 case$message, fixed = TRUE, info = case$message)
  }
})

test_that("weighted sums over neighbour tables are the matrix product's, bit for bit, and refuse other points", {
  set.seed(3)
  n_points <- 500L
  nearest <- matrix(sample.int(n_points, 300 * 40, replace = TRUE), 300, 40)
  weights <- pairsieve:::neighbour_weights(40)
  for (values in list(rep(c(0, 1), c(200, 300)), c(numeric(200), log(stats::rexp(300) * 1e4)), stats::rnorm(n_points))) {
    expect_identical(pairsieve:::rs_neighbour_sums(nearest, weights, values),
                     as.vector(matrix(values[nearest], nrow(nearest)) %*% weights))
  }
  cases <- list(
    list(nearest = replace(nearest, 7, n_points + 1L), message = "row 7 names point 501, outside the 500 points"),
    list(nearest = replace(nearest, 8, NA_integer_), message = "row 8 names point -2147483648"),
    list(nearest = nearest[, -1], message = "11700 entries, not 300 rows of 40"),
    list(nearest = as.double(nearest), message = "`nearest` must be an integer matrix"))
  for (case in cases) {
    expect_error(pairsieve:::rs_neighbour_sums(case$nearest, weights, stats::rnorm(n_points)), case$message,
                 fixed = TRUE)
  }
})

test_that("components fitted on some of the points embed every point as the fit on all does", {
  ex <- small_set()
  m <- ex$counts
  n <- ncol(m)
  real <- pairsieve:::prepare_real(m)
  plan <- pairsieve:::run_plan(n_pcs = 6, n_genes = 300)
  genes <- pairsieve:::trend_genes(real, plan$n_genes)
  set.seed(9)
  d <- pairsieve:::draw_simulation(m, n, plan)
  evidence <- function(fit_points, threads = 1L) {
    sample <- list(genes = genes, k = 20L, coexpression_genes = 300L, fit_points = as.integer(fit_points),
                   scored_doublets = 0L,
                   simulations = 1L, parent_a = d$a, parent_b = d$b, start = d$start)
    pairsieve:::rs_sample_evidence(m@i, m@p, m@x, nrow(m), n, real, pairsieve:::plan_with(plan, threads = threads),
                                   sample)
  }
  all <- evidence(0L)
  # A limit at or above the points is no limit.
  expect_identical(evidence(2L * n), all)
  # Half the points, spread over cells and doublets: every point still has
  # its scores, the same for any number of threads, and the leading
  # components are those of the fit on all points, up to what 400 fewer
  # points move them; most of each point's nearest points stay (points
  # projected anywhere would keep about 20 of 800).
  half <- evidence(n)
  expect_identical(evidence(n, 2L), half)
  expect_identical(dim(half$pcs), dim(all$pcs))
  agreement <- abs(diag(stats::cor(half$pcs, all$pcs)))
  expect_true(all(agreement[1:3] > 0.9), info = paste(round(agreement, 4), collapse = " "))
  same_neighbours <- mean(vapply(seq_len(2L * n), function(p) length(intersect(half$nearest[[1]][p, ],
                                                                             all$nearest[[1]][p, ])), 1L)) / 20
  expect_gt(same_neighbours, 0.4)
  expect_identical(half$coexpression, all$coexpression)
})

test_that("the doublets' share of two cells' molecules tells whole sums from droplet-sized doublets", {
  # 600 cells of six types with 10% doublets, deep as plates: the generated
  # doublets are whole sums of two cells, and size joins the evidence.
  # Thinned to half their molecules they are a single cell's size, as in
  # droplets, and it does not. (Seeds 1 to 3 read 0.88 to 0.94 summed, 0.50
  # to 0.54 thinned; a singlet reads about 0.5.)
  ex <- simulate_counts(n_cells = 600, n_genes = 600, n_types = 6, doublet_rate = 0.1, depth = 20000, seed = 1)
  doublets <- which(ex$is_doublet)
  evidence_of <- function(keep) {
    counts <- ex$counts
    if (keep < 1) {
      set.seed(1)
      thinned <- counts[, doublets]
      thinned@x <- as.numeric(stats::rbinom(length(thinned@x), thinned@x, keep))
      counts[, doublets] <- thinned
    }
    counts <- pairsieve:::as_counts(counts)
    set.seed(1)
    real <- pairsieve:::prepare_real(counts, 1L)
    pairsieve:::combined_evidence(counts, real, pairsieve:::run_plan(threads = 1L))
  }
  summed <- evidence_of(1)
  thinned <- evidence_of(0.5)
  expect_gt(summed$whole_share, 0.85)
  expect_gt(summed$size_weight, 0.5)
  expect_lt(thinned$whole_share, 0.65)
  expect_identical(thinned$size_weight, 0)
})

test_that("size is left out, and the join is as without it, where its share cannot be read", {
  size_evidence <- pairsieve:::size_evidence
  weights <- pairsieve:::neighbour_weights(3)
  n <- 30
  set.seed(1)
  library_size <- stats::rlnorm(n, log(5000), 0.3)
  parents <- list(sample.int(n, n, replace = TRUE))
  # Every cell's nearest points are real cells: no artificial doublet lies
  # near any, so no cell is marked.
  lone <- list(rbind(t(vapply(seq_len(n), function(i) as.integer((i + 0:2) %% n + 1), integer(3))),
                     matrix(n + seq_len(3 * n) %% n + 1L, n, 3)))
  cases <- list(
    `no artificial neighbour` = list(nearest = lone, share = rep(0, n)),
    # Fewer cells than the share is read from.
    `too few cells` = list(nearest = list(matrix(c(rep(2L, 8), rep(9L, 8), rep(10L, 8)), 16, 3)),
                           share = rep(1, 8), cells = 8L)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    m <- if (is.null(case[["cells"]])) n else case[["cells"]]
    got <- size_evidence(case$nearest, case$share, lapply(parents, `[`, seq_len(m)),
                         lapply(parents, function(p) rev(p)[seq_len(m)]), library_size[seq_len(m)], weights)
    expect_true(is.na(got$whole_share), info = name)
    expect_identical(got$weight, 0, info = name)
  }
  a <- list(real = c(0.1, 0.2, 0.9, 0.15, 0.3), artificial = c(0.8, 0.1))
  b <- list(real = c(1, 3, 2, 5, 4), artificial = c(4, 2))
  unread <- size_evidence(lone, rep(0, n), parents, parents, library_size, weights)
  expect_identical(pairsieve:::join_kinds(a, b, unread), pairsieve:::join_kinds(a, b))
  # Read and used, size lifts the cell it marks (the fifth, third by the
  # other two kinds) to the top, at its weight; at weight 0 nothing moves.
  size <- list(real = c(0.1, -0.2, 0.05, 0, 3), artificial = c(3, 0))
  expect_identical(which.max(pairsieve:::join_kinds(a, b, c(size, weight = 1))$real), 5L)
  expect_identical(pairsieve:::join_kinds(a, b, c(size, weight = 0))$real, pairsieve:::join_kinds(a, b)$real)
  expect_identical(pairsieve:::join_kinds(a, b, c(size, weight = 1))$size_weight, 1)
})

test_that("params say how far size was used by the default score, and NA for the classic", {
  ex <- small_set()
  res <- run(ex$counts, pK = NULL, seed = 2, threads = 2)
  expect_true(res$params$size_weight >= 0 && res$params$size_weight <= 1)
  expect_true(res$params$whole_share > 0.3 && res$params$whole_share < 1.5)
  classic <- run(ex$counts, pK = NULL, seed = 2, method = "pann")
  expect_true(is.na(classic$params$size_weight))
  expect_true(is.na(classic$params$whole_share))
})

test_that("artificial doublets of one cluster count half, so deep cells of a cluster fall below doublets of two", {
  skip_if_not_installed("igraph")
  # 800 cells of four types, 8% doublets of two types; 40 of the singlets
  # are made deep, each the sum of two cells of its own type, as the wells
  # that caught the most molecules of one line on plates. Counted whole,
  # the artificial doublets of one cluster (deep cells of that cluster
  # themselves) lift such cells toward the doublets of two clusters.
  ex <- simulate_counts(n_cells = 1200, n_genes = 800, n_types = 4, doublet_rate = 0.08, depth = 5000, seed = 2)
  single <- which(!ex$is_doublet)
  set.seed(2)
  deep <- sample(single, 40)
  partner <- vapply(deep, function(i) {
    same <- setdiff(single[ex$cell_type[single] == ex$cell_type[i]], c(deep, i))
    same[sample.int(length(same), 1)]
  }, integer(1))
  counts <- ex$counts
  counts[, deep] <- counts[, deep] + counts[, partner]
  keep <- setdiff(seq_len(ncol(counts)), partner)
  counts <- pairsieve:::as_counts(counts[, keep])
  two_types <- vapply(strsplit(ex$cell_type[keep], "+", fixed = TRUE), function(p) length(unique(p)) == 2, logical(1))
  is_deep <- keep %in% deep
  set.seed(1)
  real <- pairsieve:::prepare_real(counts, 1L)
  evidence <- pairsieve:::combined_evidence(counts, real, pairsieve:::run_plan(threads = 1L))
  expect_false(is.null(evidence$found))
  # How often a doublet of two types ranks above a deep cell.
  above <- function(x) mean(outer(x[two_types], x[is_deep], ">") + 0.5 * outer(x[two_types], x[is_deep], "=="))
  expect_gt(above(evidence$neighbours), above(evidence$whole$neighbours))
  # Cells whose artificial neighbours are all of one cluster read half as much.
  ratio <- evidence$neighbours[is_deep] / evidence$whole$neighbours[is_deep]
  expect_true(all(ratio >= 0.5 - 1e-12 & ratio <= 1 + 1e-12, na.rm = TRUE))
  # The calls read the whole count, the score the halved one.
  expect_identical(length(evidence$whole$real), ncol(counts))
  expect_identical(length(evidence$whole$artificial), length(evidence$artificial))
})
