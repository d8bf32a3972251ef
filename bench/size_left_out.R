# Leave one set out for the constants of size as evidence (R/combined.R,
# size_evidence()): how many of the cells of highest neighbour evidence the
# share of two cells' molecules kept by a doublet is read from
# (`combined_size_top`), the share below which size is not used
# (`combined_size_from`) and the span over which its weight rises to whole
# (`combined_size_span`), or size not used at all.
#
# Each real set comes with its singlets and a tenth as many doublets added
# (as bench/added.R makes them: whole sums, and sums thinned to 65% of
# their molecules), since the real sets alone hardly hold doublets whose
# size tells. A set and its two added kinds are left out together: the
# constants are chosen by the mean over the other nine of AUPRC of the
# evidence and F1 of the calls from the scores, together (size moves both,
# and a share read too high moves the calls first), and judged on the three
# left out, beside no size and the defaults, all on the same simulations
# (seeds 1 to n). The choice on all four is printed first, the generated
# kinds of bench/real.R judged last.
#   Rscript bench/size_left_out.R [seeds] [threads]
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
suppressPackageStartupMessages(library(Matrix))
ns <- asNamespace("pairsieve")

args <- commandArgs(TRUE)
n_seeds <- if (length(args) >= 1) as.integer(args[1]) else 3L
threads <- if (length(args) >= 2) as.integer(args[2]) else 2L
data_dir <- file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "data")
sets <- c("lib90", "eccite", "macosko1k", "celseq2")

grid <- expand.grid(top = c(0.025, 0.05, 0.1), from = c(0.7, 0.75, 0.8, 0.85), span = c(0.1, 0.2))
grid$name <- sprintf("top %g, from %g, span %g", grid$top, grid$from, grid$span)
default <- sprintf("top %g, from %g, span %g", ns$combined_size_top, ns$combined_size_from, ns$combined_size_span)


# Sets the namespace's values `settings` (a named list) for the duration of
# `expr`.
with_settings <- function(settings, expr) {
  old <- mget(names(settings), envir = ns)
  for (name in names(settings)) assignInNamespace(name, settings[[name]], "pairsieve")
  on.exit(for (name in names(old)) assignInNamespace(name, old[[name]], "pairsieve"))
  expr
}

# The evidence of one run, and what its join was given: the two kinds and
# the arguments of size_evidence(), so that every choice of the constants
# joins the same simulations.
evidence_with_inputs <- function(counts, seed) {
  captured <- new.env()
  size_evidence <- ns$size_evidence
  join_kinds <- ns$join_kinds
  set.seed(seed)
  real <- ns$prepare_real(counts, threads)
  evidence <- with_settings(list(
    size_evidence = function(...) { captured$size <- list(...); size_evidence(...) },
    join_kinds = function(a, b, size = NULL) { captured$a <- a; captured$b <- b; join_kinds(a, b, size) }),
    ns$combined_evidence(counts, real, ns$run_plan(threads = threads)))
  list(evidence = evidence, size = captured$size, a = captured$a, b = captured$b)
}

# AUPRC of the evidence and F1 of the calls from the scores, the size
# kind's constants set to `settings` (NULL: size not used).
judge <- function(made, truth, settings, seed) {
  size <- if (!is.null(settings)) with_settings(settings, do.call(ns$size_evidence, made$size))
  joined <- ns$join_kinds(made$a, made$b, size)
  evidence <- made$evidence
  evidence$real <- joined$real
  evidence$artificial <- joined$artificial
  n <- length(truth)
  set.seed(seed)
  probability <- ns$doublet_probability(evidence)
  weights <- ns$artificial_weights(evidence, probability, ns$find_clusters(evidence, n))
  suggested <- ns$rate_from_neighbours(evidence$neighbours)
  cut <- ns$threshold_from_scores(evidence$real, evidence$artificial, max(ns$default_rate(n), suggested),
                                  weights, suggested)
  call <- evidence$real >= cut
  c(auprc = auprc(evidence$real, truth), f1 = f1_score(call, truth), called = sum(call),
    whole_share = if (is.null(size)) NA else size$whole_share, weight = joined$size_weight)
}

