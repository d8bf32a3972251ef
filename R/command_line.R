# The command line (`exec/pairsieve`): its arguments parsed by hand into
# the arguments of find_doublets(), the input opened by its kind, and the
# result written as a table of cells and a histogram of the scores. The
# script itself only calls run_command_line().

command_line_usage <- "Usage: pairsieve [options] INPUT OUTPUT.tsv

Finds doublets in the single-cell RNA-seq counts of INPUT. Writes one row per
cell to OUTPUT.tsv and a histogram of the scores to OUTPUT.png.

INPUT is one of:
  FILE.h5      a 10x Genomics HDF5 file (group \"matrix\"), read one sample at
               a time straight from the file
  FILE.h5ad    an AnnData file: its X, or the layer --layer names
  FILE.rds     a count matrix (genes x cells), SingleCellExperiment or Seurat
               object saved with saveRDS()
  FOLDER       a Matrix Market folder as Cell Ranger writes it: matrix.mtx.gz,
               barcodes.tsv.gz and features.tsv.gz (or genes.tsv.gz; or the
               same names uncompressed)

Options:
  --samples=S        the sample of each cell; each sample is run on its own.
                     A column of the input's cell table (obs of an .h5ad,
                     colData or meta.data of an object), or a file of two
                     columns, barcode and sample (tab- or comma-separated)
  --threads=N        native threads (default 1)
  --expected-rate=R  expected proportion of doublets in each sample; by
                     default the calls come from the scores
  --seed=N           random seed (default 1): the same input and options give
                     the same output
  --layer=NAME       for an .h5ad: the layer of raw counts to read instead of X
  --quiet            no progress messages
  -h, --help         this text

OUTPUT.tsv has the columns barcode, sample (NA without --samples), score,
call (Doublet or Singlet), origin, origin_confidence, pANN,
evidence_neighbours, evidence_coexpression and cluster.
The exit status is 0 on success; otherwise 1, with a one-line message on
standard error.
"

# Options that take a value, and the argument of find_doublets() or the
# reading that each sets; then the switches.
command_line_values <- c(samples = "samples", threads = "threads", `expected-rate` = "expected_rate",
                         seed = "seed", layer = "layer")
command_line_switches <- c("quiet", "help")

# Runs the command line with the arguments `args` (as given to the script)
# and returns the exit status: 0 when the output is written, 1 after a
# one-line message on standard error. Warnings are shown on standard error
# as they come, each on one line.
run_command_line <- function(args) {
  old <- options(cli.num_colors = 1, warn = 1)
  on.exit(options(old))
  tryCatch(withCallingHandlers({
    settings <- parse_command_line(args)
    if (settings$help) {
      cat(command_line_usage)
    } else {
      run_from_command_line(settings)
    }
    0L
  }, warning = function(w) {
    cat("pairsieve: warning: ", condition_line(w), "\n", sep = "", file = stderr())
    invokeRestart("muffleWarning")
  }), error = function(e) {
    cat("pairsieve: ", condition_line(e), "\n", sep = "", file = stderr())
    1L
  })
}

# A condition's message on one line: cli's lines and bullets joined.
condition_line <- function(condition) {
  lines <- strsplit(conditionMessage(condition), "\n", fixed = TRUE)[[1]]
  lines <- sub("^\\s*(\u2139|\u2716|\u2714|\u2022|!|i|x|v|\\*) ", "", trimws(lines))
  one_line(paste(lines[nzchar(lines)], collapse = " "))
}

