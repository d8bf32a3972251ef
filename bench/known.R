# Known doublets on the eccite set: the doublets of half of the hashtag pairs
# are given as `known_doublets`, and the score is judged on the other cells
# (AUPRC of the doublets of the other pairs among them), against the same
# run without them. Every half of the six pairs (20 splits), seeds 1 to n.
#
# Two checks of what the known doublets could teach, both fitted with the
# labels of the very doublets being judged (what no run can know):
#   * evidence: a logistic regression of those doublets on the run's score
#     and its two kinds of evidence, library size and detected genes (each
#     as normal scores);
#   * place: the share of those doublets among each cell's 10 nearest
#     cells in the run's embedding (the cell itself left out).
#   Rscript bench/known.R [seeds] [threads]
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

args <- commandArgs(TRUE)
n_seeds <- if (length(args) >= 1) as.integer(args[1]) else 2L
threads <- if (length(args) >= 2) as.integer(args[2]) else 2L
data_dir <- file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))), "data")
eccite <- readRDS(file.path(data_dir, "eccite.rds"))
counts <- eccite$counts
pairs <- sort(unique(eccite$group[eccite$truth]))
halves <- utils::combn(pairs, length(pairs) %/% 2, simplify = FALSE)

normal_score <- asNamespace("pairsieve")$normal_score
size <- normal_score(Matrix::colSums(counts))
detected <- normal_score(diff(counts@p))

rows <- list()
for (seed in seq_len(n_seeds)) {
  set.seed(seed)
  without <- find_doublets(counts, threads = threads, verbose = FALSE)
  features <- cbind(1, normal_score(without$cells$score), normal_score(without$cells$evidence_neighbours),
                    normal_score(without$cells$evidence_coexpression), size, detected)
  distance <- as.matrix(stats::dist(without$embedding$real))
  diag(distance) <- Inf
  nearest <- t(apply(distance, 1, order))[, 1:10]
  for (half in halves) {
    known <- eccite$truth & eccite$group %in% half
    judged <- !known
    truth <- eccite$truth[judged]
    set.seed(seed)
    with <- find_doublets(counts, threads = threads, verbose = FALSE, known_doublets = known)
    fit <- suppressWarnings(stats::glm.fit(features[judged, ], as.numeric(truth), family = stats::binomial()))
    evidence_fit <- drop(features[judged, ] %*% fit$coefficients)
    place_fit <- rowMeans(matrix((eccite$truth & judged)[nearest], nrow(nearest)))[judged]
    rows[[length(rows) + 1]] <- data.frame(
      seed = seed, known_pairs = paste(half, collapse = " "), n_known = sum(known),
      without = auprc(without$cells$score[judged], truth), with = auprc(with$cells$score[judged], truth),
      evidence_fit = auprc(evidence_fit, truth), place_fit = auprc(place_fit, truth))
  }
}
all <- do.call(rbind, rows)
cat(sprintf("eccite, the doublets of %d of %d hashtag pairs known (%d splits), seeds 1 to %d:\n",
            length(pairs) %/% 2, length(pairs), length(halves), n_seeds))
cat("AUPRC of the other pairs' doublets among the cells not known\n\n")
summary_row <- function(v) sprintf("%.3f (%.3f to %.3f)", mean(v), min(v), max(v))
print(data.frame(measure = c("without known doublets", "with them", "gain",
                             "evidence, fitted to the judged doublets", "place, fitted to the judged doublets"),
                 `mean (range over splits and seeds)` = c(
                   summary_row(all$without), summary_row(all$with), summary_row(all$with - all$without),
                   summary_row(all$evidence_fit), summary_row(all$place_fit)),
                 check.names = FALSE), row.names = FALSE, right = FALSE)
