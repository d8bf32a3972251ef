#!/usr/bin/env Rscript
# Stores, or compares against stored ones, the answers of find_doublets()
# on the real labelled sets in bench/data and two generated sets: the
# default and the classic score, seeds 1 and 2, 1 and 2 threads; and of a
# study of the first generated set's cells in three samples, serial and on two
# workers, and serially from a dense HDF5 file (samples contiguous and
# interleaved). A change
# that should not move any answer (a restructuring, a faster path) is
# checked by storing before it and comparing after it; every column of
# `cells`, `params`, the sweep and the embedding must be identical.
#
# Usage: Rscript tools/answers.R store DIR
#        Rscript tools/answers.R compare DIR
# Run from the source tree's root with pairsieve installed.
suppressPackageStartupMessages(library(pairsieve))
args <- commandArgs(TRUE)
if (length(args) != 2 || !args[1] %in% c("store", "compare")) {
  stop("usage: Rscript tools/answers.R store|compare DIR")
}
mode <- args[1]
dir <- args[2]
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

sets <- list()
for (name in c("eccite", "lib90", "macosko1k", "celseq2")) {
  sets[[name]] <- function(name) readRDS(file.path("bench", "data", paste0(name, ".rds")))$counts
}
sets$generated_deep <- function(name) {
  simulate_counts(n_cells = 1500, n_genes = 2000, n_types = 6, doublet_rate = 0.12, seed = 11)$counts
}
sets$generated_many <- function(name) {
  simulate_counts(n_cells = 1200, n_genes = 1500, n_types = 4, doublet_rate = 0.3, seed = 12)$counts
}

# What a run answers, without the resources it used.
answer <- function(res) {
  res$resources <- NULL
  res$timing <- NULL
  unclass(res)
}

differences <- 0L
runs <- 0L
check <- function(label, res) {
  file <- file.path(dir, paste0(label, ".rds"))
  runs <<- runs + 1L
  if (mode == "store") {
    saveRDS(res, file)
    cat(label, "stored\n")
  } else {
    same <- identical(res, readRDS(file))
    if (!same) differences <<- differences + 1L
    cat(label, if (same) "identical" else "DIFFERS", "\n")
  }
}
for (name in names(sets)) {
  counts <- sets[[name]](name)
  for (method in c("combined", "pann")) {
    for (seed in 1:2) {
      for (threads in 1:2) {
        label <- sprintf("%s-%s-seed%d-threads%d", name, method, seed, threads)
        set.seed(seed)
        check(label, answer(find_doublets(counts, method = method, threads = threads, verbose = FALSE)))
      }
    }
  }
}
counts <- sets$generated_deep()
samples <- rep(c("s1", "s2", "s3"), length.out = ncol(counts))
engines <- list(serial = NULL)
if (requireNamespace("BiocParallel", quietly = TRUE)) engines$snow <- BiocParallel::SnowParam(2)
for (engine in names(engines)) {
  label <- paste0("study-", engine)
  set.seed(1)
  res <- answer(find_doublets(counts, samples = samples, verbose = FALSE, BPPARAM = engines[[engine]]))
  check(label, res)
}
# The same cells from a dense HDF5 file whose chunks (700 columns) hold
# columns of two or three samples: samples of 500 contiguous columns, and
# the interleaved samples above.
if (requireNamespace("HDF5Array", quietly = TRUE)) {
  path <- tempfile(fileext = ".h5")
  on_disk <- HDF5Array::writeHDF5Array(counts, path, name = "counts", chunkdim = c(500L, 700L),
                                       with.dimnames = TRUE)
  contiguous <- rep(c("s1", "s2", "s3"), each = 500)
  for (layout in c("contiguous", "interleaved")) {
    label <- paste0("study-disk-", layout)
    set.seed(1)
    res <- answer(find_doublets(on_disk, samples = if (layout == "contiguous") contiguous else samples,
                                verbose = FALSE))
    check(label, res)
  }
  unlink(path)
}
if (mode == "compare") {
  cat(differences, "of", runs, "runs differ\n")
  quit(status = if (differences > 0) 1 else 0)
}