# The arguments as settings: `input`, `output`, the options' values (text,
# numbers where a number is meant) and the switches.
parse_command_line <- function(args) {
  settings <- list(samples = NULL, threads = "1", expected_rate = NULL, seed = "1", layer = NULL,
                   quiet = FALSE, help = FALSE)
  positional <- character(0)
  i <- 1
  while (i <= length(args)) {
    arg <- args[i]
    i <- i + 1
    if (arg == "--") {
      positional <- c(positional, args[seq_len(length(args) - i + 1) + i - 1])
      break
    }
    if (arg == "-h") arg <- "--help"
    if (!startsWith(arg, "-") || arg == "-") {
      positional <- c(positional, arg)
      next
    }
    name <- sub("^--?", "", sub("=.*$", "", arg))
    given <- grepl("=", arg, fixed = TRUE)
    if (name %in% command_line_switches) {
      if (given) abort_input("{.code --{name}} takes no value.")
      settings[[name]] <- TRUE
    } else if (name %in% names(command_line_values)) {
      if (given) {
        value <- sub("^[^=]*=", "", arg)
      } else {
        if (i > length(args)) abort_input("{.code --{name}} needs a value.")
        value <- args[i]
        i <- i + 1
      }
      settings[[command_line_values[[name]]]] <- value
    } else {
      near <- nearest_name(name, c(names(command_line_values), command_line_switches))
      abort_input(c("Unknown option {.code {arg}}.",
                    i = if (!is.na(near)) "Did you mean {.code --{near}}?" else "See {.code pairsieve --help}."))
    }
  }
  if (settings$help) return(settings)
  if (length(positional) != 2) {
    abort_input("Give INPUT and OUTPUT.tsv, not {length(positional)} argument{?s} (see {.code pairsieve --help}).")
  }
  settings$input <- positional[1]
  settings$output <- positional[2]
  settings$threads <- command_line_number(settings$threads, "threads")
  settings$seed <- command_line_number(settings$seed, "seed")
  if (!is.null(settings$expected_rate)) {
    settings$expected_rate <- command_line_number(settings$expected_rate, "expected-rate")
  }
  if (!is.finite(settings$seed) || settings$seed != trunc(settings$seed) ||
      abs(settings$seed) > .Machine$integer.max) {
    largest <- .Machine$integer.max
    abort_input("{.code --seed} must be a whole number of at most {largest} in size, not {format_number(settings$seed)}.")
  }
  settings
}

# The number an option gives, refused when it is none; its range is
# checked where find_doublets() takes it.
command_line_number <- function(value, option) {
  number <- suppressWarnings(as.numeric(value))
  if (length(number) != 1 || is.na(number)) abort_input("{.code --{option}} must be a number, not {.val {value}}.")
  number
}

# Reads the input, runs find_doublets() with the settings and writes the
# table of cells and the histogram.
run_from_command_line <- function(settings) {
  outputs <- command_line_outputs(settings$output)
  input <- command_line_input(settings$input, settings$layer)
  samples <- command_line_samples(settings$samples, input)
  set.seed(settings$seed)
  ran <- find_doublets(input$x, samples = samples, threads = settings$threads,
                       expected_rate = settings$expected_rate, verbose = !settings$quiet)
  res <- result_of(ran)
  write_cell_table(res, input$barcodes, outputs$table)
  drawn <- write_score_histogram(res, outputs$histogram)
  if (!settings$quiet) {
    written <- if (drawn) c(outputs$table, outputs$histogram) else outputs$table
    cli::cli_inform("{sum(res$params$n_doublets, na.rm = TRUE)} doublet{?s} called among {nrow(res$cells)} cells; wrote {.file {written}}.")
  }
  invisible(res)
}

# The table's path and the histogram's beside it (the table's name with
# .png for .tsv), in a folder that exists, checked before any work.
command_line_outputs <- function(output) {
  folder <- dirname(output)
  if (!dir.exists(folder)) abort_input("The folder of OUTPUT, {.file {folder}}, does not exist.")
  if (file.access(folder, 2) != 0) abort_input("The folder of OUTPUT, {.file {folder}}, cannot be written to.")
  if (dir.exists(output)) abort_input("OUTPUT {.file {output}} is a folder; give the name of the table to write.")
  list(table = output, histogram = paste0(sub("\\.tsv$", "", output, ignore.case = TRUE), ".png"))
}

# The counts of INPUT by its kind, as find_doublets() takes them: `x`,
# `barcodes` (the cells' names, NULL when it has none), `kind` (in words)
# and, for an AnnData file, its `path`, whose cell table --samples may name
# a column of.
command_line_input <- function(path, layer) {
  if (!file.exists(path)) abort_input("INPUT {.file {path}} does not exist.")
  if (file.access(path, 4) != 0) abort_input("INPUT {.file {path}} cannot be read.")
  if (!is.null(layer) && !grepl("\\.h5ad$", path, ignore.case = TRUE)) {
    abort_input("{.code --layer} is for .h5ad files only.")
  }
  kind <- if (dir.exists(path)) "folder" else tolower(tools::file_ext(path))
  input <- switch(kind,
    folder = list(x = read_matrix_market(path), kind = "a Matrix Market folder"),
    h5ad = list(x = h5ad_matrix(path, layer), kind = "an AnnData file", path = path),
    h5 = , hdf5 = list(x = open_tenx_file(path), kind = "a 10x HDF5 file"),
    rds = list(x = read_rds_input(path), kind = "an object of an .rds file"),
    abort_input(c("INPUT {.file {path}} is none of the kinds read.",
                  i = "Give a 10x HDF5 file (.h5), an AnnData file (.h5ad), an .rds file or a Matrix Market folder (see {.code pairsieve --help}).")))
  input$barcodes <- colnames(input$x)
  input
}

