# Counts to run on, and the reading of counts on disk: a checked dgCMatrix,
# or a DelayedArray whose values stay in their files until a sample's run
# reads its own columns, in DelayedArray's blocks or, for 10x's sparse
# layout and AnnData's rows of cells (see h5ad.R), straight from the file's
# stretches into count buffers that are given back after the run.

# `x` as counts to run on: a checked dgCMatrix (as_counts()), or, for a
# DelayedArray, the delayed matrix itself with everything checked that needs
# no reading of its values (type, shape, names, files); the values are
# checked sample by sample as they are read.
open_counts <- function(x, arg = "x") {
  if (!is_delayed(x)) return(as_counts(x, arg))
  check_files(x, arg)
  type <- tryCatch(DelayedArray::type(x), error = function(e) {
    abort_input(c("{.arg {arg}} cannot be read.", x = cli_escape(one_line(conditionMessage(e)))))
  })
  if (length(dim(x)) != 2) {
    abort_input("{.arg {arg}} must be a count matrix (genes x cells), not a {length(dim(x))}-dimensional array.")
  }
  if (!type %in% c("double", "integer")) {
    abort_input("{.arg {arg}} must be a numeric count matrix, not a {type} one.")
  }
  if (nrow(x) == 0 || ncol(x) == 0) abort_input("{.arg {arg}} has no genes or no cells.")
  x <- check_cell_names(x, arg)
  stop_if_transposed(x, arg)
  x
}

is_delayed <- function(x) methods::is(x, "DelayedArray")

# The files an on-disk matrix reads from must exist and be readable before
# any sample is started, else every sample would fail the same way.
check_files <- function(x, arg) {
  paths <- unlist(DelayedArray::seedApply(x, function(seed) {
    tryCatch(as.character(DelayedArray::path(seed)), error = function(e) character(0))
  }))
  for (path in unique(paths)) {
    if (!file.exists(path)) {
      abort_input("{.arg {arg}} reads its counts from {.file {path}}, which does not exist.")
    }
    if (file.access(path, 4) != 0) {
      abort_input("{.arg {arg}} reads its counts from {.file {path}}, which cannot be read.")
    }
  }
}

# The counts of one sample as a checked dgCMatrix. A delayed matrix is read
# in blocks of whole columns (DelayedArray's automatic block size), each
# block made sparse before the next is read, so no dense copy of the sample
# ever exists; blocks come sparse straight from sparse seeds. A sample of a
# study read in bands (band_sample(), see read_bands.R) takes its columns
# from the bands. `columns`, the sample's columns in the caller's matrix,
# number the cell that a refusal names.
read_sample <- function(data, arg = "x", threads = 1L, columns = NULL) {
  if (inherits(data, "pairsieve_band_sample")) {
    counts <- band_columns(data$reader, data$sample, data$dimnames)
  } else if (!is_delayed(data)) {
    return(data)
  } else {
    load_seed_packages(data)
    stretched <- stretched_columns(data)
    counts <- if (!is.null(stretched)) {
      read_file_columns(stretched, dimnames(data), threads)
    } else {
      grid <- DelayedArray::colAutoGrid(data)
      blocks <- DelayedArray::blockApply(data, block_as_sparse, grid = grid, as.sparse = NA,
                                         BPPARAM = NULL)
      bind_columns(blocks, nrow(data), dimnames(data))
    }
  }
  # Buffers of counts that are refused, or replaced by counts without their
  # stored zeros, are given back at once: R cannot see how large they are.
  checked <- tryCatch(check_count_values(counts, arg, columns), error = function(e) {
    release_counts(counts)
    stop(e)
  })
  if (length(checked@x) != length(counts@x)) release_counts(counts)
  checked
}

# The node below a delayed matrix's names and one subset of its columns,
# and those columns (NULL when none are picked): the walk stops at a subset
# of rows, a second subset of columns, or anything else, whose node is
# returned as it is.
picked_columns <- function(data) {
  node <- DelayedArray::simplify(data)@seed
  columns <- NULL
  repeat {
    if (methods::is(node, "DelayedSetDimnames")) {
      node <- node@seed
    } else if (methods::is(node, "DelayedSubset") && is.null(columns) && is.null(node@index[[1]])) {
      # All columns are named too, so that a second subset below is seen.
      columns <- node@index[[2]]
      if (is.null(columns)) columns <- seq_len(ncol(node@seed))
      node <- node@seed
    } else {
      break
    }
  }
  list(node = node, columns = columns)
}

