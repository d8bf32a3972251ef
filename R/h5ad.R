# AnnData files (.h5ad): their counts opened as a genes x cells matrix that
# stays on disk, the layout of a matrix of cells in rows (CSR) checked
# before a sample is read from its stretches (see read_counts.R), and the
# names and columns of their tables of cells (`obs`) and genes (`var`).

#' Counts of an AnnData file
#'
#' Opens the counts of an AnnData file (`.h5ad`) as a genes x cells
#' `H5ADMatrix` (see `HDF5Array::H5ADMatrix()`) that stays on disk, for
#' [find_doublets()]. AnnData stores cells as rows: a sparse matrix of
#' cells in rows (CSR, as AnnData writes by default) is read by
#' [find_doublets()] one sample at a time straight from the file's
#' stretches of non-zero counts, as a file in 10x Genomics' layout is. A
#' sparse matrix of genes in rows (CSC) holds every cell in every gene's
#' stretch: it is read whole by the same reader for each sample (memory
#' and time follow the whole file, not the sample). A dense matrix is read
#' in DelayedArray's blocks. Each way gives the same counts. Counts may be stored as
#' integers or as numbers; numbers that are not whole are treated as
#' elsewhere (see the argument `x` of [find_doublets()]).
#'
#' `HDF5Array::H5ADMatrix(path)` opens the same matrix and [find_doublets()]
#' reads it the same way. This function also takes the gene names from the
#' index column that the file names for its gene table (the attribute
#' `_index` of `var`, such as `gene_ids`), which `H5ADMatrix()` looks for
#' only under the name `_index`, and checks the file before it is opened:
#' a file that is not an AnnData file, or whose matrix disagrees with its
#' tables of cells and genes, is refused with an error of class
#' `pairsieve_file_error` that names the file and the part that is wrong.
#' It also opens sparse matrices where `H5ADMatrix()` fails because rhdf5
#' and HDF5Array share one HDF5 library (as in Debian's packages), whose
#' error reporting HDF5Array's reads leave switched off.
#'
#' @param path The path of the `.h5ad` file.
#' @param layer `NULL` (the default) for the file's main matrix (`X`), or
#'   the name of one of its `layers` (such as `"counts"`, where `X` holds
#'   normalised values).
#' @return An `H5ADMatrix` of genes x cells, named after the index of the
#'   file's `var` (genes) and `obs` (cells) tables.
#' @seealso [find_doublets()], whose section Counts on disk says how files
#'   are read.
#' @examples
#' \dontrun{
#' counts <- h5ad_matrix("sample.h5ad", layer = "counts")
#' res <- find_doublets(counts)
#' }
#' @export
h5ad_matrix <- function(path, layer = NULL) {
  need_package("HDF5Array")
  need_package("rhdf5")
  if (!is.character(path) || length(path) != 1 || is.na(path)) {
    abort_input("{.arg path} must be the path of an .h5ad file.")
  }
  if (!file.exists(path) || dir.exists(path)) abort_input("{.file {path}} does not exist.")
  if (file.access(path, 4) != 0) abort_input("{.file {path}} cannot be read.")
  if (!is.null(layer) && !(is.character(layer) && length(layer) == 1 && !is.na(layer) && nzchar(layer))) {
    abort_input("{.arg layer} must be NULL or the name of one of the file's layers.")
  }
  path <- normalizePath(path)
  group <- if (is.null(layer)) "X" else paste0("layers/", layer)
  # HDF5Array's reads switch HDF5's error reporting off where rhdf5 shares
  # its HDF5 library; rhdf5 then takes a failed open for a handle. Its
  # reporting is switched on again for every read of rhdf5 here.
  rhdf5::h5errorHandling("normal")
  on.exit(rhdf5::h5errorHandling("normal"))
  seed <- tryCatch(h5ad_seed(path, group), error = function(e) {
    if (inherits(e, "pairsieve_file_error")) stop(e)
    abort_file(path, NULL, paste("cannot be read as an AnnData file:", one_line(conditionMessage(e))))
  })
  HDF5Array::H5ADMatrix(seed)
}

