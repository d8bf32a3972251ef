# A study's counts on disk read in bands of whole chunks, each band once,
# its columns handed to the samples they belong to.
#
# A chunked dataset (a dense HDF5 file, say) can only be read a chunk at a
# time: a sample that reads its own columns inflates every chunk that holds
# any of them, whole. When a chunk holds columns of several samples, each of
# them inflates it again. Run one after another in the caller's session,
# the samples can share the reading instead: the study's columns are read
# in bands as wide as the file's chunks (every row, in pieces of whole
# chunks), each band when the first sample that needs it runs, and the
# columns of the samples still to come are kept, as sparse counts, until
# their sample runs. Only the columns read and not yet handed out are kept:
# about one band, never the whole matrix.

# The band of each column of `counts` (a delayed matrix) and the rows of
# its chunks, or NULL when its chunks are not known: the columns are
# followed through their names and a subset of columns (picked_columns())
# down to a node that knows its chunks (chunkdim()). A subset of rows, or a second subset of
# columns, stops the walk there; chunkdim() of such a node is NULL unless
# the chunks span every row or column it picks.
column_bands <- function(counts) {
  picked <- picked_columns(counts)
  node <- picked$node
  columns <- picked$columns
  chunk <- tryCatch(DelayedArray::chunkdim(node), error = function(e) NULL)
  if (length(chunk) != 2 || nrow(node) != nrow(counts)) return(NULL)
  if (is.null(columns)) columns <- seq_len(ncol(node))
  list(band = as.integer((columns - 1) %/% chunk[2]) + 1L, chunk_rows = as.integer(chunk[1]))
}

# A reader of the `groups` (each sample's columns of `counts`) that run
# one after another in the order `run` (indices into `groups`), or NULL
# where bands gain nothing or would keep too much: counts in memory, files
# read by their stretches (stretched_columns()), matrices whose chunks are
# not known, chunks that hold columns of one sample each, and layouts that
# would keep more than two bands of columns waiting for their samples at
# some point of the run (samples interleaved, whose every band holds
# columns of every other sample). Those samples read their own columns
# (read_sample()).
band_reader <- function(counts, groups, run) {
  if (!is_delayed(counts) || length(run) < 2 || !is.null(stretched_columns(counts))) return(NULL)
  layout <- column_bands(counts)
  if (is.null(layout)) return(NULL)
  band <- layout$band
  sample_of <- integer(ncol(counts))
  for (g in run) sample_of[groups[[g]]] <- g
  at <- integer(length(groups))
  at[run] <- seq_along(run)
  taken <- which(sample_of > 0)
  # Each pair of a sample and a band it has columns in, with how many.
  key <- (sample_of[taken] - 1) * max(band) + band[taken] - 1
  pairs <- unique(key)
  width <- tabulate(match(key, pairs))
  pair_sample <- as.integer(pairs %/% max(band)) + 1L
  pair_band <- as.integer(pairs %% max(band)) + 1L
  if (!anyDuplicated(pair_band)) return(NULL)
  # A band is read when the first sample that needs it runs; its columns
  # of later samples then wait for them.
  first <- integer(max(band))
  first[sort(unique(pair_band))] <- tapply(at[pair_sample], pair_band, min)
  from <- first[pair_band]
  until <- at[pair_sample]
  steps <- c(from, until)
  change <- c(width, -width)
  held <- cumsum(tapply(change, factor(steps, levels = seq_along(run)), sum, default = 0))
  if (max(held) > 2 * max(tabulate(band))) return(NULL)

  reader <- new.env(parent = emptyenv())
  reader$counts <- counts
  reader$band <- band
  reader$sample_of <- sample_of
  reader$groups <- groups
  reader$rows <- piece_rows(counts, layout$chunk_rows, max(tabulate(band)))
  reader$read <- logical(max(band))
  reader$parts <- vector("list", length(groups))
  reader
}

# What a sample's task reads in place of its delayed columns: sample `g`
# of the `reader`, named by the `dimnames` of its columns.
band_sample <- function(reader, g, dimnames) {
  structure(list(reader = reader, sample = g, dimnames = dimnames), class = "pairsieve_band_sample")
}

# Rows of a band read at once: whole chunks, at least one, as many as keep
# the piece's values (dense, before they are made sparse) within an eighth
# of DelayedArray's automatic block size (12.5 MB by default). A piece is
# read while the band's columns wait beside it; pieces of a whole block
# would add more than a band to a study's peak.
piece_rows <- function(counts, chunk_rows, width) {
  bytes <- if (DelayedArray::type(counts) == "integer") 4 else 8
  chunks <- floor(DelayedArray::getAutoBlockSize() / 8 / (bytes * chunk_rows * width))
  as.integer(min(nrow(counts), chunk_rows * max(1, chunks)))
}