# A file in 10x Genomics' sparse layout (a `TENxMatrix`) stores each cell's
# non-zero counts as one stretch of its `data` and `indices` datasets, and
# so does an AnnData file whose cells are the rows of a CSR matrix (an
# `H5ADMatrix` over a `CSC_H5ADMatrixSeed`: compressed by the columns of the
# genes x cells matrix it shows). When the delayed matrix only picks
# columns of such a file (and names them), the sample is read as those
# stretches directly: its counts come out as the slots of a sparse matrix,
# with no blocks to make sparse and join, several times faster. An AnnData
# file whose genes are the rows of a CSC matrix (a `CSR_H5ADMatrixSeed`)
# holds every cell in every gene's stretch: it is read whole by the same
# reader (read_gene_stretches()), still far faster than blocks, each of
# which would read it whole. Returns the seed, the file's layout (`kind`,
# "tenx", "h5ad" or "h5ad_genes") and the columns, or NULL for anything
# else (rows picked, values changed, a sub-dataset), which is read in
# blocks.
stretched_columns <- function(data) {
  picked <- picked_columns(data)
  node <- picked$node
  columns <- picked$columns
  kind <- if (methods::is(node, "TENxMatrixSeed")) {
    "tenx"
  } else if (methods::is(node, "CSC_H5ADMatrixSeed")) {
    "h5ad"
  } else if (methods::is(node, "CSR_H5ADMatrixSeed")) {
    "h5ad_genes"
  }
  if (is.null(kind) || !is.null(node@subdata)) return(NULL)
  list(seed = node, kind = kind, columns = if (is.null(columns)) seq_len(ncol(node)) else columns)
}

# The columns that stretched_columns() found, read from their file after
# its layout is checked (tenx_file_layout() or h5ad_file_layout()).
read_file_columns <- function(stretched, dimnames, threads = 1L) {
  seed <- stretched$seed
  path <- DelayedArray::path(seed)
  group <- sub("^/+", "", seed@group)
  if (stretched$kind == "h5ad_genes") {
    return(read_gene_stretches(path, group, dim(seed), stretched$columns, dimnames, threads))
  }
  layout <- switch(stretched$kind,
                   tenx = tenx_file_layout(path, group, dim(seed)),
                   h5ad = h5ad_file_layout(path, group, dim(seed)))
  read_stretches_of(path, group, layout, stretched$columns, dimnames, threads)
}

# The `columns` (cells) of an AnnData file's CSC matrix, which stores each
# gene as one stretch of cell indices: every gene's stretch is read, into
# count buffers, as the cells x genes matrix the file holds, whose rows the
# sample's cells are; they are taken out as the sample's genes x cells and
# the buffers given back at once.
read_gene_stretches <- function(path, group, dim, columns, dimnames, threads = 1L) {
  layout <- h5ad_file_layout(path, group, dim, format = "csc")
  by_gene <- read_stretches_of(path, group, layout, seq_len(dim[1]), NULL, threads)
  on.exit(release_counts(by_gene))
  counts <- Matrix::t(by_gene[columns, , drop = FALSE])
  if (!is.null(dimnames)) dimnames(counts) <- dimnames
  counts
}

