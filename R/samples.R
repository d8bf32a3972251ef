# Many samples: each sample is one independent run of run_sample(), handed
# to BiocParallel (or run here, one after another, without it). Counts on
# disk (any DelayedArray) stay there: each run reads only its own sample's
# columns, in blocks, and checks them itself; run here, samples whose
# columns share a file's chunks take them from bands of whole chunks that
# the study reads once (read_bands.R).
#
# Every run draws its random numbers from its own stream, seeded from one
# number drawn from the caller's stream and the sample's name, so neither
# the engine, the number of workers nor `threads` can change a result, and
# a sample rerun alone (same seed, same sample name) gives its result again.

# The starting value of a sample's stream: a polynomial hash of its name (UTF-8
# bytes) modulo 2^31 - 1, started from the number drawn from the caller's
# stream. set.seed() scrambles it, so near seeds give unrelated streams.
sample_seed <- function(base, label) {
  h <- as.numeric(base) %% 2147483647
  for (byte in as.integer(charToRaw(enc2utf8(label)))) h <- (h * 257 + byte + 1) %% 2147483647
  as.integer(h)
}

# Runs `code` with R's generator set to `seed` (of the caller's kind), and
# puts back the generator's state as it was: the caller's stream is not
# disturbed when a sample runs in the caller's own session.
with_sample_seed <- function(seed, kind, code) {
  keeping_stream({
    set.seed(seed, kind = kind[1], normal.kind = kind[2], sample.kind = kind[3])
    code
  })
}

