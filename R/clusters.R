#' Clusters made of doublets
#'
#' A cluster of doublets lies where the doublets of the two kinds of cells
#' it is made of would lie, and holds many high scores. For each cluster,
#' the share of its cells called doublets, their mean score, and whether
#' its centre sits where mixes of two other clusters lie.
#'
#' The centres are the mean principal components of the clusters' cells in
#' the run's embedding (`res$embedding$real`). With the default score, the
#' run's artificial doublets lie in the same components, each with its two
#' parent cells: for every pair of other clusters, the centre of the
#' artificial doublets made of one cell of each is where a cluster of their
#' doublets would lie. In components of log-normalised expression that
#' point is not halfway between the two clusters' centres (the log of a
#' mean is not the mean of the logs), so the artificial doublets, not the
#' line between the centres, say where to look. `residual` is the distance
#' from the cluster's centre to the nearest such mix centre divided by the
#' distance to the nearest other cluster's centre. `mix` is the share of
#' `parent_1` in the point of the segment between the two centres nearest to
#' the cluster's. A cluster is `between` the pair when the residual is below
#' 0.5 (it lies far nearer their mix than any cluster) and the mix holds
#' each of the two at least 20% (a third piece of one type split in three
#' lies among the doublets of the other two pieces, at one end). Pairs with
#' fewer than three artificial doublets are not judged. Without artificial
#' doublets' parents (the classic score), the segment itself stands for the
#' mixes, and a cluster is `between` when the mix holds each of the two at
#' least 20% and the residual is below 0.5. This is a quick look, not a
#' test. With samples, each sample has its own components, so clusters are
#' taken within each sample; the cells of a sample that failed (no scores)
#' are left out.
#'
#' @param res A result of [find_doublets()]: a `pairsieve_result`, or a
#'   `SingleCellExperiment` or `Seurat` object it returned.
#' @param clusters The cluster of each cell, in the order of the cells; by
#'   default (`NULL`) the run's own (`res$cells$cluster`: the clusters given
#'   to [find_doublets()], or those it found).
#' @return A data frame, one row per cluster (per sample with samples), the
#'   most suspicious first (clusters between two others, then by the share
#'   called): `sample` (with samples), `cluster`, `n_cells`, `n_called`,
#'   `called_share`, `mean_score`, `between`, `parent_1` and `parent_2` (the
#'   two clusters of the nearest mix; `NA` with fewer than three clusters),
#'   `parents` (the two joined by `" + "`, for reading), `mix` (the share of
#'   `parent_1`) and `residual`.
#' @seealso [find_doublets()], [plot_embedding()].
#' @examples
#' ex <- simulate_counts(n_cells = 600, n_genes = 1500, n_types = 3)
#' set.seed(1)
#' res <- find_doublets(ex$counts, verbose = FALSE)
#' doublet_clusters(res, ex$cell_type)
#' # The clusters the run found itself
#' doublet_clusters(res)
#' @export
doublet_clusters <- function(res, clusters = NULL) {
  res <- result_of(res, "res")
  if (is.null(clusters)) clusters <- res$cells$cluster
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
  emb <- res$embedding
  rows <- lapply(seq_along(groups), function(g) {
    cells <- groups[[g]]
    table <- cluster_table(res$cells[cells, , drop = FALSE], droplevels(clusters[cells]),
                           emb$real[cells, , drop = FALSE],
                           mix_centres(emb, cells, droplevels(clusters[cells]),
                                       if (is.null(samples)) NULL else names(groups)[g]))
    if (!is.null(samples)) table <- cbind(sample = names(groups)[g], table)
    table
  })
  out <- do.call(rbind, rows)
  out <- out[order(!out$between, -out$called_share, -out$mean_score), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The table of one sample's clusters; `mixes`: the centres of the
# artificial doublets of each pair of clusters (mix_centres()), or NULL.
cluster_table <- function(cells, clusters, pcs, mixes = NULL) {
  levels <- levels(clusters)
  n <- tabulate(clusters, length(levels))
  called <- tabulate(clusters[cells$call == "Doublet"], length(levels))
  centres <- rowsum(pcs, clusters, reorder = TRUE) / n
  mixes <- lapply(seq_along(levels), function(i) nearest_mix(centres, i, mixes))
  parent_1 <- levels[vapply(mixes, `[[`, integer(1), "a")]
  parent_2 <- levels[vapply(mixes, `[[`, integer(1), "b")]
  data.frame(cluster = levels, n_cells = n, n_called = called, called_share = called / n,
             mean_score = as.vector(tapply(cells$score, clusters, mean)),
             between = vapply(mixes, `[[`, logical(1), "between"),
             parent_1 = parent_1, parent_2 = parent_2,
             # Spaced, so that labels holding "+" themselves (a doublet
             # type's "a+b") still read as two.
             parents = ifelse(is.na(parent_1), NA_character_, paste(parent_1, parent_2, sep = " + ")),
             mix = vapply(mixes, `[[`, numeric(1), "mix"),
             residual = vapply(mixes, `[[`, numeric(1), "residual"))
}

# The centres of the artificial doublets of one sample, `cells` (rows of
# the result), by the clusters of their two parents (`clusters`, one per
# cell of the sample): a list of `a`, `b` (level numbers, a < b) and
# `centre` (one row per pair of at least three doublets); NULL without
# parents (the classic score).
mix_centres <- function(emb, cells, clusters, sample) {
  parents <- emb$artificial_parents
  if (is.null(parents)) return(NULL)
  rows <- if (is.null(sample)) seq_len(nrow(parents)) else which(emb$artificial_sample %in% sample)
  a <- match(parents[rows, 1], cells)
  b <- match(parents[rows, 2], cells)
  kept <- !is.na(a) & !is.na(b)
  if (!any(kept)) return(NULL)
  ca <- as.integer(clusters[a[kept]])
  cb <- as.integer(clusters[b[kept]])
  lo <- pmin(ca, cb)
  hi <- pmax(ca, cb)
  pair <- factor(paste(lo, hi))
  counts <- tabulate(pair, nlevels(pair))
  centre <- rowsum(emb$artificial[rows[kept], , drop = FALSE], pair, reorder = TRUE) / counts
  first <- match(levels(pair), pair)
  ok <- counts >= 3 & lo[first] != hi[first]
  list(a = lo[first][ok], b = hi[first][ok], centre = centre[ok, , drop = FALSE])
}

# The mix of two other clusters nearest to centre i (see doublet_clusters()).
nearest_mix <- function(centres, i, mixes = NULL) {
  others <- setdiff(seq_len(nrow(centres)), i)
  none <- list(a = NA_integer_, b = NA_integer_, mix = NA_real_, residual = NA_real_, between = FALSE)
  if (length(others) < 2) return(none)
  c0 <- centres[i, ]
  # A centre on another one is near no mix of two others.
  nearest <- max(min(sqrt(colSums((t(centres[others, , drop = FALSE]) - c0)^2))), .Machine$double.xmin)
  best <- none
  for (pair in utils::combn(others, 2, simplify = FALSE)) {
    a <- centres[pair[1], ]
    b <- centres[pair[2], ]
    span <- sum((a - b)^2)
    mix <- if (span > 0) min(1, max(0, sum((c0 - b) * (a - b)) / span)) else 0.5
    if (is.null(mixes)) {
      residual <- sqrt(sum((c0 - (mix * a + (1 - mix) * b))^2)) / nearest
    } else {
      row <- which(mixes$a == min(pair) & mixes$b == max(pair))
      if (length(row) == 0) next
      residual <- sqrt(sum((c0 - mixes$centre[row, ])^2)) / nearest
    }
    # Two clusters of one type (one split in two) make doublets that lie
    # among them, near a third split of the type: a mix that holds each at
    # least 20% rules such a cluster out.
    between <- mix >= 0.2 && mix <= 0.8 && residual < 0.5
    if (is.na(best$residual) || residual < best$residual) {
      best <- list(a = pair[1], b = pair[2], mix = mix, residual = residual, between = between)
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
  communities <- igraph::cluster_leiden(cluster_graph(evidence$nearest[[1]], n),
                                        objective_function = "modularity", n_iterations = 2)
  membership <- igraph::membership(communities)
  sizes <- tabulate(membership)
  order <- order(-sizes, seq_along(sizes))
  factor(match(membership, order), levels = seq_along(sizes))
}

# The graph of find_clusters(): `n` vertices, each cell joined to its first
# `cluster_neighbours` real neighbours in `nearest` (rows of real cells, then
# artificial doublets), every pair of cells joined once and no cell to
# itself. Its edges are listed as igraph's simplify() leaves them, by their
# lower vertex and then their higher one, since the clusters Leiden finds
# depend on the order of the edges; building that list directly spares the
# graph of every entry and its simplification (2.5 s at 100,000 cells).
cluster_graph <- function(nearest, n) {
  # Each cell's first real neighbours, column by column (nearest first),
  # reading only the cells that still lack some: most have them within the
  # first columns, and every vector made here stays in the session's memory
  # until R next collects (the whole table read column by column left half
  # a gigabyte at 100,000 cells).
  from <- to <- vector("list", ncol(nearest))
  taken <- integer(n)
  wanting <- seq_len(n)
  for (j in seq_len(ncol(nearest))) {
    if (length(wanting) == 0) break
    column <- nearest[wanting, j]
    real <- column <= n
    from[[j]] <- wanting[real]
    to[[j]] <- column[real]
    taken[from[[j]]] <- taken[from[[j]]] + 1L
    wanting <- wanting[taken[wanting] < cluster_neighbours]
  }
  from <- unlist(from)
  to <- unlist(to)
  apart <- from != to
  from <- from[apart]
  to <- to[apart]
  # One number per pair, in the order of the pairs (exact in a double below
  # 2^53, that is for fewer than 94 million cells), sorted, then each kept
  # once (a sort and a pass are faster than hashing them first).
  key <- sort((pmin(from, to) - 1L) * as.double(n) + (pmax(from, to) - 1L), method = "radix")
  rm(from, to)
  if (length(key) > 1) key <- key[c(TRUE, diff(key) != 0)]
  igraph::make_graph(rbind(as.integer(key %/% n) + 1L, as.integer(key %% n) + 1L), n = n, directed = FALSE)
}

# The clusters `found` in one sample (find_clusters()), named after the
# sample when it has a name (clusters of different samples are different
# groups of cells).
name_clusters <- function(found, label) {
  if (is.null(found) || is.na(label)) return(found)
  factor(paste(label, found, sep = ":"), levels = paste(label, levels(found), sep = ":"))
}
