# A study's results folder: each sample's result written as it arrives and
# read back by a rerun made from the same counts, settings and seed.

# What a sample's saved result was made from: the run's plan, its seed and
# generator, genes and cells. A result in `results_dir` is used again only
# when all of these match.
result_key <- function(plan, rng_kind, label, seed, counts, cells, clusters, known) {
  rate <- plan$expected_rate
  rate <- if (is.function(rate)) deparse(rate) else if (!is.null(names(rate))) {
    unname(rate[match(label, names(rate))])
  } else {
    rate
  }
  list(label = label, seed = seed, rng_kind = rng_kind, expected_rate = rate,
       pN = plan$pN, pK = plan$pK, n_pcs = plan$n_pcs, n_genes = plan$n_genes,
       method = plan$method, genes = rownames(counts), n_genes_x = nrow(counts),
       cells = if (is.null(colnames(counts))) cells else colnames(counts)[cells],
       clusters = if (!is.null(clusters)) as.character(clusters[cells]),
       known = known[cells])
}

# The file of a sample's result in `results_dir`: its name made safe for
# any file system.
result_file <- function(dir, label) {
  file.path(dir, paste0("sample-", utils::URLencode(enc2utf8(label), reserved = TRUE), ".rds"))
}

# The results already in `results_dir` (NULL for the samples not there): each
# must have been made from the same settings, seed and cells, else the
# folder belongs to another study. Pieces left by a write that never ended
# are removed. Each result read is handed to `keep()`, whose value takes
# its place (the study puts its run aside, see stow_run()).
read_results <- function(dir, labels, keys, keep = identity) {
  results <- vector("list", length(labels))
  if (is.null(dir)) return(results)
  unlink(list.files(dir, pattern = "^\\.partial-.*\\.rds$", full.names = TRUE, all.files = TRUE))
  for (g in seq_along(labels)) {
    file <- result_file(dir, labels[g])
    if (!file.exists(file)) next
    saved <- tryCatch(readRDS(file), error = function(e) NULL)
    if (is.null(saved) || !is.list(saved) || is.null(saved$result)) next
    if (!identical(saved$key, keys[[g]])) {
      abort_input(c("{.arg results_dir} holds a result of sample {.val {labels[g]}} made from other counts, settings or seed: {.file {file}}.",
                    i = "Give another folder, or remove that file to run the sample again."))
    }
    saved$result$index <- g
    results[g] <- list(keep(saved$result))
  }
  results
}

# Writes a sample's result (a finished one only: failed samples are run
# again next time) to `results_dir`, whole or not at all: into a temporary
# file of the folder, then renamed.
write_result <- function(dir, result, key) {
  if (is.null(dir) || result$status != "ok") return(invisible())
  file <- result_file(dir, result$label)
  partial <- tempfile(".partial-", tmpdir = dir, fileext = ".rds")
  written <- tryCatch(suppressWarnings({
    saveRDS(list(key = key, result = result), partial)
    file.rename(partial, file)
  }), error = function(e) FALSE)
  if (!isTRUE(written)) {
    unlink(partial)
    cli::cli_warn("The result of sample {.val {result$label}} could not be written to {.file {file}}; a rerun will run it again.",
                  class = "pairsieve_sample_warning", call = NULL)
  }
  invisible()
}
