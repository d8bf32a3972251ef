#' Plot the pK sweep
#'
#' The sweep's criterion (mean bimodality coefficient over pN divided by its
#' variance) against pK, with the chosen pK marked; one panel per sample.
#' Needs ggplot2.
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
  if (is.null(sweep)) abort_input("{.arg x} has no sweep: pK was given, not chosen.")
  points <- unique(sweep[, intersect(c("sample", "pK", "criterion", "chosen"), names(sweep))])
  plot <- ggplot2::ggplot(points, ggplot2::aes(x = pK, y = criterion)) +
    ggplot2::geom_line(na.rm = TRUE) +
    ggplot2::geom_point(na.rm = TRUE) +
    ggplot2::geom_vline(data = points[points$chosen, , drop = FALSE],
                        ggplot2::aes(xintercept = pK), colour = "firebrick", linetype = 2) +
    ggplot2::labs(x = "pK", y = "mean / variance of the bimodality coefficient over pN",
                  title = "pK sweep", subtitle = "dashed: chosen pK")
  if (has_samples(points)) plot <- plot + ggplot2::facet_wrap(ggplot2::vars(sample), scales = "free_y")
  plot
}

#' Plot the pANN scores
#'
#' Histogram of the real cells' pANN, with the threshold above which cells
#' were called doublets; one panel per sample. Needs ggplot2.
#'
#' @param x The result of [find_doublets()]: a `pairsieve_result`, or a
#'   `SingleCellExperiment` or `Seurat` object it returned.
#' @param bins Number of histogram bins.
#' @return A ggplot object.
#' @examples
#' ex <- simulate_counts(n_cells = 600, n_genes = 1000)
#' set.seed(1)
#' res <- find_doublets(ex$counts, expected_rate = 0.08, pK = 0.05, verbose = FALSE)
#' if (requireNamespace("ggplot2", quietly = TRUE)) plot_scores(res)
#' @export
plot_scores <- function(x, bins = 50) {
  need_package("ggplot2")
  res <- result_of(x)
  cells <- res$cells
  cells$call <- factor(cells$call, levels = c("Singlet", "Doublet"))
  thresholds <- res$params[!is.na(res$params$threshold), c("sample", "threshold"), drop = FALSE]
  plot <- ggplot2::ggplot(cells, ggplot2::aes(x = pANN, fill = call)) +
    ggplot2::geom_histogram(bins = bins, boundary = 0) +
    ggplot2::geom_vline(data = thresholds, ggplot2::aes(xintercept = threshold),
                        linetype = 2) +
    ggplot2::scale_fill_manual(values = c(Singlet = "grey60", Doublet = "firebrick"), drop = FALSE) +
    ggplot2::labs(x = "pANN", y = "cells", fill = NULL,
                  title = "pANN of the real cells", subtitle = "dashed: lowest pANN called a doublet")
  if (has_samples(cells)) plot <- plot + ggplot2::facet_wrap(ggplot2::vars(sample), scales = "free_y")
  plot
}

has_samples <- function(table) "sample" %in% names(table) && !all(is.na(table$sample))

# The pairsieve_result of a result or of an object find_doublets() returned.
result_of <- function(x) {
  res <- if (inherits(x, "pairsieve_result")) {
    x
  } else if (methods::is(x, "SummarizedExperiment")) {
    S4Vectors::metadata(x)$pairsieve
  } else if (inherits(x, "Seurat")) {
    SeuratObject::Misc(x, slot = "pairsieve")
  }
  if (!inherits(res, "pairsieve_result")) {
    abort_input("{.arg x} must be a result of {.fn find_doublets}.")
  }
  res
}

# Column names used inside ggplot2::aes().
utils::globalVariables(c("pK", "criterion", "pANN", "threshold", "sample"))