# The given columns of a file that stores each cell as one stretch of its
# group's `data` and `indices` (10x's layout, AnnData's CSR) as a
# dgCMatrix, from the file's `layout` (its `indptr` and number of genes,
# checked). Columns whose stretches lie close together in the file are
# read as one span (reading a gap of up to `tenx_gap` values costs less
# than another read), so a sample whose cells are spread among other
# samples' takes few reads too. The
# matrix's row indices and values are count buffers (see rs_count_buffer()):
# give them back with release_counts() once the sample's run is over.
#
# The file is checked before anything sized from it is allocated (the
# layout), and its row indices once read (check_tenx_rows()): a malformed
# file is refused with an error of class `pairsieve_file_error` that names
# the file, the dataset and the first place it goes wrong.
tenx_gap <- 2^20
read_stretches_of <- function(path, group, layout, columns, dimnames, threads = 1L) {
  # 0-based positions in the file, as the stretches are copied.
  first <- layout$indptr[columns]
  width <- layout$indptr[columns + 1] - first
  total <- sum(width)
  check_sample_entries(total)
  p <- c(0, cumsum(width))
  native <- reads_natively()
  if (!native) {
    spans <- file_spans(first, width)
    file <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
    on.exit(rhdf5::H5Fclose(file))
  }
  values <- rs_count_buffer("double", total)
  rows <- rs_count_buffer("integer", total)
  done <- FALSE
  on.exit(if (!done) rs_release_buffers(list(values, rows)), add = TRUE)
  datasets <- if (nzchar(group)) paste0(group, "/", c("data", "indices")) else c("data", "indices")
  for (part in list(list(datasets[1], values), list(datasets[2], rows))) {
    name <- part[[1]]
    # The reader's own reasons (a value that fits no integer, a chunk that
    # does not inflate, HDF5's word) become the file's; the error of a time
    # limit (setTimeLimit()) that the read's polls hear, and an allocation
    # the system refuses, stay what they are: neither is the file's fault.
    tryCatch(
      if (native) {
        rs_read_stretches(path, name, first, width, p[-length(p)], part[[2]],
                          c(tenx_gap, tenx_piece, tenx_batch), as.integer(threads))
      } else {
        read_stretches(file, name, spans, first, width, p, part[[2]])
      },
      error = function(e) {
        message <- conditionMessage(e)
        if (grepl("^reached (elapsed|CPU) time limit|out of memory|cannot allocate", message)) stop(e)
        # A value that fits no integer is named with its cell, as other
        # faults of the row indices are.
        bad <- regmatches(message, regexec("its value at entry ([0-9]+) \\(([^)]*)\\) is not", message))[[1]]
        if (length(bad) == 3) {
          entry <- as.numeric(bad[2])
          abort_file(path, name, sprintf("holds %s for %s %s (entry %s), not a whole number that fits an integer",
                                         bad[3], layout$words$stretch, format_count(findInterval(entry - 1, layout$indptr)),
                                         format_count(entry)))
        }
        abort_file(path, name, paste("cannot be read:", sub("^rs_[a-z_]+: ", "", message)))
      })
  }
  check_tenx_rows(rows, p, layout$n_rows, first, path, datasets[2], columns, layout$words)
  counts <- new("dgCMatrix", i = rows, p = as.integer(p), x = values,
                Dim = c(layout$n_rows, length(columns)),
                Dimnames = if (is.null(dimnames)) list(NULL, NULL) else dimnames)
  done <- TRUE
  counts
}

# A refusal of a file: `dataset` of the file at `path` and what is wrong with
# it, then the file's whole path.
abort_file <- function(path, dataset, what) {
  where <- if (is.null(dataset)) basename(path) else paste0("`", dataset, "` of ", basename(path))
  abort_input(c(cli_escape(paste(where, what)), i = cli_escape(paste("File:", path))),
              class = "pairsieve_file_error", file = path, dataset = dataset)
}

# Numbers of a file's message, in full with thousands marked.
format_count <- function(x) {
  vapply(x, function(v) {
    if (is.na(v)) return(if (is.nan(v)) "NaN" else "NA")
    if (v == trunc(v) && abs(v) < 1e18) format(v, big.mark = ",", scientific = FALSE, trim = TRUE)
    else format_number(v, 15)
  }, character(1))
}

# Without a list of gene names nothing in a file supports the number of
# genes its shape declares but the shape itself; beyond this many (more
# than any organism has) it is refused, since every sample's run holds
# buffers of one value per gene.
tenx_most_unnamed_genes <- 2^20

# Lists of gene names a 10x-layout file may hold (older and newer layouts).
tenx_gene_lists <- c("genes", "gene_names", "features/id", "features/name")

