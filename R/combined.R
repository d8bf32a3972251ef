# The default doublet score: two independent kinds of evidence, each put
# on a robust scale of its own within the sample (distance from the cells'
# median in units of their spread, see robust_score()) and joined by a soft
# maximum (see join_evidence()), then read on the scale of the artificial
# doublets by a model trained on the sample to tell them from the real
# cells.
#
# * Neighbours: the real cells are mixed with as many artificial doublets as
#   there are cells, in components of the genes that vary most above the
#   trend of variance on expression among the real cells (see
#   trend_genes()), centred but not scaled (a gene weighs by how much it
#   varies, so the genes that tell cell types apart lead), and each point
#   scores the share of artificial doublets
#   among its nearest other points (see neighbour_depth()), the r-th nearest
#   weighing 1 / sqrt(r) (see neighbour_weights()); this is repeated for
#   `combined_simulations` independent simulations and averaged for the real
#   cells, so that no single draw of parents decides a cell's score. An
#   artificial doublet of two cells of one cluster counts only
#   `combined_one_cluster` of a doublet: it lies where a large or deep cell
#   of that cluster lies (see combined_evidence()).
# * Co-expression: the pairs of the `combined_genes` most variable genes
#   that cells detect together far less often than chance would
#   have it (the markers of different cell types), summed over the pairs
#   that a cell detects together and divided by the number of those genes it
#   detects (see rs_coexpression_scores()). It needs no embedding, and sees
#   doublets that lie between clusters too thinly to stand out among
#   neighbours.
#
# * Size, only where the sample's own cells say its doublets are whole
#   sums of two cells (wells sorted with two cells; not droplets, whose
#   doublets hold less): each cell's library size against the summed sizes
#   of the parents of its artificial neighbours, at a weight read from the
#   cells the neighbours mark most (see size_evidence()).
#
# How far a cell stands from the bulk of its sample on each kind is what
# the join compares, so a kind that sets a few cells far apart from the
# rest outweighs one whose values trail off smoothly: in each sample the
# kind that marks its doublets plainly leads, and a kind that is mostly
# noise there cannot raise singlets over them.
#
# The artificial doublets get the same two kinds of evidence (their own
# neighbours; the genes either parent detects), placed on the real cells'
# scales. A logistic regression of "artificial" on the joined evidence, with
# both kinds of point weighing alike, turns the evidence into the score: the
# probability that a point with this evidence is an artificial doublet
# rather than a real cell. It keeps the order of the evidence and means the
# same thing in every sample.
#
# How these defaults were chosen is written in docs/design.md (real labelled
# data sets, one set of defaults for all of them).
combined_depth <- 100L
combined_depth_share <- 0.1
combined_depth_least <- 20L
combined_simulations <- 2L
combined_genes <- 2000L
# Points (cells and artificial doublets) each simulation's components are
# fitted on at most, spread evenly over both; every point is projected on
# them. Beyond about this many points more of them no longer move the
# leading components, only the time and the memory of the fit
# (bench/README.md, "Scale"). The option `pairsieve.fit_points` changes it,
# for measuring what the limit costs.
combined_fit_points <- 25000L
# Artificial doublets of each simulation whose own evidence is made (their
# nearest points, their co-expression), the first of its draws, which are
# drawn at random: they serve only to place the cells' evidence on the
# scale of doublets (the join, the model, the threshold), which so many
# settle as well as all would. Every artificial doublet remains a point
# among the cells' neighbours. The option `pairsieve.scored_doublets`
# changes it, for measuring what the limit costs.
combined_scored_doublets <- 25000L
# Spreads from the median that count as one unit of the soft maximum: the
# larger, the more the join adds the two kinds rather than taking the
# larger (docs/design.md, "A fourth real set, of plates").
combined_join_spread <- 2
# How much an artificial doublet whose parents are of one cluster (the
# clusters found in the sample, see find_clusters()) counts as a doublet
# among a point's neighbours. Such a doublet is a deeper cell of its
# cluster; counted whole, it made the largest single cells of a cluster
# look like doublets (on plates, the wells holding the most molecules),
# and at half it still marks doublets of one cluster where nothing else
# can (docs/design.md, "Doublets of one cluster count half among the
# neighbours").
combined_one_cluster <- 0.5
# Size as a third kind of evidence, used as far as the sample's doublets
# look like whole sums of two cells (see size_evidence()): the share of two
# cells' molecules a doublet keeps is read from the cells of the top
# `combined_size_top` (at least `combined_size_least`) of neighbour
# evidence; below `combined_size_from` size is not used, and its weight
# rises to whole over the next `combined_size_span` (docs/design.md, "Size
# as far as the doublets are whole sums").
combined_size_top <- 0.05
combined_size_least <- 10L
combined_size_from <- 0.8
combined_size_span <- 0.1

