test_that("the embedding holds the very points each cell was scored among", {
  ex <- small_set()
  samples <- rep(c("s2", "s1"), length.out = 400)
  cases <- list(
    list(name = "pK given", args = list(pK = 0.05)),
    list(name = "pK chosen, scores from the sweep", args = list(pK = NULL)),
    list(name = "pK chosen, scores from a new run", args = list(pK = NULL, pN = 0.22)),
    list(name = "samples", args = list(pK = 0.05, samples = samples))
  )
  for (case in cases) {
    set.seed(5)
    res <- do.call(find_doublets, c(list(ex$counts, verbose = FALSE), case$args))
    emb <- res$embedding
    expect_identical(rownames(emb$real), colnames(ex$counts), info = case$name)
    expect_identical(colnames(emb$real), paste0("PC", 1:10), info = case$name)
    expect_identical(nrow(emb$artificial), sum(res$params$n_artificial), info = case$name)
    for (i in seq_len(nrow(res$params))) {
      p <- res$params[i, ]
      cells <- if (is.na(p$sample)) rep(TRUE, 400) else samples == p$sample
      made <- if (is.na(p$sample)) is.na(emb$artificial_sample) else
        emb$artificial_sample %in% p$sample
      expect_identical(sum(made), p$n_artificial, info = case$name)
      # Scoring these points again gives the run's scores exactly.
      points <- rbind(emb$real[cells, ], emb$artificial[made, ])
      expect_identical(pann(points, sum(cells), p$k), res$cells$pANN[cells], info = case$name)
    }
  }
})

test_that("plot_embedding draws every cell, and the artificial doublets on request", {
  skip_if_not_installed("ggplot2")
  ex <- small_set()
  set.seed(1)
  res <- find_doublets(ex$counts, expected_rate = 0.1, pK = 0.05, verbose = FALSE)
  layers <- function(plot) lapply(ggplot2::ggplot_build(plot)$data, as.data.frame)
  n_art <- res$params$n_artificial

  plain <- layers(plot_embedding(res))
  expect_identical(sum(vapply(plain, nrow, 1L)), 400L)
  expect_setequal(unlist(lapply(plain, `[[`, "x")), res$embedding$real[, 1])

  marked <- layers(plot_embedding(res, colour = "call", truth = ex$is_doublet, artificial = TRUE))
  expect_length(marked, 3)
  expect_identical(nrow(marked[[1]]), n_art)
  expect_setequal(marked[[1]]$y, res$embedding$artificial[, 2])
  # Known doublets are the triangles, drawn last; called doublets are red.
  expect_identical(nrow(marked[[3]]), sum(ex$is_doublet))
  expect_true(all(marked[[3]]$shape == 17))
  cells <- rbind(marked[[2]], marked[[3]])
  expect_identical(sum(cells$colour == "firebrick"), sum(res$cells$call == "Doublet"))

  skip_if_not_installed("uwot")
  set.seed(1)
  umap <- layers(plot_embedding(res, method = "umap", artificial = TRUE))
  expect_identical(vapply(umap, nrow, 1L), c(n_art, 400L, 0L))
  expect_true(all(is.finite(umap[[2]]$x)))
})

test_that("plot_embedding reads the results that objects carry", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("SingleCellExperiment")
  ex <- small_set()
  coordinates <- function(plot) ggplot2::ggplot_build(plot)$data[[1]][, c("x", "y")]
  set.seed(1)
  reference <- coordinates(plot_embedding(find_doublets(ex$counts, pK = 0.05, verbose = FALSE)))

  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = ex$counts))
  set.seed(1)
  plot <- plot_embedding(find_doublets(sce, pK = 0.05, verbose = FALSE))
  expect_s3_class(plot, "ggplot")
  expect_identical(coordinates(plot), reference)

  skip_if_not_installed("SeuratObject")
  seurat <- suppressWarnings(SeuratObject::CreateSeuratObject(ex$counts))
  set.seed(1)
  plot <- plot_embedding(find_doublets(seurat, pK = 0.05, verbose = FALSE))
  expect_s3_class(plot, "ggplot")
  expect_identical(coordinates(plot), reference)
})

test_that("plot_embedding says what it cannot draw", {
  skip_if_not_installed("ggplot2")
  ex <- small_set()
  set.seed(1)
  res <- find_doublets(ex$counts, pK = 0.05, verbose = FALSE)
  old <- res
  old$embedding <- NULL
  cases <- list(
    list(x = old, args = list(), msg = "has no embedding"),
    list(x = res$cells, args = list(), msg = "must be a result of"),
    list(x = res, args = list(truth = ex$is_doublet[-1]), msg = "one value per cell \\(400\\)"),
    list(x = res, args = list(truth = ifelse(ex$is_doublet, "yes", "no")), msg = "must be a logical"),
    list(x = res, args = list(artificial = NA), msg = "must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(do.call(plot_embedding, c(list(case$x), case$args)), case$msg,
                 class = "pairsieve_input_error", info = case$msg)
  }
  expect_error(plot_embedding(res, colour = "pANN"), "should be one of")
})
