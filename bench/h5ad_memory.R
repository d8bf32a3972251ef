# Peak memory of reading counts from an AnnData file (.h5ad, cells in rows
# as CSR) against the same counts in a file in 10x Genomics' layout: each
# read in a fresh process, the process's peak resident memory (VmHWM) after
# opening the file and reading every cell as one sample, and after a whole
# find_doublets() run on it.
#
#   Rscript bench/h5ad_memory.R [n_cells] [reps] [threads]
#
# Defaults: 10,000 cells x 20,000 genes, 3 processes per kind, 1 thread.
# The AnnData file is written twice: counts as 32-bit integers (as the 10x
# file stores them) and as 32-bit floats (as AnnData files usually hold
# them); all three files store `data` and `indices` in the same chunks,
# compressed alike.
args <- commandArgs(trailingOnly = TRUE)

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}

# A child process: open the file, read it (and run), print the peak.
if (length(args) >= 1 && args[1] == "--child") {
  suppressPackageStartupMessages({
    library(pairsieve)
    library(HDF5Array)
  })
  kind <- args[2]
  path <- args[3]
  what <- args[4]
  threads <- as.integer(args[5])
  x <- if (kind == "tenx") TENxMatrix(path, group = "matrix") else h5ad_matrix(path)
  if (what == "read") {
    counts <- pairsieve:::read_sample(x, threads = threads)
    pairsieve:::release_counts(counts)
  } else {
    set.seed(1)
    res <- find_doublets(x, threads = threads, verbose = FALSE)
  }
  cat(sprintf("%.1f\n", peak_mb()))
  quit(save = "no")
}

n_cells <- if (length(args) >= 1) as.integer(args[1]) else 10000L
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
threads <- if (length(args) >= 3) as.integer(args[3]) else 1L
suppressPackageStartupMessages(library(pairsieve))

folder <- tempfile("h5ad-memory-")
dir.create(folder)
on.exit(unlink(folder, recursive = TRUE))
counts <- simulate_counts(n_cells = n_cells, n_genes = 20000, seed = 1)$counts
cat(sprintf("%d genes x %d cells, %s non-zero counts\n", nrow(counts), ncol(counts),
            format(length(counts@x), big.mark = ",")))

# One-dimensional datasets in chunks of 2^16 values, deflated at level 4.
write_vector <- function(values, path, name, type = NULL) {
  rhdf5::h5createDataset(path, name, dims = length(values), storage.mode = storage.mode(values), H5type = type,
                         chunk = min(2^16, length(values)), level = 4)
  rhdf5::h5write(values, path, name)
}

tenx <- file.path(folder, "counts.h5")
rhdf5::h5createFile(tenx)
rhdf5::h5createGroup(tenx, "matrix")
write_vector(as.integer(counts@x), tenx, "matrix/data")
write_vector(counts@i, tenx, "matrix/indices")
write_vector(counts@p, tenx, "matrix/indptr")
rhdf5::h5write(dim(counts), tenx, "matrix/shape")
rhdf5::h5write(colnames(counts), tenx, "matrix/barcodes")
rhdf5::h5write(rownames(counts), tenx, "matrix/genes")

write_h5ad_file <- function(path, data_type) {
  rhdf5::h5createFile(path)
  rhdf5::h5createGroup(path, "X")
  write_vector(as.integer(counts@x), path, "X/data", data_type)
  write_vector(counts@i, path, "X/indices")
  write_vector(counts@p, path, "X/indptr")
  for (table in c("obs", "var")) rhdf5::h5createGroup(path, table)
  rhdf5::h5write(colnames(counts), path, "obs/_index")
  rhdf5::h5write(rownames(counts), path, "var/_index")
  file <- rhdf5::H5Fopen(path)
  group <- rhdf5::H5Gopen(file, "X")
  rhdf5::h5writeAttribute("csr_matrix", group, "encoding-type")
  rhdf5::h5writeAttribute(rev(dim(counts)), group, "shape")
  rhdf5::H5Gclose(group)
  for (table in c("obs", "var")) {
    group <- rhdf5::H5Gopen(file, table)
    rhdf5::h5writeAttribute("_index", group, "_index")
    rhdf5::h5writeAttribute("dataframe", group, "encoding-type")
    rhdf5::H5Gclose(group)
  }
  rhdf5::H5Fclose(file)
  path
}
files <- list(tenx = tenx,
              h5ad_integers = write_h5ad_file(file.path(folder, "integers.h5ad"), "H5T_STD_I32LE"),
              h5ad_floats = write_h5ad_file(file.path(folder, "floats.h5ad"), "H5T_IEEE_F32LE"))
rm(counts)
invisible(gc())

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
rscript <- file.path(R.home("bin"), "Rscript")
peaks <- list()
for (what in c("read", "run")) {
  for (name in names(files)) {
    kind <- if (name == "tenx") "tenx" else "h5ad"
    mb <- vapply(seq_len(reps), function(r) {
      as.numeric(tail(system2(rscript, c(shQuote(script), "--child", kind, shQuote(files[[name]]), what, threads),
                              stdout = TRUE), 1))
    }, numeric(1))
    peaks[[what]][[name]] <- median(mb)
    cat(sprintf("%s\t%s\tpeak MB (median of %d): %.0f  [%s]\n", what, name, reps, median(mb),
                paste(sprintf("%.0f", mb), collapse = ", ")))
  }
  for (name in setdiff(names(files), "tenx")) {
    cat(sprintf("%s\t%s against the 10x file: %+.1f%%\n", what, name,
                100 * (peaks[[what]][[name]] / peaks[[what]][["tenx"]] - 1)))
  }
}
