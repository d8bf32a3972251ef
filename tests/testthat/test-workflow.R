test_that("find_doublets ranks the true doublets above the singlets and calls the top scores", {
  ex <- small_set()
  set.seed(1)
  res <- find_doublets(ex$counts, expected_rate = 0.1, verbose = FALSE)
  cells <- res$cells
  expect_identical(rownames(cells), colnames(ex$counts))
  expect_gt(auroc(cells$pANN, ex$is_doublet), 0.85)
  expect_gt(auroc(cells$score, ex$is_doublet), 0.85)
  expect_true(all(cells$score > 0 & cells$score < 1))
  doublet <- cells$call == "Doublet"
  expect_identical(sum(doublet), 40L)
  expect_true(all(doublet | cells$call == "Singlet"))
  expect_gte(min(cells$score[doublet]), max(cells$score[!doublet]))

  p <- res$params
  # The default score runs no sweep: pANN comes from its first simulation,
  # as many artificial doublets as cells, at a tenth as many neighbours.
  # It uses no pK, and says so.
  expect_identical(p$pK, NA_real_)
  expect_identical(c(p$n_artificial, p$k), c(400L, 40L))
  expect_false(any(grepl("pK", capture.output(print(res)))))
  expect_equal(p$threshold, min(cells$score[doublet]))
  expect_identical(p$method, "combined")
  expect_null(res$sweep)
  # The classic run chooses pK by the sweep, at pN = 0.25.
  set.seed(1)
  classic <- find_doublets(ex$counts, expected_rate = 0.1, verbose = FALSE, method = "pann")
  p <- classic$params
  expect_identical(p$n_artificial, as.integer(round(400 / 0.75 - 400)))
  expect_identical(p$k, as.integer(round(p$pK * (400 + p$n_artificial))))
  expect_true(any(abs(default_pk() - p$pK) < 1e-12))
  expect_identical(unique(classic$sweep$pK[classic$sweep$chosen]), p$pK)
})

test_that("every input type gives the same calls", {
  ex <- small_set()
  reference <- run(ex$counts, expected_rate = 0.1)$cells
  inputs <- list(
    base_matrix = function(m) as.matrix(m),
    integer_matrix = function(m) `storage.mode<-`(as.matrix(m), "integer"),
    triplet = function(m) as(m, "TsparseMatrix")
  )
  for (name in names(inputs)) {
    expect_identical(run(inputs[[name]](ex$counts), expected_rate = 0.1)$cells, reference, info = name)
  }

  skip_if_not_installed("SingleCellExperiment")
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = ex$counts))
  sce <- run(sce, expected_rate = 0.1)
  expect_identical(sce$pairsieve_score, reference$score)
  expect_identical(sce$pairsieve_pANN, reference$pANN)
  expect_identical(sce$pairsieve_call, reference$call)
  expect_s3_class(S4Vectors::metadata(sce)$pairsieve, "pairsieve_result")

  skip_if_not_installed("SeuratObject")
  seurat <- suppressWarnings(SeuratObject::CreateSeuratObject(ex$counts))
  seurat <- run(seurat, expected_rate = 0.1)
  expect_identical(unname(seurat$pairsieve_score), reference$score)
  expect_identical(unname(seurat$pairsieve_pANN), reference$pANN)
  expect_identical(unname(seurat$pairsieve_call), reference$call)
  expect_s3_class(SeuratObject::Misc(seurat, "pairsieve"), "pairsieve_result")
})

test_that("the same seed gives the same results for any number of threads", {
  ex <- small_set()
  one <- run(ex$counts, pK = NULL, threads = 1, seed = 7)
  two <- run(ex$counts, pK = NULL, threads = 2, seed = 7)
  expect_identical(two, one)
  other <- run(ex$counts, pK = NULL, threads = 2, seed = 8)
  expect_false(identical(other$cells$pANN, one$cells$pANN))
})

