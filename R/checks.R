# Checks of user input. Every failure is a classed error,
# "pairsieve_input_error", with a message that names the argument.

# `class` adds classes of its own before "pairsieve_input_error".
abort_input <- function(message, ..., class = NULL, .envir = parent.frame()) {
  cli::cli_abort(message, ..., class = c(class, "pairsieve_input_error"), .envir = .envir, call = NULL)
}

# The counts of `x` as a dgCMatrix of genes x cells, never made dense.
as_counts <- function(x, arg = "x") {
  not_counts <- function(...) {
    abort_input(c("{.arg {arg}} must be a count matrix (genes x cells), not {.cls {class(x)[1]}}.",
                  i = if (is.data.frame(x)) "Convert a data frame of counts first: {.code Matrix::Matrix(as.matrix({arg}), sparse = TRUE)} (genes in rows, cells in columns)."))
  }
  if (is.data.frame(x) || is.list(x) || is.atomic(x) && !is.matrix(x)) not_counts()
  check_valid_object(x, arg)
  if (!is.matrix(x) && !methods::is(x, "Matrix")) {
    x <- tryCatch(as(x, "CsparseMatrix"), error = not_counts)  # e.g. delayed or on-disk arrays
  }
  if (is.matrix(x) && !is.numeric(x) || methods::is(x, "Matrix") && !methods::is(x, "dMatrix")) {
    abort_input("{.arg {arg}} must be a numeric count matrix, not a {typeof_matrix(x)} one.")
  }
  counts <- as(as(as(x, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  if (!methods::is(counts, "dgCMatrix")) counts <- as(counts, "dgCMatrix")
  if (nrow(counts) == 0 || ncol(counts) == 0) abort_input("{.arg {arg}} has no genes or no cells.")
  counts <- check_cell_names(counts, arg)
  scan <- scan_counts(counts)
  stop_if_transposed(counts, arg, scan)
  check_count_values(counts, arg, scan = scan)
}

# One native pass over a dgCMatrix's stored values: the first that is not a
# count, and the totals of every cell and gene (see rs_check_counts()), which
# both the check of the shape and those of the values read.
scan_counts <- function(counts) rs_check_counts(counts@i, counts@p, counts@x, nrow(counts), ncol(counts))

# An S4 object (a Matrix, a delayed array) must be valid before anything reads
# its slots: one whose slots were changed one by one past validity (a `p`
# slot that runs past the entries, an NA dimension, fewer column names than
# columns) would otherwise fail deep inside, or only after the whole run.
check_valid_object <- function(x, arg) {
  if (!isS4(x)) return(invisible(x))
  problem <- tryCatch(methods::validObject(x, test = TRUE, complete = FALSE),
                      error = function(e) conditionMessage(e))
  if (!isTRUE(problem)) {
    abort_input(c("{.arg {arg}} is not a valid {.cls {class(x)[1]}}: {problem}",
                  i = "Its slots may have been changed one by one; build it again (for a sparse matrix, with {.fn Matrix::sparseMatrix})."))
  }
  invisible(x)
}

# Cell names (column names) name the rows of every result: none may be NA,
# and duplicates are made unique (with a warning) so that none is lost.
check_cell_names <- function(counts, arg) {
  cells <- colnames(counts)
  if (is.null(cells)) return(counts)
  if (anyNA(cells)) {
    bad <- which(is.na(cells))
    abort_input("{.arg {arg}} has NA cell names (column names), at column{?s} {head(bad, 5)}.")
  }
  if (anyDuplicated(cells)) {
    dup <- unique(cells[duplicated(cells)])
    cli::cli_warn(c("{.arg {arg}} has duplicated cell names: {.val {head(dup, 5)}}.",
                    i = "They are made unique with {.fn make.unique} (a suffix {.val .1}, {.val .2}, ...)."),
                  class = "pairsieve_input_warning", call = NULL)
    colnames(counts) <- make.unique(cells)
  }
  counts
}

# Stops when the evidence says that cells are in rows, since the run would
# only score genes as if they were cells:
# * the names: most row names are cell barcodes (12 or more of A, C, G, T,
#   N, with an optional "-1" style suffix), or most column names are
#   Ensembl gene identifiers; no gene is named like a barcode and no cell
#   like a gene identifier;
# * the columns' totals (for counts in memory): genes' totals span orders
#   of magnitude (a housekeeping gene holds thousands of times the
#   molecules of a rare one) where cells' span a few fold, so columns whose
#   totals spread far wider than the rows' are genes;
# * empty columns while every row holds counts: many genes are detected in
#   no cell, a cell without counts is rare (and refused anyway).
# `options(pairsieve.genes_in_rows = TRUE)` skips this: the user says the
# rows are genes whatever the evidence.
stop_if_transposed <- function(counts, arg, scan = NULL) {
  if (isTRUE(getOption("pairsieve.genes_in_rows"))) return(invisible(counts))
  most_match <- function(names, pattern) {
    if (is.null(names)) return(FALSE)
    names <- utils::head(names, 1000)
    mean(grepl(pattern, names)) >= 0.9
  }
  barcode <- "^[ACGTN]{12,}([-_.][0-9]+)?$"
  gene_id <- "^ENS[A-Z]*G[0-9]{6,}(\\.[0-9]+)?$"
  what <- if (most_match(rownames(counts), barcode)) {
    cli::format_inline("its rows are named like cell barcodes ({.val {rownames(counts)[1]}}, ...)")
  } else if (most_match(colnames(counts), gene_id)) {
    cli::format_inline("its columns are named like gene identifiers ({.val {colnames(counts)[1]}}, ...)")
  } else if (!is.null(scan)) {
    shape_says_transposed(scan)
  }
  if (!is.null(what)) {
    abort_input(c("{.arg {arg}} looks transposed: {what}.",
                  i = "Counts must have genes in rows and cells in columns: pass {.code t({arg})} instead ({.code Matrix::t()} keeps a sparse matrix sparse).",
                  i = "If the rows are genes, say so with {.code options(pairsieve.genes_in_rows = TRUE)} and run again."),
                class = "pairsieve_transposed_error")
  }
  invisible(counts)
}

# Why the totals of a genes x cells dgCMatrix (its scan_counts()) say its
# columns are genes, or NULL. Spread: the ratio of the 90th to the 10th
# percentile of the non-zero totals. Cells' library sizes spread a few fold
# (about 3 in droplets, up to 10 on plates); genes' totals hundreds of
# fold. The columns are taken for genes when theirs spread at least
# `transposed_spread` fold and, on the log scale, at least twice as far as
# the rows'. Too few rows or columns say nothing.
transposed_spread <- 20
shape_says_transposed <- function(scan) {
  # Bad values (NA, negative, infinite) are refused right after, by name.
  rows <- scan$row_totals
  cols <- scan$column_totals
  if (nzchar(scan$problem) || length(rows) < 20 || length(cols) < 20) return(NULL)
  empty <- sum(cols == 0)
  if (all(rows > 0) && empty >= 2 && empty >= 0.1 * length(cols)) {
    return(sprintf("%s of its %d columns hold no count while every row does, as genes detected in no cell do (if the columns are cells, remove those without counts)",
                   format_number(empty), length(cols)))
  }
  spread <- function(totals) {
    q <- stats::quantile(totals[totals > 0], c(0.1, 0.9), names = FALSE)
    q[2] / q[1]
  }
  by_col <- spread(cols)
  by_row <- spread(rows)
  if (by_col >= transposed_spread && log(by_col) >= 2 * log(by_row)) {
    return(sprintf("its columns' total counts spread %s-fold (10th to 90th percentile), as genes' do, its rows' %s-fold, as cells' do",
                   format_number(signif(by_col, 2)), format_number(signif(by_row, 2))))
  }
  NULL
}

# The largest count accepted: the largest integer of R. Any real count of
# molecules is far below it; larger values (and Inf) are not counts.
max_count <- .Machine$integer.max

# Checks the stored values natively in one pass, naming the first cell at
# fault, and drops stored zeros, which would otherwise count as detected.
# `columns` (NULL: the columns themselves) numbers the cells as the columns
# of the caller's matrix when `counts` holds only some of them.
check_count_values <- function(counts, arg, columns = NULL, scan = scan_counts(counts)) {
  if (nzchar(scan$problem)) {
    cell <- cell_label(counts, scan$cell, columns)
    switch(scan$problem,
      "NA" = abort_input("{.arg {arg}} has NA counts (first in cell {cell})."),
      "NaN" = abort_input("{.arg {arg}} has NaN counts (first in cell {cell})."),
      infinite = abort_input("{.arg {arg}} has infinite counts (first in cell {cell})."),
      negative = abort_input("{.arg {arg}} has negative counts (first in cell {cell}).")
    )
  }
  if (scan$largest > max_count) {
    cell <- cell_label(counts, scan$largest_cell, columns)
    abort_input("{.arg {arg}} has counts above {max_count} (2^31 - 1), more molecules than a droplet holds (first in cell {cell}).")
  }
  if (scan$fraction_cell > 0) check_fractional_counts(counts, arg, scan$fraction_cell, columns)
  if (scan$empty_cell > 0) {
    abort_input("{.arg {arg}} has cells without counts (first: cell {cell_label(counts, scan$empty_cell, columns)}); remove them first.")
  }
  if (scan$has_zero) Matrix::drop0(counts) else counts
}

# Counts that are not whole numbers are taken as they are where they plainly
# are counts: ambient correction, for one, subtracts expected molecules and
# leaves fractions. Every step treats them as whole counts are treated (each
# cell scaled by its library size, then log1p; an artificial doublet's counts
# are halves anyway), so rounding would only lose what the correction found,
# and could empty a cell whose corrected counts are all below a half.
# Normalised values are refused: values on a log scale (none above
# `log_scale_max`), or cells that all sum to the same total (counts scaled to
# a common library size, such as counts per 10,000).
check_fractional_counts <- function(counts, arg, first, columns = NULL) {
  cell <- cell_label(counts, first, columns)
  use_counts <- "Pass the raw counts, or counts corrected for ambient RNA."
  if (max(counts@x) <= log_scale_max) {
    abort_input(c("{.arg {arg}} must hold counts; it looks log-normalised: it has fractions (first in cell {cell}) and no value above {log_scale_max}.",
                  i = use_counts))
  }
  sums <- Matrix::colSums(counts)
  if (length(sums) > 1 && diff(range(sums)) <= 1e-6 * max(sums)) {
    abort_input(c("{.arg {arg}} must hold counts; it looks normalised: it has fractions (first in cell {cell}) and every cell sums to {format_number(signif(sums[1], 6))}.",
                  i = use_counts))
  }
  cli::cli_inform(c("{.arg {arg}} has counts that are not whole numbers (first in cell {cell}), as counts corrected for ambient RNA have; they are used as they are.",
                    i = "Log-normalised values would be refused: these go up to {format_number(signif(max(counts@x), 6))}."),
                  class = "pairsieve_fractional_counts")
}

# The largest value that log-normalised data reach, with room to spare:
# log1p of counts per 10,000 stays below 10, log2(1 + counts per million)
# below 20; the largest raw count of any real data set is far above.
log_scale_max <- 20

# A cell by its number and, when the columns are named, its name.
cell_label <- function(counts, j, columns = NULL) {
  name <- colnames(counts)[j]
  number <- if (is.null(columns)) j else columns[j]
  if (is.null(name) || is.na(name) || !nzchar(name)) return(format(number))
  paste0(number, ", ", encodeString(name, quote = '"'))
}

typeof_matrix <- function(x) if (is.matrix(x)) typeof(x) else class(x)[1]

check_count <- function(x, arg, min = 1, max = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != round(x) || x < min) {
    abort_input("{.arg {arg}} must be a whole number of at least {format_number(min)}.")
  }
  if (x > max) abort_input("{.arg {arg}} must be at most {format_number(max)}, not {format_beyond(x, max)}.")
  invisible(as.integer(x))
}

# TRUE or FALSE, nothing else.
check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    abort_input("{.arg {arg}} must be TRUE or FALSE.")
  }
  invisible(x)
}