# What a 10x-layout file says of its shape, read and checked before any
# buffer is sized from it: `shape` against the matrix opened from the file
# (`dim`) and against the lists of barcodes and genes, `indptr` (where each
# cell's counts start and end) position by position against `data` and
# `indices`, whose lengths, types and storage are checked too. Only the
# small datasets are read; of the lists and of `data` and `indices` only
# what HDF5 says of them. Returns `indptr` (as doubles) and the number of
# genes. What rhdf5 cannot read of the file is refused as the file's fault
# too.
tenx_file_layout <- function(path, group, dim) {
  tryCatch(check_tenx_layout(path, group, dim), error = function(e) {
    if (inherits(e, "pairsieve_file_error")) stop(e)
    abort_file(path, NULL, paste("cannot be read as a file in 10x's layout:", one_line(conditionMessage(e))))
  })
}

check_tenx_layout <- function(path, group, dim) {
  file <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
  on.exit(rhdf5::H5Fclose(file))
  name <- function(dataset) if (nzchar(group)) paste0(group, "/", dataset) else dataset
  listing <- rhdf5::h5ls(file, recursive = TRUE, datasetinfo = TRUE)
  info <- function(dataset) h5_dataset_info(file, listing, name(dataset))

  # The shape the file declares (the matrix's own where it has no `shape`
  # dataset) must agree with its lists of barcodes and genes, and then with
  # the matrix opened from it.
  shape <- dim
  shape_info <- info("shape")
  if (!is.null(shape_info)) {
    # Its length first: a damaged file may declare any.
    if (shape_info$length != 2) {
      abort_file(path, name("shape"), sprintf("holds %s values; it must hold two (genes and cells)",
                                              format_count(shape_info$length)))
    }
    shape <- read_small(file, name("shape"))
    if (!is.numeric(shape) || length(shape) != 2 || anyNA(shape) || any(shape != trunc(shape)) ||
        any(shape < 0)) {
      abort_file(path, name("shape"), paste("must hold two whole numbers (genes and cells), not",
                                            describe_values(shape)))
    }
  }
  barcodes <- info("barcodes")
  if (!is.null(barcodes) && barcodes$length != shape[2]) {
    abort_file(path, name("shape"), sprintf("declares %s cells, but `%s` names %s",
                                            format_count(shape[2]), name("barcodes"), format_count(barcodes$length)))
  }
  named <- FALSE
  for (list in tenx_gene_lists) {
    genes <- info(list)
    if (is.null(genes)) next
    named <- TRUE
    if (genes$length != shape[1]) {
      abort_file(path, name("shape"), sprintf("declares %s genes, but `%s` names %s",
                                              format_count(shape[1]), name(list), format_count(genes$length)))
    }
  }
  if (!named && shape[1] > tenx_most_unnamed_genes) {
    abort_file(path, name("shape"), sprintf(
      "declares %s genes and the file names none (no %s); more than %s genes unnamed are not read",
      format_count(shape[1]), paste0("`", name(tenx_gene_lists), "`", collapse = ", "),
      format_count(tenx_most_unnamed_genes)))
  }
  if (any(shape != dim)) {
    abort_file(path, name("shape"), sprintf(
      "now says %s genes x %s cells, but the matrix opened from it has %s x %s; the file changed since: open it again",
      format_count(shape[1]), format_count(shape[2]), format_count(dim[1]), format_count(dim[2])))
  }
  n_rows <- dim[1]
  n_cells <- dim[2]

  check_stretch_datasets(file, path, info, name, n_rows, n_cells)
}