# A 10x HDF5 file of Cell Ranger 3 or later (its counts in the group
# "matrix"), as a TENxMatrix read by the package's own reader.
open_tenx_file <- function(path) {
  need_package("HDF5Array")
  need_package("rhdf5")
  path <- normalizePath(path)
  # HDF5Array's reads may have switched HDF5's error reporting off, after
  # which rhdf5 takes a failed open for a handle.
  rhdf5::h5errorHandling("normal")
  listing <- tryCatch(rhdf5::h5ls(path, recursive = FALSE), error = function(e) {
    abort_file(path, NULL, paste("cannot be read as an HDF5 file:", one_line(conditionMessage(e))))
  })
  if (!any(listing$name == "matrix" & listing$otype == "H5I_GROUP")) {
    abort_file(path, "matrix", "is missing: the file is not in the layout of Cell Ranger 3 or later")
  }
  tryCatch(HDF5Array::TENxMatrix(path, group = "matrix"), error = function(e) {
    abort_file(path, "matrix", paste("cannot be read as a file in 10x's layout:", one_line(conditionMessage(e))))
  })
}

# An .rds file's object, which find_doublets() takes or refuses. The
# package of an S4 object's class is loaded, whose methods give its names
# (readRDS() loads none).
read_rds_input <- function(path) {
  x <- tryCatch(readRDS(path), error = function(e) {
    abort_file(normalizePath(path), NULL, paste("cannot be read as an .rds file:", one_line(conditionMessage(e))))
  })
  package <- attr(class(x), "package")
  if (isS4(x) && !is.null(package)) need_package(package)
  x
}

# A folder as Cell Ranger writes it: the counts in Matrix Market's format
# (genes x cells), the cells' barcodes one a line, and the genes one a line
# (their identifier first; genes.tsv in older folders); each compressed or
# not. Gene identifiers name the rows, being unique where gene names are
# not.
read_matrix_market <- function(folder) {
  find <- function(names) {
    candidates <- file.path(folder, c(paste0(names, ".gz"), names))
    found <- candidates[file.exists(candidates)]
    if (length(found) == 0) NULL else found[1]
  }
  matrix_file <- find("matrix.mtx")
  if (is.null(matrix_file)) {
    abort_input("INPUT {.file {folder}} holds no {.file matrix.mtx.gz} or {.file matrix.mtx}: it is not a Matrix Market folder.")
  }
  barcodes_file <- find("barcodes.tsv")
  genes_file <- find(c("features.tsv", "genes.tsv"))
  counts <- tryCatch(methods::as(Matrix::readMM(matrix_file), "CsparseMatrix"), error = function(e) {
    abort_file(normalizePath(matrix_file), NULL, paste("cannot be read as a Matrix Market file:",
                                                       one_line(conditionMessage(e))))
  })
  names_in <- function(file, n, what) {
    if (is.null(file)) return(NULL)
    table <- utils::read.delim(file, header = FALSE, colClasses = "character", quote = "",
                               comment.char = "")
    if (nrow(table) != n) {
      abort_file(normalizePath(file), NULL, sprintf("names %s %s, but %s holds %s", format_count(nrow(table)), what,
                                                    basename(matrix_file), format_count(n)))
    }
    table[[1]]
  }
  dimnames(counts) <- list(names_in(genes_file, nrow(counts), "genes"),
                           names_in(barcodes_file, ncol(counts), "cells"))
  counts
}

