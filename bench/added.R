# Accuracy where every doublet is labelled, doublets of one type included:
# each real set's singlets (see bench/data/README.md), with a tenth as many
# doublets added. Each added doublet joins two singlets drawn from a part
# of the singlets (three in ten) kept out of the set, so that doublets of
# one type come at their natural share. Two kinds: whole sums, as wells
# sorted to hold two cells give, and sums thinned binomially to 65% of
# their molecules, about the size of the real sets' droplet doublets.
# pairsieve with its defaults beside the peers of ../shared/peers/install.sh,
# on the same seeds; a seed draws both the doublets and the runs.
#   Rscript bench/added.R [seeds] [threads] [peer library]
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
suppressPackageStartupMessages(library(Matrix))

args <- commandArgs(TRUE)
n_seeds <- if (length(args) >= 1) as.integer(args[1]) else 3L
threads <- if (length(args) >= 2) as.integer(args[2]) else 2L
peer_lib <- if (length(args) >= 3) args[3] else path.expand("~/R/peers")
data_dir <- file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "data")

tools <- c(list(pairsieve = pairsieve_tool(threads)), peer_tools(peer_lib))


kinds <- c(summed = 1, thinned = 0.65)
rows <- list()
for (set in c("lib90", "eccite", "macosko1k", "celseq2")) {
  data <- readRDS(file.path(data_dir, paste0(set, ".rds")))
  for (kind in names(kinds)) {
    made <- lapply(seq_len(n_seeds), function(seed) with_doublets(data, kinds[[kind]], 1000 + seed))
    for (tool in names(tools)) {
      r <- do.call(rbind, lapply(seq_len(n_seeds), function(seed) {
        x <- made[[seed]]
        set.seed(seed)
        out <- tools[[tool]](x$counts)
        called <- if (is.null(out$call)) NA else out$call
        c(auroc = auroc(out$score, x$truth), auprc = auprc(out$score, x$truth),
          f1 = f1_score(called, x$truth), called = sum(called))
      }))
      rows[[length(rows) + 1]] <- data.frame(
        set = set, doublets = kind, tool = tool, AUROC = range_text(r[, "auroc"]),
        AUPRC = range_text(r[, "auprc"]), F1 = if (anyNA(r[, "f1"])) "-" else range_text(r[, "f1"]),
        called = if (anyNA(r[, "called"])) "-" else sprintf("%.0f", mean(r[, "called"])))
    }
  }
}
cat(sprintf("Real singlets with a tenth as many doublets added, seeds 1 to %d, %d threads; mean (range)\n\n",
            n_seeds, threads))
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
