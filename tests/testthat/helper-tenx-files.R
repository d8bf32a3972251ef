# Files in 10x Genomics' sparse layout written dataset by dataset, whole or
# damaged, for the reader's tests and for tools/file-fuzz.R (which sources
# this file).

# A small count matrix: 40 genes x 12 cells, every cell with counts (about
# half its genes), names on both sides.
tenx_fixture <- function() {
  m <- outer(1:40, 1:12, function(g, c) (g * 7 + c * c * 3) %% 5 %/% 2)
  dimnames(m) <- list(sprintf("gene%02d", 1:40), sprintf("AACG%04dT-1", 1:12))
  Matrix::sparseMatrix(i = row(m)[m > 0], j = col(m)[m > 0], x = as.numeric(m[m > 0]), dims = dim(m),
                       dimnames = dimnames(m))
}

# The datasets of a file holding `counts`, each a list of its `values` and
# how it is stored: `type` (an HDF5 type), `chunk` (values per chunk; 0 for
# none, NULL for one chunk of the whole), `level` and `filter` of the
# compression, `shuffle`, and `length` (declared, when more than the
# values written: the rest is never written).
tenx_parts <- function(counts) {
  list(data = list(values = as.integer(counts@x)),
       indices = list(values = counts@i),
       indptr = list(values = counts@p),
       shape = list(values = dim(counts)),
       barcodes = list(values = colnames(counts)),
       genes = list(values = rownames(counts)))
}