# The datasets of a group that stores each cell as one stretch (10x's
# layout, AnnData's CSR): `data` and `indices` one-dimensional numbers of
# one length, all stored, and `indptr` one position per cell and one more,
# checked position by position against them (check_indptr()). `file` is
# the open file at `path`, `info` gives what HDF5 says of a dataset of the
# group, `name` its full name. A group that stores each gene as one
# stretch (AnnData's CSC) is checked alike, with the `words` of genes
# (gene_stretches) and the cells as its rows. Returns `indptr` (as
# doubles), the number of rows and the words.
cell_stretches <- list(stretch = "cell", stretches = "cells", index = "gene", indices = "genes")
gene_stretches <- list(stretch = "gene", stretches = "genes", index = "cell", indices = "cells")
check_stretch_datasets <- function(file, path, info, name, n_rows, n_cells, words = cell_stretches) {
  entries <- NULL
  for (dataset in c("data", "indices")) {
    d <- info(dataset)
    if (is.null(d)) abort_file(path, name(dataset), "is missing")
    if (d$rank != 1) abort_file(path, name(dataset), sprintf("has %d dimensions, not one", d$rank))
    if (!d$class %in% c("INTEGER", "FLOAT")) abort_file(path, name(dataset), "holds neither integers nor numbers")
    if (!is.null(entries) && d$length != entries) {
      abort_file(path, name(dataset), sprintf("holds %s values, but `%s` holds %s",
                                              format_count(d$length), name("data"), format_count(entries)))
    }
    entries <- d$length
  }

  indptr_name <- name("indptr")
  indptr_info <- info("indptr")
  if (is.null(indptr_info)) abort_file(path, indptr_name, "is missing")
  # Its length first, before it is read: a damaged file may declare any.
  if (indptr_info$length != n_cells + 1) {
    abort_file(path, indptr_name, sprintf("holds %s positions for %s %s; it needs one more than the %s",
                                          format_count(indptr_info$length), format_count(n_cells), words$stretches,
                                          words$stretches))
  }
  indptr <- read_small(file, indptr_name)
  check_indptr(indptr, n_cells, n_rows, entries, path, indptr_name, name("data"), words)
  # Every value the cells' stretches reach must be stored in the file:
  # storage that holds less is refused before buffers of its declared size
  # are taken.
  for (dataset in c("data", "indices")) check_tenx_storage(path, name(dataset), entries)
  list(indptr = as.numeric(indptr), n_rows = as.integer(n_rows), words = words)
}

# Rank, length, dimensions and class of values ("INTEGER", "FLOAT", "STRING", ...) of
# the dataset `name` of an open file whose objects `listing` lists
# (rhdf5::h5ls()); NULL when there is no such dataset.
h5_dataset_info <- function(file, listing, name) {
  full <- sub("^/+", "", paste0(listing$group, "/", listing$name))
  at <- which(full == name & listing$otype == "H5I_DATASET")
  if (length(at) != 1) return(NULL)
  dataset <- rhdf5::H5Dopen(file, name)
  # Closes whichever handle is open at the exit (none while it is reopened).
  on.exit(if (!is.null(dataset)) rhdf5::H5Dclose(dataset))
  space <- rhdf5::H5Dget_space(dataset)
  on.exit(rhdf5::H5Sclose(space), add = TRUE)
  dims <- rhdf5::H5Sget_simple_extent_dims(space)
  list(rank = dims$rank, length = prod(as.numeric(dims$size)), class = listing$dclass[at],
       dims = as.numeric(dims$size))
}

# A small dataset (shape, indptr) read whole, as a plain vector; 64-bit
# integers as doubles, which hold every position exactly up to 2^53.
read_small <- function(file, name) {
  tryCatch(as.vector(rhdf5::h5read(file, name, bit64conversion = "double")), error = function(e) {
    abort_file(rhdf5::H5Fget_name(file), name, paste("cannot be read:", one_line(conditionMessage(e))))
  })
}

# What a dataset holds, in a few words, for a refusal.
describe_values <- function(values) {
  if (is.character(values)) return(sprintf("text (%s values)", format_count(length(values))))
  if (length(values) <= 4) return(paste(format_count(values), collapse = ", "))
  sprintf("%s values", format_count(length(values)))
}

