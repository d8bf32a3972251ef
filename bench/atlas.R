# A study read from one HDF5 file on disk, sample by sample: total time and
# peak memory of every process, against one sample's run in memory.
#
# The file holds `max(samples)` samples of `cells` cells x 20,000 genes: one
# generated sample (simulate_counts(), as bench/find_doublets.R) repeated
# under new sample and cell names, integer counts in chunks of 50 whole
# columns, compressed (level 1), opened with as.sparse = TRUE. Two engines:
# 2 workers x 1 thread (MulticoreParam) and 1 worker x 2 threads (the
# default, in the calling session). Each run is a fresh R process:
#   * memory: find_doublets() on the sample in memory, 3 seeds (median time,
#     peak memory VmHWM);
#   * memory, two at once: the same 1-thread run in two processes started
#     together, 3 pairs (median time). Two workers share the machine's
#     memory and caches, so each runs slower than a run alone; the study of
#     2 workers is also set against this baseline, which has no reading,
#     no engine and no first-sample costs, to show what is the study's own;
#   * study: find_doublets() on the first 5, 10, 20 samples of the file;
#     total time against n x the in-memory median / workers, and VmHWM of
#     the calling process and of each worker (read by each worker itself,
#     res$resources$peak_memory). CPU seconds against n x the in-memory
#     median show the cost of reading apart from contention with other work
#     on the machine (1 worker only: multicore workers are not waited for,
#     so their CPU is not counted);
#   * beside each study: the run in memory with the study's threads (and,
#     for 2 workers, a pair at once) just before and just after it. A
#     shared machine's speed drifts over the minutes a table takes (the
#     same run has taken 8 s and 21 s within an hour), so the study is also
#     set against the mean of these two (the `bracketed` columns).
#   Rscript bench/atlas.R                 # 10,000 cells a sample; 5, 10, 20 samples
#   Rscript bench/atlas.R 5000 5,10,20    # cells a sample; numbers of samples
#   Rscript bench/atlas.R 10000 5,10,20 tenx
# With `tenx`, the file is in 10x Genomics' sparse layout instead (group
# "matrix": data, indices, indptr, shape, barcodes, genes; chunks of 2^20
# values, level 1), written with rhdf5 and opened with TENxMatrix().
# Data are kept in PAIRSIEVE_BENCH_DATA (default: a temporary directory) and
# reused.
args <- commandArgs(TRUE)
script <- sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")
n_genes <- 20000L

# CPU seconds of this process and its finished children (the workers).
cpu_seconds <- function(t) sum(t[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE)

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}

# The sample repeated `n_samples` times in 10x Genomics' sparse layout.
write_tenx <- function(counts, n_samples, h5, chunk = 2^20) {
  nnz <- length(counts@x)
  cells <- ncol(counts)
  rhdf5::h5createFile(h5)
  rhdf5::h5createGroup(h5, "matrix")
  for (name in c("data", "indices")) {
    rhdf5::h5createDataset(h5, paste0("matrix/", name), dims = nnz * n_samples,
                           storage.mode = "integer", chunk = chunk, level = 1)
  }
  for (s in seq_len(n_samples)) {
    rhdf5::h5write(as.integer(counts@x), h5, "matrix/data", start = (s - 1) * nnz + 1, count = nnz)
    rhdf5::h5write(counts@i, h5, "matrix/indices", start = (s - 1) * nnz + 1, count = nnz)
  }
  indptr <- c(0, rep((seq_len(n_samples) - 1) * nnz, each = cells) + rep(counts@p[-1], n_samples))
  rhdf5::h5write(indptr, h5, "matrix/indptr")
  rhdf5::h5write(dim(counts) * c(1L, n_samples), h5, "matrix/shape")
  rhdf5::h5write(paste0(rep(sprintf("s%02d", seq_len(n_samples)), each = cells), "_",
                        colnames(counts)), h5, "matrix/barcodes")
  rhdf5::h5write(rownames(counts), h5, "matrix/genes")
}

open_study <- function(h5) {
  if (grepl("_tenx", h5)) TENxMatrix(h5, group = "matrix") else HDF5Array(h5, "counts", as.sparse = TRUE)
}