# Evidence of one sample: `real` and `artificial`, the joined evidence of
# the real cells and of the first `scored` artificial doublets of every
# simulation (see combined_scored_doublets), as
# normal scores of the real cells' ranks (the artificial doublets placed
# among the real cells' values); `joined_by`, how the two kinds were joined
# (see join_kinds()); the real cells' two kinds of evidence apart,
# `neighbours` and `coexpression`; per simulation, the real cells' `nearest`
# points (rows of real cells, then artificial doublets) and the doublets'
# parents `parent_a`, `parent_b`, with the neighbours' `weights`; `pANN` and
# `pcs` of the first simulation, whose points are the result's embedding;
# `k` the depth; `whole_share`, the share of two cells' molecules the
# sample's doublets seem to keep, and `size_weight`, how far size was used
# (see size_evidence(); NA and 0 where it could not be read); `found`, the
# clusters found among the real cells (NULL without igraph), which weigh
# the artificial doublets of one cluster (the user's `clusters` when none
# can be found); and `whole`, the same evidence with every artificial
# doublet counted whole among the neighbours (`real`, `artificial`,
# `neighbours`), from which the calls count how many cells to call.
combined_evidence <- function(counts, real, plan, known = NULL, clusters = NULL) {
  n <- ncol(counts)
  # Points that count as doublets among neighbours: the artificial doublets
  # and the cells known to be doublets, real examples of this sample's own.
  doublet_point <- c(if (is.null(known)) rep(FALSE, n) else known, rep(TRUE, n))
  k <- neighbour_depth(n)
  weights <- neighbour_weights(k)
  genes <- trend_genes(real, plan$n_genes)
  # Every simulation's draws come first, from R's stream; then one native
  # call embeds each simulation, finds every point's nearest points and
  # scores the co-expression of the cells and of all the doublets.
  draws <- lapply(seq_len(combined_simulations), function(s) draw_simulation(counts, n, plan))
  parent_a <- lapply(draws, `[[`, "a")
  parent_b <- lapply(draws, `[[`, "b")
  sample <- list(genes = as.integer(genes), k = k, coexpression_genes = combined_genes,
                 fit_points = as.integer(getOption("pairsieve.fit_points", combined_fit_points)),
                 scored_doublets = as.integer(getOption("pairsieve.scored_doublets", combined_scored_doublets)),
                 simulations = combined_simulations, parent_a = unlist(parent_a),
                 parent_b = unlist(parent_b), start = unlist(lapply(draws, `[[`, "start")))
  made <- rs_sample_evidence(counts@i, counts@p, counts@x, nrow(counts), ncol(counts), real, plan, sample)
  check_varying_genes(made$genes)
  nearest <- lapply(made$nearest, function(table) table[seq_len(n), , drop = FALSE])
  first <- list(pcs = made$pcs, pANN = rowMeans(nearest[[1]] > n))
  # The cells' clusters, from the first simulation's neighbours; the
  # cluster search draws from R's stream, which the caller's next draws
  # should not feel.
  found <- keeping_stream(find_clusters(list(nearest = nearest), n))
  by_cluster <- if (!is.null(found)) found else clusters
  # Each point's weighted share of doublets among its neighbours, summed
  # natively with no table of the neighbours' values the size of the
  # neighbour table: with every artificial doublet counted whole, and with
  # those of one cluster counted `combined_one_cluster`.
  whole_value <- as.double(doublet_point)
  shares <- function(value_of) {
    real_share <- numeric(n)
    artificial_share <- vector("list", combined_simulations)
    for (s in seq_len(combined_simulations)) {
      share <- rs_neighbour_sums(made$nearest[[s]], weights, value_of(s))
      real_share <- real_share + share[seq_len(n)]
      artificial_share[[s]] <- share[-seq_len(n)]
    }
    list(real = real_share / combined_simulations, artificial = unlist(artificial_share))
  }
  whole <- shares(function(s) whole_value)
  one_cluster <- if (!is.null(by_cluster)) {
    lapply(seq_len(combined_simulations), function(s) by_cluster[parent_a[[s]]] == by_cluster[parent_b[[s]]])
  }
  discounted <- any(unlist(one_cluster))
  counted <- if (!discounted) whole else {
    shares(function(s) c(whole_value[seq_len(n)], ifelse(one_cluster[[s]], combined_one_cluster, 1)))
  }
  coexpression <- made$coexpression
  return_memory(n)
  real_coexpression <- coexpression[seq_len(n)]
  artificial_coexpression <- coexpression[-seq_len(n)]
  # Size reads the cells the neighbours mark most with every artificial
  # doublet counted whole, as it was chosen.
  size <- size_evidence(made$nearest, whole$real, parent_a, parent_b, real$library_size, weights)
  join <- function(share) {
    join_kinds(share, list(real = real_coexpression, artificial = artificial_coexpression), size)
  }
  joined <- join(counted)
  joined_whole <- if (discounted) join(whole) else joined
  list(real = joined$real, artificial = joined$artificial, joined_by = joined$by,
       neighbours = counted$real, coexpression = real_coexpression,
       whole = list(real = joined_whole$real, artificial = joined_whole$artificial, neighbours = whole$real),
       whole_share = size$whole_share, size_weight = joined$size_weight, found = found,
       nearest = nearest, parent_a = parent_a, parent_b = parent_b, weights = weights,
       scored = nrow(made$nearest[[1]]) - n,
       pANN = first$pANN, pcs = first$pcs, k = k)
}