# `indptr` (cell j's counts are entries indptr[j] + 1 to indptr[j + 1] of
# `data` and `indices`; one value per cell and one more) must hold whole
# positions from 0 to the `entries` of `data`, never falling, and give no
# cell more entries than there are genes (in the `words` of the stretches,
# see check_stretch_datasets()). The first place it goes wrong is named.
check_indptr <- function(indptr, n_cells, n_rows, entries, path, name, data_name, words = cell_stretches) {
  refuse <- function(...) abort_file(path, name, sprintf(...))
  if (!is.numeric(indptr)) refuse("must hold positions, not %s", describe_values(indptr))
  where <- function(j) {
    if (j <= n_cells) sprintf("where %s %s starts", words$stretch, format_count(j)) else paste("at the end of the last", words$stretch)
  }
  bad <- is.na(indptr) | indptr != trunc(indptr) | indptr < 0 | indptr > entries
  j <- which(bad)[1]
  steps <- diff(indptr)
  k <- which(steps < 0)[1]
  if (!is.na(j) && (is.na(k) || j <= k + 1)) {
    v <- indptr[j]
    if (is.na(v)) refuse("holds %s %s, not a position", format_count(v), where(j))
    if (v != trunc(v)) refuse("holds %s %s, not a whole position", format_count(v), where(j))
    if (v < 0) refuse("holds %s %s, a negative position", format_count(v), where(j))
    refuse("holds %s %s, past the end of `%s` (%s values)", format_count(v), where(j), data_name,
           format_count(entries))
  }
  if (!is.na(k)) {
    refuse("falls from %s to %s at %s %s", format_count(indptr[k]), format_count(indptr[k + 1]),
           words$stretch, format_count(k))
  }
  if (indptr[1] != 0) refuse("starts at %s, not 0", format_count(indptr[1]))
  if (indptr[n_cells + 1] != entries) {
    refuse("ends at %s, but `%s` holds %s values", format_count(indptr[n_cells + 1]), data_name,
           format_count(entries))
  }
  k <- which(steps > n_rows)[1]
  if (!is.na(k)) {
    refuse("gives %s %s %s entries, more than its %s %s", words$stretch, format_count(k), format_count(steps[k]),
           format_count(n_rows), words$indices)
  }
}

# `data` and `indices` must store every value they declare: a dataset whose
# chunks were not all written (HDF5 reads those as the fill value) or that
# stores nothing at all is refused before buffers of its declared length are
# taken, and so is one stored outside the file (HDF5's external storage) in
# anything but regular files, before HDF5 opens them (a pipe would block the
# read for ever).
check_tenx_storage <- function(path, name, entries) {
  if (entries == 0) return(invisible())
  if (rs_reads_hdf5()) {
    storage <- rs_hdf5_storage(path, name)
    if (nzchar(storage$external)) {
      abort_file(path, name, sprintf("is stored outside the file, in `%s`, which is not a regular file; copy its values into the file",
                                     storage$external))
    }
    if (storage$chunked && !is.na(storage$written) && storage$written < storage$needed) {
      abort_file(path, name, sprintf("declares %s values, but only %s of its %s chunks were ever written",
                                     format_count(entries), format_count(storage$written), format_count(storage$needed)))
    }
    # Values in regular files of their own are stored, though not in this one.
    bytes <- if (storage$external_files > 0) NA else storage$bytes
  } else {
    file <- rhdf5::H5Fopen(path, flags = "H5F_ACC_RDONLY")
    on.exit(rhdf5::H5Fclose(file))
    dataset <- rhdf5::H5Dopen(file, name)
    on.exit(rhdf5::H5Dclose(dataset), add = TRUE, after = FALSE)
    bytes <- rhdf5::H5Dget_storage_size(dataset)
  }
  if (!is.na(bytes) && bytes == 0) {
    abort_file(path, name, sprintf("declares %s values, but stores none", format_count(entries)))
  }
}

# The row indices of a sample read from `name` (`rows`, cell j's from p[j] + 1
# to p[j + 1]) must each name one of the `n_rows` genes, rising within each
# cell; the first that does not is refused with the file's cell (`columns`)
# and its entry in the dataset (in the `words` of the stretches, see
# check_stretch_datasets()).
check_tenx_rows <- function(rows, p, n_rows, first, path, name, columns, words = cell_stretches) {
  found <- rs_check_rows(rows, p, n_rows)
  if (is.null(found)) return(invisible())
  cell <- format_count(columns[found[2]])
  entry <- format_count(first[found[2]] + found[3] - p[found[2]])
  value <- format_count(found[4])
  before <- format_count(found[5])
  w <- words
  abort_file(path, name, switch(found[1],
    sprintf("holds a missing value for %s %s (entry %s)", w$stretch, cell, entry),
    sprintf("gives %s %s the negative %s index %s (entry %s)", w$stretch, cell, w$index, value, entry),
    sprintf("gives %s %s %s index %s, beyond its %s %s (indices 0 to %s; entry %s)", w$stretch, cell, w$index,
            value, format_count(n_rows), w$indices, format_count(n_rows - 1), entry),
    sprintf("lists the %s of %s %s out of order: %s after %s (entry %s)", w$indices, w$stretch, cell, value,
            before, entry),
    sprintf("lists %s index %s twice for %s %s (entry %s)", w$index, value, w$stretch, cell, entry)))
}

