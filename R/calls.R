# How many doublets a sample's calls hold when the user gives no expected
# rate: the threshold on the evidence that best tells the artificial
# doublets from the real cells, pulled toward the expected rate.
#
# Above a threshold t lie some of the artificial doublets and some of the
# real cells. A threshold set too low calls many real cells; set too high it
# misses many artificial doublets, which stand for the doublets the sample
# holds. The chosen t minimises
#   missed(t) + call_weight_real * excess(t)
#     + call_weight_rate * log(called(t) / expected)^2,
# where missed(t) is the weighted share of artificial doublets below t (see
# artificial_weights()), called(t) the share of real cells at or above it,
# excess(t) what the calls hold beyond the doublets the sample's own
# neighbours suggest, called(t) - share * (1 - missed(t)) with `share` from
# rate_from_neighbours() (at least 0), and `expected` the expected rate of
# detectable doublets (the rule of thumb, or the user's rate, less the
# homotypic share; never below `share`). The last term is the rule of thumb
# held as a prior with a wide uncertainty, on the log scale: calling ten
# times the expected rate costs as much as missing 8% of the artificial
# doublets. Real rates vary with loading far more than the rule says, so
# the scores decide where they clearly separate and the prior decides where
# they do not. The rule is a droplet-loading rule: where the neighbours show
# a large share of doublets (plates sorted for multiplets), `share` lifts
# both the prior and the calls' cost off it.
#
# How the two weights were chosen is written in docs/design.md (leave one
# set out over the real labelled sets, `Rscript bench/left_out.R`).
call_weight_real <- 1.5
call_weight_rate <- 0.015

# The lowest evidence called a doublet (Inf to call none) given the evidence
# of the real cells and of the artificial doublets, the artificial doublets'
# weights (NULL: all alike), the expected rate and the share of doublets
# the neighbours suggest. Calling none is a threshold just above the
# highest real cell: it misses only the artificial doublets at or below
# that cell, those beyond every real cell being ones the sample shows no
# cell like.
threshold_from_scores <- function(real, artificial, expected, weights = NULL, share = 0) {
  if (expected <= 0 || length(artificial) == 0 || length(real) == 0) return(Inf)
  if (is.null(weights)) weights <- rep(1, length(artificial))
  if (!(sum(weights) > 0)) return(Inf)
  n <- length(real)
  candidates <- c(sort(unique(real)), Inf)
  by_value <- order(artificial)
  below <- c(0, cumsum(weights[by_value])) / sum(weights)
  missed <- below[findInterval(candidates, artificial[by_value], left.open = TRUE) + 1]
  missed[length(candidates)] <- below[findInterval(max(real), artificial[by_value]) + 1]
  called <- 1 - findInterval(candidates, sort(real), left.open = TRUE) / n
  excess <- pmax(called - share * (1 - missed), 0)
  cost <- missed + call_weight_real * excess +
    call_weight_rate * log(pmax(called, 0.5 / n) / expected)^2
  candidates[which.min(cost)]
}

# The share of doublets among the real cells that their neighbours suggest.
# Where the cells around a real cell are all doublets, its neighbours are
# those doublets and the artificial doublets near them, n_artificial : share
# * n, so the artificial doublets' share of its neighbours is 1 / (1 +
# share) (as many artificial doublets as cells). The cells of highest share
# (the top `rate_top_share` of them, at least `rate_top_least`) are the
# likeliest to lie so; each gives share = (1 - s) / s, and their mean is
# the estimate r. It is trusted in proportion to its size, r^2 /
# `rate_trusted_from`, at most `rate_highest`: where doublets are few, the
# few highest shares are partly chance and r overstates them (0.05 to 0.15
# on droplets of 2% to 10% doublets), and where doublets crowd, the
# artificial doublets made of doublets lie beyond every cell and r
# understates them (0.26 for half the cells). 0 when some of those cells
# have no artificial neighbour at all. docs/design.md, "A fourth real set,
# of plates" (its calls where doublets crowd), has the figures.
rate_from_neighbours <- function(share) {
  n <- length(share)
  if (n == 0) return(0)
  top <- sort(share, decreasing = TRUE)[seq_len(min(n, max(rate_top_least, ceiling(rate_top_share * n))))]
  if (!all(top > 0)) return(0)
  r <- mean((1 - top) / top)
  min(rate_highest, r^2 / rate_trusted_from)
}
rate_top_share <- 0.005
rate_top_least <- 3L
rate_trusted_from <- 0.25
rate_highest <- 0.75

# How much each scored artificial doublet (see combined_evidence()) stands
# for a doublet that the sample may hold and the calls should find:
# (1 - p_a) (1 - p_b) with p the parents' scores (known doublets count as
# 1), a weight that falls as either parent looks more like a doublet (the
# score is not a cell's probability of being one), and none when both
# parents are of one cluster.
#
# Artificial doublets are made of the real cells, doublets included; one
# made of a doublet joins three or four cells and lies far beyond any real
# doublet. Where doublets are many (a quarter of the cells, as on plates
# sorted for multiplets) such mixtures are half of the artificial doublets,
# and counted as missed they kept the threshold above most real doublets.
# A doublet of one cluster's cells lies among its parents, where no
# threshold finds it; counted as missed, it pulled the threshold down into
# the singlets. `probability` NULL leaves the parents' scores out;
# `clusters` NULL, or clusters that join no two parents of different
# clusters (a single cluster), leave the clusters out.
artificial_weights <- function(evidence, probability, clusters) {
  scored <- seq_len(evidence$scored)
  a <- unlist(lapply(evidence$parent_a, `[`, scored))
  b <- unlist(lapply(evidence$parent_b, `[`, scored))
  weights <- rep(1, length(a))
  if (!is.null(probability)) weights <- (1 - probability[a]) * (1 - probability[b])
  apart <- if (is.null(clusters)) NULL else clusters[a] != clusters[b]
  if (any(apart)) weights <- weights * apart
  weights
}
