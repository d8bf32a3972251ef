# Accuracy of find_doublets() with its defaults on real data sets whose
# doublets are known from the experiment (see bench/data/README.md), over
# several seeds, beside the peers installed by ../shared/peers/install.sh
# (scDblFinder, scds cxds and hybrid), run on the same seeds: AUROC and
# AUPRC of the doublet score (mean and range), AUPRC of each kind of
# evidence it joins (pairsieve's default score), F1, precision and recall of
# the default calls, the number called, and time.
#   Rscript bench/real.R [seeds] [method] [threads] [peer library] [sets]
# e.g. Rscript bench/real.R 5 combined 2 ~/R/peers; method "pann" is the
# classic score. Peers are left out when their library is missing. With
# sets "generated", the same table for generated kinds of data that the
# real sets lack (deep cells as plates give, many doublets), where every
# doublet, homotypic ones included, is labelled.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

args <- commandArgs(TRUE)
n_seeds <- if (length(args) >= 1) as.integer(args[1]) else 5L
method <- if (length(args) >= 2) args[2] else "combined"
threads <- if (length(args) >= 3) as.integer(args[3]) else 2L
peer_lib <- if (length(args) >= 4) args[4] else path.expand("~/R/peers")
kind <- if (length(args) >= 5) args[5] else "real"
data_dir <- file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "data")

# Each tool: a function of counts giving a score (higher meaning doublet)
# and the tool's own default calls (logical).
tools <- c(list(pairsieve = pairsieve_tool(threads, method)), peer_tools(peer_lib))

read_set <- function(set) {
  if (kind == "real") return(readRDS(file.path(data_dir, paste0(set, ".rds"))))
  ex <- do.call(simulate_counts, c(generated_kinds[[set]], n_genes = 3000, seed = 7))
  colnames(ex$counts) <- paste0("c", seq_len(ncol(ex$counts)))
  list(counts = ex$counts, truth = ex$is_doublet)
}
sets <- if (kind == "real") c("lib90", "eccite", "macosko1k", "celseq2") else names(generated_kinds)
rows <- list()
for (set in sets) {
  data <- read_set(set)
  for (tool in names(tools)) {
    runs <- lapply(seq_len(n_seeds), function(seed) {
      set.seed(seed)
      seconds <- system.time(out <- tools[[tool]](data$counts))[["elapsed"]]
      called <- if (is.null(out$call)) NA else out$call
      tp <- sum(called & data$truth)
      # AUPRC of each kind of evidence alone (NA for the peers and the
      # classic score).
      alone <- vapply(c("evidence_neighbours", "evidence_coexpression"), function(column) {
        v <- out$evidence[[column]]
        if (is.null(v) || anyNA(v)) NA_real_ else auprc(v, data$truth)
      }, numeric(1))
      c(auroc = auroc(out$score, data$truth), auprc = auprc(out$score, data$truth),
        neighbours = alone[[1]], coexpression = alone[[2]],
        called = sum(called), precision = tp / max(1, sum(called)),
        recall = tp / sum(data$truth), f1 = f1_score(called, data$truth),
        seconds = seconds)
    })
    r <- do.call(rbind, runs)
    rows[[length(rows) + 1]] <- data.frame(
      set = set, tool = tool, AUROC = range_text(r[, "auroc"]), AUPRC = range_text(r[, "auprc"]),
      `AUPRC neighbours` = if (anyNA(r[, "neighbours"])) "-" else range_text(r[, "neighbours"]),
      `AUPRC co-expression` = if (anyNA(r[, "coexpression"])) "-" else range_text(r[, "coexpression"]),
      F1 = if (anyNA(r[, "f1"])) "-" else range_text(r[, "f1"]),
      called = if (anyNA(r[, "called"])) "-" else sprintf("%.0f", mean(r[, "called"])),
      precision = if (anyNA(r[, "called"])) "-" else sprintf("%.2f", mean(r[, "precision"])),
      recall = if (anyNA(r[, "called"])) "-" else sprintf("%.2f", mean(r[, "recall"])),
      seconds = sprintf("%.1f", mean(r[, "seconds"])), check.names = FALSE)
  }
}
cat(sprintf("%s sets, seeds 1 to %d, pairsieve method \"%s\", %d threads; mean (range)\n\n",
            if (kind == "real") "Real labelled" else "Generated", n_seeds, method, threads))
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
