#' pairsieve: doublet detection with artificial doublets
#'
#' Finds doublets, droplets that captured two cells, in single-cell RNA-seq
#' counts. Real cells are mixed with artificial doublets made from random
#' pairs of real cells. By default each real cell is scored by two kinds of
#' evidence together: how many of its nearest neighbours are artificial, and
#' how strongly it detects together genes that single cells rarely detect
#' together; the classic score, the proportion of artificial nearest
#' neighbours (pANN), is given too. The numeric work runs in native code on a
#' pool of `threads` workers started for each call; results are identical for
#' any number of threads.
#'
#' @section The work, in order:
#' 1. **Counts.** Raw counts, genes x cells: a sparse or dense matrix, a
#'    `SingleCellExperiment` or a `Seurat` object. [eccite] holds real cells
#'    with doublets known from their hashtags; [simulate_counts()] makes
#'    counts with known doublets of any size.
#' 2. **Calls.** [find_doublets()] runs everything: artificial doublets,
#'    principal components, the choice of pK, the scores and the calls, per
#'    sample if asked. Set a seed first with [set.seed()].
#' 3. **Checks.** [plot_sweep()] shows how pK was chosen, [plot_scores()]
#'    where the calls start, and [plot_embedding()] where the called cells
#'    and the artificial doublets lie.
#'
#' The vignette, `vignette("pairsieve")`, goes through these steps on
#' [eccite] and discusses the choices: `expected_rate`, clusters and
#' homotypic doublets, samples and what the score cannot see.
#'
#' @section Building blocks:
#' The steps of [find_doublets()] are available on their own:
#' [simulate_doublets()] makes artificial doublets; [sweep_pk()] (with
#' [default_pk()], [default_pn()] and [bimodality_coefficient()]) chooses
#' pK; [nearest_neighbors()], [pann()] and [pann_sweep()] search neighbours
#' and score cells in given coordinates, such as those of
#' [example_embedding()].
#'
#' @useDynLib pairsieve, .registration = TRUE
#' @importFrom methods as new
#' @importClassesFrom Matrix dgCMatrix
#' @importMethodsFrom Matrix coerce
"_PACKAGE"
