#' Plot the pK sweep
#'
#' The sweep's criterion against pK, with the chosen pK marked; one panel
#' per sample. The criterion says how clearly pANN splits the cells into a
#' low and a high group at each pK, and how steadily over pN: the mean of
#' pANN's bimodality coefficient over pN divided by its variance. A chosen
#' pK at either end of the grid is named in the subtitle: the best size may
#' lie beyond it, so try a grid that reaches further (`pK` of
#' [find_doublets()] or [sweep_pk()]). Needs ggplot2.
#'
#' @param x The result of [sweep_pk()] or of [find_doublets()] (a
#'   `pairsieve_result`, or a `SingleCellExperiment` or `Seurat` object it
#'   returned) run with automatic pK.
#' @return A ggplot object.
#' @examples
#' ex <- simulate_counts(n_cells = 600, n_genes = 1000)
#' set.seed(1)
#' sweep <- sweep_pk(ex$counts, pN = c(0.1, 0.2, 0.3), pK = c(0.01, 0.05, 0.1, 0.2),
#'                   verbose = FALSE)
#' if (requireNamespace("ggplot2", quietly = TRUE)) plot_sweep(sweep)
#' @export
plot_sweep <- function(x) {
  need_package("ggplot2")
  sweep <- if (inherits(x, "pairsieve_sweep")) unclass_sweep(x) else result_of(x)$sweep
  if (is.null(sweep)) abort_input("{.arg x} has no sweep: pK was given, or the default score needed none (the classic score, {.code method = \"pann\"}, chooses pK by a sweep).")
  points <- unique(sweep[, intersect(c("sample", "pK", "criterion", "chosen"), names(sweep))])
  plot <- ggplot2::ggplot(points, ggplot2::aes(x = pK, y = criterion)) +
    ggplot2::geom_line(na.rm = TRUE) +
    ggplot2::geom_point(na.rm = TRUE) +
    ggplot2::geom_vline(data = points[points$chosen, , drop = FALSE],
                        ggplot2::aes(xintercept = pK), colour = "firebrick", linetype = 2) +
    ggplot2::labs(x = "pK (neighbourhood size, share of all points)",
                  y = "how clearly pANN splits the cells in two,\nsteadily over pN (higher: better)",
                  title = "pK sweep", subtitle = paste(c("dashed: chosen pK", sweep_edge_note(points)),
                                                       collapse = "\n"))
  if (has_samples(points)) plot <- plot + ggplot2::facet_wrap(ggplot2::vars(sample), scales = "free_y")
  plot
}

# A note when the chosen pK is the smallest or largest of its grid (in some
# samples): the best size may lie beyond the sizes tried.
sweep_edge_note <- function(points) {
  by <- if (has_samples(points)) split(points, points$sample) else list(points)
  ends <- vapply(by, function(p) {
    chosen <- p$pK[p$chosen][1]
    if (length(unique(p$pK)) < 2 || is.na(chosen)) "" else
      if (chosen == min(p$pK)) "smallest" else if (chosen == max(p$pK)) "largest" else ""
  }, character(1))
  if (all(ends == "")) return(NULL)
  where <- if (has_samples(points)) paste0(" (sample ", paste(names(by)[ends != ""], collapse = ", "), ")") else ""
  side <- unique(ends[ends != ""])
  sprintf("the chosen pK is the %s of the grid%s: the best may lie beyond; try %s pK values",
          paste(side, collapse = " or "), where,
          if (identical(side, "smallest")) "smaller" else if (identical(side, "largest")) "larger" else "further")
}