generate <- function(cells, n_samples, rds, h5) {
  suppressPackageStartupMessages({
    library(pairsieve)
    library(HDF5Array)
  })
  if (!file.exists(rds)) {
    ex <- simulate_counts(n_cells = cells, n_genes = n_genes, n_types = 10,
                          doublet_rate = 0.08, depth = 5000, seed = 1)
    saveRDS(ex, rds, compress = FALSE)
  }
  counts <- readRDS(rds)$counts
  if (grepl("_tenx", h5)) {
    seconds <- system.time(write_tenx(counts, n_samples, h5))[["elapsed"]]
    cat(sprintf("wrote %d cells in %d samples to %s: %.0f MB, %.0f s\n", n_samples * ncol(counts),
                n_samples, h5, file.size(h5) / 1e6, seconds))
    return(invisible())
  }
  one <- DelayedArray::DelayedArray(counts)
  study <- do.call(cbind, rep(list(one), n_samples))
  colnames(study) <- paste0(rep(sprintf("s%02d", seq_len(n_samples)), each = cells), "_",
                            colnames(counts))
  seconds <- system.time(
    writeHDF5Array(study, h5, name = "counts", H5type = "H5T_STD_I32LE",
                   chunkdim = c(n_genes, 50L), level = 1, with.dimnames = TRUE)
  )[["elapsed"]]
  cat(sprintf("wrote %d cells in %d samples to %s: %.0f MB, %.0f s\n", ncol(study), n_samples,
              h5, file.size(h5) / 1e6, seconds))
}

# One sample in memory, one seed: seconds and peak MB.
run_memory <- function(rds, threads, seed) {
  suppressPackageStartupMessages(library(pairsieve))
  counts <- readRDS(rds)$counts
  set.seed(seed)
  t <- system.time(find_doublets(counts, threads = threads, verbose = FALSE))
  cat(sprintf("memory\t%d\t%d\t%.1f\t%.0f\t%.1f\n", threads, seed, t[["elapsed"]], peak_mb(),
              cpu_seconds(t)))
}

# The first `n` samples of the file: seconds, the calling process's peak MB,
# the largest worker peak MB.
run_study <- function(h5, cells, n, workers, threads) {
  suppressPackageStartupMessages({
    library(pairsieve)
    library(HDF5Array)
  })
  x <- open_study(h5)[, seq_len(n * cells)]
  samples <- sub("_.*", "", colnames(x))
  engine <- if (workers > 1) BiocParallel::MulticoreParam(workers) else NULL
  set.seed(1)
  t <- system.time(
    res <- find_doublets(x, samples = samples, threads = threads, verbose = FALSE, BPPARAM = engine)
  )
  stopifnot(all(res$params$status == "ok"))
  r <- res$resources
  worker_mb <- if (workers > 1) max(r$peak_memory[r$pid != Sys.getpid()]) / 2^20 else NA
  cat(sprintf("study\t%d\t%d\t%d\t%.1f\t%.0f\t%.0f\t%.1f\t%.1f\n", n, workers, threads,
              t[["elapsed"]], peak_mb(), worker_mb, median(r$seconds), cpu_seconds(t)))
}

