# The default run against scds cxds on the same generated 10,000 cells x
# 20,000 genes (or another size), each in a fresh process, taking turns:
# elapsed seconds of the call itself and of the whole process.
#   Rscript bench/vs_cxds.R [cells] [pairs of runs] [threads] [peer library]
# One run alone: Rscript bench/vs_cxds.R --one pairsieve|cxds FILE THREADS LIB
args <- commandArgs(TRUE)
script <- sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")

if (length(args) == 5 && args[1] == "--one") {
  tool <- args[2]
  threads <- as.integer(args[4])
  if (tool == "cxds") {
    .libPaths(c(args[5], .libPaths()))
    suppressPackageStartupMessages({library(SingleCellExperiment); library(scds)})
  } else {
    suppressPackageStartupMessages(library(pairsieve))
  }
  ex <- readRDS(args[3])
  set.seed(1)
  seconds <- system.time(
    if (tool == "cxds") cxds(SingleCellExperiment(list(counts = ex$counts)))
    else find_doublets(ex$counts, threads = threads, verbose = FALSE)
  )[["elapsed"]]
  cat(sprintf("%.2f\n", seconds))
  quit(save = "no")
}

n_cells <- if (length(args) >= 1) as.integer(args[1]) else 10000L
pairs <- if (length(args) >= 2) as.integer(args[2]) else 3L
threads <- if (length(args) >= 3) as.integer(args[3]) else 2L
peer_lib <- if (length(args) >= 4) args[4] else path.expand("~/R/peers")
dir <- Sys.getenv("PAIRSIEVE_BENCH_DATA", tempdir())
file <- file.path(dir, sprintf("cells_%d.rds", n_cells))
if (!file.exists(file)) {
  suppressPackageStartupMessages(library(pairsieve))
  ex <- simulate_counts(n_cells = n_cells, n_genes = 20000, n_types = 10,
                        doublet_rate = 0.08, depth = 5000, seed = 1)
  saveRDS(ex, file, compress = FALSE)
}
one <- function(tool) {
  start <- Sys.time()
  inner <- as.numeric(system2(rscript, c(script, "--one", tool, file, threads, peer_lib), stdout = TRUE))
  c(call = inner, process = as.numeric(difftime(Sys.time(), start, units = "secs")))
}
rows <- list()
for (i in seq_len(pairs)) {
  a <- one("pairsieve")
  b <- one("cxds")
  rows[[i]] <- data.frame(pair = i, pairsieve_call = a[["call"]], cxds_call = b[["call"]],
                          ratio_call = a[["call"]] / b[["call"]], pairsieve_process = a[["process"]],
                          cxds_process = b[["process"]], ratio_process = a[["process"]] / b[["process"]])
}
out <- do.call(rbind, rows)
cat(sprintf("%d cells x 20,000 genes, pairsieve defaults with %d threads against scds cxds, seconds\n",
            n_cells, threads))
print(out, row.names = FALSE, digits = 3)
cat(sprintf("median ratio of the calls %.2f, of the processes %.2f\n", median(out$ratio_call),
            median(out$ratio_process)))