test_that("the number called follows the expected rate less the homotypic share", {
  ex <- small_set()
  halves <- rep(c("a", "b"), 200)
  quarters <- rep(c("a", "a", "a", "b"), 100)
  # The rule of thumb decides without a rate with the classic score (with
  # the default score, the scores do; see test-combined.R).
  cases <- list(
    list(rate = NULL, clusters = NULL, n = round(0.008 * 400 / 1000 * 400), homotypic = 0,
         method = "pann"),
    list(rate = 0.1, clusters = NULL, n = 40, homotypic = 0),
    list(rate = 0.1, clusters = halves, n = 20, homotypic = 0.5),
    list(rate = 0.1, clusters = quarters, n = round(40 * (1 - 0.625)), homotypic = 0.625)
  )
  for (case in cases) {
    res <- run(ex$counts, expected_rate = case$rate, clusters = case$clusters,
               method = if (is.null(case$method)) "combined" else case$method)
    expect_identical(sum(res$cells$call == "Doublet"), as.integer(case$n))
    expect_equal(res$params$homotypic, case$homotypic)
  }
})

test_that("clusters of one cluster are set aside with a warning, not read as every doublet homotypic", {
  ex <- small_set()
  without <- run(ex$counts, expected_rate = 0.1)
  cases <- list(one_value = rep("A", 400),
                unused_level = factor(rep("A", 400), levels = c("A", "B")))
  for (name in names(cases)) {
    expect_warning(res <- run(ex$counts, expected_rate = 0.1, clusters = cases[[name]]),
                   "puts every cell in one cluster", class = "pairsieve_input_warning")
    expect_identical(res$cells, without$cells, info = name)
    expect_identical(res$params$homotypic, 0, info = name)
    expect_identical(sum(res$cells$call == "Doublet"), 40L, info = name)
  }
  # In a study, the sample whose cells are all of one cluster; the other
  # keeps its homotypic share.
  samples <- rep(c("a", "b"), each = 200)
  clusters <- ifelse(samples == "a", "A", rep(c("B", "C"), 200))
  expect_warning(res <- run(ex$counts, expected_rate = 0.1, samples = samples, clusters = clusters,
                            method = "pann"),
                 "Sample \"a\".*one cluster", class = "pairsieve_sample_warning")
  expect_identical(res$params$homotypic, c(0, 0.5))
  expect_identical(res$params$n_doublets, c(20L, 10L))
})

test_that("known doublets given by name are matched to the cells by name", {
  ex <- small_set()
  known <- seq_len(400) %in% c(3, 50, 120)
  by_position <- run(ex$counts, known_doublets = known, expected_rate = 0.05, method = "pann")
  named <- rev(setNames(known, colnames(ex$counts)))
  expect_identical(run(ex$counts, known_doublets = named, expected_rate = 0.05, method = "pann")$cells,
                   by_position$cells)
  unnamed_cells <- ex$counts
  colnames(unnamed_cells) <- NULL
  stranger <- named
  names(stranger)[7] <- "no such cell"
  twice <- named
  names(twice)[2] <- names(twice)[1]
  cases <- list(
    list(x = ex$counts, known = stranger, msg = "names 1 cell that the counts do not have: \"no such cell\""),
    list(x = ex$counts, known = twice, msg = "names some cells twice"),
    list(x = unnamed_cells, known = named, msg = "is named, but the cells (the counts' columns) are not")
  )
  for (case in cases) {
    expect_error(run(case$x, known_doublets = case$known, method = "pann"), case$msg, fixed = TRUE,
                 class = "pairsieve_input_error")
  }
})

test_that("equal scores are called in cell order", {
  calls <- pairsieve:::call_doublets(c(0.2, 0.5, 0.2, 0.2, 0.1), 3)
  expect_identical(calls, c("Doublet", "Doublet", "Doublet", "Singlet", "Singlet"))
})

test_that("each sample is processed on its own", {
  ex <- small_set()
  samples <- rep(c("s2", "s1"), length.out = 400)  # interleaved, levels s1 then s2
  together <- run(ex$counts, samples = samples, expected_rate = 0.1)

  # Each sample's stream comes from the caller's set.seed() and its name: alone, under the
  # same name and seed, it is run from the same stream.
  alone <- lapply(c("s1", "s2"), function(s) {
    run(ex$counts[, samples == s], samples = rep(s, 200), expected_rate = 0.1)
  })
  for (i in 1:2) {
    cells <- together$cells[samples == c("s1", "s2")[i], ]
    expect_identical(cells$pANN, alone[[i]]$cells$pANN)
    expect_identical(cells$call, alone[[i]]$cells$call)
  }
  expect_identical(together$params$sample, c("s1", "s2"))
  expect_identical(together$params$n_artificial, c(67L, 67L))
})