# Writes `parts` into the group "matrix" of a new file; parts that are NULL
# are left out. Returns the path.
write_tenx <- function(parts, path = tempfile(fileext = ".h5")) {
  rhdf5::h5createFile(path)
  rhdf5::h5createGroup(path, "matrix")
  for (name in names(parts)) {
    part <- parts[[name]]
    if (is.null(part)) next
    full <- paste0("matrix/", name)
    if (grepl("/", name)) rhdf5::h5createGroup(path, dirname(full))
    values <- part$values
    if (is.character(values)) {
      rhdf5::h5write(values, path, full)
      next
    }
    n <- if (is.null(part$length)) length(values) else part$length
    chunk <- if (is.null(part$chunk)) n else if (part$chunk > 0) part$chunk
    rhdf5::h5createDataset(path, full, dims = n, storage.mode = storage.mode(values), H5type = part$type,
                           chunk = chunk, level = if (is.null(chunk)) 0 else part$level %||% 1,
                           filter = part$filter %||% "gzip", shuffle = part$shuffle %||% TRUE)
    if (length(values) > 0) rhdf5::h5write(values, path, full, start = 1, count = length(values))
  }
  path
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The parts with dataset `name`'s values changed by `f` (and stored as the
# other arguments say).
change <- function(parts, name, f = identity, ...) {
  parts[[name]]$values <- f(parts[[name]]$values)
  extra <- list(...)
  parts[[name]][names(extra)] <- extra
  parts
}

# Replaces the values at positions `at` of a vector.
at <- function(at, value) function(v) replace(v, at, value)

# Kinds of file. `malformed` ones must be refused with an error of class
# pairsieve_file_error naming the file and `dataset`; `counts` ones hold
# values that are no counts, refused by the count checks naming the cell;
# `valid` ones must read equal to the counts written. `big` files declare
# sizes that a reader without its checks would allocate (gigabytes): the
# suite runs them only with the checks in place.
tenx_file_cases <- function(counts) {
  parts <- tenx_parts(counts)
  p <- counts@p
  n <- length(counts@x)
  # Column 2's first entry (1-based) and the one after it.
  c2 <- p[2] + 1
  unnamed <- function(parts) {
    parts$genes <- NULL
    parts
  }
  # 2^15 cells of 2^15 entries each, 2^30 in all, of which ten are written
  # in chunks, or none without chunks (a dataset not chunked is given all
  # its room in the file at its first write).
  big <- function(layout_chunk) {
    side <- 2^15
    written <- if (layout_chunk > 0) 10 else 0
    list(indptr = list(values = seq(0, side * side, by = side), type = "H5T_STD_I64LE"),
         shape = list(values = c(side, side)),
         data = list(values = seq_len(written), length = side * side, chunk = layout_chunk),
         indices = list(values = seq_len(written) - 1L, length = side * side, chunk = layout_chunk))
  }
  malformed <- list(
    indptr_falls = list(change(parts, "indptr", at(7, p[6] - 3L)), "matrix/indptr", "falls from"),
    indptr_negative = list(change(parts, "indptr", at(4, -3L)), "matrix/indptr", "negative"),
    indptr_inner_past_end = list(change(parts, "indptr", at(5, n + 10L)), "matrix/indptr", "past the end"),
    indptr_fractional = list(change(parts, "indptr", function(v) replace(as.numeric(v), 5, v[5] + 0.5)),
                             "matrix/indptr", "not a whole position"),
    indptr_nan = list(change(parts, "indptr", function(v) replace(as.numeric(v), 5, NaN)),
                      "matrix/indptr", "NaN"),
    indptr_2_40 = list(change(parts, "indptr", function(v) replace(as.numeric(v), 5, 2^40),
                              type = "H5T_STD_I64LE"), "matrix/indptr", "past the end"),
    indptr_all_zero = list(change(parts, "indptr", function(v) c(rep(0L, length(v) - 1), v[length(v)])),
                           "matrix/indptr", "more than its 40 genes"),
    indptr_not_from_zero = list(change(parts, "indptr", at(1, 1L)), "matrix/indptr", "starts at 1"),
    indptr_short_of_the_end = list(change(parts, "indptr", at(13, n - 1L)), "matrix/indptr", "ends at"),
    indptr_one_short = list(change(parts, "indptr", function(v) v[-13]), "matrix/indptr", "positions for 12 cells"),
    indptr_text = list(change(parts, "indptr", as.character), "matrix/indptr", "not text"),
    indices_beyond = list(change(parts, "indices", at(3, 40L)), "matrix/indices", "beyond its 40 genes"),
    indices_negative = list(change(parts, "indices", at(3, -1L)), "matrix/indices", "negative gene index"),
    indices_unsorted = list(change(parts, "indices", function(v) replace(v, c2 + 0:1, v[c2 + 1:0])),
                            "matrix/indices", "out of order"),
    indices_twice = list(change(parts, "indices", at(c2 + 1, counts@i[c2])), "matrix/indices", "twice"),
    indices_fractional = list(change(parts, "indices", function(v) replace(as.numeric(v), 3, v[3] + 0.5)),
                              "matrix/indices", "not a whole number"),
    indices_nan = list(change(parts, "indices", function(v) replace(as.numeric(v), 3, NaN)),
                       "matrix/indices", "missing value"),
    indices_2_40 = list(change(parts, "indices", function(v) replace(as.numeric(v), 3, 2^40),
                               type = "H5T_STD_I64LE"), "matrix/indices", "not a whole number"),
    indices_unsigned_2_31 = list(change(parts, "indices", function(v) replace(as.numeric(v), 3, 2^31 + 5),
                                        type = "H5T_STD_U32LE"), "matrix/indices", "not a whole number"),
    indices_text = list(change(parts, "indices", as.character), "matrix/indices", "neither integers nor numbers"),
    data_text = list(change(parts, "data", as.character), "matrix/data", "neither integers nor numbers"),
    data_longer = list(change(parts, "data", function(v) c(v, 1L)), "matrix/indices", "holds"),
    shape_rows_smaller = list(change(unnamed(parts), "shape", at(1, 30L)), "matrix/indices", "beyond its 30 genes"),
    shape_rows_2_31 = list(change(unnamed(parts), "shape", at(1, .Machine$integer.max)), "matrix/shape",
                           "names none"),
    shape_rows_2e8 = list(change(unnamed(parts), "shape", at(1, 2e8)), "matrix/shape", "names none"),
    shape_rows_beyond_genes = list(change(parts, "shape", at(1, 45L)), "matrix/shape", "names 40"),
    shape_cells_beyond_barcodes = list(change(parts, "barcodes", function(v) v[-1]), "matrix/shape",
                                       "names 11"),
    never_written_chunks = list(big(2^16), "matrix/data", "chunks were ever written", big = TRUE),
    never_written_contiguous = list(big(0), "matrix/data", "stores none", big = TRUE)
  )
  counts_cases <- list(
    data_negative = change(parts, "data", at(3, -2L)),
    data_nan = change(parts, "data", function(v) replace(as.numeric(v), 3, NaN)),
    data_infinite = change(parts, "data", function(v) replace(as.numeric(v), 3, Inf)),
    data_2_40 = change(parts, "data", function(v) replace(as.numeric(v), 3, 2^40))
  )
  features <- parts
  features$genes <- NULL
  features[["features/id"]] <- list(values = rownames(counts))
  no_barcodes <- parts
  no_barcodes$barcodes <- NULL
  valid <- list(
    as_written = parts,
    chunks_of_one = change(change(parts, "data", chunk = 1), "indices", chunk = 1),
    chunks_of_7 = change(change(parts, "data", chunk = 7), "indices", chunk = 7),
    not_chunked = change(change(parts, "data", chunk = 0), "indices", chunk = 0),
    not_compressed = change(change(parts, "data", chunk = 7, level = 0), "indices", chunk = 7, level = 0),
    not_shuffled = change(change(parts, "data", chunk = 7, shuffle = FALSE), "indices", chunk = 7, shuffle = FALSE),
    lzf = change(change(parts, "data", chunk = 7, filter = "lzf"), "indices", chunk = 7, filter = "lzf"),
    bzip2 = change(change(parts, "data", chunk = 7, filter = "bzip2"), "indices", chunk = 7, filter = "bzip2"),
    indices_64_bit = change(parts, "indices", type = "H5T_STD_I64LE"),
    indices_big_endian = change(parts, "indices", type = "H5T_STD_I32BE"),
    indices_unsigned_16 = change(parts, "indices", type = "H5T_STD_U16LE"),
    indices_unsigned_32 = change(parts, "indices", type = "H5T_STD_U32LE"),
    indices_doubles = change(parts, "indices", as.numeric),
    data_doubles = change(parts, "data", as.numeric),
    data_floats = change(parts, "data", as.numeric, type = "H5T_IEEE_F32LE"),
    data_16_bit = change(parts, "data", type = "H5T_STD_I16LE"),
    data_unsigned_32 = change(parts, "data", type = "H5T_STD_U32LE"),
    indptr_64_bit = change(parts, "indptr", type = "H5T_STD_I64LE"),
    indptr_doubles = change(parts, "indptr", as.numeric),
    genes_as_features = features,
    no_barcodes = no_barcodes,
    no_gene_list = unnamed(parts)
  )
  list(malformed = malformed, counts = counts_cases, valid = valid)
}

# The file at `path` opened as a TENxMatrix. A file that TENxMatrix() itself
# refuses is read through `valid` (a TENxMatrix of a file of the same
# shape) with its path turned to `path`: a file that changed after it was
# opened.
open_tenx_file <- function(path, valid) {
  rhdf5::h5errorHandling("normal")
  opened <- tryCatch(suppressWarnings(HDF5Array::TENxMatrix(path, group = "matrix")),
                     error = function(e) NULL)
  if (!is.null(opened)) return(opened)
  seed <- DelayedArray::seed(valid)
  seed@filepath <- normalizePath(path)
  DelayedArray::DelayedArray(seed)
}

# Reads columns `columns` of a TENxMatrix as one sample, as a study does,
# through rhdf5 or not.
read_tenx_sample <- function(x, columns = seq_len(ncol(x)), rhdf5 = FALSE) {
  old <- options(pairsieve.read_with_rhdf5 = rhdf5)
  on.exit(options(old))
  counts <- pairsieve:::read_sample(x[, columns])
  copy <- methods::new("dgCMatrix", i = counts@i + 0L, p = counts@p, x = counts@x + 0, Dim = counts@Dim,
                       Dimnames = counts@Dimnames)
  pairsieve:::release_counts(counts)
  copy
}

# The ways this build reads a file in 10x's layout, as values of the option
# `pairsieve.read_with_rhdf5`: its own HDF5 reader when it has one, and
# rhdf5.
tenx_readers <- function() c(if (pairsieve:::rs_reads_hdf5()) c(native = FALSE), rhdf5 = TRUE)

# A refusal's message on one line, without the line giving the whole path
# (cli breaks lines at the console's width).
one_line_message <- function(e) gsub("\\s+", " ", sub("\n\\S+ File: .*$", "", conditionMessage(e)))

# Wording that is not the file's: R's internals, Matrix's validity method
# and the reader's own argument names.
foreign_wording <- paste(c("invalid class", "slot", "`width`", "`to`", "`stretch_start`", "TRUE/FALSE needed",
                           "subscript", "non-numeric", "stopifnot", "out of memory"), collapse = "|")
