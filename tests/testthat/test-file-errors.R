# Damaged files in 10x's layout: each refused in the file's own words by
# either reader, before anything sized from it is taken; the valid variants
# read as ever; reads hear Ctrl-C. tools/file-fuzz.R runs the same cases
# (helper-tenx-files.R) and shows the messages.

tenx_cases <- local({
  cached <- NULL
  function() {
    if (is.null(cached)) {
      counts <- tenx_fixture()
      cases <- tenx_file_cases(counts)
      cached <<- list(counts = counts, cases = cases,
                      valid = HDF5Array::TENxMatrix(write_tenx(cases$valid$as_written), group = "matrix"))
    }
    cached
  }
})

test_that("every damaged file is refused by both readers alike, naming the file, the dataset and the place", {
  skip_if_not_installed("HDF5Array")
  ex <- tenx_cases()
  for (name in names(ex$cases$malformed)) {
    case <- ex$cases$malformed[[name]]
    if (isTRUE(case$big)) next
    path <- write_tenx(case[[1]])
    x <- open_tenx_file(path, ex$valid)
    messages <- character(0)
    for (reader in tenx_readers()) {
      e <- tryCatch(read_tenx_sample(x, rhdf5 = reader), error = function(e) e)
      expect_s3_class(e, "pairsieve_file_error")
      expect_s3_class(e, "pairsieve_input_error")
      expect_identical(e$file, normalizePath(path), info = name)
      expect_identical(e$dataset, case[[2]], info = name)
      messages <- c(messages, one_line_message(e))
    }
    expect_length(unique(messages), 1)
    message <- messages[1]
    expect_true(startsWith(message, paste0("`", case[[2]], "` of ", basename(path), " ")), info = message)
    expect_match(message, case[[3]], fixed = TRUE, info = name)
    expect_false(grepl(foreign_wording, message), info = message)
  }
})

test_that("the first place a file goes wrong is named: the cell, the values and the entry", {
  skip_if_not_installed("HDF5Array")
  ex <- tenx_cases()
  refusal <- function(parts) {
    one_line_message(tryCatch(read_tenx_sample(open_tenx_file(write_tenx(parts), ex$valid)),
                              error = function(e) e))
  }
  parts <- tenx_parts(ex$counts)
  p <- ex$counts@p
  # Cell 6 ends before it starts; cell 9 is wrong too, but later.
  falls <- change(parts, "indptr", function(v) replace(v, c(7, 10), c(p[6] - 3L, p[9] - 1L)))
  expect_match(refusal(falls), sprintf("falls from %d to %d at cell 6$", p[6], p[6] - 3L))
  # A value that is no position comes before a fall after it.
  expect_match(refusal(change(falls, "indptr", function(v) replace(as.numeric(v), 3, 7.25))),
               "holds 7.25 where cell 3 starts, not a whole position$")
  # The file's own cell and entry, also when the sample holds only some
  # cells: entry 3 of cell 5 is entry p[5] + 3 of the file.
  beyond <- change(parts, "indices", function(v) replace(v, p[5] + 3, 41L))
  e <- tryCatch(read_tenx_sample(open_tenx_file(write_tenx(beyond), ex$valid), columns = c(2, 5, 9)),
                error = function(e) e)
  expect_match(one_line_message(e), sprintf("gives cell 5 gene index 41, beyond its 40 genes \\(indices 0 to 39; entry %d\\)$",
                                            p[5] + 3))
})

test_that("valid variants of the layout read equal to the counts written, by both readers", {
  skip_if_not_installed("HDF5Array")
  ex <- tenx_cases()
  for (name in names(ex$cases$valid)) {
    x <- open_tenx_file(write_tenx(ex$cases$valid[[name]]), ex$valid)
    for (reader in tenx_readers()) {
      got <- read_tenx_sample(x, c(3, 1, 12), rhdf5 = reader)
      expected <- ex$counts[, c(3, 1, 12)]
      if (name %in% c("no_barcodes", "no_gene_list")) dimnames(expected) <- dimnames(got)
      expect_identical(got, expected, info = paste(name, reader))
    }
  }
})

test_that("an allocation refused during a read stays what it is, not the file's fault", {
  skip_if_not_installed("HDF5Array")
  ex <- tenx_cases()
  x <- open_tenx_file(write_tenx(ex$cases$valid[[1]]), ex$valid)
  ns <- asNamespace("pairsieve")
  # Each reader's read, made to fail as the system's refusal reads.
  refusals <- list(rs_read_stretches = function(...) stop("rs_read_stretches: out of memory (the system refused an allocation)"),
                   read_stretches = function(...) stop("cannot allocate vector of size 12.0 Gb"))
  for (name in names(refusals)) {
    real <- get(name, ns)
    unlockBinding(name, ns)
    assign(name, refusals[[name]], envir = ns)
    for (reader in tenx_readers()) {
      e <- tryCatch(read_tenx_sample(x, 1:3, rhdf5 = reader), error = function(e) e)
      if (unname(reader) == (name == "read_stretches")) {
        expect_false(inherits(e, "pairsieve_file_error"), info = paste(name, reader))
        expect_match(conditionMessage(e), "out of memory|cannot allocate", info = paste(name, reader))
      }
    }
    assign(name, real, envir = ns)
    lockBinding(name, ns)
  }
})