# Size as evidence, as far as the sample's doublets are whole sums of two
# cells. Droplets that catch two cells hold less than both cells'
# molecules (1.2 to 1.3 times a single cell's on the droplet sets), wells
# sorted with two cells hold both; size says much in the second case and
# costs in the first, so the sample's own cells say which it is.
#
# Each point's size is read against the whole sum its neighbours suggest:
# the log library size less the weighted mean, over its artificial
# neighbours, of log(size of parent a + size of parent b) (a point with no
# artificial neighbour, twice its real neighbours' size). The parents are
# of the point's own kinds of cell, so cell types of different sizes do
# not pass for doublets. A single cell sits near log(1/2) on it, a doublet
# at the log of the share of two cells' molecules it keeps. That share,
# `whole_share`, is read as the median over the cells of highest neighbour
# evidence; the neighbours see depth least of the two kinds, so cells are
# not picked for their size. Size is then used with `weight` rising from 0
# at `combined_size_from` to 1 at `combined_size_from` +
# `combined_size_span`, and the artificial doublets, whose counts are their
# parents' mean, are given the size of that share of a whole sum.
#
# list(real, artificial, whole_share, weight); NULL values where the share
# cannot be read (too few cells with an artificial neighbour); the
# artificial doublets' values only where the weight is above 0.
size_evidence <- function(nearest, real_share, parent_a, parent_b, library_size, weights) {
  n <- length(real_share)
  none <- list(real = NULL, artificial = NULL, whole_share = NA_real_, weight = 0)
  log_size <- log(library_size)
  parent_sums <- lapply(seq_along(nearest), function(s) log(library_size[parent_a[[s]]] + library_size[parent_b[[s]]]))
  # The whole-sum sizes of the points `rows` (of the real cells, then the
  # artificial doublets of one simulation), averaged over the simulations
  # for the real cells.
  whole_of <- function(s, rows = NULL) {
    neighbours <- if (is.null(rows)) nearest[[s]] else nearest[[s]][rows, , drop = FALSE]
    whole_sum_sizes(neighbours, parent_sums[[s]], log_size, weights, n)
  }
  marked <- order(real_share, decreasing = TRUE)[seq_len(min(n, max(combined_size_least, ceiling(combined_size_top * n))))]
  marked <- marked[real_share[marked] > 0]
  if (length(marked) < combined_size_least) return(none)
  at_marked <- log_size[marked] - Reduce(`+`, lapply(seq_along(nearest), whole_of, marked)) / length(nearest)
  if (!all(is.finite(at_marked))) return(none)
  whole_share <- exp(stats::median(at_marked))
  weight <- min(1, max(0, (whole_share - combined_size_from) / combined_size_span))
  if (!(weight > 0)) return(list(real = NULL, artificial = NULL, whole_share = whole_share, weight = 0))
  # Only now every point's: most samples stop above.
  whole <- lapply(seq_along(nearest), whole_of)
  real <- log_size - Reduce(`+`, lapply(whole, `[`, seq_len(n))) / length(whole)
  artificial <- unlist(lapply(seq_along(whole), function(s) {
    artificial_whole <- whole[[s]][-seq_len(n)]
    log(min(whole_share, 1)) + parent_sums[[s]][seq_along(artificial_whole)] - artificial_whole
  }))
  if (!all(is.finite(real)) || !all(is.finite(artificial))) return(none)
  list(real = real, artificial = artificial, whole_share = whole_share, weight = weight)
}

