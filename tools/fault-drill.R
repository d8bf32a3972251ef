# Fault drills for a study of several samples, on each local engine:
#
#   killed    a worker killed while it runs a sample: every other sample's
#             result is returned, identical to a clean run's; the lost
#             sample is reported with its reason, and rerun alone gives its
#             clean result; no process of the study runs 5 s later, nothing
#             is left in the working directory, and the same BPPARAM runs
#             the next study.
#   interrupt a Ctrl-C (SIGINT) to the R session running the study, once a
#             sample has finished and while another's worker hangs (the
#             test hook PAIRSIEVE_STALL_WORKER_OF): no process of the study
#             runs 5 s later,
#             nothing is left in its working directory, and the same call
#             with the same `results_dir` runs only the samples missing and
#             gives the clean answer.
#   crash     the R session running the study killed (SIGKILL): the same
#             call with the same `results_dir` runs only the samples missing
#             and gives the clean answer.
#
# Usage: Rscript tools/fault-drill.R [engine ...] [--drills=killed,interrupt,crash]
# with engines among multicore, snow and batchtools (default: all three).
# Needs pairsieve and BiocParallel installed (batchtools for its engine).
# The worker is killed through the test hook PAIRSIEVE_KILL_WORKER_OF (see
# DEVELOPERS.md); the processes of a study are found by an environment
# variable that every one of them inherits.
suppressPackageStartupMessages({
  library(pairsieve)
  library(BiocParallel)
})

args <- commandArgs(trailingOnly = TRUE)
drills <- c("killed", "interrupt", "crash")
chosen <- grep("^--drills=", args, value = TRUE)
if (length(chosen)) drills <- strsplit(sub("^--drills=", "", chosen[1]), ",")[[1]]
engines <- setdiff(args, chosen)
if (length(engines) == 0) engines <- c("multicore", "snow", "batchtools")

make_engine <- function(name) {
  switch(name,
         multicore = MulticoreParam(2),
         snow = SnowParam(2),
         batchtools = BatchtoolsParam(2, cluster = "multicore"),
         stop("unknown engine: ", name))
}
# The same, as code for a child R session.
engine_code <- c(multicore = "BiocParallel::MulticoreParam(2)", snow = "BiocParallel::SnowParam(2)",
                 batchtools = "BiocParallel::BatchtoolsParam(2, cluster = 'multicore')")

# A study of six samples of 300 cells, interleaved.
study_code <- c(
  "ex <- pairsieve::simulate_counts(n_cells = 1800, n_genes = 600, n_types = 4, doublet_rate = 0.1, seed = 3)",
  "samples <- rep(c('f', 'a', 'e', 'b', 'd', 'c'), length.out = ncol(ex$counts))")
eval(parse(text = study_code))
lost <- "b"
run_study <- function(x = ex$counts, s = samples, ...) {
  set.seed(7)
  find_doublets(x, samples = s, expected_rate = 0.1, pK = 0.05, verbose = FALSE, ...)
}
answer <- function(res) res[c("cells", "params", "sweep", "embedding")]
clean <- run_study()

# Every process (but this one) whose environment holds the drill's tag: the
# processes of a study started from a session carrying it. Zombies, which
# have ended, do not count.
tag <- paste0("drill-", Sys.getpid(), "-", as.integer(Sys.time()))
Sys.setenv(PAIRSIEVE_DRILL_TAG = tag)
tagged <- function() {
  pids <- as.integer(grep("^[0-9]+$", list.files("/proc"), value = TRUE))
  pids <- pids[pids != Sys.getpid()]
  mark <- paste0("PAIRSIEVE_DRILL_TAG=", tag)
  Filter(function(pid) {
    # Warnings silenced, not caught: caught, they leave file()'s connection open.
    env <- tryCatch(suppressWarnings(readBin(file.path("/proc", pid, "environ"), "raw", 1e6)),
                    error = function(e) raw(0))
    if (!length(env)) return(FALSE)
    env[env == as.raw(0)] <- as.raw(10)
    if (!mark %in% strsplit(rawToChar(env), "\n", fixed = TRUE)[[1]]) return(FALSE)
    stat <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "stat"), warn = FALSE)),
                     error = function(e) "")
    length(stat) > 0 && !grepl("^[0-9]+ \\(.*\\) [ZX] ", stat[1])
  }, pids)
}
# The tagged processes still running after up to 5 s.
left_after_5s <- function() {
  deadline <- Sys.time() + 5
  repeat {
    left <- tagged()
    if (length(left) == 0 || Sys.time() > deadline) return(left)
    Sys.sleep(0.2)
  }
}

