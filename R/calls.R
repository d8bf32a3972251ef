# How many doublets a sample's calls hold when the user gives no expected
# rate: the threshold on the evidence that best tells the artificial
# doublets from the real cells, pulled toward the expected rate.
#
# Above a threshold t lie some of the artificial doublets and some of the
# real cells. A threshold set too low calls many real cells; set too high it
# misses many artificial doublets, which stand for the doublets the sample
# holds. The chosen t minimises
#   missed(t) + call_weight_real * called(t)
#     + call_weight_rate * log(called(t) / expected)^2,
# where missed(t) is the share of artificial doublets below t, called(t) the
# share of real cells at or above it, and `expected` the expected rate of
# detectable doublets (the rule of thumb, or the user's rate, less the
# homotypic share). The last term is the rule of thumb held as a prior with
# a wide uncertainty, on the log scale: calling ten times the expected rate
# costs as much as missing a tenth of the artificial doublets. Real rates
# vary with loading far more than the rule says, so the scores decide where
# they clearly separate and the prior decides where they do not.
#
# How the two weights were chosen is written in docs/design.md (leave one
# set out over the real labelled sets, `Rscript bench/calls.R`).
call_weight_real <- 1.5
call_weight_rate <- 0.02

# The lowest evidence called a doublet (Inf to call none) given the evidence
# of the real cells and of the artificial doublets and the expected rate.
threshold_from_scores <- function(real, artificial, expected) {
  if (expected <= 0 || length(artificial) == 0) return(Inf)
  n <- length(real)
  candidates <- c(sort(unique(real)), Inf)
  missed <- findInterval(candidates, sort(artificial), left.open = TRUE) / length(artificial)
  called <- 1 - findInterval(candidates, sort(real), left.open = TRUE) / n
  cost <- missed + call_weight_real * called +
    call_weight_rate * log(pmax(called, 0.5 / n) / expected)^2
  candidates[which.min(cost)]
}