#' Plot the doublet scores
#'
#' Histogram of the real cells' doublet scores (the score the calls rank
#' by: the combined score by default, pANN with `method = "pann"`), with
#' the lowest score called a doublet (`params$threshold`; where an expected
#' rate's count cuts through equal scores, some cells at that score are
#' singlets); one panel per sample. The count axis is on a square-root
#' scale, so that the few called cells' bars stay visible beside the
#' singlets' peak near 0. With the default score, a green line shows the
#' artificial doublets' scores (`res$artificial`), each weighing as much as
#' it counted in setting the threshold, scaled to as many as the cells:
#' where the threshold falls between them and the cells' peak. Needs
#' ggplot2.
#'
#' @param x The result of [find_doublets()]: a `pairsieve_result`, or a
#'   `SingleCellExperiment` or `Seurat` object it returned.
#' @param bins Number of histogram bins, of equal width from 0 to 1.
#' @return A ggplot object.
#' @examples
#' ex <- simulate_counts(n_cells = 600, n_genes = 1000)
#' set.seed(1)
#' res <- find_doublets(ex$counts, expected_rate = 0.08, pK = 0.05, verbose = FALSE)
#' if (requireNamespace("ggplot2", quietly = TRUE)) plot_scores(res)
#' @export
plot_scores <- function(x, bins = 50) {
  need_package("ggplot2")
  check_count(bins, "bins")
  res <- result_of(x)
  cells <- res$cells
  cells$call <- factor(cells$call, levels = c("Singlet", "Doublet"))
  thresholds <- res$params[!is.na(res$params$threshold), c("sample", "threshold"), drop = FALSE]
  # Results made before the score existed hold only pANN, which their
  # calls ranked by.
  if (is.null(cells$score)) cells$score <- cells$pANN
  # Scores lie in [0, 1]: bins from 0 to 1 exactly, so that no bar runs past
  # either end whatever the lowest and highest scores.
  breaks <- seq(0, 1, length.out = bins + 1)
  made <- artificial_scores(res)
  plot <- ggplot2::ggplot(cells, ggplot2::aes(x = score, fill = call)) +
    ggplot2::geom_histogram(breaks = breaks, na.rm = TRUE) +
    ggplot2::geom_vline(data = thresholds, ggplot2::aes(xintercept = threshold),
                        linetype = 2)
  if (!is.null(made)) {
    # Drawn as the outline of their own histogram over the cells' bins
    # (straight steps stay straight on the square-root axis).
    plot <- plot + ggplot2::geom_step(ggplot2::aes(x = score, y = count, colour = what),
                                      data = binned_outline(made, breaks), inherit.aes = FALSE,
                                      direction = "hv", linewidth = 0.6) +
      ggplot2::scale_colour_manual(values = c("artificial doublets" = artificial_colour), name = NULL) +
      ggplot2::guides(fill = ggplot2::guide_legend(order = 1), colour = ggplot2::guide_legend(order = 2))
  }
  # A square-root axis, applied after the bars are stacked: the singlets'
  # peak near 0 would otherwise flatten the called cells' bars.
  plot <- plot + ggplot2::coord_trans(y = "sqrt") +
    # Ticks evenly spaced on the square-root scale (0, 25, 100, 225, ...).
    ggplot2::scale_y_continuous(breaks = function(limits) unique(pretty(sqrt(pmax(limits, 0)))^2)) +
    ggplot2::scale_fill_manual(values = c(Singlet = "grey60", Doublet = "firebrick"), drop = FALSE) +
    ggplot2::labs(x = "doublet score", y = "cells (square-root scale)", fill = "call",
                  title = "Doublet scores of the real cells",
                  subtitle = paste0("dashed: lowest score called a doublet",
                                    if (!is.null(made)) "\ngreen: artificial doublets, as they counted for the threshold, scaled to the cells"))
  if (has_samples(cells)) plot <- plot + ggplot2::facet_wrap(ggplot2::vars(sample), scales = "free_y")
  plot
}

