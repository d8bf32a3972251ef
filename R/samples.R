# Many samples: each sample is one independent run of run_sample(), handed
# to BiocParallel (or run here, one after another, without it). Counts on
# disk (any DelayedArray) stay there: each run reads only its own sample's
# columns, in blocks, and checks them itself.
#
# Every run draws its random numbers from its own stream, seeded from one
# number drawn from the caller's stream and the sample's name, so neither
# the engine, the number of workers nor `threads` can change a result, and
# a sample rerun alone (same seed, same sample name) gives its result again.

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
# ever exists; blocks come sparse straight from sparse seeds. `columns`, the
# sample's columns in the caller's matrix, number the cell that a refusal
# names.
read_sample <- function(data, arg = "x", threads = 1L, columns = NULL) {
  if (!is_delayed(data)) return(data)
  load_seed_packages(data)
  tenx <- tenx_columns(data)
  counts <- if (!is.null(tenx)) {
    read_tenx(tenx$seed, tenx$columns, dimnames(data), threads)
  } else {
    grid <- DelayedArray::colAutoGrid(data)
    blocks <- DelayedArray::blockApply(data, block_as_sparse, grid = grid, as.sparse = NA,
                                       BPPARAM = NULL)
    bind_columns(blocks, nrow(data), dimnames(data))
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

# A file in 10x Genomics' sparse layout (a `TENxMatrix`) stores each cell's
# non-zero counts as one stretch of its `data` and `indices` datasets. When
# the delayed matrix only picks columns of such a file (and names them), the
# sample is read as those stretches directly: its counts come out as the
# slots of a sparse matrix, with no blocks to make sparse and join, several
# times faster. Returns its TENxMatrixSeed and the columns, or NULL for
# anything else (rows picked, values changed, a sub-dataset), which is read
# in blocks.
tenx_columns <- function(data) {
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
  if (!methods::is(node, "TENxMatrixSeed") || !is.null(node@subdata)) return(NULL)
  list(seed = node, columns = if (is.null(columns)) seq_len(ncol(node)) else columns)
}

# The given columns of a 10x-layout file as a dgCMatrix. Columns whose
# stretches lie close together in the file are read as one span (reading a
# gap of up to `tenx_gap` values costs less than another read), so a sample
# whose cells are spread among other samples' takes few reads too. The
# matrix's row indices and values are count buffers (see rs_count_buffer()):
# give them back with release_counts() once the sample's run is over.
#
# The file is checked before anything sized from it is allocated (see
# tenx_file_layout()), and its row indices once read (check_tenx_rows()):
# a malformed file is refused with an error of class `pairsieve_file_error`
# that names the file, the dataset and the first place it goes wrong.
tenx_gap <- 2^20
read_tenx <- function(seed, columns, dimnames, threads = 1L) {
  path <- DelayedArray::path(seed)
  group <- sub("^/+", "", seed@group)
  layout <- tenx_file_layout(path, group, dim(seed))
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
          abort_file(path, name, sprintf("holds %s for cell %s (entry %s), not a whole number that fits an integer",
                                         bad[3], format_count(findInterval(entry - 1, layout$indptr)),
                                         format_count(entry)))
        }
        abort_file(path, name, paste("cannot be read:", sub("^rs_[a-z_]+: ", "", message)))
      })
  }
  check_tenx_rows(rows, p, layout$n_rows, first, path, datasets[2], columns)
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
    abort_file(path, indptr_name, sprintf("holds %s positions for %s cells; it needs one more than the cells",
                                          format_count(indptr_info$length), format_count(n_cells)))
  }
  indptr <- read_small(file, indptr_name)
  check_indptr(indptr, n_cells, n_rows, entries, path, indptr_name, name("data"))
  # Every value the cells' stretches reach must be stored in the file:
  # storage that holds less is refused before buffers of its declared size
  # are taken.
  for (dataset in c("data", "indices")) check_tenx_storage(path, name(dataset), entries)
  list(indptr = as.numeric(indptr), n_rows = as.integer(n_rows))
}

