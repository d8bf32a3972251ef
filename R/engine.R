# The engine of a study: its samples' runs handed to a BiocParallel engine,
# what finished kept when the engine fails, the samples of a dead worker
# told from those lost with the engine, and every process of this machine
# that ran a sample ended however the call ends.

# Runs the samples `pending` (their indices) on `BPPARAM`, each result handed
# to keep() as it arrives. When the engine fails (a worker dies, a job is
# lost), what finished is kept, the engine is stopped and started again, and
# the samples that had not started, or were lost with the engine while
# their own worker was still running, are run again; a sample whose own
# worker died, or that is lost a second time, is not: it could be the
# sample that kills its worker (by its memory, say). Returns the reasons of
# the samples given up, named by index.
#
# An engine this call started is stopped when it ends; one the caller
# started is left running, started again if it broke. However the call ends
# (error, interrupt), the processes that ran its samples on this machine
# are ended, and a batchtools registry of a local engine lives in a
# temporary folder that goes with the engine.
run_on_engine <- function(pending, tasks, settings, BPPARAM, keep, finished) {
  local_marks <- tempfile("pairsieve-study-")
  dir.create(local_marks)
  marks <- local_marks
  ours <- !BiocParallel::bpisup(BPPARAM)
  registry_args <- if (ours) temporary_registry(BPPARAM)
  clean <- FALSE
  todo <- integer(0)
  on.exit({
    if (!clean) {
      end_workers(marks)
      harvest_registry(BPPARAM, todo, keep, finished)
    }
    if (ours) {
      stop_engine(BPPARAM)
      if (!is.null(registry_args)) BPPARAM$registryargs <- registry_args
    } else if (!clean) {
      restart_engine(BPPARAM)
    }
    unlink(c(marks, local_marks), recursive = TRUE)
  }, add = TRUE)

  lost <- list()
  attempts <- integer(max(pending))
  restarts_without_start <- 0L
  repeat {
    todo <- pending[!finished(pending) & !as.character(pending) %in% names(lost)]
    if (length(todo) == 0) break
    if (!BiocParallel::bpisup(BPPARAM)) BiocParallel::bpstart(BPPARAM)
    # Jobs on other machines see the registry's folder, not this session's
    # temporary one.
    if (methods::is(BPPARAM, "BatchtoolsParam") && local_workers(BPPARAM) == 0) {
      marks <- file.path(BPPARAM$registry$file.dir, "pairsieve-marks")
      dir.create(marks, showWarnings = FALSE)
    }
    unlink(list.files(marks, full.names = TRUE))
    settings$marks <- marks
    next_task <- local({
      i <- 0L
      function() {
        if (i >= length(todo)) return(NULL)
        i <<- i + 1L
        tasks(todo[i])
      }
    })
    interrupted <- FALSE
    failure <- tryCatch(withCallingHandlers({
      BiocParallel::bpiterate(next_task, sample_task, settings = settings,
                              REDUCE = function(acc, result) keep(result), init = NULL,
                              BPPARAM = BPPARAM)
      NULL
    }, warning = function(w) {
      # A job whose process died is reported below, with its sample and
      # reason; the engine's own word for it (from parallel's collection
      # of forked jobs) would only repeat it without the sample.
      if (grepl("did not deliver a result", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
    }, interrupt = function(i) {
      # BiocParallel, as it unwinds, waits for an answer from every worker,
      # which a worker busy with a sample gives only at its end: the workers
      # are ended first, before anything unwinds.
      interrupted <<- TRUE
      end_workers(marks)
    }), error = function(e) e)
    # The ended workers make BiocParallel's unwinding fail, an error that
    # takes the interrupt's place: the interrupt is raised again.
    if (interrupted) raise_interrupt()
    harvest_registry(BPPARAM, todo, keep, finished)
    unfinished <- todo[!finished(todo)]
    if (length(unfinished) == 0) break
    said <- if (is.null(failure)) "it returned no result" else one_line(conditionMessage(failure))
    # Whose worker died is seen before the engine is stopped, which ends the
    # living workers too. A worker whose connection the engine found closed
    # may still be on its way out (more so on a busy machine): it is given
    # a moment.
    deadline <- Sys.time() + 2
    repeat {
      started <- started_marks(marks)
      started <- started[started$index %in% unfinished, , drop = FALSE]
      died <- started$alive %in% FALSE & started$last
      if (nrow(started) == 0 || any(died) || Sys.time() > deadline) break
      Sys.sleep(0.05)
    }
    dead <- started$index[died]
    end_workers(marks)
    if (ours) stop_engine(BPPARAM) else restart_engine(BPPARAM)
    if (nrow(started) == 0) {
      # Nothing seen to start: the engine failed as a whole (it may have
      # been broken before this call). It is given one fresh start.
      restarts_without_start <- restarts_without_start + 1L
      if (restarts_without_start < 2) next
      for (g in unfinished) {
        lost[[as.character(g)]] <- paste("The engine failed twice with the sample not finished; it reported:", said)
      }
      break
    }
    for (g in unique(started$index)) {
      attempts[g] <- attempts[g] + 1L
      where <- started[started$index == g, , drop = FALSE][1, ]
      if (g %in% dead) {
        lost[[as.character(g)]] <- sprintf(
          "Its worker (process %d on %s) ended while running it, as a process killed or out of memory does. Rerun the sample alone (or the study with `results_dir`) for its result.",
          where$pid, where$host)
      } else if (attempts[g] >= 2) {
        lost[[as.character(g)]] <- sprintf(
          "It was lost twice when the engine failed; the engine reported: %s. Rerun the sample alone (or the study with `results_dir`) for its result.",
          said)
      }
    }
  }
  clean <- TRUE
  lost
}

# Raises a user interrupt, as R raises one when it hears Ctrl-C (where the
# process cannot signal itself, an error instead).
raise_interrupt <- function() {
  tools::pskill(Sys.getpid(), tools::SIGINT)
  Sys.sleep(1)
  cli::cli_abort("The study was interrupted.", class = "pairsieve_interrupted", call = NULL)
}

# The results that a batchtools registry holds of the samples `todo` (its
# jobs, in order) are kept even when the engine failed before handing them
# over: BiocParallel reads them only once every job has ended, and stops at
# the first job without one.
harvest_registry <- function(BPPARAM, todo, keep, finished) {
  if (!methods::is(BPPARAM, "BatchtoolsParam") || !BiocParallel::bpisup(BPPARAM) ||
      length(todo) == 0) {
    return(invisible())
  }
  registry <- BPPARAM$registry
  done <- tryCatch(suppressMessages(batchtools::findDone(reg = registry))$job.id,
                   error = function(e) integer(0))
  for (id in done[done <= length(todo)]) {
    if (finished(todo[id])) next
    value <- tryCatch(suppressMessages(batchtools::loadResult(id, reg = registry)),
                      error = function(e) NULL)
    if (is.list(value) && identical(value$index, todo[id])) keep(value)
  }
  invisible()
}

# Where a sample started: a file in the folder `marks` (when the worker can
# reach it: not on another machine without a shared folder) naming the
# sample's index, the process (and when it started), its machine and when
# the sample started.
mark_started <- function(marks, index) {
  if (is.null(marks) || !dir.exists(marks)) return(invisible())
  line <- paste(index, Sys.getpid(), process_start(Sys.getpid()), Sys.info()[["nodename"]],
                format(as.numeric(Sys.time()), digits = 17), sep = "\t")
  tryCatch(suppressWarnings(writeLines(line, file.path(marks, paste0(index, "-", Sys.getpid())))),
           error = function(e) NULL)
  invisible()
}

# The marks left in `marks`, one row per sample started: index, pid, start,
# host, whether that process still runs (NA when it runs on another
# machine) and whether the sample is the last that the process started (a
# process that ended ended while running that one: it had finished the
# others, whose results the engine may still have lost).
started_marks <- function(marks) {
  files <- list.files(marks, full.names = TRUE)
  lines <- as.character(unlist(lapply(files, function(f) {
    tryCatch(readLines(f, warn = FALSE), error = function(e) NULL)
  })))
  fields <- strsplit(lines[nzchar(lines)], "\t", fixed = TRUE)
  fields <- Filter(function(f) length(f) == 5, fields)
  table <- data.frame(index = as.integer(vapply(fields, `[`, "", 1)),
                      pid = as.integer(vapply(fields, `[`, "", 2)),
                      start = vapply(fields, `[`, "", 3),
                      host = vapply(fields, `[`, "", 4),
                      time = as.numeric(vapply(fields, `[`, "", 5)))
  here <- table$host == Sys.info()[["nodename"]]
  table$alive <- rep(NA, nrow(table))
  table$alive[here] <- as.logical(mapply(process_alive, table$pid[here], table$start[here]))
  process <- paste(table$host, table$pid, table$start)
  latest <- stats::ave(table$time, process, FUN = max)
  table$last <- table$time == latest
  table
}

# A process's start time (in clock ticks since boot, from /proc), which tells
# it from a later process given the same pid; "" where /proc is missing.
process_start <- function(pid) {
  fields <- process_stat(pid)
  if (length(fields) < 20) return("")
  fields[20]
}

# The fields of /proc/<pid>/stat after the command's name (the state first),
# none when the process is gone. A warning is silenced, not caught: caught,
# it would leave the connection that file() was opening open.
process_stat <- function(pid) {
  path <- file.path("/proc", pid, "stat")
  if (!file.exists(path)) return(character(0))
  stat <- tryCatch(suppressWarnings(readLines(path, warn = FALSE)), error = function(e) "")
  if (length(stat) == 0) return(character(0))
  strsplit(sub("^.*\\) ", "", stat[1]), " ", fixed = TRUE)[[1]]
}

# Whether the process `pid` that started at `start` still runs: not ended,
# not a zombie, and not another process that took its pid.
process_alive <- function(pid, start) {
  if (!nzchar(start)) return(isTRUE(tools::pskill(pid, 0L)))
  fields <- process_stat(pid)
  length(fields) >= 20 && !fields[1] %in% c("Z", "X") && identical(fields[20], start)
}

# Ends the processes of this machine that ran samples (the caller's own
# aside), asked first, then forced: a worker busy with a sample would
# otherwise run it to its end after the caller stopped listening.
end_workers <- function(marks) {
  started <- started_marks(marks)
  mine <- started[started$alive %in% TRUE & started$pid != Sys.getpid(), , drop = FALSE]
  mine <- mine[!duplicated(mine$pid), , drop = FALSE]
  if (nrow(mine) == 0) return(invisible())
  tools::pskill(mine$pid, tools::SIGTERM)
  deadline <- Sys.time() + 2
  while (Sys.time() < deadline) {
    alive <- mapply(process_alive, mine$pid, mine$start)
    if (!any(alive)) return(invisible())
    Sys.sleep(0.05)
  }
  alive <- mapply(process_alive, mine$pid, mine$start)
  tools::pskill(mine$pid[alive], tools::SIGKILL)
  invisible()
}

# Stops an engine so that bpstart() can start it again, even when a worker
# died: BiocParallel's own bpstop() then fails writing to the dead worker and
# leaves the engine up, its other workers running. The connections are then
# closed (a living worker ends when it finds its connection closed) and the
# engine is left without workers. A batchtools registry is removed at once
# (BiocParallel waits 5 s first, and refuses while jobs run).
stop_engine <- function(BPPARAM) {
  if (methods::is(BPPARAM, "BatchtoolsParam")) {
    stop_registry(BPPARAM)
    return(invisible(BPPARAM))
  }
  stopped <- tryCatch({
    BiocParallel::bpstop(BPPARAM)
    TRUE
  }, error = function(e) FALSE)
  if (!stopped && methods::is(BPPARAM, "SnowParam") && BiocParallel::bpisup(BPPARAM)) {
    for (node in BiocParallel::bpbackend(BPPARAM)) try(close(node$con), silent = TRUE)
    BiocParallel::bpbackend(BPPARAM) <- structure(list(), class = c("SOCKcluster", "cluster"))
  }
  invisible(BPPARAM)
}

stop_registry <- function(BPPARAM) {
  if (!BiocParallel::bpisup(BPPARAM)) return(invisible())
  registry <- BPPARAM$registry
  if (!isTRUE(BPPARAM$saveregistry)) {
    try(suppressMessages(batchtools::killJobs(reg = registry)), silent = TRUE)
  }
  old <- options(BIOCPARALLEL_BATCHTOOLS_REMOVE_REGISTRY_WAIT = 0)
  on.exit(options(old))
  stopped <- tryCatch({
    suppressMessages(BiocParallel::bpstop(BPPARAM))
    TRUE
  }, error = function(e) FALSE)
  if (!stopped) {
    if (!isTRUE(BPPARAM$saveregistry)) unlink(registry$file.dir, recursive = TRUE)
    # BiocParallel's mark of an engine without a registry (bpisup() FALSE).
    BPPARAM$registry <- structure(list(), class = c("NULLRegistry", "Registry"))
  }
  invisible()
}

# A caller's engine that broke is stopped and started again, so that it is
# up as the caller left it and runs the next study.
restart_engine <- function(BPPARAM) {
  stop_engine(BPPARAM)
  try(BiocParallel::bpstart(BPPARAM), silent = TRUE)
  invisible(BPPARAM)
}

# A batchtools engine of this machine that this call starts keeps its
# registry in a temporary folder (BiocParallel's default is a new folder in
# the working directory), removed when the engine stops; a scheduler's jobs
# on other machines need the folder the caller chose, and a registry asked
# to be saved stays where it was asked. Returns the registry arguments to
# put back, or NULL.
temporary_registry <- function(BPPARAM) {
  if (!methods::is(BPPARAM, "BatchtoolsParam") || isTRUE(BPPARAM$saveregistry) ||
      local_workers(BPPARAM) == 0) {
    return(NULL)
  }
  old <- BPPARAM$registryargs
  args <- old
  args$file.dir <- tempfile("pairsieve-registry-")
  BPPARAM$registryargs <- args
  old
}

# `BPPARAM` must be a BiocParallel engine. Each worker runs `threads`
# native threads; workers x threads above the cores of this machine, for
# workers that run on it, would make them compete for the cores.
check_bpparam <- function(BPPARAM, threads) {
  need_package("BiocParallel")
  if (!methods::is(BPPARAM, "BiocParallelParam")) {
    abort_input("{.arg BPPARAM} must be a BiocParallel engine such as {.code BiocParallel::MulticoreParam(2)}, or NULL.")
  }
  local <- local_workers(BPPARAM)
  cores <- parallel::detectCores()
  if (!is.na(cores) && local * threads > cores) {
    cli::cli_warn(c("{local} worker{?s} x {threads} thread{?s} ask for {local * threads} cores, but this machine has {cores}.",
                    i = "They will compete for the cores and run slower; the results are the same. Use fewer workers or {.arg threads}."),
                  class = "pairsieve_oversubscribed_warning", call = NULL)
  }
  invisible(BPPARAM)
}

# How many of the engine's workers run on this machine: all of a multicore
# or local snow engine, none of a cluster scheduler's.
local_workers <- function(BPPARAM) {
  workers <- as.integer(BiocParallel::bpnworkers(BPPARAM))
  if (methods::is(BPPARAM, "SerialParam")) return(1L)
  if (methods::is(BPPARAM, "MulticoreParam")) return(workers)
  if (methods::is(BPPARAM, "SnowParam")) {
    hosts <- BiocParallel::bpworkers(BPPARAM)
    return(if (is.numeric(hosts)) workers else sum(hosts %in% c("localhost", "127.0.0.1", Sys.info()[["nodename"]])))
  }
  if (methods::is(BPPARAM, "BatchtoolsParam")) {
    return(if (BPPARAM$cluster %in% c("interactive", "multicore", "socket")) workers else 0L)
  }
  0L
}