# Numbers for messages: plain decimals (no scientific notation below 1e15,
# beyond which the digits would fill lines), each on its own, with up to
# `digits` significant digits.
format_number <- function(x, digits = 7) {
  vapply(x, function(v) {
    format(v, digits = digits, scientific = if (is.finite(v) && abs(v) >= 1e15) TRUE else FALSE,
           trim = TRUE)
  }, character(1))
}

# `x` with as many digits as it takes to tell it from `limit`, which it
# exceeds: "at most 0.9, not 0.9000001", never "not 0.9".
format_beyond <- function(x, limit) {
  for (digits in 7:15) {
    shown <- format_number(x, digits)
    if (shown != format_number(limit, digits)) return(shown)
  }
  format_number(x, 17)
}

# Numbers of threads: from 1 to 4 x the cores of the machine. More only
# costs memory and start-up time, and a huge number would exhaust the system.
check_threads <- function(threads, arg = "threads") {
  most <- max_threads()
  if (is.numeric(threads) && length(threads) == 1 && !is.na(threads) && threads > most) {
    abort_input("{.arg {arg}} must be at most {most} (4 x the {most %/% 4} core{?s} of this machine), not {format_beyond(threads, most)}.")
  }
  check_count(threads, arg, min = 1)
}

max_threads <- function() {
  cores <- parallel::detectCores()
  if (is.na(cores) || cores < 1) cores <- 1L
  4L * as.integer(cores)
}

