# The study that tools/slurm-test.sh runs on its one-node SLURM cluster:
# four samples read from one HDF5 file, first in this session, then as SLURM
# jobs through BatchtoolsParam (batchtools' SLURM template), two jobs of two
# samples each. The results must be identical; each sample must have run in
# a job's process, not here.
suppressPackageStartupMessages({
  library(pairsieve)
  library(BiocParallel)
})
work <- Sys.getenv("PAIRSIEVE_SLURM_WORK", tempdir())

ex <- simulate_counts(n_cells = 1600, n_genes = 1000, n_types = 5, doublet_rate = 0.08, seed = 2)
counts <- HDF5Array::writeHDF5Array(ex$counts, file.path(work, "counts.h5"), name = "counts",
                                    with.dimnames = TRUE)
samples <- rep(sprintf("lane%d", 1:4), each = 400)

answer <- function(res) res[c("cells", "params", "sweep", "embedding")]
set.seed(11)
serial <- find_doublets(counts, samples = samples, verbose = FALSE)

engine <- BatchtoolsParam(
  workers = 2, cluster = "slurm",
  registryargs = batchtoolsRegistryargs(file.dir = file.path(work, "registry"), work.dir = work),
  resources = list(walltime = 600, ncpus = 1, memory = 1500))
set.seed(11)
elapsed <- system.time(on_slurm <- find_doublets(counts, samples = samples, verbose = FALSE,
                                                 BPPARAM = engine))[["elapsed"]]

cat(sprintf("Study: %d cells in %d samples from %s\n", ncol(counts), length(unique(samples)),
            HDF5Array::path(counts)))
print(on_slurm$params[, c("sample", "n_cells", "pK", "n_doublets", "status")], row.names = FALSE)
print(on_slurm$resources, row.names = FALSE)
same <- identical(answer(on_slurm), answer(serial))
elsewhere <- all(on_slurm$resources$pid != Sys.getpid())
cat(sprintf("SLURM run %.1f s; identical to the serial run: %s; every sample ran in a job: %s\n",
            elapsed, same, elsewhere))
if (!same || !elsewhere) quit(status = 1)
cat("slurm-test: 1 passed, 0 failed\n")