#' Plot the cells on two dimensions
#'
#' The real cells of a [find_doublets()] run on two dimensions of the
#' principal components it scored them on, coloured by their doublet score
#' or their call. Optionally with the artificial doublets of that run, and
#' with known doublets marked by shape. One panel per sample: each sample
#' has its own components. Needs ggplot2, and uwot for `method = "umap"`.
#'
#' The cells that matter are drawn last, on top of the others: the highest
#' scores, or with `colour = "call"` the called doublets, drawn larger; known
#' doublets last of all, as larger triangles.
#'
#' Doublets of two different cell types lie between the clusters of those
#' types, where the artificial doublets are; that is what the score measures.
#'
#' @param x The result of [find_doublets()]: a `pairsieve_result`, or a
#'   `SingleCellExperiment` or `Seurat` object it returned.
#' @param colour `"score"` (the doublet score the calls rank by) or `"call"`.
#' @param truth Optional logical vector, one per cell in the order of the
#'   cells: known doublets (`TRUE`) are drawn as triangles.
#' @param artificial Also draw the artificial doublets (as green crosses).
#' @param method `"pca"`: the first two principal components; `"umap"`: a
#'   UMAP (by uwot, with its own randomness: set a seed) of the components
#'   kept by the run (at most 10), computed per sample, with the artificial
#'   doublets when they are drawn. A run on a single component
#'   (`n_pcs = 1`) can only be drawn as a UMAP.
#' @return A ggplot object.
#' @examples
#' ex <- simulate_counts(n_cells = 600, n_genes = 1000)
#' set.seed(1)
#' res <- find_doublets(ex$counts, expected_rate = 0.08, pK = 0.05, verbose = FALSE)
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   plot_embedding(res, truth = ex$is_doublet)
#'   plot_embedding(res, colour = "call", artificial = TRUE)
#' }
#' @export
plot_embedding <- function(x, colour = c("score", "call"), truth = NULL, artificial = FALSE,
                           method = c("pca", "umap")) {
  need_package("ggplot2")
  colour <- match.arg(colour)
  method <- match.arg(method)
  res <- result_of(x)
  emb <- res$embedding
  if (is.null(emb)) {
    abort_input("{.arg x} has no embedding: it comes from an older version of {.fn find_doublets}; run it again.")
  }
  check_flag(artificial, "artificial")
  n <- nrow(res$cells)
  if (!is.null(truth) && (!is.logical(truth) || length(truth) != n || anyNA(truth))) {
    abort_input("{.arg truth} must be a logical vector without NA, one value per cell ({n}).")
  }
  if (method == "pca" && ncol(emb$real) < 2) {
    abort_input(c("{.arg x} was scored on a single principal component: there is no second one to draw.",
                  i = "Draw it with {.code method = \"umap\"}, or run {.fn find_doublets} with {.arg n_pcs} of 2 or more."))
  }
  if (method == "umap") need_package("uwot")

  sample <- if (has_samples(res$cells)) as.character(res$cells$sample) else rep(NA_character_, n)
  art_sample <- as.character(emb$artificial_sample)
  coords <- two_dimensions(emb, sample, art_sample, artificial, method)
  axes <- if (method == "pca") c("PC1", "PC2") else c("UMAP1", "UMAP2")
  label <- if (is.null(res$cells$score)) "pANN" else "score"
  kinds <- c("cell", "known singlet", "known doublet", "artificial doublet")
  cells <- data.frame(d1 = coords$real[, 1], d2 = coords$real[, 2], sample = sample,
                      score = score_of(res),
                      call = factor(res$cells$call, levels = c("Singlet", "Doublet")),
                      kind = factor(if (is.null(truth)) "cell" else
                        ifelse(truth, "known doublet", "known singlet"), levels = kinds))
  # Known doublets are drawn last, on top, as larger triangles; before them
  # the called doublets (with colour = "call", larger) or the highest scores.
  called <- colour == "call" & cells$call == "Doublet"
  cells$size <- ifelse(cells$kind == "known doublet", 2.4,
                       ifelse(called, 2.2, if (colour == "call") 1.1 else 1.3))
  cells <- cells[order(cells$kind == "known doublet", called, cells$score), , drop = FALSE]

  shown <- intersect(kinds, c(as.character(cells$kind), if (artificial) "artificial doublet"))
  # Shapes tell kinds apart only with known doublets or artificial ones.
  shape_legend <- !is.null(truth) || artificial
  plot <- ggplot2::ggplot(mapping = ggplot2::aes(x = d1, y = d2))
  if (artificial) {
    made <- data.frame(d1 = coords$artificial[, 1], d2 = coords$artificial[, 2],
                       sample = art_sample, kind = factor("artificial doublet", levels = kinds))
    plot <- plot + ggplot2::geom_point(ggplot2::aes(shape = kind), data = made,
                                       colour = artificial_colour, size = 1, stroke = 0.5, alpha = 0.7)
  }
  mapped <- if (colour == "score") ggplot2::aes(colour = score, shape = kind, size = size) else
    ggplot2::aes(colour = call, shape = kind, size = size)
  plot <- plot +
    ggplot2::geom_point(mapped, data = cells[cells$kind != "known doublet", , drop = FALSE]) +
    ggplot2::geom_point(mapped, data = cells[cells$kind == "known doublet", , drop = FALSE]) +
    ggplot2::scale_size_identity() +
    ggplot2::scale_shape_manual(values = c("cell" = 16, "known singlet" = 16,
                                           "known doublet" = 17, "artificial doublet" = 3),
                                breaks = shown, name = NULL,
                                guide = if (shape_legend) "legend" else "none") +
    ggplot2::labs(x = axes[1], y = axes[2],
                  title = if (colour == "score") paste("Cells coloured by", label) else
                    "Cells coloured by call")
  plot <- plot + if (colour == "score") {
    ggplot2::scale_colour_viridis_c(name = label, option = "plasma", end = 0.95)
  } else {
    ggplot2::scale_colour_manual(values = c(Singlet = "grey60", Doublet = "firebrick"),
                                 drop = FALSE, name = NULL)
  }
  if (shape_legend) {
    # Fixed orders: without them ggplot2 orders the legends by a hash of
    # their contents, which varied from one session to the next.
    plot <- plot + ggplot2::guides(shape = ggplot2::guide_legend(order = 1, override.aes = list(
      colour = ifelse(shown == "artificial doublet", artificial_colour, "grey30"), size = 2.5)))
  }
  if (colour == "call") {
    plot <- plot + ggplot2::guides(colour = ggplot2::guide_legend(order = 2, override.aes = list(size = c(1.5, 2.5))))
  }
  if (method == "pca") plot <- plot + ggplot2::theme(aspect.ratio = 1)
  if (has_samples(cells)) {
    plot <- plot + ggplot2::facet_wrap(ggplot2::vars(sample), scales = "free")
  }
  plot
}

