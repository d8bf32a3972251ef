# Checks of user input. Every failure is a classed error,
# "pairsieve_input_error", with a message that names the argument.

abort_input <- function(message, ..., .envir = parent.frame()) {
  cli::cli_abort(message, ..., class = "pairsieve_input_error", .envir = .envir, call = NULL)
}

# The counts of `x` as a dgCMatrix of genes x cells, never made dense.
as_counts <- function(x, arg = "x") {
  not_counts <- function(...) {
    abort_input("{.arg {arg}} must be a count matrix (genes x cells), not {.cls {class(x)[1]}}.")
  }
  if (is.data.frame(x) || is.list(x) || is.atomic(x) && !is.matrix(x)) not_counts()
  if (!is.matrix(x) && !methods::is(x, "Matrix")) {
    x <- tryCatch(as(x, "CsparseMatrix"), error = not_counts)  # e.g. delayed or on-disk arrays
  }
  if (is.matrix(x) && !is.numeric(x) || methods::is(x, "Matrix") && !methods::is(x, "dMatrix")) {
    abort_input("{.arg {arg}} must be a numeric count matrix, not a {typeof_matrix(x)} one.")
  }
  counts <- as(as(as(x, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  if (!methods::is(counts, "dgCMatrix")) counts <- as(counts, "dgCMatrix")
  if (nrow(counts) == 0 || ncol(counts) == 0) abort_input("{.arg {arg}} has no genes or no cells.")
  check_count_values(counts, arg)
}

# Checks the stored values natively in one pass, naming the first cell at
# fault, and drops stored zeros, which would otherwise count as detected.
check_count_values <- function(counts, arg) {
  scan <- rs_check_counts(counts@i, counts@p, counts@x, nrow(counts), ncol(counts))
  if (nzchar(scan$problem)) {
    cell <- cell_label(counts, scan$cell)
    switch(scan$problem,
      "NA" = abort_input("{.arg {arg}} has NA counts (first in cell {cell})."),
      "NaN" = abort_input("{.arg {arg}} has NaN counts (first in cell {cell})."),
      infinite = abort_input("{.arg {arg}} has infinite counts (first in cell {cell})."),
      negative = abort_input("{.arg {arg}} has negative counts (first in cell {cell})."),
      abort_input("{.arg {arg}} must hold raw counts (whole numbers); it looks normalised (first fraction in cell {cell}).")
    )
  }
  if (scan$empty_cell > 0) {
    abort_input("{.arg {arg}} has cells without counts (first: cell {cell_label(counts, scan$empty_cell)}); remove them first.")
  }
  if (scan$has_zero) Matrix::drop0(counts) else counts
}

# A cell by its number and, when the columns are named, its name.
cell_label <- function(counts, j) {
  name <- colnames(counts)[j]
  if (is.null(name) || is.na(name) || !nzchar(name)) return(format(j))
  paste0(j, ", ", encodeString(name, quote = '"'))
}

typeof_matrix <- function(x) if (is.matrix(x)) typeof(x) else class(x)[1]

check_count <- function(x, arg, min = 1) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != round(x) || x < min) {
    abort_input("{.arg {arg}} must be a whole number of at least {min}.")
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

# A per-cell grouping (clusters or samples): one value per cell, none NA.
check_grouping <- function(x, arg, n_cells) {
  if (is.null(x)) return(NULL)
  if (is.list(x) && !is.factor(x) || !is.atomic(x) || is.matrix(x)) {
    abort_input("{.arg {arg}} must be a vector with one value per cell.")
  }
  if (length(x) != n_cells) {
    abort_input("{.arg {arg}} has {length(x)} value{?s} but the counts have {n_cells} cell{?s}.")
  }
  if (anyNA(x)) abort_input("{.arg {arg}} has NA values.")
  factor(x)
}