# pN: a proportion of artificial doublets, at most 0.9. At pN = 0.9 there are
# already 9 artificial doublets per real cell; above, the count grows without
# bound (1 / (1 - pN) - 1 per cell) while the scores gain nothing.
max_pn <- 0.9

check_pn <- function(x, arg = "pN", scalar = TRUE) {
  check_proportion(x, arg, scalar = scalar)
  if (any(x > max_pn)) {
    worst <- max(x)
    abort_input(c("{.arg {arg}} must be at most {max_pn}, not {format_beyond(worst, max_pn)}.",
                  i = "At pN = {format_beyond(worst, max_pn)} there would be {format_number(signif(1 / (1 - worst) - 1, 3))} artificial doublets per real cell."))
  }
  invisible(x)
}

# A finite number of at least `min` (greater than `min` when `strict`) and
# at most `max`.
check_number <- function(x, arg, min = 0, strict = FALSE, max = Inf) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) &&
    if (strict) x > min else x >= min
  if (!ok) {
    what <- if (strict) "greater than" else "at least"
    abort_input("{.arg {arg}} must be a finite number {what} {format_number(min)}.")
  }
  if (x > max) abort_input("{.arg {arg}} must be at most {format_number(max)}, not {format_beyond(x, max)}.")
  invisible(x)
}