# The seed of the matrix `group` of the AnnData file at `path`, named after
# the file's tables, checked against them first. HDF5Array opens the file
# itself, after it is closed here.
h5ad_seed <- function(path, group) {
  found <- h5ad_contents(path, group)
  if (found$otype == "H5I_DATASET") {
    return(methods::new("Dense_H5ADMatrixSeed", HDF5Array::HDF5ArraySeed(path, group), dimnames = found$dimnames))
  }
  sparse <- HDF5Array::H5SparseMatrixSeed(path, paste0("/", group))
  class <- if (methods::is(sparse, "CSC_H5SparseMatrixSeed")) "CSC_H5ADMatrixSeed" else "CSR_H5ADMatrixSeed"
  methods::new(class, sparse, dimnames = found$dimnames)
}

# What the matrix `group` of an AnnData file is (`otype`, a dataset for a
# dense matrix or a group for a sparse one) and the names of its genes and
# cells (`dimnames`), once its shape agrees with the tables that name them.
h5ad_contents <- function(path, group) {
  file <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
  on.exit(rhdf5::H5Fclose(file))
  listing <- rhdf5::h5ls(file, recursive = TRUE, datasetinfo = TRUE)
  otype <- h5_object_type(listing, group)
  if (is.na(otype)) {
    layers <- listing$name[listing$group == "/layers"]
    if (startsWith(group, "layers/") && length(layers) > 0) {
      abort_file(path, group, paste("is missing; the file's layers are", paste0("`", layers, "`", collapse = ", ")))
    }
    abort_file(path, group, "is missing")
  }
  sparse <- NULL
  shape <- if (otype == "H5I_DATASET") {
    d <- h5_dataset_info(file, listing, group)
    if (d$rank != 2) abort_file(path, group, sprintf("has %d dimensions, not two (cells and genes)", d$rank))
    if (!d$class %in% c("INTEGER", "FLOAT")) abort_file(path, group, "holds neither integers nor numbers")
    rev(d$dims)
  } else {
    sparse <- h5ad_sparse_shape(file, path, group)
    sparse$shape
  }
  genes <- h5ad_index(file, listing, path, "var")
  cells <- h5ad_index(file, listing, path, "obs")
  check_h5ad_tables(path, group, shape, length(cells), length(genes), named = !is.null(genes))
  # Checked as every read of a sample checks it.
  if (!is.null(sparse)) check_h5ad_stretches(file, listing, path, group, sparse$format, shape[2], shape[1])
  list(otype = otype, dimnames = list(genes, cells))
}

# `data`, `indices` and `indptr` of the sparse matrix `group` of `n_genes`
# x `n_cells`: one stretch per cell (`format` "csr") or per gene ("csc").
check_h5ad_stretches <- function(file, listing, path, group, format, n_genes, n_cells) {
  name <- function(dataset) paste0(group, "/", dataset)
  info <- function(dataset) h5_dataset_info(file, listing, name(dataset))
  if (format == "csr") {
    check_stretch_datasets(file, path, info, name, n_rows = n_genes, n_cells = n_cells)
  } else {
    check_stretch_datasets(file, path, info, name, n_rows = n_cells, n_cells = n_genes, words = gene_stretches)
  }
}

# "H5I_GROUP", "H5I_DATASET" or NA: what `name` is in a file's listing.
h5_object_type <- function(listing, name) {
  full <- sub("^/+", "", paste0(listing$group, "/", listing$name))
  at <- which(full == sub("^/+", "", name))
  if (length(at) != 1) NA_character_ else listing$otype[at]
}

