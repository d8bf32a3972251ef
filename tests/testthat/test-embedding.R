test_that("the embedding holds the very points each cell was scored among", {
  ex <- small_set()
  samples <- rep(c("s2", "s1"), length.out = 400)
  cases <- list(
    list(name = "pK given", args = list(pK = 0.05)),
    list(name = "pK chosen, scores from the sweep", args = list(pK = NULL)),
    list(name = "pK chosen, scores from a new run", args = list(pK = NULL, pN = 0.22, method = "pann")),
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

# The texts of a plot's legends, as drawn.
legend_text <- function(plot) {
  labels_of <- function(grob) {
    own <- if (is.character(grob$label)) grob$label
    c(own, unlist(lapply(c(grob$grobs, grob$children), labels_of)))
  }
  table <- ggplot2::ggplotGrob(plot)
  unname(labels_of(table$grobs[[which(table$layout$name == "guide-box")]]))
}

test_that("the plots set the calls apart, show only legends that mean something and keep to [0, 1]", {
  skip_if_not_installed("ggplot2")
  ex <- small_set()
  set.seed(1)
  res <- find_doublets(ex$counts, expected_rate = 0.1, pK = 0.05, verbose = FALSE)
  called <- sum(res$cells$call == "Doublet")

  # Called doublets come last (on top) and larger than every singlet.
  cells <- ggplot2::ggplot_build(plot_embedding(res, colour = "call"))$data[[1]]
  last <- seq(nrow(cells) - called + 1, nrow(cells))
  expect_identical(unique(cells$colour[last]), "firebrick")
  expect_identical(unique(cells$colour[-last]), "grey60")
  expect_gt(min(cells$size[last]), max(cells$size[-last]))

  # Shapes get a legend only when they tell kinds of points apart.
  legends <- list(
    list(args = list(colour = "call"), text = c("Singlet", "Doublet")),
    list(args = list(colour = "call", truth = ex$is_doublet),
         text = c("known singlet", "known doublet", "Singlet", "Doublet")),
    list(args = list(colour = "call", artificial = TRUE),
         text = c("cell", "artificial doublet", "Singlet", "Doublet"))
  )
  for (legend in legends) {
    plot <- do.call(plot_embedding, c(list(res), legend$args))
    expect_identical(legend_text(plot), legend$text, info = deparse(names(legend$args)))
  }

  # Histogram bars stay within [0, 1], even with scores at both ends.
  ends <- res
  ends$cells$score[1:2] <- c(0, 1)
  for (bins in c(7, 50)) {
    bars <- ggplot2::ggplot_build(plot_scores(ends, bins = bins))$data[[1]]
    expect_gte(min(bars$xmin), 0)
    expect_lte(max(bars$xmax), 1 + 1e-12)
    expect_identical(sum(bars$count), 400, info = bins)
  }
})

test_that("a run on one component cannot be drawn on two of them, and says so", {
  skip_if_not_installed("ggplot2")
  ex <- small_set()
  set.seed(1)
  res <- find_doublets(ex$counts, expected_rate = 0.1, pK = 0.05, n_pcs = 1, verbose = FALSE)
  expect_error(plot_embedding(res), "scored on a single principal component",
               class = "pairsieve_input_error")
  skip_if_not_installed("uwot")
  set.seed(1)
  layers <- ggplot2::ggplot_build(plot_embedding(res, method = "umap"))$data
  expect_identical(sum(vapply(layers, nrow, 1L)), 400L)
})