# Memory: an estimate of what a step needs against what the machine can give
# it (MemAvailable of /proc/meminfo, else MemTotal; no check where neither
# is known). The estimate counts the large buffers only.
check_memory <- function(bytes, what, available = memory_available()) {
  if (!is.na(available) && bytes > available) {
    cli::cli_abort(c("{what} would need about {format_bytes(bytes)} of memory, more than the {format_bytes(available)} available.",
                     i = "Use fewer cells or artificial doublets, or a machine with more memory."),
                   class = c("pairsieve_memory_error", "pairsieve_input_error"), call = NULL)
  }
  invisible(bytes)
}

memory_available <- function() {
  info <- tryCatch(readLines("/proc/meminfo", n = 30), error = function(e) character(0),
                   warning = function(w) character(0))
  for (field in c("MemAvailable", "MemTotal")) {
    line <- grep(paste0("^", field, ":"), info, value = TRUE)
    if (length(line) == 1) return(as.numeric(gsub("[^0-9]", "", line)) * 1024)
  }
  NA_real_
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB", "PB")
  power <- min(max(0, floor(log(bytes, 1000))), length(units) - 1)
  paste(format(signif(bytes / 1000^power, 3)), units[power + 1])
}

# A numeric matrix of coordinates, one row per point, every value finite.
check_pcs <- function(pcs, arg = "pcs") {
  if (!is.matrix(pcs) || !is.numeric(pcs)) {
    abort_input("{.arg {arg}} must be a numeric matrix with one row per point.")
  }
  if (ncol(pcs) == 0) abort_input("{.arg {arg}} has no columns (dimensions).")
  if (!all(is.finite(pcs))) abort_input("{.arg {arg}} has NA, NaN or infinite values.")
  invisible(pcs)
}

# Neighbourhood sizes: whole numbers from 1 to the number of points less one.
check_sizes <- function(x, arg, n_points, scalar = TRUE) {
  most <- n_points - 1
  ok <- is.numeric(x) && length(x) >= 1 && !anyNA(x) && all(x == round(x)) &&
    (!scalar || length(x) == 1)
  if (!ok) {
    what <- if (scalar) "a whole number" else "whole numbers, none NA"
    abort_input("{.arg {arg}} must be {what}.")
  }
  if (any(x < 1 | x > most)) {
    abort_input("{.arg {arg}} must be from 1 to {most} (the number of points less one), not {format_number(x[x < 1 | x > most][1])}.")
  }
  invisible(as.integer(x))
}

check_proportion <- function(x, arg, closed = FALSE, scalar = TRUE) {
  ok <- is.numeric(x) && length(x) >= 1 && !anyNA(x) &&
    if (closed) all(x >= 0 & x <= 1) else all(x > 0 & x < 1)
  if (!ok || scalar && length(x) != 1) {
    what <- if (scalar) "a number" else "numbers"
    range <- if (closed) "from 0 to 1" else "strictly between 0 and 1"
    abort_input("{.arg {arg}} must be {what} {range}.")
  }
  invisible(x)
}