# The artificial doublets of a result with their weights scaled, sample by
# sample, to sum to that sample's number of cells; NULL when the result has
# none (the classic score, or a result of an earlier version).
artificial_scores <- function(res) {
  made <- res$artificial
  if (is.null(made) || nrow(made) == 0) return(NULL)
  made <- made[stats::complete.cases(made[, c("score", "weight")]), , drop = FALSE]
  n <- if (has_samples(res$cells)) table(res$cells$sample[!is.na(res$cells$score)]) else
    c(sum(!is.na(res$cells$score)))
  key <- if (has_samples(res$cells)) as.character(made$sample) else rep(1L, nrow(made))
  total <- tapply(made$weight, key, sum)
  made$weight <- made$weight * as.vector(n[key]) / as.vector(total[as.character(key)])
  made <- made[is.finite(made$weight), , drop = FALSE]
  if (nrow(made) == 0) return(NULL)
  made$what <- "artificial doublets"
  made
}

# The weighted counts of `made` (artificial_scores()) in the bins of
# `breaks`, per sample, as the points of a step outline: each bin's left
# edge with its count, then the right end back at 0.
binned_outline <- function(made, breaks) {
  key <- if (is.null(made$sample) || all(is.na(made$sample))) rep("", nrow(made)) else made$sample
  parts <- lapply(split(seq_len(nrow(made)), key, drop = TRUE), function(rows) {
    bin <- findInterval(made$score[rows], breaks, rightmost.closed = TRUE, all.inside = TRUE)
    count <- tapply(made$weight[rows], factor(bin, levels = seq_len(length(breaks) - 1)), sum)
    count[is.na(count)] <- 0
    data.frame(sample = made$sample[rows[1]], score = breaks,
               count = c(as.vector(count), 0), what = made$what[rows[1]])
  })
  do.call(rbind, parts)
}

# Green is in neither the score's palette nor the calls' colours.
artificial_colour <- "#1B9E77"

# Two coordinates per real (and artificial) point: the first two components,
# or a UMAP of the kept components computed sample by sample. The cells of a
# failed sample have no components, and no coordinates either way.
two_dimensions <- function(emb, sample, art_sample, artificial, method) {
  if (method == "pca") {
    return(list(real = emb$real[, 1:2, drop = FALSE], artificial = emb$artificial[, 1:2, drop = FALSE]))
  }
  real <- matrix(NA_real_, nrow(emb$real), 2)
  made <- matrix(NA_real_, nrow(emb$artificial), 2)
  placed <- stats::complete.cases(emb$real)
  for (s in unique(sample[placed])) {
    rows <- which(sample %in% s & placed)
    art_rows <- if (artificial) which(art_sample %in% s) else integer()
    points <- rbind(emb$real[rows, , drop = FALSE], emb$artificial[art_rows, , drop = FALSE])
    layout <- uwot::umap(points, n_neighbors = min(15, nrow(points) - 1), n_threads = 1)
    real[rows, ] <- layout[seq_along(rows), ]
    made[art_rows, ] <- layout[-seq_along(rows), ]
  }
  list(real = real, artificial = made)
}

# The score the calls rank by.
score_of <- function(res) if (is.null(res$cells$score)) res$cells$pANN else res$cells$score

has_samples <- function(table) "sample" %in% names(table) && !all(is.na(table$sample))

# The pairsieve_result of a result or of an object find_doublets() returned.
result_of <- function(x, arg = "x") {
  res <- if (inherits(x, "pairsieve_result")) {
    x
  } else if (methods::is(x, "SummarizedExperiment")) {
    S4Vectors::metadata(x)$pairsieve
  } else if (inherits(x, "Seurat")) {
    SeuratObject::Misc(x, slot = "pairsieve")
  }
  if (!inherits(res, "pairsieve_result")) {
    abort_input("{.arg {arg}} must be a result of {.fn find_doublets} (or an object it returned), not {.cls {class(x)[1]}}.")
  }
  res
}

