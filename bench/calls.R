# Leave-one-set-out choice of the two weights that set the default calls
# (R/calls.R): for each real labelled set, the weights are chosen by the mean
# F1 of the calls on the other two sets and judged on the one left out.
#   Rscript bench/calls.R [seeds] [threads]
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
ns <- asNamespace("pairsieve")

args <- commandArgs(TRUE)
n_seeds <- if (length(args) >= 1) as.integer(args[1]) else 3L
threads <- if (length(args) >= 2) as.integer(args[2]) else 2L
data_dir <- file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "data")
sets <- c("lib90", "eccite", "macosko1k")
grid <- expand.grid(real = c(1, 1.5, 2, 3), rate = c(0, 0.01, 0.02, 0.05, 0.1))

f1 <- function(call, truth) 2 * sum(call & truth) / (sum(call) + sum(truth))
rows <- list()
for (set in sets) {
  data <- readRDS(file.path(data_dir, paste0(set, ".rds")))
  counts <- ns$as_counts(data$counts)
  n <- ncol(counts)
  for (seed in seq_len(n_seeds)) {
    set.seed(seed)
    real <- ns$prepare_real(counts, threads)
    evidence <- ns$combined_evidence(counts, real, 10L, 1000L, threads)
    # The artificial doublets weigh as in the default run: by their
    # parents' scores and the clusters found in the sample.
    weights <- ns$artificial_weights(evidence, ns$doublet_probability(evidence),
                                     ns$find_clusters(evidence, n))
    for (g in seq_len(nrow(grid))) {
      cut <- local({
        assignInNamespace("call_weight_real", grid$real[g], "pairsieve")
        assignInNamespace("call_weight_rate", grid$rate[g], "pairsieve")
        ns$threshold_from_scores(evidence$real, evidence$artificial, ns$default_rate(n), weights)
      })
      call <- evidence$real >= cut
      rows[[length(rows) + 1]] <- data.frame(set = set, seed = seed, real = grid$real[g],
                                             rate = grid$rate[g], called = sum(call),
                                             f1 = f1(call, data$truth))
    }
  }
}
all <- do.call(rbind, rows)
mean_f1 <- aggregate(cbind(called, f1) ~ real + rate + set, all, mean)
wide <- reshape(mean_f1, idvar = c("real", "rate"), timevar = "set", direction = "wide")
wide$mean_f1 <- rowMeans(wide[, paste0("f1.", sets)])
cat(sprintf("Calls by the scores, seeds 1 to %d: mean number called and F1 per set\n\n", n_seeds))
print(wide[order(-wide$mean_f1), ], row.names = FALSE, digits = 3)
cat("\nLeave one set out (weights chosen by mean F1 on the other two sets):\n")
for (out in sets) {
  others <- aggregate(f1 ~ real + rate, mean_f1[mean_f1$set != out, ], mean)
  best <- others[which.max(others$f1), ]
  judged <- mean_f1[mean_f1$set == out & mean_f1$real == best$real & mean_f1$rate == best$rate, ]
  cat(sprintf("  %-9s chosen real = %g, rate = %g (others' F1 %.3f); left-out F1 %.3f, %.1f called\n",
              out, best$real, best$rate, best$f1, judged$f1, judged$called))
}