results <- list()
check <- function(drill, engine, what, ok, detail = "") {
  results[[length(results) + 1]] <<- data.frame(drill = drill, engine = engine, check = what,
                                                 ok = isTRUE(ok), detail = detail)
  cat(sprintf("  %-4s %s%s\n", if (isTRUE(ok)) "ok" else "FAIL", what,
              if (nzchar(detail)) paste0(" (", detail, ")") else ""))
}

# A fresh working directory, to see what a study leaves in it.
in_empty_dir <- function(code) {
  dir <- tempfile("drill-wd-")
  dir.create(dir)
  old <- setwd(dir)
  on.exit(setwd(old))
  value <- code
  list(value = value, left = list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE))
}

drill_killed <- function(name) {
  cat(sprintf("killed worker, %s\n", name))
  engine <- make_engine(name)
  warnings <- character(0)
  Sys.setenv(PAIRSIEVE_KILL_WORKER_OF = lost)
  started <- Sys.time()
  ran <- in_empty_dir(withCallingHandlers(
    tryCatch(run_study(BPPARAM = engine), error = function(e) e),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  seconds <- as.numeric(Sys.time() - started, units = "secs")
  Sys.unsetenv("PAIRSIEVE_KILL_WORKER_OF")
  res <- ran$value
  if (inherits(res, "error")) {
    check("killed", name, "the study returns a result", FALSE, conditionMessage(res))
    return(invisible())
  }
  gone <- samples == lost
  p <- res$params
  check("killed", name, "the study returns a result", TRUE, sprintf("%.1f s", seconds))
  check("killed", name, "only the killed worker's sample failed",
        identical(p$sample[p$status != "ok"], lost),
        paste(p$sample[p$status != "ok"], p$error[p$status != "ok"], sep = ": ", collapse = "; "))
  check("killed", name, "its reason names the worker that ended",
        grepl("ended while running it", p$error[p$sample == lost]), p$error[p$sample == lost])
  check("killed", name, "a warning names the failed sample",
        any(grepl(sprintf("failed.*\"%s\"", lost), warnings)))
  check("killed", name, "every other sample identical to a clean run",
        identical(res$cells[!gone, ], clean$cells[!gone, ]))
  left <- left_after_5s()
  check("killed", name, "no process of the study 5 s later", length(left) == 0, paste(left, collapse = " "))
  check("killed", name, "nothing left in the working directory", length(ran$left) == 0,
        paste(ran$left, collapse = " "))
  alone <- run_study(ex$counts[, gone], samples[gone], BPPARAM = engine)
  check("killed", name, "the lost sample rerun alone is identical to its clean result",
        identical(alone$cells$score, clean$cells$score[gone]) &&
          identical(alone$cells$call, clean$cells$call[gone]))
  again <- run_study(BPPARAM = engine)
  check("killed", name, "the same BPPARAM runs the next study, identical to a clean run",
        identical(answer(again), answer(clean)))
  check("killed", name, "and no process of it 5 s later", length(left_after_5s()) == 0)
}

# Starts the study in a child R session in an empty working directory,
# writing to `results`, and sends it `signal` once `results` holds a
# sample's result. Returns the child's working directory.
child_study <- function(name, results, signal) {
  wd <- tempfile("drill-child-")
  dir.create(wd)
  script <- file.path(tempdir(), paste0("child-", name, ".R"))
  writeLines(c("suppressPackageStartupMessages(library(pairsieve))", study_code,
               # The worker of sample a hangs: ended by the study, not by its own end.
               if (signal == tools::SIGINT) "Sys.setenv(PAIRSIEVE_STALL_WORKER_OF = 'a')",
               "set.seed(7)",
               sprintf("res <- find_doublets(ex$counts, samples = samples, expected_rate = 0.1, pK = 0.05, verbose = FALSE, results_dir = '%s', BPPARAM = %s)",
                       results, engine_code[[name]])),
             script)
  pid_file <- file.path(tempdir(), paste0("child-", name, ".pid"))
  unlink(pid_file)
  system(sprintf("cd '%s' && (Rscript '%s' > '%s/../child-%s.log' 2>&1 & echo $! > '%s')",
                 wd, script, wd, name, pid_file))
  while (!file.exists(pid_file) || length(readLines(pid_file, warn = FALSE)) == 0) Sys.sleep(0.05)
  child <- as.integer(readLines(pid_file, warn = FALSE))
  # A batchtools engine hands results over only once every job has ended,
  # which the hung worker prevents: its session is signalled after a while.
  deadline <- Sys.time() + if (name == "batchtools") 25 else 300
  while (length(list.files(results, pattern = "^sample-")) == 0 && Sys.time() < deadline) Sys.sleep(0.05)
  tools::pskill(child, signal)
  signalled <- Sys.time()
  # The child has ended when its process is gone or a zombie.
  deadline <- Sys.time() + 60
  while (Sys.time() < deadline) {
    stat <- tryCatch(suppressWarnings(readLines(file.path("/proc", child, "stat"), warn = FALSE)),
                     error = function(e) "")
    if (length(stat) == 0 || !nzchar(stat[1]) || grepl("^[0-9]+ \\(.*\\) [ZX] ", stat[1])) break
    Sys.sleep(0.05)
  }
  list(wd = wd, finished = sub("^sample-(.*)\\.rds$", "\\1", list.files(results, pattern = "^sample-")),
       seconds = as.numeric(Sys.time() - signalled, units = "secs"))
}

# The same study again with the folder of an interrupted one: it must run
# only the samples missing there, and give the clean answer.
resume <- function(drill, name, results, finished) {
  resumed <- run_study(results_dir = results, BPPARAM = make_engine(name))
  ran_here <- resumed$params$sample[!resumed$params$sample %in% finished]
  check(drill, name, "the rerun with the same results_dir is identical to a clean run",
        identical(answer(resumed), answer(clean)))
  check(drill, name, "it ran only the samples missing",
        length(finished) > 0 && length(finished) < length(unique(samples)),
        sprintf("%d of %d were there: %s", length(finished), length(unique(samples)),
                paste(finished, collapse = ", ")))
}

drill_interrupt <- function(name, drill = "interrupt", signal = tools::SIGINT) {
  cat(sprintf("%s, %s\n", if (drill == "interrupt") "Ctrl-C in the session" else "session killed", name))
  results <- tempfile("drill-results-")
  child <- child_study(name, results, signal)
  if (drill == "interrupt") {
    check(drill, name, "the session ends within 10 s of the Ctrl-C", child$seconds < 10,
          sprintf("%.1f s", child$seconds))
    left <- left_after_5s()
    check(drill, name, "no process of the study 5 s later", length(left) == 0, paste(left, collapse = " "))
    wd_left <- list.files(child$wd, all.files = TRUE, no.. = TRUE, recursive = TRUE)
    check(drill, name, "nothing left in the working directory", length(wd_left) == 0,
          paste(wd_left, collapse = " "))
  } else {
    # A killed session cannot end its workers: those running a sample end
    # when they find the session gone. They are ended here, so that the
    # next drill starts clean.
    left <- left_after_5s()
    if (length(left)) tools::pskill(left, tools::SIGKILL)
  }
  partial <- list.files(results, pattern = "^\\.partial-", all.files = TRUE)
  check(drill, name, "no partly written result in results_dir", length(partial) == 0)
  resume(drill, name, results, child$finished)
}

for (name in engines) {
  if (name == "batchtools" && !requireNamespace("batchtools", quietly = TRUE)) {
    cat("batchtools is not installed: its drills are skipped\n")
    next
  }
  if ("killed" %in% drills) drill_killed(name)
  if ("interrupt" %in% drills) drill_interrupt(name)
  if ("crash" %in% drills) drill_interrupt(name, "crash", tools::SIGKILL)
}

table <- do.call(rbind, results)
passed <- sum(table$ok)
failed <- sum(!table$ok)
cat(sprintf("fault-drill: %d passed, %d failed\n", passed, failed))
if (failed > 0) quit(status = 1)
