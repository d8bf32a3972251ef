# Accuracy of find_doublets() with its defaults (automatic pK) on generated
# data sets with known doublets: AUROC and AUPRC of pANN against the truth.
#   Rscript bench/accuracy.R
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))



sets <- list(
  "built-in example" = list(),
  "3 types" = list(n_cells = 3000, n_types = 3),
  "12 types" = list(n_cells = 4000, n_types = 12),
  "shallow (depth 1,000)" = list(n_cells = 3000, depth = 1000),
  "15% doublets" = list(n_cells = 3000, doublet_rate = 0.15),
  "subtle types (de_sd 0.5)" = list(n_cells = 3000, de_sd = 0.5),
  "8,000 genes, depth 6,000" = list(n_cells = 3000, n_genes = 8000, depth = 6000)
)
defaults <- formals(simulate_counts)
rows <- lapply(seq_along(sets), function(i) {
  args <- modifyList(as.list(defaults), sets[[i]])
  args$seed <- if (i == 1) 1 else i
  ex <- do.call(simulate_counts, args)
  set.seed(1)
  seconds <- system.time(res <- find_doublets(ex$counts, threads = 2, verbose = FALSE))[["elapsed"]]
  data.frame(set = names(sets)[i], cells = args$n_cells, genes = args$n_genes, types = args$n_types,
             depth = args$depth, doublets = args$doublet_rate, pK = res$params$pK,
             AUROC = round(auroc(res$cells$pANN, ex$is_doublet), 3),
             AUPRC = round(auprc(res$cells$pANN, ex$is_doublet), 3),
             seconds = round(seconds, 1), check.names = FALSE)
})
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
cat(sprintf("\nmean AUROC %.3f, mean AUPRC %.3f\n", mean(table$AUROC), mean(table$AUPRC)))