# The sample of each cell from --samples: the column of that name of the
# input's cell table, or a file of barcodes and samples. NULL without it.
command_line_samples <- function(samples, input) {
  if (is.null(samples)) return(NULL)
  if (file.exists(samples) && !dir.exists(samples)) return(samples_from_file(samples, input$barcodes))
  if (identical(input$kind, "an AnnData file")) return(h5ad_cell_column(input$path, samples))
  if (methods::is(input$x, "SummarizedExperiment") || inherits(input$x, "Seurat")) {
    # The object's own method takes the column by name.
    return(samples)
  }
  abort_input(c("{.code --samples} names no file: {.file {samples}}.",
                i = "The input, {input$kind} without a cell table, has no column to take; give a file of two columns, barcode and sample."))
}

# A file of two columns, a cell's barcode and its sample (separated by a
# tab or a comma; a first line naming neither is a header), as the sample
# of each of the input's cells. Every cell must be named once; barcodes of
# other cells are left aside.
samples_from_file <- function(path, barcodes) {
  if (is.null(barcodes)) {
    abort_input("The cells of INPUT have no barcodes for {.file {path}} to name.")
  }
  first <- readLines(path, n = 1, warn = FALSE)
  sep <- if (length(first) == 1 && grepl("\t", first, fixed = TRUE)) "\t" else ","
  table <- tryCatch(utils::read.table(path, sep = sep, header = FALSE, colClasses = "character", quote = "",
                                      comment.char = "", strip.white = TRUE, fill = TRUE),
                    error = function(e) {
                      abort_input("{.file {path}} cannot be read as a table of barcodes and samples: {one_line(conditionMessage(e))}")
                    })
  if (ncol(table) < 2) {
    abort_input("{.file {path}} must have two columns, barcode and sample, separated by a tab or a comma.")
  }
  if (nrow(table) > 1 && !table[1, 1] %in% barcodes) table <- table[-1, , drop = FALSE]
  twice <- table[[1]][duplicated(table[[1]]) & table[[1]] %in% barcodes]
  if (length(twice) > 0) {
    abort_input("{.file {path}} names barcode {.val {twice[1]}} more than once.")
  }
  at <- match(barcodes, table[[1]])
  if (anyNA(at)) {
    missing <- barcodes[is.na(at)]
    abort_input("{.file {path}} gives no sample for {length(missing)} of the {length(barcodes)} cells, the first {.val {missing[1]}}.")
  }
  table[[2]][at]
}

# One row per cell, in the input's order: its barcode, sample, score, call,
# origin and the evidence, written whole or not at all (a half-written
# table would pass for a finished one). Numbers are written with the
# digits that read back as the same number.
write_cell_table <- function(res, barcodes, path) {
  cells <- res$cells
  if (is.null(barcodes)) barcodes <- as.character(seq_len(nrow(cells)))
  table <- data.frame(barcode = barcodes,
                      sample = if (is.null(cells$sample)) NA_character_ else as.character(cells$sample),
                      score = exact_digits(cells$score), call = cells$call, origin = cells$origin,
                      origin_confidence = exact_digits(cells$origin_confidence),
                      pANN = exact_digits(cells$pANN),
                      evidence_neighbours = exact_digits(cells$evidence_neighbours),
                      evidence_coexpression = exact_digits(cells$evidence_coexpression),
                      cluster = cells$cluster, stringsAsFactors = FALSE)
  partial <- tempfile(".pairsieve-", tmpdir = dirname(path), fileext = ".tsv")
  on.exit(unlink(partial))
  utils::write.table(table, partial, sep = "\t", quote = FALSE, row.names = FALSE, na = "NA")
  if (!file.rename(partial, path)) abort_input("OUTPUT {.file {path}} cannot be written.")
  invisible(path)
}

# Numbers as text that reads back as the same double: 15 significant
# digits where they suffice, else 17.
exact_digits <- function(x) {
  text <- sprintf("%.15g", x)
  inexact <- !is.na(x) & as.numeric(text) != x
  text[inexact] <- sprintf("%.17g", x[inexact])
  text[is.na(x)] <- NA
  text
}

# The histogram of plot_scores() as a PNG; without ggplot2, a warning
# instead. Returns whether it was drawn.
write_score_histogram <- function(res, path) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    warning("no histogram of the scores: the package ggplot2 is not installed", call. = FALSE)
    return(FALSE)
  }
  ggplot2::ggsave(path, plot_scores(res), width = 7, height = 4.5, dpi = 100)
  TRUE
}
