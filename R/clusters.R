#' Clusters made of doublets
#'
#' A cluster of doublets lies between the two kinds of cells it is made of,
#' and holds many high scores. For each cluster, the share of its cells
#' called doublets, their mean score, and whether its centre sits between
#' the centres of two other clusters, as a mix of them would.
#'
#' The centres are the mean principal components of the clusters' cells in
#' the run's embedding (`res$embedding$real`). For every pair of other
#' clusters, the cluster's centre is projected on the segment between the
#' pair's centres: `mix` is the share of the first of the pair in the
#' nearest point of the segment, `residual` the distance to that point
#' divided by the distance to the nearest other centre. A cluster is
#' `between` two others when that nearest mix holds each of them at least
#' 20% and the residual is below 0.5: it lies nearer to the line joining
#' them than to any single cluster. The pair with the smallest residual is
#' reported. The components are those of log-normalised expression, where a
#' doublet's profile is close to the mean of its parents' profiles, so this
#' is a quick look, not a test. With samples, each sample has its own
#' components, so clusters are taken within each sample; the cells of a
#' sample that failed (no scores) are left out.
#'
#' @param res A result of [find_doublets()] (also from the metadata of a
#'   `SingleCellExperiment` or `Seurat` object).
#' @param clusters The cluster of each cell, in the order of `res$cells`;
#'   by default the run's own (`res$cells$cluster`: the clusters given to
#'   [find_doublets()], or those it found).
#' @return A data frame, one row per cluster (per sample with samples), the
#'   most suspicious first (clusters between two others, then by the share
#'   called): `sample` (with samples), `cluster`, `n_cells`, `n_called`,
#'   `called_share`, `mean_score`, `between`, `parents` (the two clusters of
#'   the nearest mix, joined by `"+"`; `NA` with fewer than three clusters),
#'   `mix` and `residual`.
#' @seealso [find_doublets()], [plot_embedding()].
#' @examples
#' ex <- simulate_counts(n_cells = 600, n_genes = 1500, n_types = 3)
#' set.seed(1)
#' res <- find_doublets(ex$counts, verbose = FALSE)
#' doublet_clusters(res, ex$cell_type)
#' # The clusters the run found itself
#' doublet_clusters(res)
#' @export
doublet_clusters <- function(res, clusters = res$cells$cluster) {
  if (!inherits(res, "pairsieve_result")) {
    abort_input("{.arg res} must be a result of {.fn find_doublets}, not {.cls {class(res)[1]}}.")
  }
  # The cells of a sample that failed have no score, call or components
  # (nor clusters of the run's own): they are left out.
  failed <- is.na(res$cells$score)
  if (all(failed)) abort_input("{.arg res} holds no scored cell: every sample failed.")
  if (is.null(clusters) || all(is.na(clusters[!failed]))) {
    abort_input("{.arg res} holds no clusters (the classic score, igraph not installed, or a result of an earlier version): give {.arg clusters}.")
  }
  clusters <- check_grouping(clusters, "clusters", nrow(res$cells), unused = failed)
  samples <- res$cells$sample
  kept <- which(!failed)
  groups <- if (is.null(samples)) list(kept) else split(kept, samples[kept], drop = TRUE)
  rows <- lapply(seq_along(groups), function(g) {
    cells <- groups[[g]]
    table <- cluster_table(res$cells[cells, , drop = FALSE], droplevels(clusters[cells]),
                           res$embedding$real[cells, , drop = FALSE])
    if (!is.null(samples)) table <- cbind(sample = names(groups)[g], table)
    table
  })
  out <- do.call(rbind, rows)
  out <- out[order(!out$between, -out$called_share, -out$mean_score), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The table of one sample's clusters.
cluster_table <- function(cells, clusters, pcs) {
  levels <- levels(clusters)
  n <- tabulate(clusters, length(levels))
  called <- tabulate(clusters[cells$call == "Doublet"], length(levels))
  centres <- rowsum(pcs, clusters, reorder = TRUE) / n
  mixes <- lapply(seq_along(levels), function(i) nearest_mix(centres, i))
  data.frame(cluster = levels, n_cells = n, n_called = called, called_share = called / n,
             mean_score = as.vector(tapply(cells$score, clusters, mean)),
             between = vapply(mixes, `[[`, logical(1), "between"),
             parents = vapply(mixes, function(m) if (is.na(m$a)) NA_character_ else
               paste(levels[m$a], levels[m$b], sep = "+"), character(1)),
             mix = vapply(mixes, `[[`, numeric(1), "mix"),
             residual = vapply(mixes, `[[`, numeric(1), "residual"))
}

# The mix of two other centres nearest to centre i (see doublet_clusters()).
nearest_mix <- function(centres, i) {
  others <- setdiff(seq_len(nrow(centres)), i)
  none <- list(a = NA_integer_, b = NA_integer_, mix = NA_real_, residual = NA_real_, between = FALSE)
  if (length(others) < 2) return(none)
  c0 <- centres[i, ]
  # A centre on another one is near no line between two others.
  nearest <- max(min(sqrt(colSums((t(centres[others, , drop = FALSE]) - c0)^2))), .Machine$double.xmin)
  best <- none
  for (pair in utils::combn(others, 2, simplify = FALSE)) {
    a <- centres[pair[1], ]
    b <- centres[pair[2], ]
    span <- sum((a - b)^2)
    mix <- if (span > 0) min(1, max(0, sum((c0 - b) * (a - b)) / span)) else 0.5
    residual <- sqrt(sum((c0 - (mix * a + (1 - mix) * b))^2)) / nearest
    if (is.na(best$residual) || residual < best$residual) {
      best <- list(a = pair[1], b = pair[2], mix = mix, residual = residual,
                   between = mix >= 0.2 && mix <= 0.8 && residual < 0.5)
    }
  }
  best
}

# Clusters found in every sample that the default score runs on: they give
# the origins when the user gives no clusters, so that every run can say
# where its doublets come from, and they weigh the artificial doublets for
# the calls (artificial_weights()). They are the communities of greatest
# modularity (igraph's Leiden algorithm, two passes: as good as Louvain
# here, and twice as fast) of the graph joining each real cell to its
# `cluster_neighbours` nearest real cells in the first simulation's
# embedding (the neighbours the score already found, with the artificial
# doublets among them skipped; fewer where those hold fewer real cells, as
# in small samples, whose neighbours are fewer). A cell among
# whose neighbours no real cell comes is a cluster of its own. Levels are
# numbered by decreasing size ("1" the largest). NULL when igraph is not
# installed: the run then gives origins only by the user's clusters, and
# weighs by them.
cluster_neighbours <- 15L
find_clusters <- function(evidence, n) {
  if (!requireNamespace("igraph", quietly = TRUE)) return(NULL)
  nearest <- evidence$nearest[[1]]
  real <- nearest <= n
  # Rank of each real neighbour among a cell's real neighbours, column by
  # column.
  rank <- real
  storage.mode(rank) <- "integer"
  for (j in seq_len(ncol(rank))[-1]) rank[, j] <- rank[, j - 1] + rank[, j]
  keep <- real & rank <= cluster_neighbours
  from <- row(nearest)[keep]
  to <- nearest[keep]
  graph <- igraph::simplify(igraph::graph_from_edgelist(cbind(from, to), directed = FALSE))
  graph <- igraph::add_vertices(graph, max(0L, n - igraph::vcount(graph)))
  communities <- igraph::cluster_leiden(graph, objective_function = "modularity", n_iterations = 2)
  membership <- igraph::membership(communities)
  sizes <- tabulate(membership)
  order <- order(-sizes, seq_along(sizes))
  factor(match(membership, order), levels = seq_along(sizes))
}

# The clusters `found` in one sample (find_clusters()), named after the
# sample when it has a name (clusters of different samples are different
# groups of cells).
name_clusters <- function(found, label) {
  if (is.null(found) || is.na(label)) return(found)
  factor(paste(label, found, sep = ":"), levels = paste(label, levels(found), sep = ":"))
}
