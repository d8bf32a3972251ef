# find_doublets() with automatic pK on generated data of 20,000 genes (about
# 2,000 detected genes per cell) at several numbers of cells, with 1 and 2
# threads: elapsed seconds and peak memory (VmHWM) of a fresh R process per
# configuration, beside the size of the count matrix it was given.
#   Rscript bench/find_doublets.R                 # 5,000 to 50,000 cells
#   Rscript bench/find_doublets.R 5000 10000      # chosen sizes
#   PAIRSIEVE_METHOD=pann Rscript bench/find_doublets.R 10000   # classic score
#   PAIRSIEVE_REPEAT=3 Rscript bench/find_doublets.R 10000 50000 # 3 runs each
# Generated data are kept in PAIRSIEVE_BENCH_DATA (default: a temporary
# directory) and reused; generating 50,000 cells takes about 15 minutes.
args <- commandArgs(TRUE)
script <- sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")

generate <- function(n_cells, file) {
  suppressPackageStartupMessages(library(pairsieve))
  ex <- simulate_counts(n_cells = n_cells, n_genes = 20000, n_types = 10,
                        doublet_rate = 0.08, depth = 5000, seed = 1)
  saveRDS(ex, file, compress = FALSE)
}

# One configuration in this (fresh) process: one line of results.
run_one <- function(file, threads) {
  source(file.path(dirname(script), "common.R"))
  ex <- readRDS(file)
  input_mb <- as.numeric(utils::object.size(ex$counts)) / 2^20
  before <- peak_rss_mb()
  set.seed(1)
  method <- Sys.getenv("PAIRSIEVE_METHOD", "combined")
  elapsed <- system.time(
    res <- find_doublets(ex$counts, threads = threads, verbose = FALSE, method = method)
  )[["elapsed"]]
  p <- res$params
  cat(sprintf("%s\t%d\t%d\t%.1f\t%.0f\t%.0f\t%.0f\t%g\t%.3f\n", method, ncol(ex$counts), threads,
              elapsed, input_mb, before, peak_rss_mb(), p$pK, auroc(res$cells$score, ex$is_doublet)))
}

if (length(args) == 3 && args[1] == "--generate") {
  generate(as.integer(args[2]), args[3])
} else if (length(args) == 3 && args[1] == "--run") {
  run_one(args[2], as.integer(args[3]))
} else {
  sizes <- if (length(args)) as.integer(args) else c(5000L, 10000L, 20000L, 50000L)
  data_dir <- Sys.getenv("PAIRSIEVE_BENCH_DATA", tempdir())
  dir.create(data_dir, showWarnings = FALSE, recursive = TRUE)
  cat("method\tcells\tthreads\tseconds\tinput_MB\tpeak_before_run_MB\tpeak_MB\tpK\tAUROC\n")
  for (n in sizes) {
    file <- file.path(data_dir, sprintf("counts_%d.rds", n))
    if (!file.exists(file)) {
      stopifnot(system2(rscript, c(shQuote(script), "--generate", n, shQuote(file))) == 0)
    }
    for (threads in 1:2) {
      for (r in seq_len(as.integer(Sys.getenv("PAIRSIEVE_REPEAT", "1")))) {
        stopifnot(system2(rscript, c(shQuote(script), "--run", shQuote(file), threads)) == 0)
      }
    }
  }
}