# The encoding of AnnData's sparse matrix `group` ("csr" or "csc") and the
# shape it declares (cells and genes). AnnData names the encoding in the
# attribute `encoding-type` (`h5sparse_format` in older files); a group
# that names none is read as CSR, as HDF5Array reads it.
h5ad_sparse_shape <- function(file, path, group) {
  attributes <- rhdf5::h5readAttributes(file, group)
  encoding <- attributes[["encoding-type"]]
  if (is.null(encoding)) encoding <- attributes[["h5sparse_format"]]
  format <- if (is.null(encoding)) "csr" else tolower(substr(as.character(encoding)[1], 1, 3))
  if (!format %in% c("csr", "csc")) {
    abort_file(path, group, sprintf("is stored as `%s`, neither a CSR nor a CSC matrix", as.character(encoding)[1]))
  }
  shape <- attributes[["shape"]]
  if (is.null(shape)) shape <- attributes[["h5sparse_shape"]]
  if (is.null(shape)) abort_file(path, group, "has no attribute `shape` (its cells and genes)")
  shape <- as.vector(shape)
  if (!is.numeric(shape) || length(shape) != 2 || anyNA(shape) || any(shape != trunc(shape)) ||
      any(shape < 0)) {
    abort_file(path, group, paste("has a `shape` that must hold two whole numbers (cells and genes), not",
                                  describe_values(shape)))
  }
  list(format = format, shape = as.numeric(shape))
}

# The shape of a matrix (cells, genes) against the file's tables of cells
# (`obs`) and genes (`var`): each table names one row per cell or gene.
# Without names of genes, at most tenx_most_unnamed_genes are taken on the
# shape's word.
check_h5ad_tables <- function(path, group, shape, n_cells_named, n_genes_named, named) {
  if (n_cells_named > 0 && n_cells_named != shape[1]) {
    abort_file(path, group, sprintf("holds %s cells, but `obs` names %s",
                                     format_count(shape[1]), format_count(n_cells_named)))
  }
  if (named && n_genes_named != shape[2]) {
    abort_file(path, group, sprintf("holds %s genes, but `var` names %s",
                                     format_count(shape[2]), format_count(n_genes_named)))
  }
  if (!named && shape[2] > tenx_most_unnamed_genes) {
    abort_file(path, group, sprintf(
      "declares %s genes and `var` names none; more than %s genes unnamed are not read",
      format_count(shape[2]), format_count(tenx_most_unnamed_genes)))
  }
}

# The index of AnnData's table `table` ("obs" or "var") as text: the
# dataset that the table's attribute `_index` names (`_index` when it
# names none), or the field `index` of the compound dataset of older files;
# NULL when the file has none.
h5ad_index <- function(file, listing, path, table) {
  otype <- h5_object_type(listing, table)
  if (is.na(otype)) return(NULL)
  if (otype == "H5I_DATASET") {
    values <- read_small(file, table)
    return(if (is.null(values$index)) NULL else as.character(values$index))
  }
  index <- rhdf5::h5readAttributes(file, table)[["_index"]]
  index <- if (is.null(index)) "_index" else as.character(index)[1]
  name <- paste0(table, "/", index)
  if (!identical(h5_object_type(listing, name), "H5I_DATASET")) {
    if (index == "_index") return(NULL)
    abort_file(path, table, sprintf("names `%s` as its index, but has no such column", index))
  }
  values <- read_small(file, name)
  if (!is.character(values) && !is.numeric(values)) {
    abort_file(path, name, paste("must hold names, not", describe_values(values)))
  }
  as.character(values)
}

# What an AnnData file's sparse matrix of cells in rows (`format` "csr") or
# of genes in rows ("csc") says of its shape, read and checked before any
# buffer is sized from it, as tenx_file_layout() checks a file in 10x's
# layout: the matrix's encoding and `shape` against the matrix opened
# (`dim`, genes x cells) and against the tables of cells and genes, then
# `data`, `indices` and `indptr`. Returns `indptr` (as doubles), the number
# of rows and the words of the stretches (see check_stretch_datasets()).
h5ad_file_layout <- function(path, group, dim, format = "csr") {
  tryCatch(check_h5ad_layout(path, group, dim, format), error = function(e) {
    if (inherits(e, "pairsieve_file_error")) stop(e)
    abort_file(path, NULL, paste("cannot be read as an AnnData file:", one_line(conditionMessage(e))))
  })
}

