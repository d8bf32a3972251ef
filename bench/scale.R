# Scale: time and peak memory of one sample as it grows, and of a study as
# its samples multiply.
#
#   Rscript bench/scale.R cells [sizes] [peer library]
#     One sample of each size (default 10000,25000,50000,100000,200000
#     cells x 20,000 genes, generated once into PAIRSIEVE_BENCH_DATA or the
#     session's temporary folder): pairsieve's default run with 1 and 2
#     threads, and scds cxds and scDblFinder from the peer library (default
#     ~/R/peers) up to the first size where a peer takes over 10 minutes.
#   Rscript bench/scale.R study [samples] [genes]
#     A study of 1,000-cell samples (default 3,30,300 samples of 5,000
#     genes) from a dense HDF5 file as HDF5Array::writeHDF5Array() writes
#     it, and the same counts from memory: seconds and the growth of peak
#     memory over the run.
#
# Every measurement runs in a fresh R process. Peak memory is the process's
# high-water mark (VmHWM) with the mark reset once the input is in memory,
# so it shows what the run itself adds; "input" is the counts' size.
args <- commandArgs(TRUE)
script <- normalizePath(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
rscript <- file.path(R.home("bin"), "Rscript")
data_dir <- Sys.getenv("PAIRSIEVE_BENCH_DATA", tempdir())

rss_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
# Resets the high-water mark to the memory in use now (Linux 4.0 and later).
reset_peak <- function() invisible(tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL))

# One measurement in this process: prints "seconds peak_mb base_mb input_mb".
if (length(args) >= 1 && args[1] == "--one") {
  what <- args[2]
  file <- args[3]
  threads <- as.integer(args[4])
  peer_lib <- args[5]
  if (what %in% c("cxds", "scDblFinder")) {
    .libPaths(c(peer_lib, .libPaths()))
    suppressPackageStartupMessages({library(SingleCellExperiment); library(scds); library(scDblFinder)})
  }
  suppressPackageStartupMessages(library(pairsieve))
  if (what %in% c("disk", "memory")) {
    n_samples <- as.integer(args[6])
    counts <- HDF5Array::HDF5Array(file, "counts")
    counts <- counts[, seq_len(1000L * n_samples)]
    samples <- rep(sprintf("s%03d", seq_len(n_samples)), each = 1000L)
    if (what == "memory") counts <- as(counts, "dgCMatrix")
    input <- as.numeric(object.size(counts)) / 2^20
  } else {
    counts <- readRDS(file)$counts
    input <- as.numeric(object.size(counts)) / 2^20
  }
  gc()
  base <- rss_mb("VmRSS")
  reset_peak()
  set.seed(1)
  seconds <- system.time(switch(what,
    cxds = cxds(SingleCellExperiment(list(counts = counts))),
    scDblFinder = scDblFinder(SingleCellExperiment(list(counts = counts)), verbose = FALSE),
    pairsieve = find_doublets(counts, threads = threads, verbose = FALSE),
    find_doublets(counts, samples = samples, threads = threads, verbose = FALSE)
  ))[["elapsed"]]
  cat(sprintf("%.2f %.0f %.0f %.0f\n", seconds, rss_mb("VmHWM"), base, input))
  quit(save = "no")
}

# One measurement in a fresh process, at most `limit` seconds; NA on a
# failure or past the limit.
measure <- function(what, file, threads = 2L, peer_lib = "", extra = character(0), limit = 3600) {
  out <- suppressWarnings(system2("timeout", c(limit, rscript, script, "--one", what, file, threads,
                                               shQuote(peer_lib), extra), stdout = TRUE, stderr = FALSE))
  values <- if (length(out) == 0) numeric(0) else suppressWarnings(as.numeric(strsplit(utils::tail(out, 1), " ")[[1]]))
  if (length(values) != 4 || anyNA(values)) return(c(seconds = NA, peak = NA, base = NA, input = NA))
  stats::setNames(values, c("seconds", "peak", "base", "input"))
}

# The study's file: samples of 1,000 generated cells (seed = the sample's
# number), bound and written as HDF5Array::writeHDF5Array() writes them
# (its chunks and compression), but one band of chunk-wide columns at a
# time, so that never more than a band and a sample are in memory (the
# samples bound whole took 10.6 GB at 300 samples of 5,000 genes).
write_study <- function(file, genes, n_samples) {
  suppressPackageStartupMessages(library(pairsieve))
  dim <- as.integer(c(genes, 1000 * n_samples))
  part <- paste0(file, ".part")
  sink <- HDF5Array::HDF5RealizationSink(dim, type = "double", filepath = part, name = "counts")
  width <- DelayedArray::chunkdim(sink)[2]
  held <- list()
  start <- 1L
  write_held <- function(final) {
    m <- do.call(cbind, held)
    n <- if (final) ncol(m) else ncol(m) %/% width * width
    if (n == 0) return(invisible())
    viewport <- DelayedArray::ArrayViewport(dim, IRanges::IRanges(c(1L, start), width = c(dim[1], n)))
    DelayedArray::write_block(sink, viewport, as.matrix(m[, seq_len(n), drop = FALSE]))
    start <<- start + n
    held <<- if (n < ncol(m)) list(m[, (n + 1):ncol(m), drop = FALSE]) else list()
  }
  for (s in seq_len(n_samples)) {
    held[[length(held) + 1]] <- simulate_counts(n_cells = 1000, n_genes = genes, n_types = 6,
                                                doublet_rate = 0.08, seed = s)$counts
    if (sum(vapply(held, ncol, 1L)) >= width) write_held(FALSE)
  }
  write_held(TRUE)
  DelayedArray::close(sink)
  stopifnot(start == dim[2] + 1)
  file.rename(part, file)
}