test_that("a file declaring 2^30 entries it never stored is refused before any buffer is taken", {
  skip_on_os("windows")
  skip_if_not_installed("HDF5Array")
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")), "needs a child R with limited memory")
  # In a child R limited to 4 GB of address space, so that a read of the
  # 12 GB the files declare fails there rather than here.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(HDF5Array))",
    sprintf("source('%s')", normalizePath(test_path("helper-tenx-files.R"))),
    "cases <- tenx_file_cases(tenx_fixture())$malformed",
    "for (name in c('never_written_chunks', 'never_written_contiguous')) {",
    "  x <- open_tenx_file(write_tenx(cases[[name]][[1]]), NULL)",
    "  for (reader in tenx_readers()) {",
    "    e <- tryCatch(read_tenx_sample(x, rhdf5 = reader), error = function(e) e)",
    "    cat(class(e)[1], sub('of \\\\S+ ', 'of the file ', one_line_message(e)), '\\n')",
    "  }",
    "}"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2("sh", c("-c", shQuote(sprintf("ulimit -v 4000000 && '%s' '%s'", rscript, script))),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  out <- grep("^pairsieve|^simpleError|^rlang|^error", out, value = TRUE)
  chunks <- "pairsieve_file_error `matrix/data` of the file declares 1,073,741,824 values, but only 1 of its 16,384 chunks were ever written "
  none <- "pairsieve_file_error `matrix/data` of the file declares 1,073,741,824 values, but stores none "
  readers <- length(tenx_readers())
  expect_identical(out, c(rep(chunks, readers), rep(none, readers)))
})

test_that("a study fails only the sample of a damaged cell, with the file's words as its reason", {
  skip_if_not_installed("HDF5Array")
  ex <- small_set()
  samples <- rep(c("a", "b"), length.out = ncol(ex$counts))
  parts <- tenx_parts(ex$counts)
  # Cell 4 (of sample b) lists its first gene twice.
  first <- ex$counts@p[4] + 1
  parts <- change(parts, "indices", function(v) replace(v, first + 1, v[first]))
  path <- write_tenx(parts)
  x <- open_tenx_file(path, NULL)
  for (reader in tenx_readers()) {
    old <- options(pairsieve.read_with_rhdf5 = reader)
    expect_warning(res <- run(x, samples = samples, expected_rate = 0.1), "1 of 2 samples failed.*b",
                   class = "pairsieve_sample_warning")
    options(old)
    expect_identical(res$params$status, c("ok", "failed"))
    expect_match(res$params$error[2], sprintf("^`matrix/indices` of %s lists gene index %d twice for cell 4 \\(entry %d\\)",
                                              basename(path), ex$counts@i[first], first + 1))
  }
})

test_that("an interrupt during a read is heard by every reader and the next read is whole", {
  skip_if_not_installed("HDF5Array")
  ex <- tenx_cases()
  interrupted <- function(x, reader) {
    old <- Sys.getenv("PAIRSIEVE_INTERRUPT_AFTER_POLLS", unset = NA)
    Sys.setenv(PAIRSIEVE_INTERRUPT_AFTER_POLLS = 1)
    on.exit(if (is.na(old)) Sys.unsetenv("PAIRSIEVE_INTERRUPT_AFTER_POLLS")
            else Sys.setenv(PAIRSIEVE_INTERRUPT_AFTER_POLLS = old))
    tryCatch({
      read_tenx_sample(x, rhdf5 = reader)
      "returned"
    }, interrupt = function(e) "interrupted")
  }
  # Chunks the package inflates itself, chunks HDF5 inflates, no chunks, and
  # a chunk larger than a piece (kept in HDF5's cache while pieces are read).
  variants <- c("as_written", "lzf", "not_chunked", "chunks_of_7")
  old <- list(piece = pairsieve:::tenx_piece, batch = pairsieve:::tenx_batch)
  on.exit({
    assignInNamespace("tenx_piece", old$piece, "pairsieve")
    assignInNamespace("tenx_batch", old$batch, "pairsieve")
  })
  for (name in variants) {
    x <- open_tenx_file(write_tenx(ex$cases$valid[[name]]), ex$valid)
    for (reader in tenx_readers()) {
      assignInNamespace("tenx_piece", 5, "pairsieve")
      assignInNamespace("tenx_batch", 5, "pairsieve")
      expect_identical(interrupted(x, reader), "interrupted", info = paste(name, reader))
      expect_identical(read_tenx_sample(x, rhdf5 = reader), ex$counts, info = paste(name, reader))
    }
  }
  # Nothing of the interrupted reads is left but the pool's free blocks.
  pairsieve:::rs_empty_buffer_pool()
  gc()
  expect_identical(pairsieve:::rs_empty_buffer_pool(), 0)
})
