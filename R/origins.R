# The likely origin of each cell as a doublet: the pair of clusters whose
# artificial doublets lie nearest to it. Each artificial doublet of two
# clusters among a cell's nearest neighbours votes for its parents'
# clusters, with the weight of its rank (the neighbour weights of the
# default score), over every simulation; the pair with the most weight is
# the origin, and its share of the votes the confidence. A cell without
# such an artificial doublet among its neighbours has no origin (NA,
# confidence 0).

# `origin` (clusters joined by "+", in the order of their levels) and
# `confidence` of every real cell, from the evidence of combined_evidence()
# and a factor of clusters.
doublet_origins <- function(evidence, clusters) {
  n <- length(clusters)
  levels <- levels(clusters)
  code <- as.integer(clusters)
  n_levels <- length(levels)
  keys <- list()
  weights <- list()
  for (s in seq_along(evidence$nearest)) {
    nearest <- evidence$nearest[[s]]
    # Positions of the artificial neighbours in the table, by column.
    at <- which(nearest > n)
    doublet <- nearest[at] - n
    first <- code[evidence$parent_a[[s]]][doublet]
    second <- code[evidence$parent_b[[s]]][doublet]
    pair <- (pmin(first, second) - 1) * n_levels + pmax(first, second)
    # Doublets of two cells of one cluster look like that cluster's cells:
    # they tell nothing of where a doublet comes from, and do not vote.
    keep <- first != second
    pair <- pair[keep]
    # One key per (pair, cell), in double precision: pairs times cells may
    # pass R's largest integer.
    at <- at[keep] - 1L
    keys[[s]] <- (pair - 1) * n + (at %% nrow(nearest) + 1L)
    weights[[s]] <- evidence$weights[at %/% nrow(nearest) + 1L]
  }
  origin <- rep(NA_character_, n)
  confidence <- numeric(n)
  votes <- rowsum(unlist(weights), unlist(keys), reorder = TRUE)
  if (nrow(votes) == 0) return(list(origin = origin, confidence = confidence))
  key <- as.numeric(rownames(votes))
  cell <- (key - 1) %% n + 1
  pair <- (key - 1) %/% n + 1
  weight <- votes[, 1]
  # Each cell's pair of most weight (the first pair of the levels on a tie).
  top <- order(cell, -weight, pair)
  top <- top[!duplicated(cell[top])]
  total <- rowsum(weight, cell, reorder = TRUE)
  origin[cell[top]] <- paste(levels[(pair[top] - 1) %/% n_levels + 1],
                             levels[(pair[top] - 1) %% n_levels + 1], sep = "+")
  confidence[cell[top]] <- weight[top] / total[as.character(cell[top]), 1]
  list(origin = origin, confidence = confidence)
}
