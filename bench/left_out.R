# Leave one set out: the choices of the default run that were made on the
# real labelled sets, made again on the others and judged on the one left
# out.
#
# Two choices are remade:
#   * how the two kinds of evidence are joined (join_kinds() in
#     R/combined.R): a soft maximum of each kind's distance from the median
#     in units of its spread, that spread counted once, twice (the default)
#     or four times; a soft maximum of the normal scores of their ranks (the
#     join before); or the sum of those normal scores. Chosen by mean AUPRC
#     of the score on the other sets;
#   * the two weights of the calls' threshold (R/calls.R), chosen with that
#     join by mean F1 of the calls on the other sets.
# For each set left out, the figures of the choice made without it, of the
# defaults, and of the peers installed by ../shared/peers/install.sh, all on
# the same seeds in this run. The grid of the calls' weights with the
# default join is printed first.
#   Rscript bench/left_out.R [seeds] [threads] [peer library]
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
ns <- asNamespace("pairsieve")

args <- commandArgs(TRUE)
n_seeds <- if (length(args) >= 1) as.integer(args[1]) else 3L
threads <- if (length(args) >= 2) as.integer(args[2]) else 2L
peer_lib <- if (length(args) >= 3) args[3] else path.expand("~/R/peers")
data_dir <- file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "data")
sets <- c("lib90", "eccite", "macosko1k", "celseq2")

# Each join as the settings it changes for the duration of a run.
by_ranks <- list(robust_score = function(x, reference) NULL)
joins <- list(`spread x1` = list(combined_join_spread = 1),
              `spread x2` = list(combined_join_spread = 2),
              `spread x4` = list(combined_join_spread = 4),
              `soft maximum of ranks` = by_ranks,
              `sum of ranks` = c(by_ranks, list(join_evidence = function(a, b) (a + b) / sqrt(2))))
grid <- expand.grid(real = c(1, 1.25, 1.5, 2, 3), rate = c(0, 0.01, 0.015, 0.02, 0.05, 0.1))
default <- list(join = "spread x2", real = ns$call_weight_real, rate = ns$call_weight_rate)

# Sets the namespace's value of `name` for the duration of `expr`.
with_setting <- function(name, value, expr) {
  old <- get(name, envir = ns)
  assignInNamespace(name, value, "pairsieve")
  on.exit(assignInNamespace(name, old, "pairsieve"))
  expr
}

# Sets each of the namespace's values `settings` (a named list) for the
# duration of `expr`.
with_settings <- function(settings, expr) {
  if (!length(settings)) return(expr)
  with_setting(names(settings)[1], settings[[1]], with_settings(settings[-1], expr))
}

# Every join and every pair of weights on one set and seed: the score's
# AUROC and AUPRC per join, F1 and number called per join and weights, all
# as the default run computes them (the same simulations for every join).
score_candidates <- function(counts, truth, seed) {
  n <- ncol(counts)
  rows <- list()
  for (join in names(joins)) {
    set.seed(seed)
    real <- ns$prepare_real(counts, threads)
    evidence <- with_settings(joins[[join]], ns$combined_evidence(counts, real, ns$run_plan(threads = threads)))
    probability <- ns$doublet_probability(evidence)
    weights <- ns$artificial_weights(evidence, probability, ns$find_clusters(evidence, n))
    suggested <- ns$rate_from_neighbours(evidence$neighbours)
    for (g in seq_len(nrow(grid))) {
      cut <- with_setting("call_weight_real", grid$real[g], with_setting("call_weight_rate", grid$rate[g],
        ns$threshold_from_scores(evidence$real, evidence$artificial, max(ns$default_rate(n), suggested),
                                 weights, suggested)))
      call <- evidence$real >= cut
      rows[[length(rows) + 1]] <- data.frame(
        join = join, real = grid$real[g], rate = grid$rate[g],
        auroc = auroc(evidence$real, truth), auprc = auprc(evidence$real, truth),
        called = sum(call), f1 = f1_score(call, truth))
    }
  }
  do.call(rbind, rows)
}

peers <- peer_tools(peer_lib)
candidates <- list()
peer_rows <- list()
for (set in sets) {
  data <- readRDS(file.path(data_dir, paste0(set, ".rds")))
  counts <- ns$as_counts(data$counts)
  for (seed in seq_len(n_seeds)) {
    candidates[[length(candidates) + 1]] <- cbind(set = set, seed = seed,
                                                  score_candidates(counts, data$truth, seed))
    for (peer in names(peers)) {
      set.seed(seed)
      out <- peers[[peer]](data$counts)
      peer_rows[[length(peer_rows) + 1]] <- data.frame(
        set = set, tool = peer, auroc = auroc(out$score, data$truth), auprc = auprc(out$score, data$truth),
        called = if (is.null(out$call)) NA else sum(out$call),
        f1 = if (is.null(out$call)) NA else f1_score(out$call, data$truth))
    }
  }
}
all <- do.call(rbind, candidates)
means <- aggregate(cbind(auroc, auprc, called, f1) ~ set + join + real + rate, all, mean)

cat(sprintf("Calls by the scores with the default join, seeds 1 to %d: mean number called and F1 per set\n\n", n_seeds))
by_weights <- means[means$join == default$join, c("set", "real", "rate", "called", "f1")]
wide <- reshape(by_weights, idvar = c("real", "rate"), timevar = "set", direction = "wide")
wide$mean_f1 <- rowMeans(wide[, paste0("f1.", sets)])
print(wide[order(-wide$mean_f1), ], row.names = FALSE, digits = 3)

pick <- function(rows, join, real, rate) rows[rows$join == join & rows$real == real & rows$rate == rate, ]
cat(sprintf("\nLeave one set out, seeds 1 to %d (mean): choices made on the other sets, judged on the one left out\n\n", n_seeds))
table <- list()
for (out in sets) {
  others <- means[means$set != out, ]
  by_join <- aggregate(auprc ~ join, others, mean)
  join <- by_join$join[which.max(by_join$auprc)]
  by_weights <- aggregate(f1 ~ real + rate, others[others$join == join, ], mean)
  best <- by_weights[which.max(by_weights$f1), ]
  left_out <- pick(means[means$set == out, ], join, best$real, best$rate)
  chosen <- pick(means[means$set == out, ], default$join, default$real, default$rate)
  table[[length(table) + 1]] <- data.frame(
    set = out, tool = sprintf("pairsieve, chosen without it (%s; %g, %g)", join, best$real, best$rate),
    auroc = left_out$auroc, auprc = left_out$auprc, called = left_out$called, f1 = left_out$f1)
  table[[length(table) + 1]] <- data.frame(
    set = out, tool = sprintf("pairsieve defaults (%s; %g, %g)", default$join, default$real, default$rate),
    auroc = chosen$auroc, auprc = chosen$auprc, called = chosen$called, f1 = chosen$f1)
  if (length(peer_rows)) {
    peer <- aggregate(cbind(auroc, auprc, called, f1) ~ tool, do.call(rbind, peer_rows)[
      vapply(peer_rows, `[[`, "", "set") == out, ], mean, na.action = na.pass)
    table[[length(table) + 1]] <- cbind(set = out, peer)
  }
}
print(do.call(rbind, table), row.names = FALSE, right = FALSE, digits = 3)