# Column names used inside ggplot2::aes().
utils::globalVariables(c("pK", "criterion", "pANN", "threshold", "sample", "d1", "d2", "score",
                         "kind", "size", "Freq", "origin", "confidence", "weight", "what",
                         "bar", "count"))

#' Plot the origins of the called doublets
#'
#' For the cells called doublets, how many come from each pair of clusters
#' (`res$cells$origin`, given by the default score, from `clusters` or
#' from the clusters the run finds), most frequent first, shaded and
#' labelled by the mean confidence of the pair's calls (the share of the
#' cell's artificial neighbours' votes that went to that pair). One panel
#' per sample: clusters are found within each sample. When there are more
#' pairs than `top`, the subtitle says how many are left out. Needs
#' ggplot2.
#'
#' @param x The result of [find_doublets()] with the default score (a
#'   `pairsieve_result`, or a `SingleCellExperiment` or `Seurat` object it
#'   returned).
#' @param top Show at most this many pairs.
#' @return A ggplot object.
#' @examples
#' ex <- simulate_counts(n_cells = 600, n_genes = 1500, n_types = 3)
#' set.seed(1)
#' res <- find_doublets(ex$counts, clusters = sub("[+].*", "", ex$cell_type), verbose = FALSE)
#' if (requireNamespace("ggplot2", quietly = TRUE)) plot_origins(res)
#' @export
plot_origins <- function(x, top = 20) {
  need_package("ggplot2")
  check_count(top, "top")
  cells <- result_of(x)$cells
  called <- cells[cells$call %in% "Doublet" & !is.na(cells$origin), , drop = FALSE]
  if (nrow(called) == 0) {
    abort_input("{.arg x} has no called doublet with an origin: run {.fn find_doublets} with the default score, and with {.arg clusters} or the {.pkg igraph} package.")
  }
  by_sample <- has_samples(called)
  group <- if (by_sample) as.character(called$sample) else rep("", nrow(called))
  pairs <- split(seq_len(nrow(called)), group)
  shown <- lapply(seq_along(pairs), function(j) {
    g <- names(pairs)[j]
    rows <- called[pairs[[j]], , drop = FALSE]
    counts <- as.data.frame(table(origin = rows$origin), stringsAsFactors = FALSE)
    counts$confidence <- as.vector(tapply(rows$origin_confidence, rows$origin, mean)[counts$origin])
    counts <- counts[order(-counts$Freq, counts$origin), , drop = FALSE]
    counts$left_out <- max(0L, nrow(counts) - top)
    counts$sample <- g
    utils::head(counts, top)
  })
  counts <- do.call(rbind, shown)
  left_out <- tapply(counts$left_out, counts$sample, `[`, 1)
  # Bars ordered within each panel: the sample joins the level, the label
  # drops it again.
  counts$bar <- factor(paste(counts$sample, counts$origin, sep = "\r"),
                       levels = rev(paste(counts$sample, counts$origin, sep = "\r")))
  note <- if (any(left_out > 0)) {
    if (by_sample) {
      sprintf("\nthe %d most frequent pairs per sample; more left out in %s", top,
              paste(names(left_out)[left_out > 0], collapse = ", "))
    } else {
      sprintf("\nthe %d most frequent of %d pairs shown (%d left out: raise `top`)", top,
              top + left_out[[1]], left_out[[1]])
    }
  } else ""
  plot <- ggplot2::ggplot(counts, ggplot2::aes(x = Freq, y = bar, fill = confidence)) +
    ggplot2::geom_col() +
    ggplot2::geom_text(ggplot2::aes(label = sprintf("%.2f", confidence)), hjust = -0.15,
                       size = 3, colour = "grey20") +
    ggplot2::scale_y_discrete(labels = function(x) sub(".*\r", "", x)) +
    ggplot2::scale_x_continuous(expand = ggplot2::expansion(mult = c(0, 0.15))) +
    # The shading spans the confidences shown, so that pairs that differ
    # little still differ in colour; the labels give the values.
    ggplot2::scale_fill_viridis_c("mean\nconfidence", option = "plasma", end = 0.9) +
    ggplot2::labs(x = "called doublets", y = "pair of clusters",
                  title = "Likely origins of the called doublets",
                  subtitle = paste0("the pair whose artificial doublets lie nearest to each call; labels: mean confidence",
                                    note))
  if (by_sample) plot <- plot + ggplot2::facet_wrap(ggplot2::vars(sample), scales = "free_y")
  plot
}