# One lane of `n` generated cells of 20,000 genes. Beyond 100,000 cells
# the lane is made of parts of 100,000 cells (seeds 1, 2, ...), each with
# its own ten cell types, bound together: simulate_counts() holds several
# copies of its counts while it draws them, more than 24 GB at 200,000.
# Each part is drawn once and kept beside the lane (the first part is the
# lane of 100,000 cells itself), so that larger lanes reuse what smaller
# ones drew, and only one part is being drawn at a time.
write_cells <- function(file, n) {
  suppressPackageStartupMessages(library(pairsieve))
  part <- 100000L
  draw <- function(size, seed) {
    simulate_counts(n_cells = size, n_genes = 20000, n_types = 10, doublet_rate = 0.08,
                    depth = 5000, seed = seed)[c("counts", "is_doublet", "cell_type")]
  }
  if (n <= part) {
    saveRDS(draw(n, 1L), file, compress = FALSE)
    return(invisible(gc()))
  }
  sizes <- c(rep(part, (n - 1) %/% part), n - (n - 1) %/% part * part)
  part_file <- function(s) {
    if (s == 1 && sizes[1] == part) return(file.path(dirname(file), sprintf("cells_%d.rds", part)))
    file.path(dirname(file), sprintf("cells_%d_part%d.rds", sizes[s], s))
  }
  for (s in seq_along(sizes)) {
    if (file.exists(part_file(s))) next
    ex <- draw(sizes[s], s)
    saveRDS(ex, paste0(part_file(s), ".part"), compress = FALSE)
    file.rename(paste0(part_file(s), ".part"), part_file(s))
    rm(ex)
    invisible(gc())
  }
  parts <- lapply(seq_along(sizes), function(s) {
    ex <- readRDS(part_file(s))
    colnames(ex$counts) <- paste0("part", s, "_", colnames(ex$counts))
    ex$cell_type <- paste0("part", s, "_", ex$cell_type)
    ex
  })
  ex <- list(counts = do.call(cbind, lapply(parts, `[[`, "counts")),
             is_doublet = unlist(lapply(parts, `[[`, "is_doublet")),
             cell_type = unlist(lapply(parts, `[[`, "cell_type")))
  rm(parts)
  saveRDS(ex, paste0(file, ".part"), compress = FALSE)
  file.rename(paste0(file, ".part"), file)
  rm(ex)
  invisible(gc())
}

mode <- if (length(args) >= 1) args[1] else "cells"
if (mode == "cells") {
  sizes <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else
    c(10000L, 25000L, 50000L, 100000L, 200000L)
  peer_lib <- if (length(args) >= 3) args[3] else path.expand("~/R/peers")
  peers <- if (dir.exists(file.path(peer_lib, "scds"))) c("cxds", "scDblFinder") else character(0)
  limit_peer <- 600
  given_up <- character(0)
  rows <- list()
  for (n in sizes) {
    file <- file.path(data_dir, sprintf("cells_%d.rds", n))
    if (!file.exists(file)) write_cells(file, n)
    for (threads in 1:2) {
      m <- measure("pairsieve", file, threads)
      rows[[length(rows) + 1]] <- data.frame(cells = n, tool = sprintf("pairsieve, %d thread%s", threads,
                                                                       if (threads > 1) "s" else ""),
                                             seconds = m[["seconds"]], input_mb = m[["input"]],
                                             peak_mb = m[["peak"]], added_mb = m[["peak"]] - m[["base"]])
    }
    for (peer in setdiff(peers, given_up)) {
      m <- measure(peer, file, 1L, peer_lib, limit = limit_peer)
      if (is.na(m[["seconds"]])) given_up <- c(given_up, peer)
      rows[[length(rows) + 1]] <- data.frame(cells = n, tool = peer, seconds = m[["seconds"]],
                                             input_mb = m[["input"]], peak_mb = m[["peak"]],
                                             added_mb = m[["peak"]] - m[["base"]])
    }
    print(rows[[length(rows)]], row.names = FALSE)
  }
  out <- do.call(rbind, rows)
  cat("\nOne sample of generated cells x 20,000 genes; seconds of the call, peak memory (MB) of the",
      "process and what the call added to the memory in use before it (NA: over 10 minutes or failed)\n")
  print(out, row.names = FALSE, digits = 4)
} else if (mode == "study") {
  counts_of_study <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(3L, 30L, 300L)
  genes <- if (length(args) >= 3) as.integer(args[3]) else 5000L
  file <- file.path(data_dir, sprintf("study_%d_genes_%d_samples.h5", genes, max(counts_of_study)))
  if (!file.exists(file)) write_study(file, genes, max(counts_of_study))
  rows <- list()
  for (n in counts_of_study) {
    for (where in c("memory", "disk")) {
      m <- measure(where, file, 1L, "", extra = n)
      rows[[length(rows) + 1]] <- data.frame(samples = n, from = where, seconds = m[["seconds"]],
                                             growth_mb = m[["peak"]] - m[["base"]])
    }
  }
  cat(sprintf("\nA study of 1,000-cell samples of %d genes, serial, 1 thread: seconds and the growth of", genes),
      "peak memory over the run (MB), counts in memory (dgCMatrix) or in a dense HDF5 file\n")
  print(do.call(rbind, rows), row.names = FALSE, digits = 4)
} else {
  stop("usage: Rscript bench/scale.R cells [sizes] [peer library] | study [samples] [genes]")
}