test_that("objects take clusters and samples by column name", {
  skip_if_not_installed("SingleCellExperiment")
  ex <- small_set()
  groups <- rep(c("a", "b"), 200)
  # Two clusters in each sample (one would be set aside).
  clusters <- rep(c("x", "x", "y", "y"), 100)
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = ex$counts))
  sce$group <- groups
  sce$cluster <- clusters
  by_name <- run(sce, clusters = "cluster", samples = "group", expected_rate = 0.1)
  by_value <- run(ex$counts, clusters = clusters, samples = groups, expected_rate = 0.1)
  expect_identical(by_name$pairsieve_call, by_value$cells$call)
  expect_error(run(sce, samples = "batch"), "names no column")
})

test_that("objects without raw counts say where the counts were looked for", {
  skip_if_not_installed("SingleCellExperiment")
  ex <- small_set()
  normalised <- log1p(ex$counts)
  sce <- SingleCellExperiment::SingleCellExperiment(list(logcounts = normalised))
  cases <- list(
    list(call = quote(find_doublets(sce)),
         msg = "`x` has no assay \"counts\"; its assays are \"logcounts\". i Its assays hold normalised values, not raw counts; add the raw counts as an assay"),
    list(call = quote(find_doublets(sce, assay = "raw")), msg = "`x` has no assay \"raw\"; its assays are \"logcounts\"."),
    list(call = quote(find_doublets(sce, assay = 2)), msg = "`x` has no assay 2; its assays are \"logcounts\"."),
    list(call = quote(sweep_pk(sce)),
         msg = "`x` has no assay \"counts\"; its assays are \"logcounts\". i Its assays hold normalised values, not raw counts"),
    list(call = quote(find_doublets(sce, assay = "logcounts")), msg = "`x` must hold counts; it looks log-normalised")
  )
  skip_if_not_installed("SeuratObject")
  seurat <- suppressWarnings(SeuratObject::CreateSeuratObject(
    SeuratObject::CreateAssayObject(data = normalised)))
  cases <- c(cases, list(
    list(call = quote(find_doublets(seurat)),
         msg = "The counts of `x` are empty: the \"counts\" layer of its assay \"RNA\" holds no values."),
    list(call = quote(find_doublets(seurat, assay = "ADT")), msg = "`x` has no assay \"ADT\"; its assays are \"RNA\".")
  ))
  for (case in cases) {
    info <- deparse(case$call)
    expect_error(eval(case$call), class = "pairsieve_input_error", info = info)
    expect_match(gsub("\\s+", " ", error_message(eval(case$call))), case$msg, fixed = TRUE, info = info)
  }
})

test_that("the parameters report the components the cells were scored on", {
  ex <- small_set()
  # Three genes give at most three components, whatever n_pcs asks.
  three <- ex$counts[order(-Matrix::rowSums(ex$counts))[1:3], ]
  three <- three[, Matrix::colSums(three) > 0]
  for (n_pcs in c(1, 10)) {
    res <- run(three, n_pcs = n_pcs, expected_rate = 0.1)
    expect_identical(res$params$n_pcs, ncol(res$embedding$real), info = n_pcs)
    expect_identical(res$params$n_pcs, as.integer(min(n_pcs, 3)), info = n_pcs)
  }
})

test_that("bad input gives a clear error", {
  ex <- small_set()
  m <- ex$counts[, 1:50]
  with_value <- function(value) { d <- as.matrix(m); d[3, 4] <- value; d }
  cases <- list(
    list(x = as.data.frame(as.matrix(m)), args = list(), msg = "must be a count matrix"),
    list(x = "counts", args = list(), msg = "must be a count matrix"),
    list(x = matrix("1", 3, 3), args = list(), msg = "numeric count matrix"),
    list(x = with_value(NA), args = list(), msg = "NA counts"),
    list(x = with_value(-1), args = list(), msg = "negative counts"),
    list(x = log1p(as.matrix(m)), args = list(), msg = "looks log-normalised"),
    list(x = m[, 1:8], args = list(), msg = "Too few cells"),
    list(x = m, args = list(pK = 0.001), msg = "Too few cells for the requested sizes"),
    list(x = m, args = list(pK = c(0.0005, 0.001)), msg = "Too few cells for the requested"),
    list(x = m, args = list(clusters = rep("a", 49)), msg = "has 49 values but the counts have 50 cells"),
    list(x = m, args = list(samples = c(NA, rep("a", 49))), msg = "`samples` has NA values"),
    list(x = m, args = list(pN = 1), msg = "`pN` must be a number strictly between 0 and 1"),
    list(x = m, args = list(expected_rate = 2), msg = "`expected_rate` must be a number from 0 to 1"),
    list(x = m, args = list(threads = 0), msg = "`threads` must be a whole number"),
    list(x = m, args = list(bogus = 1), msg = "Unknown argument"),
    list(x = m, args = list(treads = 2), msg = "Did you mean `threads` for `treads`?"),
    list(x = m, args = list(expected_rte = 0.1), msg = "Did you mean `expected_rate`"),
    list(x = as.data.frame(as.matrix(m)), args = list(),
         msg = "Matrix::Matrix(as.matrix(x), sparse = TRUE)")
  )
  for (case in cases) {
    expect_error(do.call(run, c(list(case$x), case$args)), case$msg, fixed = TRUE,
                 class = "pairsieve_input_error", info = case$msg)
  }
  # No suggestion where no name is near.
  expect_false(grepl("Did you mean", error_message(run(m, bogus = 1))))
})