if (length(args) >= 1 && args[1] == "--generate") {
  generate(as.integer(args[2]), as.integer(args[3]), args[4], args[5])
} else if (length(args) >= 1 && args[1] == "--memory") {
  run_memory(args[2], as.integer(args[3]), as.integer(args[4]))
} else if (length(args) >= 1 && args[1] == "--study") {
  run_study(args[2], as.integer(args[3]), as.integer(args[4]), as.integer(args[5]),
            as.integer(args[6]))
} else {
  cells <- if (length(args) >= 1) as.integer(args[1]) else 10000L
  counts <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(5L, 10L, 20L)
  data_dir <- Sys.getenv("PAIRSIEVE_BENCH_DATA", tempdir())
  dir.create(data_dir, showWarnings = FALSE, recursive = TRUE)
  rds <- file.path(data_dir, sprintf("counts_%d.rds", cells))
  layout <- if (length(args) >= 3 && args[3] == "tenx") "_tenx" else ""
  h5 <- file.path(data_dir, sprintf("atlas%s_%d_x%d.h5", layout, cells, max(counts)))
  child <- function(...) {
    out <- system2(rscript, c(shQuote(script), ...), stdout = TRUE)
    stopifnot(is.null(attr(out, "status")))
    out
  }
  if (!file.exists(h5)) cat(child("--generate", cells, max(counts), shQuote(rds), shQuote(h5)), sep = "\n")
  read_row <- function(line) suppressWarnings(as.numeric(strsplit(line, "\t")[[1]][-1]))
  # Two children started together (each from a forked copy of this
  # session, which only waits for it); their output lines.
  child_pair <- function(...) {
    jobs <- lapply(1:2, function(i) parallel::mcparallel(child(...)))
    out <- parallel::mccollect(jobs)
    stopifnot(!vapply(out, inherits, TRUE, "try-error"))
    unlist(out)
  }
  # One run in memory with `threads` (its row: threads, seed, seconds,
  # peak MB, CPU s), and the seconds of each of two such runs at once (1
  # thread each).
  alone <- function(threads, seed = 1L) read_row(tail(child("--memory", shQuote(rds), threads, seed), 1))
  at_once <- function(round = 1L) {
    lines <- child_pair("--memory", shQuote(rds), 1L, round)
    vapply(grep("^memory", lines, value = TRUE), function(l) read_row(l)[3], 0)
  }
  memory <- list()
  for (threads in 1:2) {
    rows <- lapply(1:3, function(seed) alone(threads, seed))
    memory[[threads]] <- c(seconds = median(vapply(rows, `[`, 0, 3)), peak = max(vapply(rows, `[`, 0, 4)),
                           cpu = median(vapply(rows, `[`, 0, 5)))
    cat(sprintf("one sample of %d cells in memory, %d thread%s: %.1f s, %.1f CPU s (medians of 3), peak %.0f MB\n",
                cells, threads, if (threads > 1) "s" else "", memory[[threads]][["seconds"]],
                memory[[threads]][["cpu"]], memory[[threads]][["peak"]]))
  }
  pairs <- unlist(lapply(1:3, at_once))
  together <- median(pairs)
  cat(sprintf("two such runs at once, 1 thread each: %.1f s (median of %d; %.2f times one alone)\n",
              together, length(pairs), together / memory[[1]][["seconds"]]))
  cat("\nsamples\tcells\tworkers x threads\tseconds\texpected\tratio\tCPU_ratio\tparent_MB\tworker_MB\tabove_one_sample_MB\tsample_median_s\tratio_to_two_at_once\tbracketed_alone_s\tbracketed_ratio\tbracketed_ratio_to_two_at_once\n")
  for (n in counts) {
    for (engine in list(c(2L, 1L), c(1L, 2L))) {
      before <- c(alone(engine[2])[3], if (engine[1] == 2) mean(at_once()))
      v <- read_row(tail(child("--study", shQuote(h5), cells, n, engine[1], engine[2]), 1))
      after <- c(alone(engine[2])[3], if (engine[1] == 2) mean(at_once()))
      bracket <- (before + after) / 2
      one <- memory[[engine[2]]]
      expected <- n * one[["seconds"]] / engine[1]
      above <- max(v[5], v[6], na.rm = TRUE) - one[["peak"]]
      # The CPU of multicore workers is not counted: they are not waited for.
      cpu_ratio <- if (engine[1] > 1) "-" else sprintf("%.2f", v[8] / (n * one[["cpu"]]))
      against_pair <- if (engine[1] == 2) sprintf("%.2f", v[4] / (n * together / 2)) else "-"
      bracketed_pair <- if (engine[1] == 2) sprintf("%.2f", v[4] / (n * bracket[2] / 2)) else "-"
      cat(sprintf("%d\t%d\t%d x %d\t%.1f\t%.1f\t%.2f\t%s\t%.0f\t%s\t%.0f\t%.1f\t%s\t%.1f\t%.2f\t%s\n", n, n * cells,
                  engine[1], engine[2], v[4], expected, v[4] / expected, cpu_ratio, v[5],
                  if (is.na(v[6])) "-" else sprintf("%.0f", v[6]), above, v[7], against_pair,
                  bracket[1], v[4] / (n * bracket[1] / engine[1]), bracketed_pair))
    }
  }
}