# Whether a file in 10x's layout is read by the package's own HDF5 reader
# (rs_read_stretches(): no pass through R for each piece, and no look for NA
# over every piece, which rhdf5 makes in files it did not write) rather than
# through rhdf5. Builds that found no HDF5 library read through rhdf5, and
# so does any build with the option `pairsieve.read_with_rhdf5` set to TRUE
# (the tests read both ways).
reads_natively <- function() {
  rs_reads_hdf5() && !isTRUE(getOption("pairsieve.read_with_rhdf5"))
}

# Spans of the file covering the columns' stretches (0-based `first`,
# `width`): each span's first position and end (one past its last), and the
# columns in each. A span grows while the next stretch, in file order,
# starts within `tenx_gap` of its end.
file_spans <- function(first, width) {
  by_start <- order(first)
  end <- cummax((first + width)[by_start])
  new_span <- c(TRUE, first[by_start][-1] > end[-length(end)] + tenx_gap)
  span <- cumsum(new_span)
  list(start = first[by_start][new_span],
       end = end[c(which(new_span)[-1] - 1, length(end))],
       columns = split(by_start, span))
}

# Reads one dataset's stretches into the count buffer `out`, column after
# column from `p`. Each span is read in pieces of about `tenx_piece` values
# into one scratch vector, each piece whole chunks of the file (so no chunk
# is inflated twice), and what a piece holds of each column is copied out;
# the copy looks for a user interrupt, so Ctrl-C is heard between pieces.
# Small pieces keep small what rhdf5 does after every read of integers: it
# looks for NA over the whole vector read into, unless the dataset carries
# rhdf5's own mark that it has none (files that rhdf5 did not write, such
# as Cell Ranger's, do not).
tenx_piece <- 2^20
# The package's own reader inflates the chunks of about this many values
# (32 MB of 32-bit integers) at a time on the run's threads.
tenx_batch <- 2^23
read_stretches <- function(file, name, spans, first, width, p, out) {
  if (length(spans$start) == 0 || sum(width) == 0) return(invisible(out))
  dataset <- rhdf5::H5Dopen(file, name)
  # Closes whichever handle is open at the exit (none while it is reopened).
  on.exit(if (!is.null(dataset)) rhdf5::H5Dclose(dataset))
  # A chunk larger than a piece is kept whole in HDF5's chunk cache while
  # its pieces are read, so that it is inflated once.
  chunk <- rhdf5::H5Dchunk_dims(dataset)
  piece <- if (is.null(chunk) || chunk[1] > tenx_piece) tenx_piece else chunk[1] * floor(tenx_piece / chunk[1])
  if (!is.null(chunk) && chunk[1] > tenx_piece) {
    access <- rhdf5::H5Pcreate("H5P_DATASET_ACCESS")
    on.exit(rhdf5::H5Pclose(access), add = TRUE)
    rhdf5::H5Pset_chunk_cache(access, 521, chunk[1] * 8 * 1.125, 1)
    rhdf5::H5Dclose(dataset)
    dataset <- NULL
    dataset <- rhdf5::H5Dopen(file, name, access)
  }
  file_space <- rhdf5::H5Dget_space(dataset)
  on.exit(rhdf5::H5Sclose(file_space), add = TRUE)
  size <- min(piece, max(spans$end - spans$start))
  # The scratch vector must be of the type that rhdf5 reads the dataset as.
  # It is an ordinary vector: rhdf5's look for NA reads it element by
  # element, which a count buffer would answer one call at a time. 64-bit
  # integers (Cell Ranger's row indices) are read as doubles, not as
  # integers, of which rhdf5 warns that they may overflow.
  type <- typeof(rhdf5::h5read(file, name, start = spans$start[1] + 1, count = 1,
                               bit64conversion = "double"))
  scratch <- vector(if (type == "integer") "integer" else "double", size)
  memory_space <- rhdf5::H5Screate_simple(size)
  on.exit(rhdf5::H5Sclose(memory_space), add = TRUE)
  for (s in seq_along(spans$start)) {
    # The span's columns in file order; a piece's columns are those whose
    # stretches end after it starts and start before it ends.
    j <- spans$columns[[s]]
    starts <- first[j]
    ends <- cummax(starts + width[j])
    at <- spans$start[s]
    while (at < spans$end[s]) {
      # Pieces end on multiples of `piece`: chunk boundaries when chunked.
      count <- min((at %/% piece + 1) * piece, spans$end[s]) - at
      rhdf5::H5Sselect_hyperslab(file_space, start = at + 1, count = count)
      # rhdf5 converts 64-bit integers over the whole memory space, the part
      # not read too, so a shorter piece gets a vector of its own length.
      values <- if (count == size) {
        rhdf5::H5Dread(dataset, file_space, memory_space, buf = scratch, bit64conversion = "double")
        scratch
      } else {
        read_piece(dataset, file_space, typeof(scratch), count)
      }
      first_held <- findInterval(at, ends) + 1
      last_held <- findInterval(at + count - 1, starts)
      held <- if (last_held >= first_held) first_held:last_held else integer(0)
      rs_gather_stretches(values, out, c(at, count), starts[held], p[j[held]], width[j[held]])
      at <- at + count
    }
  }
  invisible(out)
}

