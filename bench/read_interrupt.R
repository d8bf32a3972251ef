# Interrupt latency of a read: a file in 10x's layout of 20 million counts in
# chunks of 4 million values compressed by bzip2 (HDF5 inflates them, not
# the package; several seconds to read), read whole as one sample by each
# reader, first to the end, then with a SIGINT sent from another process
# after 1 s. Prints how long each read took and how soon after the signal
# control came back to R. Run from the package's root:
#   Rscript bench/read_interrupt.R
suppressPackageStartupMessages({
  library(pairsieve)
  library(HDF5Array)
})
source(file.path("tests", "testthat", "helper-tenx-files.R"))

set.seed(1)
cells <- 2000
per_cell <- 10000
genes <- 20000
n <- cells * per_cell
bzip2 <- function(values) list(values = values, chunk = 2^22, filter = "bzip2")
path <- write_tenx(list(
  data = bzip2(as.integer(rpois(n, 2) + 1L)),
  indices = bzip2(rep(seq(0L, genes - 2L, by = 2L), cells)),
  indptr = list(values = seq(0, n, by = per_cell), type = "H5T_STD_I64LE"),
  shape = list(values = c(genes, cells)),
  genes = list(values = sprintf("g%05d", seq_len(genes)))))
rhdf5::h5errorHandling("normal")
x <- HDF5Array::TENxMatrix(path, group = "matrix")

for (reader in names(tenx_readers())) {
  options(pairsieve.read_with_rhdf5 = tenx_readers()[[reader]])
  whole <- system.time(pairsieve:::release_counts(pairsieve:::read_sample(x)))[["elapsed"]]
  after <- 1
  system(sprintf("(sleep %s; kill -INT %d)", after, Sys.getpid()), wait = FALSE)
  start <- Sys.time()
  outcome <- tryCatch({
    pairsieve:::release_counts(pairsieve:::read_sample(x))
    Sys.sleep(after + 2)  # the read ended first: let the signal land here
    "finished"
  }, interrupt = function(e) "interrupted")
  back <- as.numeric(difftime(Sys.time(), start, units = "secs")) - after
  cat(sprintf("%-6s whole read %.2f s; signal after %g s: %s, control back %.3f s after the signal\n",
              reader, whole, after, outcome, back))
}
unlink(path)