# One sample, from its counts (or the delayed matrix of its columns) to its
# run, in whatever process the engine chose. Never fails: an error becomes
# the sample's status and reason, and warnings are kept to be given again by
# the caller, named after the sample. It first leaves a mark of where it
# runs (see mark_started()), so that a sample lost with its worker can be
# told from one lost with the engine.
sample_task <- function(task, settings) {
  mark_started(settings$marks, task$index)
  # The fault drills' dead and hung workers: a process of the engine, never
  # the caller's own, ends itself as the system ends a process out of
  # memory, or hangs.
  if (Sys.getpid() != settings$caller) {
    if (identical(task$label, settings$kill_worker_of)) tools::pskill(Sys.getpid(), tools::SIGKILL)
    if (identical(task$label, settings$stall_worker_of)) Sys.sleep(600)
  }
  collect_garbage()
  started <- proc.time()[["elapsed"]]
  warnings <- character(0)
  out <- withCallingHandlers(
    tryCatch({
      run <- with_sample_seed(task$seed, settings$rng_kind, {
        counts <- read_sample(task$data, settings$arg, settings$plan$threads, task$columns)
        tryCatch(run_sample(counts, settings$plan, task$clusters, task$known, task$label),
                 finally = release_counts(counts))
      })
      list(status = "ok", error = NA_character_, run = run)
    }, error = function(e) {
      list(status = "failed", error = one_line(conditionMessage(e)), run = NULL)
    }),
    warning = function(w) {
      warnings <<- c(warnings, one_line(conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  c(out, list(index = task$index, label = task$label, warnings = warnings,
              seconds = proc.time()[["elapsed"]] - started, peak_memory = peak_memory(),
              host = Sys.info()[["nodename"]], pid = Sys.getpid()))
}

# A finished sample's run in a file of the folder `dir`, written as R holds
# it (uncompressed: it is read once, soon), in place of the run itself,
# which keeps of it what the study reads before the answer is assembled:
# its parameters and the shape of its components (pcs_dim(), fetch_run()).
# The session then holds no more for a finished sample than its status,
# however many samples the study has. Where the file cannot be written,
# the run stays as it is.
stow_run <- function(result, dir) {
  run <- result$run
  if (is.null(run) || inherits(run, "pairsieve_stowed_run")) return(result)
  file <- file.path(dir, paste0("run-", result$index, ".rds"))
  written <- tryCatch(suppressWarnings({
    saveRDS(run, file, compress = FALSE)
    TRUE
  }), error = function(e) FALSE)
  if (!written) {
    unlink(file)
    return(result)
  }
  result$run <- structure(list(file = file, params = run$params, pcs_dim = dim(run$pcs)),
                          class = "pairsieve_stowed_run")
  result
}

# What the samples before this one left behind in R's heap (their counts'
# columns, their runs' working vectors) is garbage by now. R lets garbage
# grow until its next collection is due, which after a large input is far
# off, so a process that runs many samples would hold the garbage of
# dozens of them. A young-generation collection before each sample (a few
# milliseconds) lets it reuse what the last one freed. What outlived a
# young collection while its sample ran (promoted to R's older
# generations) is freed only by a full collection, which R schedules by
# the size of the whole heap, counts in memory included: one is made here
# whenever the heap in use has grown by more than `study_garbage` bytes
# since the last, so that such garbage stays below that however many
# samples the process runs. A full collection takes tenths of a second
# with Bioconductor's packages loaded; it comes every few samples at most.
study_garbage <- 64 * 2^20
study_heap <- new.env(parent = emptyenv())
collect_garbage <- function() {
  used <- function(collected) sum(collected[, 2]) * 2^20
  now <- used(gc(full = FALSE))
  if (is.null(study_heap$after_full) || now < study_heap$after_full) {
    study_heap$after_full <- now
  } else if (now - study_heap$after_full > study_garbage) {
    study_heap$after_full <- used(gc(full = TRUE))
  }
  invisible()
}

# A sample that never ran to its end: failed, with the reason.
lost_result <- function(index, label, reason) {
  list(status = "failed", error = reason, run = NULL, index = index, label = label,
       warnings = character(0), seconds = NA_real_, peak_memory = NA_real_,
       host = NA_character_, pid = NA_integer_, lost = TRUE)
}

one_line <- function(message) gsub("\\s*\n\\s*", " ", trimws(message))

# Text shown through cli as it is, braces included.
cli_escape <- function(text) gsub("}", "}}", gsub("{", "{{", text, fixed = TRUE), fixed = TRUE)

# The process's peak resident memory so far (VmHWM), in bytes; NA where
# /proc is not available.
peak_memory <- function() {
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0),
                     warning = function(w) character(0))
  line <- grep("^VmHWM:", status, value = TRUE)
  if (length(line) != 1) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

# Every sample of the study through `BPPARAM` (NULL: one after another in
# this session), each run by the `plan` with its own cells of `clusters` and
# `known` doublets, then the results assembled as one. Failed samples have NA
# scores and calls, their status and reason in `params`, and a warning names
# them; a sample lost with its worker (killed, out of memory) or with the
# engine fails in the same way, and the samples that finished keep their
# results. If every sample fails, it is an error naming the samples. With
# `results_dir`, each sample's result is written there as it arrives, and
# samples found there are not run again.
run_samples <- function(counts, samples, clusters, known, plan, BPPARAM, results_dir = NULL) {
  n <- ncol(counts)
  groups <- split(seq_len(n), samples)
  labels <- names(groups)
  if (!is.null(BPPARAM)) check_bpparam(BPPARAM, plan$threads)
  # One number from the caller's stream seeds every sample; the state after
  # that draw is the caller's state when the call returns, whatever the
  # engine did to the stream meanwhile.
  base <- sample.int(.Machine$integer.max, 1L)
  after_draw <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", after_draw, envir = globalenv()), add = TRUE)
  # Samples read in this session leave their buffers' blocks for the next
  # sample; the last one's go when the study ends. A worker keeps its blocks
  # until it stops.
  on.exit(rs_empty_buffer_pool(), add = TRUE)
  # What every sample's task reads besides its own data: the plan (each
  # sample runs quietly; a study shows a bar over its samples), the
  # generator, and the caller's process (see sample_task()).
  settings <- list(plan = plan_with(plan, verbose = FALSE), arg = "x", rng_kind = RNGkind(),
                   caller = Sys.getpid())
  for (hook in c("kill", "stall")) {
    sample <- Sys.getenv(paste0("PAIRSIEVE_", toupper(hook), "_WORKER_OF"))
    if (nzchar(sample)) settings[[paste0(hook, "_worker_of")]] <- sample
  }
  seeds <- vapply(labels, function(label) sample_seed(base, label), integer(1))
  # Each finished sample's run waits in a file of this folder until the
  # study's answer is assembled (stow_run()).
  stowed <- tempfile("pairsieve-runs-")
  dir.create(stowed)
  on.exit(unlink(stowed, recursive = TRUE), add = TRUE)

  tasks <- function(g, reader = NULL) {
    cells <- groups[[g]]
    data <- if (length(groups) == 1 && !is_delayed(counts)) counts else counts[, cells, drop = FALSE]
    if (!is.null(reader)) data <- band_sample(reader, g, dimnames(data))
    list(index = g, label = labels[g], data = data, columns = cells, clusters = clusters[cells],
         known = known[cells], seed = seeds[[g]])
  }
  # A result's key (the cells' names among it) is only needed with a
  # results folder.
  keys <- if (!is.null(results_dir)) lapply(seq_along(groups), function(g) {
    result_key(plan, settings$rng_kind, labels[g], seeds[[g]], counts, groups[[g]], clusters, known)
  })
  results <- read_results(results_dir, labels, keys, function(result) stow_run(result, stowed))
  bar <- if (plan$verbose) {
    cli::cli_progress_bar("Samples", total = length(groups), clear = FALSE,
                          format = "Samples {cli::pb_bar} {cli::pb_current}/{cli::pb_total} | {cli::pb_elapsed}")
  }
  if (!is.null(bar)) cli::cli_progress_update(id = bar, set = sum(!vapply(results, is.null, logical(1))))
  keep <- function(result) {
    # sample_task() never fails, so a condition here is the engine's own
    # failure (a worker that could not load the package, say).
    if (inherits(result, "condition")) stop(result)
    write_result(results_dir, result, keys[[result$index]])
    results[[result$index]] <<- stow_run(result, stowed)
    if (!is.null(bar)) cli::cli_progress_update(id = bar)
    NULL
  }
  pending <- which(vapply(results, is.null, logical(1)))

  if (is.null(BPPARAM)) {
    # Samples whose columns share the chunks of a file are read from bands
    # of whole chunks, each band once (see read_bands.R), and run in the
    # order of their first columns, so that a band's columns wait the least
    # for their samples; the order changes no result.
    run <- pending[order(vapply(groups[pending], min, integer(1)))]
    reader <- band_reader(counts, groups, run)
    if (is.null(reader)) run <- pending
    for (g in run) keep(sample_task(tasks(g, reader), settings))
  } else if (length(pending) > 0) {
    lost <- run_on_engine(pending, tasks, settings, BPPARAM, keep,
                          finished = function(g) !vapply(results[g], is.null, logical(1)))
    for (g in as.integer(names(lost))) results[[g]] <- lost_result(g, labels[g], lost[[as.character(g)]])
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  missing <- vapply(results, is.null, logical(1))
  if (any(missing)) {
    cli::cli_abort("The engine returned no result for sample{?s} {.val {labels[missing]}}; no result is returned.",
                   class = "pairsieve_worker_error", call = NULL)
  }
  report_samples(results)
  # The last samples' garbage is let go before the answer is built, so that
  # the answer takes the memory their runs used rather than more.
  gc(full = TRUE)
  assemble_samples(results, groups, colnames(counts), samples)
}

# Warnings of each run, named after their sample, then one warning naming
# the failed samples with their reasons (an error when none succeeded).
report_samples <- function(results) {
  for (r in results) {
    for (w in unique(r$warnings)) {
      cli::cli_warn(c("Sample {.val {r$label}}:", " " = cli_escape(w)), class = "pairsieve_sample_warning", call = NULL)
    }
  }
  failed <- Filter(function(r) r$status != "ok", results)
  if (length(failed) == 0) return(invisible())
  reasons <- stats::setNames(vapply(failed, function(r) cli_escape(paste0(r$label, ": ", r$error)), ""),
                             rep("x", length(failed)))
  labels <- vapply(failed, `[[`, "", "label")
  if (length(failed) == length(results)) {
    # Samples lost with their workers or the engine make it the engine's
    # failure as much as the samples'.
    lost <- any(vapply(failed, function(r) isTRUE(r$lost), logical(1)))
    cli::cli_abort(c("Every sample failed.", reasons),
                   class = c(if (lost) "pairsieve_worker_error", "pairsieve_sample_error"), call = NULL)
  }
  cli::cli_warn(c("{length(failed)} of {length(results)} samples failed and have NA scores and calls: {.val {labels}}.",
                  reasons, i = "{.code res$params$status} and {.code res$params$error} say which and why."),
                class = "pairsieve_sample_warning", call = NULL)
}

# The runs as one result (assemble_result()), a failed sample standing in
# as a run with NA scores, calls and parameters and no artificial doublets;
# `params` gains each sample's `status` and `error`, and `resources` says
# where each sample ran, how long it took and the peak memory of its process.
assemble_samples <- function(results, groups, cell_names, samples) {
  ok <- Filter(function(r) r$status == "ok", results)
  template <- ok[[1]]$run
  d <- max(vapply(ok, function(r) pcs_dim(r$run)[2], integer(1)))
  runs <- lapply(results, function(r) {
    if (r$status == "ok") return(r$run)
    n <- length(groups[[r$index]])
    params <- template$params[NA_integer_, , drop = FALSE]
    rownames(params) <- NULL
    params$sample <- r$label
    params$n_cells <- n
    list(score = rep(NA_real_, n), pANN = rep(NA_real_, n), call = rep(NA_character_, n),
         params = params, sweep = NULL, pcs = matrix(NA_real_, n, d))
  })
  res <- assemble_result(runs, groups, cell_names, samples)
  res$params$status <- vapply(results, `[[`, "", "status")
  res$params$error <- vapply(results, `[[`, "", "error")
  res$resources <- data.frame(
    sample = vapply(results, `[[`, "", "label"),
    seconds = vapply(results, `[[`, 0, "seconds"),
    peak_memory = vapply(results, `[[`, 0, "peak_memory"),
    host = vapply(results, `[[`, "", "host"),
    pid = vapply(results, function(r) as.integer(r$pid), integer(1)))
  res
}
