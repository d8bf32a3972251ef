# Accuracy of find_doublets() with its defaults on real data sets whose
# doublets are known from the experiment (see bench/data/README.md), over
# several seeds: AUROC and AUPRC of the doublet score (mean and range),
# precision and recall of the calls, and time.
#   Rscript bench/real.R [seeds] [method] [threads]
# e.g. Rscript bench/real.R 10 combined 2; method "pann" is the classic score.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

args <- commandArgs(TRUE)
n_seeds <- if (length(args) >= 1) as.integer(args[1]) else 10L
method <- if (length(args) >= 2) args[2] else "combined"
threads <- if (length(args) >= 3) as.integer(args[3]) else 2L
data_dir <- file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "data")

# Best published figures on the same files (bench/data/README.md).
peers <- data.frame(
  set = c("lib90", "eccite", "macosko1k"),
  peer = c("scDblFinder 0.965 / 0.809", "scDblFinder 0.710 / 0.470",
           "scds cxds 0.977 AUROC; hybrid 0.832 AUPRC"))

range_text <- function(v) sprintf("%.3f (%.3f to %.3f)", mean(v), min(v), max(v))

rows <- lapply(peers$set, function(set) {
  data <- readRDS(file.path(data_dir, paste0(set, ".rds")))
  runs <- lapply(seq_len(n_seeds), function(seed) {
    set.seed(seed)
    seconds <- system.time(
      res <- find_doublets(data$counts, threads = threads, verbose = FALSE, method = method)
    )[["elapsed"]]
    called <- res$cells$call == "Doublet"
    c(auroc = auroc(res$cells$score, data$truth), auprc = auprc(res$cells$score, data$truth),
      precision = sum(called & data$truth) / max(1, sum(called)),
      recall = sum(called & data$truth) / sum(data$truth), called = sum(called),
      pK = res$params$pK, seconds = seconds)
  })
  r <- do.call(rbind, runs)
  data.frame(set = set, cells = ncol(data$counts), doublets = sum(data$truth),
             AUROC = range_text(r[, "auroc"]), AUPRC = range_text(r[, "auprc"]),
             called = round(mean(r[, "called"])),
             precision = sprintf("%.2f", mean(r[, "precision"])),
             recall = sprintf("%.2f", mean(r[, "recall"])),
             pK = paste(sort(unique(r[, "pK"])), collapse = ","),
             seconds = sprintf("%.1f", mean(r[, "seconds"])),
             best_peer = peers$peer[peers$set == set])
})
cat(sprintf("find_doublets(method = \"%s\", threads = %d), seeds 1 to %d: mean (range)\n\n",
            method, threads, n_seeds))
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