# `count` values of the selection `file_space` as a vector of their own.
read_piece <- function(dataset, file_space, type, count) {
  memory_space <- rhdf5::H5Screate_simple(count)
  on.exit(rhdf5::H5Sclose(memory_space))
  rhdf5::H5Dread(dataset, file_space, memory_space, buf = vector(type, count),
                 bit64conversion = "double")
}

# Gives the count buffers of a sample's counts back for the next sample;
# counts of any other kind are left alone.
release_counts <- function(counts) {
  if (methods::is(counts, "dgCMatrix")) rs_release_buffers(list(counts@i, counts@x))
  invisible(NULL)
}

# One sample's counts become one sparse matrix, which holds at most
# 2^31 - 1 non-zero counts.
check_sample_entries <- function(total) {
  if (total > .Machine$integer.max) {
    abort_input("One sample holds {format(total, big.mark = ',')} non-zero counts, more than a sparse matrix holds (2^31 - 1); split it into smaller samples.")
  }
}

# A worker in a fresh R session has the delayed matrix but not the packages
# that read its seeds (such as HDF5Array).
load_seed_packages <- function(data) {
  packages <- unlist(DelayedArray::seedApply(data, function(seed) attr(class(seed), "package")))
  for (pkg in setdiff(unique(packages), c("DelayedArray", ".GlobalEnv"))) need_package(pkg)
}

block_as_sparse <- function(block) {
  as(as(as(block, "CsparseMatrix"), "generalMatrix"), "dMatrix")
}

# Column blocks side by side as one dgCMatrix, built from their slots in one
# pass (cbind() would copy the growing matrix once per block).
bind_columns <- function(blocks, n_rows, dimnames) {
  per_block <- lapply(blocks, function(b) diff(b@p))
  p <- c(0L, cumsum(unlist(per_block, use.names = FALSE)))
  check_sample_entries(p[length(p)])
  i <- unlist(lapply(blocks, function(b) b@i), use.names = FALSE)
  x <- unlist(lapply(blocks, function(b) b@x), use.names = FALSE)
  new("dgCMatrix", i = i, p = as.integer(p), x = as.numeric(x),
      Dim = c(as.integer(n_rows), length(p) - 1L),
      Dimnames = if (is.null(dimnames)) list(NULL, NULL) else dimnames)
}