# `expected_rate`: NULL, one proportion for every sample, one per sample
# named by sample (every sample named), or a function of a sample's number
# of cells (its value is checked when a sample is run, by sample_rate()).
check_rate <- function(x, samples) {
  if (is.null(x) || is.function(x)) return(invisible(x))
  check_proportion(x, "expected_rate", closed = TRUE, scalar = is.null(names(x)))
  if (!is.null(names(x))) {
    wanted <- if (is.null(samples)) character(0) else levels(samples)
    if (!all(nzchar(wanted))) {
      abort_input(c("{.arg samples} has cells with an empty sample name ({.val {''}}), which {.arg expected_rate} cannot name.",
                    i = "Give those cells a sample name, or one rate for every sample."))
    }
    unnamed <- which(is.na(names(x)) | !nzchar(names(x)))
    if (length(unnamed) > 0) {
      abort_input(c("{.arg expected_rate} has a rate without a sample name (at {cli::qty(length(unnamed))}position{?s} {unnamed}).",
                    i = "Name every rate by its sample, as in {.code c(lane1 = 0.05, lane2 = 0.1)}."))
    }
    strangers <- if (is.null(samples)) character(0) else setdiff(names(x), wanted)
    if (length(strangers) > 0) {
      abort_input(c("{.arg expected_rate} names {length(strangers)} sample{?s} that {.arg samples} does not have: {.val {strangers}}.",
                    i = "The samples are {.val {wanted}}."))
    }
    missing <- setdiff(wanted, names(x))
    if (is.null(samples) && length(x) != 1 || length(missing) > 0 || anyDuplicated(names(x))) {
      abort_input(c("{.arg expected_rate} named by sample must name each sample once.",
                    i = if (length(missing)) "No rate for {.val {missing}}." else
                      if (is.null(samples)) "Without {.arg samples}, give one rate." else
                        "Names given twice: {.val {unique(names(x)[duplicated(names(x))])}}."))
    }
  }
  invisible(x)
}

# `results_dir`: NULL, or one folder (made if missing) for the results of a
# study's samples.
check_results_dir <- function(x, samples) {
  if (is.null(x)) return(invisible(x))
  if (!is.character(x) || length(x) != 1 || is.na(x) || !nzchar(x)) {
    abort_input("{.arg results_dir} must be the path of one folder, or NULL.")
  }
  if (is.null(samples)) {
    abort_input("{.arg results_dir} keeps the result of each sample of a study; give {.arg samples} too.")
  }
  if (!dir.exists(x) && !dir.create(x, recursive = TRUE, showWarnings = FALSE) || file.access(x, 2) != 0) {
    abort_input("{.arg results_dir} must be a folder that can be written to: {.file {x}}.")
  }
  invisible(x)
}

# The expected rate of one sample of `n_cells` cells named `label` (NA
# without samples), from what check_rate() accepted.
sample_rate <- function(x, label, n_cells) {
  if (is.null(x)) return(default_rate(n_cells))
  if (is.function(x)) {
    rate <- x(n_cells)
    if (!is.numeric(rate) || length(rate) != 1 || is.na(rate) || rate < 0 || rate > 1) {
      abort_input("{.arg expected_rate} gave no rate from 0 to 1 for {n_cells} cells.")
    }
    return(rate)
  }
  if (is.null(names(x)) || is.na(label)) return(x[[1]])
  x[[label]]
}

# A per-cell grouping (clusters or samples): one value per cell, none NA
# but in the cells of `unused` (TRUE for cells the caller leaves out). A
# factor level that is NA (factor(..., exclude = NULL)) is a missing value
# too, though is.na() says FALSE for its cells: left in, it would silently
# drop out of the cluster shares, or its cells out of the samples.
check_grouping <- function(x, arg, n_cells, unused = FALSE) {
  if (is.null(x)) return(NULL)
  if (is.list(x) && !is.factor(x) || !is.atomic(x) || is.matrix(x)) {
    abort_input("{.arg {arg}} must be a vector with one value per cell.")
  }
  if (length(x) != n_cells) {
    abort_input("{.arg {arg}} has {length(x)} value{?s} but the counts have {n_cells} cell{?s}.")
  }
  missing <- is.na(if (is.factor(x)) levels(x)[as.integer(x)] else x) & !unused
  if (any(missing)) {
    level <- if (is.factor(x) && !anyNA(x)) ", a factor level that is NA" else ""
    abort_input("{.arg {arg}} has NA values (first at cell {which(missing)[1]}{level}).")
  }
  factor(x)
}