# The log whole-sum size that each row of `neighbours` (nearest points:
# real cells 1 to n, then artificial doublets) suggests: the weighted mean
# of `parent_sums` (log of the summed library sizes of each artificial
# doublet's parents) over its artificial neighbours; for a row with none,
# log(2) plus the weighted mean of its real neighbours' `log_size`.
whole_sum_sizes <- function(neighbours, parent_sums, log_size, weights, n) {
  # Real neighbours read as 0 in both, so that one weighted sum per row
  # covers the artificial ones.
  share <- rs_neighbour_sums(neighbours, weights, rep(c(0, 1), c(n, length(parent_sums))))
  out <- rs_neighbour_sums(neighbours, weights, c(numeric(n), parent_sums)) / share
  alone <- which(!(share > 0))
  if (length(alone)) {
    real_sizes <- log_size[neighbours[alone, , drop = FALSE]]
    dim(real_sizes) <- c(length(alone), ncol(neighbours))
    out[alone] <- log(2) + as.vector(real_sizes %*% weights)
  }
  out
}

# The two kinds of evidence `a` and `b` (each a list of the `real` cells'
# values and the `artificial` doublets') joined: each put on its robust
# scale among the real cells (robust_score()), divided by
# `combined_join_spread` and joined by a soft maximum, then turned into
# normal scores of the real cells' ranks, with the artificial doublets
# placed among them. The model and the calls read only the order of the
# joined values, and normal scores keep the model's fit from saturating at
# the far values a robust scale gives. `by` is "spread". When a kind has no
# spread among the real cells (every cell, or every cell but a few, with one
# value: no artificial doublet near any real cell, say), its scale says
# nothing, and the two kinds are joined as normal scores of their ranks
# instead, `by` "ranks".
join_kinds <- function(a, b, size = NULL) {
  scaled_a <- robust_score(a$artificial, a$real)
  scaled_b <- robust_score(b$artificial, b$real)
  if (is.null(scaled_a) || is.null(scaled_b)) {
    return(list(real = join_evidence(normal_score(a$real), normal_score(b$real)),
                artificial = join_evidence(normal_score_among(a$artificial, a$real),
                                           normal_score_among(b$artificial, b$real)),
                by = "ranks", size_weight = 0))
  }
  real <- join_evidence(scaled_a$reference / combined_join_spread, scaled_b$reference / combined_join_spread)
  artificial <- join_evidence(scaled_a$x / combined_join_spread, scaled_b$x / combined_join_spread)
  # Size, where the sample's doublets are whole sums enough to use it
  # (size_evidence()), joins as a third kind on its own robust scale, at
  # its weight.
  scaled_size <- if (isTRUE(size$weight > 0)) robust_score(size$artificial, size$real)
  size_weight <- if (is.null(scaled_size)) 0 else size$weight
  if (size_weight > 0) {
    real <- join_evidence(real, size_weight * scaled_size$reference / combined_join_spread)
    artificial <- join_evidence(artificial, size_weight * scaled_size$x / combined_join_spread)
  }
  list(real = normal_score(real), artificial = normal_score_among(artificial, real), by = "spread",
       size_weight = size_weight)
}