test_that("the plots mark the chosen pK and the calling threshold", {
  skip_if_not_installed("ggplot2")
  ex <- small_set()
  res <- run(ex$counts, pK = c(0.02, 0.05, 0.1), samples = rep(c("a", "b"), 200), expected_rate = 0.1)
  sweep <- ggplot2::ggplot_build(plot_sweep(res))
  expect_setequal(sweep$data[[3]]$xintercept, res$params$pK)
  scores <- ggplot2::ggplot_build(plot_scores(res))
  expect_setequal(scores$data[[2]]$xintercept, res$params$threshold)
  expect_error(plot_sweep(run(ex$counts)), "has no sweep")
})

test_that("the score histogram keeps the called cells visible and shows the artificial doublets", {
  skip_if_not_installed("ggplot2")
  ex <- small_set()
  samples <- rep(c("a", "b"), c(250, 150))
  res <- run(ex$counts, pK = NULL, samples = samples)
  plot <- plot_scores(res)
  # The count axis is a square root, applied after the bars are stacked.
  expect_s3_class(plot$coordinates, "CoordTrans")
  expect_identical(plot$labels$fill, "call")
  # The artificial doublets of each sample, two per cell, weigh as many as
  # its cells in all.
  made <- ggplot2::ggplot_build(plot)$data[[3]]
  expect_identical(nrow(res$artificial), 800L)
  expect_equal(as.vector(tapply(made$y, made$PANEL, sum)), c(250, 150))
  expect_true(all(tapply(res$artificial$weight, res$artificial$sample, sum) > 0))
  # The classic score has none to show.
  classic <- plot_scores(run(ex$counts, method = "pann", expected_rate = 0.1))
  expect_length(classic$layers, 2)
})

test_that("the sweep plot reads in words and says when the chosen pK sits at the grid's edge", {
  skip_if_not_installed("ggplot2")
  ex <- simulate_counts(n_cells = 300, n_genes = 800, seed = 1)
  set.seed(1)
  sweep <- sweep_pk(ex$counts, pN = c(0.1, 0.2), pK = c(0.02, 0.05, 0.1), verbose = FALSE)
  cases <- list(list(chosen = 0.02, note = "the chosen pK is the smallest of the grid"),
                list(chosen = 0.1, note = "the chosen pK is the largest of the grid"),
                list(chosen = 0.05, note = NA))
  for (case in cases) {
    sweep$chosen <- sweep$pK == case$chosen
    plot <- plot_sweep(sweep)
    expect_false(grepl("bimodality coefficient", plot$labels$y))
    if (is.na(case$note)) expect_identical(plot$labels$subtitle, "dashed: chosen pK")
    else expect_match(plot$labels$subtitle, case$note, fixed = TRUE)
  }
})