# Known doublets: NULL, or TRUE/FALSE per cell, in the cells' order or, when
# named, matched to the cells (`cells`, the counts' cell names) by name.
check_known <- function(x, n_cells, cells = NULL) {
  if (is.null(x)) return(NULL)
  if (!is.logical(x) || is.matrix(x)) {
    abort_input("{.arg known_doublets} must be TRUE or FALSE per cell, not {.cls {class(x)[1]}}.")
  }
  if (length(x) != n_cells) {
    abort_input("{.arg known_doublets} has {length(x)} value{?s} but the counts have {n_cells} cell{?s}.")
  }
  if (anyNA(x)) abort_input("{.arg known_doublets} has NA values (first at cell {which(is.na(x))[1]}).")
  given <- names(x)
  if (is.null(given)) return(as.vector(x))
  if (is.null(cells)) {
    abort_input(c("{.arg known_doublets} is named, but the cells (the counts' columns) are not.",
                  i = "Name the columns of the counts, or give {.arg known_doublets} unnamed, in the cells' order."))
  }
  unknown <- unique(given[is.na(match(given, cells)) | is.na(given)])
  if (length(unknown) > 0) {
    abort_input(c("{.arg known_doublets} names {length(unknown)} cell{?s} that the counts do not have: {.val {utils::head(unknown, 5)}}.",
                  i = "Name each cell of the counts once, or give {.arg known_doublets} unnamed, in the cells' order."))
  }
  if (anyDuplicated(given)) {
    abort_input("{.arg known_doublets} names some cells twice: {.val {utils::head(unique(given[duplicated(given)]), 5)}}.")
  }
  unname(as.vector(x)[match(cells, given)])
}

# An assay of a SummarizedExperiment `x`, by name or number, to take the
# counts from; `choose`: the caller has an `assay` argument to name another.
check_assay <- function(x, assay, choose = TRUE) {
  names <- SummarizedExperiment::assayNames(x)
  n <- length(SummarizedExperiment::assays(x, withDimnames = FALSE))
  if (is.character(assay) && length(assay) == 1 && !is.na(assay) && assay %in% names ||
      is.numeric(assay) && length(assay) == 1 && !is.na(assay) && assay %in% seq_len(n)) {
    return(invisible(assay))
  }
  if (length(names) == 0) {
    abort_input("{.arg x} has no named assays; the raw counts must be in one.")
  }
  shown <- if ((is.character(assay) || is.numeric(assay)) && length(assay) == 1) assay else "(not a name)"
  # Assays named for normalised values (logcounts, normcounts, cpm, ...)
  # are never the raw counts to point to.
  raw <- names[!grepl("^(log|norm|cpm|tpm|fpkm|rpkm|scale|reconstructed|corrected)", names,
                      ignore.case = TRUE)]
  hint <- if (length(raw) == 0) {
    "Its assays hold normalised values, not raw counts; add the raw counts as an assay, for example {.code SummarizedExperiment::assay(x, \"counts\") <- raw_counts}."
  } else if (choose) {
    "Name the assay of raw counts with {.arg assay}, for example {.code assay = \"{raw[1]}\"}."
  } else {
    "Pass the raw counts themselves, for example {.code SummarizedExperiment::assay(x, \"{raw[1]}\")}."
  }
  abort_input(c("{.arg x} has no assay {.val {shown}}; its assays are {.val {names}}.", i = hint))
}

# The counts of a Seurat object's assay: the assay must exist and its counts
# must hold values (an assay made from normalised data alone has none).
check_seurat_counts <- function(counts, assay, assays) {
  if (is.null(counts)) {
    abort_input(c("{.arg x} has no assay {.val {assay}}; its assays are {.val {assays}}.",
                  i = "Name the assay whose counts layer holds the raw counts with {.arg assay}."))
  }
  if (nrow(counts) == 0 || ncol(counts) == 0) {
    abort_input(c("The counts of {.arg x} are empty: the {.val counts} layer of its assay {.val {assay}} holds no values.",
                  i = "{.fn find_doublets} needs raw counts; name an assay whose {.val counts} layer holds them with {.arg assay}, or add them to this one."))
  }
  invisible(counts)
}