# `x` and `reference` as distances from the reference's median in units of
# its spread: the median absolute deviation, scaled to a normal
# distribution's standard deviation, or, where more than half the values
# are one value, the mean absolute deviation so scaled. list(x, reference),
# or NULL when the reference has no spread.
robust_score <- function(x, reference) {
  centre <- stats::median(reference)
  spread <- stats::mad(reference, centre)
  if (!(spread > 0)) spread <- mean(abs(reference - centre)) * sqrt(pi / 2)
  if (!(spread > 0) || !is.finite(spread)) return(NULL)
  list(x = (x - centre) / spread, reference = (reference - centre) / spread)
}

# Two kinds of evidence of each point joined by a soft maximum,
# log(exp(a) + exp(b)): a cell that either kind marks strongly stands out,
# since a doublet may be plain to one kind and not to the other (one lying
# between clusters too thinly for its neighbours to show it; one whose
# parents share few variable genes). A plain sum asked both to agree; left
# one real set out at a time, the soft maximum was ahead on each
# (docs/design.md).
join_evidence <- function(a, b) {
  top <- pmax(a, b)
  top + log1p(exp(-abs(a - b)))
}

# Normal scores of the ranks (ties averaged): where each value would fall
# among as many draws from a standard normal distribution.
normal_score <- function(x) stats::qnorm((rank(x, ties.method = "average") - 0.5) / length(x))

# The normal score that each value of `x` would have among `reference`, as
# normal_score() gives it for the reference's own values: its mid-rank among
# them. Values beyond every reference value get the normal score of the
# highest (or lowest) reference value, since a normal score needs a rank
# inside the reference.
normal_score_among <- function(x, reference) {
  sorted <- sort(reference)
  below <- findInterval(x, sorted, left.open = TRUE)
  at_most <- findInterval(x, sorted)
  n <- length(reference)
  stats::qnorm(pmin(pmax((below + at_most) / 2, 0.5), n - 0.5) / n)
}

# How many nearest points a sample of n cells (and n artificial doublets)
# scores among: a tenth as many as its cells, so that in a small sample the
# neighbourhood covers no more of the sample than in a large one and stays
# within a small cluster, at most `combined_depth` (beyond a thousand cells
# a cluster holds more cells than that, and the search's cost grows with
# it), at least `combined_depth_least` (a share needs several points to be
# read), and never more than the other points there are.
neighbour_depth <- function(n) {
  depth <- min(combined_depth, max(combined_depth_least, as.integer(round(combined_depth_share * n))))
  as.integer(min(depth, 2L * n - 1L))
}

# Weight of the r-th nearest neighbour, 1 / sqrt(r), scaled to sum to 1.
# The nearest neighbours say most about where a cell lies, the farther ones
# steady the share against the draw of the artificial doublets; this decays
# smoothly between the two, where a plain pANN at one size would cut off.
neighbour_weights <- function(k) {
  w <- 1 / sqrt(seq_len(k))
  w / sum(w)
}

# The probability that a point with the evidence `at` (by default each
# real cell's) is an artificial doublet rather than a real cell: a logistic
# regression of "artificial" on the evidence of the real cells (those of
# `cells`, which leaves known doublets out) and the artificial doublets,
# both kinds of point weighing alike in total. NULL when the fit does not
# rise with the evidence (no artificial doublet stands apart from the real
# cells).
doublet_probability <- function(evidence, cells = TRUE, at = evidence$real) {
  real <- evidence$real[cells]
  artificial <- evidence$artificial
  x <- c(real, artificial)
  y <- rep(c(0, 1), c(length(real), length(artificial)))
  w <- ifelse(y == 1, length(x) / (2 * length(artificial)), length(x) / (2 * length(real)))
  fit <- suppressWarnings(stats::glm.fit(cbind(1, x), y, weights = w, family = stats::binomial()))
  slope <- fit$coefficients[2]
  if (!isTRUE(is.finite(slope) && slope > 0)) return(NULL)
  stats::plogis(fit$coefficients[1] + slope * at)
}