check_h5ad_layout <- function(path, group, dim, format) {
  file <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
  on.exit(rhdf5::H5Fclose(file))
  listing <- rhdf5::h5ls(file, recursive = TRUE, datasetinfo = TRUE)
  if (!identical(h5_object_type(listing, group), "H5I_GROUP")) {
    abort_file(path, group, "is no longer a sparse matrix; the file changed since: open it again")
  }
  declared <- h5ad_sparse_shape(file, path, group)
  if (declared$format != format) {
    abort_file(path, group, sprintf("is now a %s matrix, no longer the %s matrix it was opened as; the file changed since: open it again",
                                    toupper(declared$format), toupper(format)))
  }
  shape <- declared$shape
  count_names <- function(table) {
    otype <- h5_object_type(listing, table)
    if (is.na(otype)) return(NULL)
    if (otype == "H5I_DATASET") return(length(h5ad_index(file, listing, path, table)))
    index <- rhdf5::h5readAttributes(file, table)[["_index"]]
    index <- if (is.null(index)) "_index" else as.character(index)[1]
    info <- h5_dataset_info(file, listing, paste0(table, "/", index))
    if (is.null(info)) NULL else info$length
  }
  n_cells_named <- count_names("obs")
  n_genes_named <- count_names("var")
  check_h5ad_tables(path, group, shape, if (is.null(n_cells_named)) 0 else n_cells_named,
                    if (is.null(n_genes_named)) 0 else n_genes_named, named = !is.null(n_genes_named))
  if (any(rev(shape) != dim)) {
    abort_file(path, group, sprintf(
      "now holds %s cells x %s genes, but the matrix opened from it has %s genes x %s cells; the file changed since: open it again",
      format_count(shape[1]), format_count(shape[2]), format_count(dim[1]), format_count(dim[2])))
  }
  check_h5ad_stretches(file, listing, path, group, format, dim[1], dim[2])
}

# A column of the cell table (`obs`) of the AnnData file at `path`, one
# value per cell: text, numbers, or the categories of a categorical column
# (a group of `categories` and `codes`, or in older files codes whose
# categories lie in `obs/__categories`), a code of -1 being NA.
h5ad_cell_column <- function(path, column, arg = "samples") {
  file <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
  on.exit(rhdf5::H5Fclose(file))
  listing <- rhdf5::h5ls(file, recursive = TRUE, datasetinfo = TRUE)
  name <- paste0("obs/", column)
  otype <- if (grepl("/", column, fixed = TRUE) || startsWith(column, "__")) NA else h5_object_type(listing, name)
  if (is.na(otype)) {
    # In the table's own order where it gives one.
    attributes <- rhdf5::h5readAttributes(file, "obs")
    columns <- as.character(attributes[["column-order"]])
    if (length(columns) == 0) {
      columns <- listing$name[listing$group == "/obs" & !startsWith(listing$name, "__")]
      columns <- setdiff(columns, if (is.null(attributes[["_index"]])) "_index" else as.character(attributes[["_index"]]))
    }
    abort_input(c("{.arg {arg}} names no column of the cell table ({.field obs}) of {.file {basename(path)}}: {.val {column}}.",
                  i = if (length(columns) > 0) "Its columns: {.val {columns}}." else "It has no columns."))
  }
  categories <- NULL
  if (otype == "H5I_GROUP") {
    codes <- read_small(file, paste0(name, "/codes"))
    categories <- read_small(file, paste0(name, "/categories"))
  } else {
    codes <- read_small(file, name)
    if (identical(h5_object_type(listing, paste0("obs/__categories/", column)), "H5I_DATASET")) {
      categories <- read_small(file, paste0("obs/__categories/", column))
    }
  }
  if (is.null(categories)) return(codes)
  values <- categories[ifelse(codes < 0, NA, codes + 1)]
  factor(values, levels = categories)
}