# Rank, length and class of values ("INTEGER", "FLOAT", "STRING", ...) of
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
  list(rank = dims$rank, length = prod(as.numeric(dims$size)), class = listing$dclass[at])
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
# cell more entries than there are genes. The first place it goes wrong is
# named.
check_indptr <- function(indptr, n_cells, n_rows, entries, path, name, data_name) {
  refuse <- function(...) abort_file(path, name, sprintf(...))
  if (!is.numeric(indptr)) refuse("must hold positions, not %s", describe_values(indptr))
  where <- function(j) {
    if (j <= n_cells) sprintf("where cell %s starts", format_count(j)) else "at the end of the last cell"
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
    refuse("falls from %s to %s at cell %s", format_count(indptr[k]), format_count(indptr[k + 1]),
           format_count(k))
  }
  if (indptr[1] != 0) refuse("starts at %s, not 0", format_count(indptr[1]))
  if (indptr[n_cells + 1] != entries) {
    refuse("ends at %s, but `%s` holds %s values", format_count(indptr[n_cells + 1]), data_name,
           format_count(entries))
  }
  k <- which(steps > n_rows)[1]
  if (!is.na(k)) {
    refuse("gives cell %s %s entries, more than its %s genes", format_count(k), format_count(steps[k]),
           format_count(n_rows))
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
# and its entry in the dataset.
check_tenx_rows <- function(rows, p, n_rows, first, path, name, columns) {
  found <- rs_check_rows(rows, p, n_rows)
  if (is.null(found)) return(invisible())
  cell <- format_count(columns[found[2]])
  entry <- format_count(first[found[2]] + found[3] - p[found[2]])
  value <- format_count(found[4])
  before <- format_count(found[5])
  abort_file(path, name, switch(found[1],
    sprintf("holds a missing value for cell %s (entry %s)", cell, entry),
    sprintf("gives cell %s the negative gene index %s (entry %s)", cell, value, entry),
    sprintf("gives cell %s gene index %s, beyond its %s genes (indices 0 to %s; entry %s)", cell, value,
            format_count(n_rows), format_count(n_rows - 1), entry),
    sprintf("lists the genes of cell %s out of order: %s after %s (entry %s)", cell, value, before, entry),
    sprintf("lists gene index %s twice for cell %s (entry %s)", value, cell, entry)))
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

# The starting value of a sample's stream: a polynomial hash of its name (UTF-8
# bytes) modulo 2^31 - 1, started from the number drawn from the caller's
# stream. set.seed() scrambles it, so near seeds give unrelated streams.
sample_seed <- function(base, label) {
  h <- as.numeric(base) %% 2147483647
  for (byte in as.integer(charToRaw(enc2utf8(label)))) h <- (h * 257 + byte + 1) %% 2147483647
  as.integer(h)
}

# Runs `code` with R's generator set to `seed` (of the caller's kind), and
# puts back the generator's state as it was: the caller's stream is not
# disturbed when a sample runs in the caller's own session.
with_sample_seed <- function(seed, kind, code) {
  keeping_stream({
    set.seed(seed, kind = kind[1], normal.kind = kind[2], sample.kind = kind[3])
    code
  })
}

# One sample, from its counts (or the delayed matrix of its columns) to its
# run, in whatever process the engine chose. Never fails: an error becomes
# the sample's status and reason, and warnings are kept to be given again by
# the caller, named after the sample. It first leaves a mark of where it
# runs (see mark_started()), so that a sample lost with its worker can be
# told from one lost with the engine.
sample_task <- function(task, settings) {
  mark_started(settings$marks, task$index)
  # The fault drills' dead and hung workers: a process of the engine, never
  # the caller's own, ends itself as the system ends a process out of
  # memory, or hangs.
  if (Sys.getpid() != settings$caller) {
    if (identical(task$label, settings$kill_worker_of)) tools::pskill(Sys.getpid(), tools::SIGKILL)
    if (identical(task$label, settings$stall_worker_of)) Sys.sleep(600)
  }
  started <- proc.time()[["elapsed"]]
  warnings <- character(0)
  out <- withCallingHandlers(
    tryCatch({
      run <- with_sample_seed(task$seed, settings$rng_kind, {
        counts <- read_sample(task$data, settings$arg, settings$threads, task$columns)
        tryCatch(
          run_sample(counts, task$clusters, settings$expected_rate, settings$pN, settings$pK,
                     settings$n_pcs, settings$n_genes, settings$threads, FALSE, task$label,
                     settings$method, task$known),
          finally = release_counts(counts))
      })
      list(status = "ok", error = NA_character_, run = run)
    }, error = function(e) {
      list(status = "failed", error = one_line(conditionMessage(e)), run = NULL)
    }),
    warning = function(w) {
      warnings <<- c(warnings, one_line(conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  c(out, list(index = task$index, label = task$label, warnings = warnings,
              seconds = proc.time()[["elapsed"]] - started, peak_memory = peak_memory(),
              host = Sys.info()[["nodename"]], pid = Sys.getpid()))
}

# A sample that never ran to its end: failed, with the reason.
lost_result <- function(index, label, reason) {
  list(status = "failed", error = reason, run = NULL, index = index, label = label,
       warnings = character(0), seconds = NA_real_, peak_memory = NA_real_,
       host = NA_character_, pid = NA_integer_, lost = TRUE)
}

one_line <- function(message) gsub("\\s*\n\\s*", " ", trimws(message))

# Text shown through cli as it is, braces included.
cli_escape <- function(text) gsub("}", "}}", gsub("{", "{{", text, fixed = TRUE), fixed = TRUE)

# The process's peak resident memory so far (VmHWM), in bytes; NA where
# /proc is not available.
peak_memory <- function() {
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0),
                     warning = function(w) character(0))
  line <- grep("^VmHWM:", status, value = TRUE)
  if (length(line) != 1) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

# Every sample of the study through `BPPARAM` (NULL: one after another in
# this session), then the results assembled as one. Failed samples have NA
# scores and calls, their status and reason in `params`, and a warning names
# them; a sample lost with its worker (killed, out of memory) or with the
# engine fails in the same way, and the samples that finished keep their
# results. If every sample fails, it is an error naming the samples. With
# `results_dir`, each sample's result is written there as it arrives, and
# samples found there are not run again.
run_samples <- function(counts, samples, clusters, settings, BPPARAM, verbose, results_dir = NULL) {
  n <- ncol(counts)
  groups <- split(seq_len(n), samples)
  labels <- names(groups)
  if (!is.null(BPPARAM)) check_bpparam(BPPARAM, settings$threads)
  # One number from the caller's stream seeds every sample; the state after
  # that draw is the caller's state when the call returns, whatever the
  # engine did to the stream meanwhile.
  base <- sample.int(.Machine$integer.max, 1L)
  after_draw <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", after_draw, envir = globalenv()), add = TRUE)
  # Samples read in this session leave their buffers' blocks for the next
  # sample; the last one's go when the study ends. A worker keeps its blocks
  # until it stops.
  on.exit(rs_empty_buffer_pool(), add = TRUE)
  settings$rng_kind <- RNGkind()
  settings$caller <- Sys.getpid()
  for (hook in c("kill", "stall")) {
    sample <- Sys.getenv(paste0("PAIRSIEVE_", toupper(hook), "_WORKER_OF"))
    if (nzchar(sample)) settings[[paste0(hook, "_worker_of")]] <- sample
  }
  seeds <- vapply(labels, function(label) sample_seed(base, label), integer(1))

  tasks <- function(g) {
    cells <- groups[[g]]
    data <- if (length(groups) == 1 && !is_delayed(counts)) counts else counts[, cells, drop = FALSE]
    list(index = g, label = labels[g], data = data, columns = cells, clusters = clusters[cells],
         known = settings$known[cells], seed = seeds[[g]])
  }
  keys <- lapply(seq_along(groups), function(g) {
    result_key(settings, labels[g], seeds[[g]], counts, groups[[g]], clusters)
  })
  results <- read_results(results_dir, labels, keys)
  bar <- if (verbose) {
    cli::cli_progress_bar("Samples", total = length(groups), clear = FALSE,
                          format = "Samples {cli::pb_bar} {cli::pb_current}/{cli::pb_total} | {cli::pb_elapsed}")
  }
  if (!is.null(bar)) cli::cli_progress_update(id = bar, set = sum(!vapply(results, is.null, logical(1))))
  keep <- function(result) {
    # sample_task() never fails, so a condition here is the engine's own
    # failure (a worker that could not load the package, say).
    if (inherits(result, "condition")) stop(result)
    results[[result$index]] <<- result
    write_result(results_dir, result, keys[[result$index]])
    if (!is.null(bar)) cli::cli_progress_update(id = bar)
    NULL
  }
  pending <- which(vapply(results, is.null, logical(1)))

  if (is.null(BPPARAM)) {
    for (g in pending) keep(sample_task(tasks(g), settings))
  } else if (length(pending) > 0) {
    lost <- run_on_engine(pending, tasks, settings, BPPARAM, keep,
                          finished = function(g) !vapply(results[g], is.null, logical(1)))
    for (g in as.integer(names(lost))) results[[g]] <- lost_result(g, labels[g], lost[[as.character(g)]])
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  missing <- vapply(results, is.null, logical(1))
  if (any(missing)) {
    cli::cli_abort("The engine returned no result for sample{?s} {.val {labels[missing]}}; no result is returned.",
                   class = "pairsieve_worker_error", call = NULL)
  }
  report_samples(results)
  assemble_samples(results, groups, colnames(counts), samples)
}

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

# What a sample's saved result was made from: its settings, seed, generator,
# genes and cells. A result in `results_dir` is used again only when all of
# these match.
result_key <- function(settings, label, seed, counts, cells, clusters) {
  rate <- settings$expected_rate
  rate <- if (is.function(rate)) deparse(rate) else if (!is.null(names(rate))) {
    unname(rate[match(label, names(rate))])
  } else {
    rate
  }
  list(label = label, seed = seed, rng_kind = settings$rng_kind, expected_rate = rate,
       pN = settings$pN, pK = settings$pK, n_pcs = settings$n_pcs, n_genes = settings$n_genes,
       method = settings$method, genes = rownames(counts), n_genes_x = nrow(counts),
       cells = if (is.null(colnames(counts))) cells else colnames(counts)[cells],
       clusters = if (!is.null(clusters)) as.character(clusters[cells]),
       known = settings$known[cells])
}

# The file of a sample's result in `results_dir`: its name made safe for
# any file system.
result_file <- function(dir, label) {
  file.path(dir, paste0("sample-", utils::URLencode(enc2utf8(label), reserved = TRUE), ".rds"))
}

# The results already in `results_dir` (NULL for the samples not there): each
# must have been made from the same settings, seed and cells, else the
# folder belongs to another study. Pieces left by a write that never ended
# are removed.
read_results <- function(dir, labels, keys) {
  results <- vector("list", length(labels))
  if (is.null(dir)) return(results)
  unlink(list.files(dir, pattern = "^\\.partial-.*\\.rds$", full.names = TRUE, all.files = TRUE))
  for (g in seq_along(labels)) {
    file <- result_file(dir, labels[g])
    if (!file.exists(file)) next
    saved <- tryCatch(readRDS(file), error = function(e) NULL)
    if (is.null(saved) || !is.list(saved) || is.null(saved$result)) next
    if (!identical(saved$key, keys[[g]])) {
      abort_input(c("{.arg results_dir} holds a result of sample {.val {labels[g]}} made from other counts, settings or seed: {.file {file}}.",
                    i = "Give another folder, or remove that file to run the sample again."))
    }
    saved$result$index <- g
    results[[g]] <- saved$result
  }
  results
}

# Writes a sample's result (a finished one only: failed samples are run
# again next time) to `results_dir`, whole or not at all: into a temporary
# file of the folder, then renamed.
write_result <- function(dir, result, key) {
  if (is.null(dir) || result$status != "ok") return(invisible())
  file <- result_file(dir, result$label)
  partial <- tempfile(".partial-", tmpdir = dir, fileext = ".rds")
  written <- tryCatch(suppressWarnings({
    saveRDS(list(key = key, result = result), partial)
    file.rename(partial, file)
  }), error = function(e) FALSE)
  if (!isTRUE(written)) {
    unlink(partial)
    cli::cli_warn("The result of sample {.val {result$label}} could not be written to {.file {file}}; a rerun will run it again.",
                  class = "pairsieve_sample_warning", call = NULL)
  }
  invisible()
}

# Warnings of each run, named after their sample, then one warning naming
# the failed samples with their reasons (an error when none succeeded).
report_samples <- function(results) {
  for (r in results) {
    for (w in unique(r$warnings)) {
      cli::cli_warn(c("Sample {.val {r$label}}:", " " = cli_escape(w)), class = "pairsieve_sample_warning", call = NULL)
    }
  }
  failed <- Filter(function(r) r$status != "ok", results)
  if (length(failed) == 0) return(invisible())
  reasons <- stats::setNames(vapply(failed, function(r) cli_escape(paste0(r$label, ": ", r$error)), ""),
                             rep("x", length(failed)))
  labels <- vapply(failed, `[[`, "", "label")
  if (length(failed) == length(results)) {
    # Samples lost with their workers or the engine make it the engine's
    # failure as much as the samples'.
    lost <- any(vapply(failed, function(r) isTRUE(r$lost), logical(1)))
    cli::cli_abort(c("Every sample failed.", reasons),
                   class = c(if (lost) "pairsieve_worker_error", "pairsieve_sample_error"), call = NULL)
  }
  cli::cli_warn(c("{length(failed)} of {length(results)} samples failed and have NA scores and calls: {.val {labels}}.",
                  reasons, i = "{.code res$params$status} and {.code res$params$error} say which and why."),
                class = "pairsieve_sample_warning", call = NULL)
}

# The runs as one result (assemble_result()), a failed sample standing in
# as a run with NA scores, calls and parameters and no artificial doublets;
# `params` gains each sample's `status` and `error`, and `resources` says
# where each sample ran, how long it took and the peak memory of its process.
assemble_samples <- function(results, groups, cell_names, samples) {
  ok <- Filter(function(r) r$status == "ok", results)
  template <- ok[[1]]$run
  d <- max(vapply(ok, function(r) ncol(r$run$pcs), integer(1)))
  runs <- lapply(results, function(r) {
    if (r$status == "ok") return(r$run)
    n <- length(groups[[r$index]])
    params <- template$params[NA_integer_, , drop = FALSE]
    rownames(params) <- NULL
    params$sample <- r$label
    params$n_cells <- n
    list(score = rep(NA_real_, n), pANN = rep(NA_real_, n), call = rep(NA_character_, n),
         params = params, sweep = NULL, pcs = matrix(NA_real_, n, d))
  })
  res <- assemble_result(runs, groups, cell_names, samples)
  res$params$status <- vapply(results, `[[`, "", "status")
  res$params$error <- vapply(results, `[[`, "", "error")
  res$resources <- data.frame(
    sample = vapply(results, `[[`, "", "label"),
    seconds = vapply(results, `[[`, 0, "seconds"),
    peak_memory = vapply(results, `[[`, 0, "peak_memory"),
    host = vapply(results, `[[`, "", "host"),
    pid = vapply(results, function(r) as.integer(r$pid), integer(1)))
  res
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