test_that("an expected rate can differ by sample, by name or as a function of the cells", {
  ex <- small_set()
  samples <- rep(c("a", "b"), c(240, 160))
  cases <- list(
    list(rate = c(b = 0.05, a = 0.1), want = c(a = 24L, b = 8L)),
    list(rate = function(n) n / 4000, want = c(a = 14L, b = 6L)),
    list(rate = 0.1, want = c(a = 24L, b = 16L))
  )
  for (case in cases) {
    res <- run(ex$counts, samples = samples, expected_rate = case$rate, method = "pann")
    expect_identical(setNames(res$params$n_doublets, res$params$sample), case$want)
    expect_identical(unique(res$params$threshold_from), "expected_rate")
  }
  errors <- list(
    list(rate = c(a = 0.1), samples = samples, msg = "named by sample must name each sample once"),
    list(rate = c(a = 0.1, b = 2), samples = samples, msg = "must be numbers from 0 to 1"),
    list(rate = c(a = 0.1, b = 0.1), samples = NULL, msg = "named by sample must name each sample once"),
    list(rate = c(0.1, 0.2), samples = samples, msg = "must be a number from 0 to 1"),
    list(rate = function(n) 2, samples = NULL, msg = "gave no rate from 0 to 1 for 400 cells"),
    list(rate = c(a = 0.1, b = 0.1, z = 0.2, y = 0.1), samples = samples,
         msg = "names 2 samples that `samples` does not have: \"z\" and \"y\""),
    list(rate = c(a = 0.1, 0.2), samples = samples, msg = "has a rate without a sample name (at position 2)"),
    list(rate = c(a = 0.1, b = 0.2), samples = ifelse(samples == "a", "a", ""),
         msg = "`samples` has cells with an empty sample name")
  )
  for (case in errors) {
    expect_error(run(ex$counts, samples = case$samples, expected_rate = case$rate, method = "pann"),
                 case$msg, fixed = TRUE, class = "pairsieve_input_error")
  }
})

test_that("pN reaches only the runs that use it, and the default score says it ignores it", {
  ex <- small_set()
  # The default score: as many artificial doublets as cells whatever pN.
  expect_warning(given <- run(ex$counts, pK = NULL, pN = 0.1), class = "pairsieve_ignored_argument")
  plain <- run(ex$counts, pK = NULL)
  expect_identical(given$cells, plain$cells)
  expect_identical(given$params$pN, 0.5)
  # With pK, pN sets the pANN column's artificial doublets.
  expect_no_warning(at_pk <- run(ex$counts, pK = 0.05, pN = 0.1))
  expect_identical(at_pk$params$pN, 0.1)
  expect_identical(at_pk$params$k, as.integer(round(0.05 * (400 + round(400 / 0.9 - 400)))))
  # The classic score: 0.25 unless given.
  cases <- list(list(pN = NULL, want = 0.25), list(pN = 0.4, want = 0.4))
  for (case in cases) {
    expect_no_warning(res <- run(ex$counts, method = "pann", pN = case$pN, expected_rate = 0.1))
    expect_identical(res$params$pN, case$want)
    expect_identical(res$params$n_artificial, as.integer(round(400 / (1 - case$want) - 400)))
  }
})

test_that("objects get every per-cell column of the result, and every reader takes them", {
  skip_if_not_installed("SingleCellExperiment")
  ex <- small_set()
  types <- sub("[+].*", "", ex$cell_type)
  samples <- rep(c("a", "b"), 200)
  res <- run(ex$counts, pK = NULL, samples = samples)
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = ex$counts))
  sce <- run(sce, pK = NULL, samples = samples)
  table <- SummarizedExperiment::colData(sce)
  for (column in names(res$cells)) {
    expect_identical(unname(table[[paste0("pairsieve_", column)]]), unname(res$cells[[column]]),
                     info = column)
  }
  expect_identical(doublet_clusters(sce), doublet_clusters(res))
  expect_identical(doublet_clusters(sce, types), doublet_clusters(res, types))
  # A rerun without samples leaves no sample column of the earlier run.
  again <- run(sce, pK = NULL)
  expect_false("pairsieve_sample" %in% names(SummarizedExperiment::colData(again)))
  expect_error(doublet_clusters(SingleCellExperiment::SingleCellExperiment(list(counts = ex$counts))),
               "`res` must be a result of", class = "pairsieve_input_error")
  skip_if_not_installed("SeuratObject")
  seurat <- suppressWarnings(SeuratObject::CreateSeuratObject(counts = ex$counts))
  seurat <- run(seurat, pK = NULL, samples = samples)
  for (column in names(res$cells)) {
    expect_identical(unname(seurat[[]][[paste0("pairsieve_", column)]]), unname(res$cells[[column]]),
                     info = column)
  }
  expect_identical(doublet_clusters(seurat), doublet_clusters(res))
})