# The columns of sample `g` from the reader's bands, as a dgCMatrix named
# by `dimnames`, in the order of the sample's columns. The bands it needs
# that no earlier sample read are read now; what they hold of samples still
# to come waits for them. Once asked for, the sample's columns are no longer
# the reader's, whether or not the sample's run succeeds.
band_columns <- function(reader, g, dimnames) {
  on.exit(reader$parts[g] <- list(NULL))
  columns <- reader$groups[[g]]
  reader$sample_of[columns] <- 0L
  needed <- unique(reader$band[columns])
  unread <- needed[!reader$read[needed]]
  # The columns handed out since the last band was read waited long enough
  # to reach R's old generation, which only a full collection frees: freed
  # now, they make room for the next band, instead of a second band
  # standing beside them until R's next full collection.
  if (length(unread) > 0) gc(full = TRUE)
  for (b in unread) read_band(reader, b, g)
  parts <- reader$parts[[g]]
  parts <- parts[order(vapply(parts, function(part) part$columns[1], integer(1)))]
  counts <- bind_columns(lapply(parts, `[[`, "counts"), nrow(reader$counts), NULL)
  held <- unlist(lapply(parts, `[[`, "columns"), use.names = FALSE)
  if (!identical(held, as.integer(columns))) counts <- counts[, match(columns, held), drop = FALSE]
  counts@Dimnames <- if (is.null(dimnames)) list(NULL, NULL) else dimnames
  counts
}

# Reads band `b` in pieces of whole chunks' rows (DelayedArray's blocks of
# a grid aligned on them), each piece made sparse and cut at once into the
# columns of each sample still to come and of `g`, the sample being read;
# each sample's cuts are then joined into one part. The band counts as read
# only once all of it is.
read_band <- function(reader, b, g) {
  columns <- which(reader$band == b)
  whose <- reader$sample_of[columns]
  whose[columns %in% reader$groups[[g]]] <- g
  keep <- whose > 0
  columns <- columns[keep]
  whose <- whose[keep]
  if (length(columns) > 0) {
    block <- reader$counts[, columns, drop = FALSE]
    grid <- DelayedArray::RegularArrayGrid(dim(block), c(reader$rows, length(columns)))
    samples <- unique(whose)
    at <- split(seq_along(columns), factor(whose, levels = samples))
    cuts <- DelayedArray::blockApply(block, function(piece) {
      piece <- block_as_sparse(piece)
      lapply(at, function(j) column_cut(piece, j))
    }, grid = grid, as.sparse = NA, BPPARAM = NULL)
    parts <- vector("list", length(samples))
    for (k in seq_along(samples)) {
      parts[[k]] <- list(columns = columns[at[[k]]],
                         counts = stack_cuts(lapply(cuts, `[[`, k), reader$rows, nrow(block)))
      for (piece in seq_along(cuts)) cuts[[piece]][k] <- list(NULL)
    }
    # Handed out only once every part is made, so that a band whose
    # reading failed can be read again for the next sample.
    for (k in seq_along(samples)) reader$parts[[samples[k]]] <- c(reader$parts[[samples[k]]], parts[k])
  }
  reader$read[b] <- TRUE
  invisible()
}

# The columns `j` of a dgCMatrix as their row indices, values and lengths.
column_cut <- function(m, j) {
  lengths <- diff(m@p)[j]
  at <- sequence(lengths, from = m@p[j] + 1L)
  list(i = m@i[at], x = m@x[at], lengths = lengths)
}

# Cuts of the same columns from pieces of `piece_rows` rows, one under the
# other, as one dgCMatrix of `n_rows` rows: each column's entries are its
# cuts' in the pieces' order, so its rows rise as in the column read whole.
stack_cuts <- function(cuts, piece_rows, n_rows) {
  n_col <- length(cuts[[1]]$lengths)
  total <- Reduce(`+`, lapply(cuts, `[[`, "lengths"))
  p <- c(0L, cumsum(total))
  i <- integer(p[n_col + 1])
  x <- numeric(p[n_col + 1])
  before <- p[-(n_col + 1)]
  for (k in seq_along(cuts)) {
    at <- sequence(cuts[[k]]$lengths, from = before + 1L)
    i[at] <- cuts[[k]]$i + (k - 1L) * piece_rows
    x[at] <- cuts[[k]]$x
    before <- before + cuts[[k]]$lengths
  }
  new("dgCMatrix", i = i, x = x, p = p, Dim = c(as.integer(n_rows), n_col))
}
