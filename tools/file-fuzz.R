#!/usr/bin/env Rscript
# Writes every kind of damaged file in 10x Genomics' sparse layout (and the
# valid variants the reader must keep reading) and reads each as one sample,
# with the package's own HDF5 reader (where the build has one) and through
# rhdf5. Run from the package's root with pairsieve, HDF5Array and rhdf5
# installed:
#
#   Rscript tools/file-fuzz.R            # every kind but the big ones
#   Rscript tools/file-fuzz.R --big      # also files declaring 2^30 entries
#   Rscript tools/file-fuzz.R --table    # also a markdown table of messages
#
# A damaged file passes when both readers refuse it with the same error of
# class `pairsieve_file_error` whose message names the file and the dataset,
# with none of R's, Matrix's or the reader's internal wording; values that
# are no counts when the count checks refuse them naming the cell; a valid
# variant when both read it equal to the counts written. The peak memory
# (VmHWM) each read added is shown beside it. Exits with status 1 if any
# case fails.
suppressPackageStartupMessages({
  library(pairsieve)
  library(HDF5Array)
})
source(file.path("tests", "testthat", "helper-tenx-files.R"))
options(warn = 1)
args <- commandArgs(trailingOnly = TRUE)
with_big <- "--big" %in% args
with_table <- "--table" %in% args


counts <- tenx_fixture()
cases <- tenx_file_cases(counts)
valid <- HDF5Array::TENxMatrix(write_tenx(cases$valid$as_written), group = "matrix")
readers <- tenx_readers()

peak <- function() pairsieve:::peak_memory()
read_each <- function(x) {
  lapply(readers, function(rhdf5) {
    before <- peak()
    out <- tryCatch(read_tenx_sample(x, rhdf5 = rhdf5), error = function(e) e)
    list(out = out, grew = max(0, peak() - before))
  })
}

rows <- list()
failed <- 0
report <- function(kind, name, ok, message, grew) {
  failed <<- failed + !ok
  cat(sprintf("%-5s %-8s %-30s %6.0f MB  %s\n", if (ok) "ok" else "FAIL", kind, name, grew / 2^20, message))
  rows[[length(rows) + 1]] <<- data.frame(kind = kind, file = name, ok = ok, message = message)
}

for (name in names(cases$malformed)) {
  case <- cases$malformed[[name]]
  if (isTRUE(case$big) && !with_big) next
  path <- write_tenx(case[[1]])
  read <- read_each(open_tenx_file(path, valid))
  outs <- lapply(read, `[[`, "out")
  messages <- vapply(outs, function(o) if (inherits(o, "error")) one_line_message(o) else "(read without a word)",
                     character(1))
  ok <- all(vapply(outs, inherits, logical(1), "pairsieve_file_error")) &&
    all(grepl(basename(path), messages, fixed = TRUE)) &&
    all(grepl(paste0("`", case[[2]], "`"), messages, fixed = TRUE)) &&
    all(grepl(case[[3]], messages, fixed = TRUE)) &&
    !any(grepl(foreign_wording, messages)) && length(unique(messages)) == 1
  shown <- sub(basename(path), "counts.h5", messages[1], fixed = TRUE)
  report("damaged", name, ok, shown, max(vapply(read, `[[`, numeric(1), "grew")))
}

for (name in names(cases$counts)) {
  path <- write_tenx(cases$counts[[name]])
  read <- read_each(open_tenx_file(path, valid))
  outs <- lapply(read, `[[`, "out")
  messages <- vapply(outs, function(o) if (inherits(o, "error")) one_line_message(o) else "(read without a word)",
                     character(1))
  ok <- all(vapply(outs, inherits, logical(1), "pairsieve_input_error")) && all(grepl("cell", messages)) &&
    !any(grepl(foreign_wording, messages)) && length(unique(messages)) == 1
  report("counts", name, ok, messages[1], max(vapply(read, `[[`, numeric(1), "grew")))
}

for (name in names(cases$valid)) {
  path <- write_tenx(cases$valid[[name]])
  read <- read_each(open_tenx_file(path, valid))
  # Files without a list of barcodes or genes give matrices without those
  # names.
  equal <- vapply(read, function(r) {
    methods::is(r$out, "dgCMatrix") && identical(dim(r$out), dim(counts)) && identical(r$out@p, counts@p) &&
      identical(r$out@i, counts@i) && identical(r$out@x, counts@x)
  }, logical(1))
  message <- if (all(equal)) "reads equal to the counts written" else {
    paste(names(readers)[!equal], vapply(read[!equal], function(r) {
      if (inherits(r$out, "error")) one_line_message(r$out) else "reads other counts"
    }, character(1)), sep = ": ", collapse = "; ")
  }
  report("valid", name, all(equal), message, max(vapply(read, `[[`, numeric(1), "grew")))
}

if (with_table) {
  table <- do.call(rbind, rows)
  cat("\n| file | kind | what the user reads |\n|---|---|---|\n")
  cat(sprintf("| %s | %s | %s |\n", table$file, table$kind, gsub("|", "\\|", table$message, fixed = TRUE)), sep = "")
}
cat(sprintf("\n%d of %d cases failed\n", failed, length(rows)))
quit(status = if (failed > 0) 1 else 0)