candidates <- function(counts, truth, set, seeds = seq_len(n_seeds)) {
  counts <- ns$as_counts(counts)
  rows <- list()
  for (seed in seeds) {
    made <- evidence_with_inputs(counts, seed)
    rows[[length(rows) + 1]] <- data.frame(set = set, seed = seed, choice = "no size",
                                           t(judge(made, truth, NULL, seed)))
    for (g in seq_len(nrow(grid))) {
      settings <- list(combined_size_top = grid$top[g], combined_size_from = grid$from[g],
                       combined_size_span = grid$span[g])
      rows[[length(rows) + 1]] <- data.frame(set = set, seed = seed, choice = grid$name[g],
                                             t(judge(made, truth, settings, seed)))
    }
  }
  do.call(rbind, rows)
}

all <- list()
for (set in sets) {
  data <- readRDS(file.path(data_dir, paste0(set, ".rds")))
  all[[length(all) + 1]] <- cbind(family = set, candidates(data$counts, data$truth, set))
  for (kind in c(summed = 1, thinned = 0.65)) {
    for (seed in seq_len(n_seeds)) {
      x <- with_doublets(data, kind, 1000 + seed)
      name <- paste(set, if (kind == 1) "summed" else "thinned")
      all[[length(all) + 1]] <- cbind(family = set, candidates(x$counts, x$truth, name, seed))
    }
  }
}
all <- do.call(rbind, all)
means <- aggregate(cbind(auprc, f1, called, whole_share, weight) ~ family + set + choice, all, mean,
                   na.action = na.pass)

means$both <- (means$auprc + means$f1) / 2
by_choice <- aggregate(cbind(both, auprc, f1) ~ choice, means, mean)
cat(sprintf("Mean over the four sets and their added doublets, seeds 1 to %d, best first\n\n", n_seeds))
print(head(by_choice[order(-by_choice$both), ], 8), row.names = FALSE, digits = 4)
cat(sprintf("\nLeave one set (with its added doublets) out, seeds 1 to %d (mean)\n\n", n_seeds))
table <- list()
for (out in sets) {
  others <- means[means$family != out, ]
  by_choice <- aggregate(both ~ choice, others, mean)
  chosen <- by_choice$choice[which.max(by_choice$both)]
  for (choice in unique(c("no size", default, chosen))) {
    rows <- means[means$family == out & means$choice == choice, ]
    label <- if (choice == chosen) sprintf("chosen without it: %s", choice) else choice
    table[[length(table) + 1]] <- data.frame(left_out = out, choice = label, set = rows$set,
                                             whole_share = rows$whole_share, weight = rows$weight,
                                             auprc = rows$auprc, f1 = rows$f1, called = rows$called)
  }
}
print(do.call(rbind, table), row.names = FALSE, right = FALSE, digits = 3)

# The generated kinds of bench/real.R, no size against the defaults.
rows <- list()
for (set in names(generated_kinds)) {
  ex <- do.call(simulate_counts, c(generated_kinds[[set]], n_genes = 3000, seed = 7))
  colnames(ex$counts) <- paste0("c", seq_len(ncol(ex$counts)))
  counts <- ns$as_counts(ex$counts)
  for (seed in seq_len(n_seeds)) {
    made <- evidence_with_inputs(counts, seed)
    rows[[length(rows) + 1]] <- data.frame(set = set, choice = "no size", t(judge(made, ex$is_doublet, NULL, seed)))
    rows[[length(rows) + 1]] <- data.frame(set = set, choice = default, t(judge(made, ex$is_doublet, list(
      combined_size_top = ns$combined_size_top), seed)))
  }
}
cat(sprintf("\nGenerated kinds, seeds 1 to %d (mean)\n\n", n_seeds))
print(aggregate(cbind(whole_share, weight, auprc, f1, called) ~ set + choice, do.call(rbind, rows), mean,
                na.action = na.pass), row.names = FALSE, right = FALSE, digits = 3)
