# Studies of several samples: engines, counts on disk, seeds, failures.

# Three samples of the small set, interleaved so that no sample's columns
# are contiguous, levels a, b, c.
study <- function() {
  ex <- small_set()
  list(counts = ex$counts, samples = rep(c("c", "a", "b", "a"), length.out = ncol(ex$counts)))
}

# The counts written to an HDF5 file (in the session's temporary folder),
# read back as a DelayedMatrix.
on_disk <- function(counts, ...) {
  skip_if_not_installed("HDF5Array")
  HDF5Array::writeHDF5Array(counts, tempfile(fileext = ".h5"), name = "counts",
                            with.dimnames = TRUE, ...)
}

# The counts written to a file in 10x Genomics' sparse layout (group
# "matrix"), stored as `values()` makes them, read back as a TENxMatrix.
# `data` and `indices` are one chunk each (NULL), chunks of `chunk` values,
# or not chunked at all (0); chunks are compressed at `level` (0: not at
# all), their bytes first shuffled or not. `index_type` stores the row
# indices as that HDF5 type (as 64-bit integers in Cell Ranger's files);
# without `na_mark`, the two datasets lack the attribute by which rhdf5
# marks files it wrote as holding no NA (as files that other tools write
# do).
on_disk_tenx <- function(counts, values = as.integer, chunk = NULL, index_type = NULL, na_mark = TRUE,
                         level = 1, shuffle = TRUE) {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("rhdf5")
  path <- tempfile(fileext = ".h5")
  rhdf5::h5createFile(path)
  rhdf5::h5createGroup(path, "matrix")
  data <- list(data = values(counts@x), indices = counts@i)
  for (name in names(data)) {
    type <- if (name == "indices") index_type
    if (!is.null(chunk) || !is.null(type)) {
      chunk_values <- if (is.null(chunk)) length(data[[name]]) else if (chunk > 0) chunk
      rhdf5::h5createDataset(path, paste0("matrix/", name), dims = length(data[[name]]),
                             storage.mode = storage.mode(data[[name]]), H5type = type,
                             chunk = chunk_values, level = if (is.null(chunk_values)) 0 else level,
                             shuffle = shuffle)
    }
    rhdf5::h5write(data[[name]], path, paste0("matrix/", name))
  }
  if (!na_mark) {
    file <- rhdf5::H5Fopen(path)
    for (name in names(data)) {
      dataset <- rhdf5::H5Dopen(file, paste0("matrix/", name))
      if (rhdf5::H5Aexists(dataset, "rhdf5-NA.OK")) rhdf5::H5Adelete(dataset, "rhdf5-NA.OK")
      rhdf5::H5Dclose(dataset)
    }
    rhdf5::H5Fclose(file)
  }
  rhdf5::h5write(counts@p, path, "matrix/indptr")
  rhdf5::h5write(dim(counts), path, "matrix/shape")
  rhdf5::h5write(colnames(counts), path, "matrix/barcodes")
  rhdf5::h5write(rownames(counts), path, "matrix/genes")
  # HDF5Array's writer (on_disk()) leaves rhdf5's error reporting off, and
  # TENxMatrix() then fails to tell a group from a dataset.
  rhdf5::h5errorHandling("normal")
  HDF5Array::TENxMatrix(path, group = "matrix")
}

# A DelayedMatrix over `m` whose seed logs the columns of every read into
# `reads$columns` (and its rows into `reads$rows`); with `chunkdim`, the
# seed says it is stored in chunks of that shape, as a chunked file is.
logged_matrix <- function(m, reads, chunkdim = NULL) {
  where <- globalenv()
  if (!methods::isClass("LoggedColumns", where = where)) {
    methods::setClass("LoggedColumns", methods::representation(m = "matrix", reads = "environment"),
                      where = where)
    methods::setMethod("dim", "LoggedColumns", function(x) dim(x@m), where = where)
    methods::setMethod("dimnames", "LoggedColumns", function(x) dimnames(x@m), where = where)
    methods::setMethod(DelayedArray::extract_array, "LoggedColumns", function(x, index) {
      columns <- if (is.null(index[[2]])) seq_len(ncol(x@m)) else index[[2]]
      rows <- if (is.null(index[[1]])) seq_len(nrow(x@m)) else index[[1]]
      x@reads$columns <- c(x@reads$columns, list(columns))
      x@reads$rows <- c(x@reads$rows, list(rows))
      x@m[rows, columns, drop = FALSE]
    }, where = where)
    methods::setClass("LoggedChunks", contains = "LoggedColumns",
                      representation = methods::representation(chunks = "integer"), where = where)
    methods::setMethod(DelayedArray::chunkdim, "LoggedChunks", function(x) x@chunks, where = where)
  }
  seed <- if (is.null(chunkdim)) {
    methods::new("LoggedColumns", m = m, reads = reads)
  } else {
    methods::new("LoggedChunks", m = m, reads = reads, chunks = as.integer(chunkdim))
  }
  DelayedArray::DelayedArray(seed)
}

# What a result says about the cells, independent of where it ran.
answer <- function(res) res[c("cells", "params", "sweep", "embedding")]

test_that("a study gives the same answer on every engine, input and number of threads", {
  skip_if_not_installed("BiocParallel")
  s <- study()
  reference <- run(s$counts, samples = s$samples, expected_rate = 0.1)
  expect_identical(reference$params$status, rep("ok", 3))
  expect_true(all(is.na(reference$params$error)))
  # The caller's stream moves on by the one number drawn for the seeds.
  set.seed(1)
  sample.int(.Machine$integer.max, 1L)
  after <- .Random.seed

  h5 <- on_disk(s$counts)
  cases <- list(
    serial = list(x = s$counts, BPPARAM = BiocParallel::SerialParam()),
    on_disk = list(x = h5),
    on_disk_2_threads = list(x = h5, threads = 2),
    on_disk_sparse_seed = list(x = HDF5Array::HDF5Array(HDF5Array::path(h5), "counts", as.sparse = TRUE)),
    on_disk_10x_layout = list(x = on_disk_tenx(s$counts)),
    snow = list(x = h5, BPPARAM = BiocParallel::SnowParam(2)),
    multicore = list(x = s$counts, BPPARAM = BiocParallel::MulticoreParam(2))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    res <- suppressWarnings(do.call(run, c(case, list(samples = s$samples, expected_rate = 0.1))))
    expect_identical(answer(res), answer(reference), info = name)
    expect_identical(.Random.seed, after, info = name)
  }
  expect_false(any(res$resources$pid == Sys.getpid()))

  skip_if_not_installed("SingleCellExperiment")
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = h5))
  sce <- run(sce, samples = s$samples, expected_rate = 0.1)
  expect_identical(sce$pairsieve_score, reference$cells$score)
  expect_identical(sce$pairsieve_call, reference$cells$call)
})

# The ways this build reads a file in 10x's layout, as values of the option
# `pairsieve.read_with_rhdf5`: its own HDF5 reader when it has one, and
# rhdf5.
readers <- function() c(if (pairsieve:::rs_reads_hdf5()) c(native = FALSE), rhdf5 = TRUE)

# The package's own reader inflates a file's chunks on the run's threads
# (where it can; others HDF5 reads), rhdf5 on R's thread: each reader with
# the numbers of threads it reads with.
reader_threads <- function(reader) if (reader == "native") 1:2 else 1L

test_that("columns of a 10x-layout file are read as they are in memory, in any order", {
  ex <- small_set()
  tenx <- on_disk_tenx(ex$counts)
  read <- pairsieve:::read_sample
  old_option <- options(pairsieve.read_with_rhdf5 = NULL)
  on.exit(options(old_option), add = TRUE)
  n <- ncol(ex$counts)
  picks <- list(all = seq_len(n), reversed = rev(seq_len(n)), every_third = seq(2, n, by = 3),
                shuffled = c(n, 1, 150:140, 7, 300:320))
  # Small gaps between spans make the scattered picks take several reads;
  # pieces smaller than a span cut through the columns' stretches.
  old <- list(tenx_gap = pairsieve:::tenx_gap, tenx_piece = pairsieve:::tenx_piece,
              tenx_batch = pairsieve:::tenx_batch)
  on.exit(for (name in names(old)) assignInNamespace(name, old[[name]], "pairsieve"), add = TRUE)
  in_chunks <- on_disk_tenx(ex$counts, chunk = 700)
  not_chunked <- on_disk_tenx(ex$counts, chunk = 0)
  limits <- list(
    one_chunk_one_read = list(tenx, old$tenx_gap, old$tenx_piece),
    one_chunk_small_gaps = list(tenx, 10, old$tenx_piece),
    pieces_of_whole_chunks = list(in_chunks, old$tenx_gap, 5000),
    pieces_and_small_gaps = list(in_chunks, 10, 5000),
    chunks_larger_than_pieces = list(in_chunks, old$tenx_gap, 500),
    not_chunked_pieces = list(not_chunked, old$tenx_gap, 777),
    not_chunked_small_gaps = list(not_chunked, 10, 777))
  # Files as other tools write them: row indices as 64-bit integers, no
  # mark of rhdf5's (compressed chunks, or not chunked); counts stored as
  # doubles; chunks compressed without shuffling their bytes, or shuffled
  # and not compressed (which HDF5 itself reads).
  others <- list(
    indices_64_bit_no_mark = on_disk_tenx(ex$counts, chunk = 700, index_type = "H5T_STD_I64LE",
                                          na_mark = FALSE),
    indices_64_bit_not_chunked = on_disk_tenx(ex$counts, chunk = 0, index_type = "H5T_STD_I64LE",
                                              na_mark = FALSE),
    stored_doubles = on_disk_tenx(ex$counts, values = as.numeric),
    not_shuffled = on_disk_tenx(ex$counts, chunk = 700, shuffle = FALSE),
    chunks_not_compressed = on_disk_tenx(ex$counts, chunk = 700, level = 0))
  for (reader in names(readers())) {
    options(pairsieve.read_with_rhdf5 = readers()[[reader]])
    for (label in names(limits)) {
      limit <- limits[[label]]
      assignInNamespace("tenx_gap", limit[[2]], "pairsieve")
      # The package's reader inflates batches of about as many values as
      # rhdf5 reads pieces.
      assignInNamespace("tenx_piece", limit[[3]], "pairsieve")
      assignInNamespace("tenx_batch", limit[[3]], "pairsieve")
      for (name in names(picks)) {
        columns <- picks[[name]]
        # Read as stretches of the file, not in blocks, which would give the
        # same counts.
        expect_false(is.null(pairsieve:::stretched_columns(limit[[1]][, columns])), info = name)
        for (threads in reader_threads(reader)) {
          expect_identical(read(limit[[1]][, columns], threads = threads), ex$counts[, columns],
                           info = paste(reader, threads, name, label))
        }
      }
    }
    assignInNamespace("tenx_piece", 500, "pairsieve")
    assignInNamespace("tenx_batch", 500, "pairsieve")
    for (label in names(others)) {
      for (threads in reader_threads(reader)) {
        # No warning either (rhdf5 warned of overflow reading 64-bit
        # integers into a longer vector).
        expect_no_warning(counts <- read(others[[label]][, picks$shuffled], threads = threads))
        expect_identical(counts, ex$counts[, picks$shuffled], info = paste(reader, threads, label))
      }
    }
    assignInNamespace("tenx_piece", old$tenx_piece, "pairsieve")
    assignInNamespace("tenx_batch", old$tenx_batch, "pairsieve")
  }
  # Rows picked too: read in blocks, the same counts.
  rows <- rev(seq_len(nrow(ex$counts)))
  expect_null(pairsieve:::stretched_columns(tenx[rows, 1:10]))
  expect_identical(read(tenx[rows, 1:10]), ex$counts[rows, 1:10])
})

test_that("a sample's read buffers are given back after its run, and reading them then is an error", {
  ex <- small_set()
  tenx <- on_disk_tenx(ex$counts)
  pairsieve:::rs_empty_buffer_pool()
  counts <- pairsieve:::read_sample(tenx[, 1:100])
  expect_identical(sum(counts@x), sum(ex$counts[, 1:100]))
  pairsieve:::release_counts(counts)
  expect_error(sum(counts@x), "given back")
  expect_error(counts@i[1], "given back")
  # Their blocks wait for the next sample, which takes them again.
  held <- pairsieve:::rs_empty_buffer_pool()
  expect_gte(held, 12 * length(ex$counts[, 1:100]@x))
  counts <- pairsieve:::read_sample(tenx[, 1:100])
  pairsieve:::release_counts(counts)
  again <- pairsieve:::read_sample(tenx[, 1:100])
  expect_identical(again, ex$counts[, 1:100])
  pairsieve:::release_counts(again)
  expect_identical(pairsieve:::rs_empty_buffer_pool(), held)
  # Buffers never given back are freed by R's collector, not kept. (The
  # pool may hold the reader's scratch space, which it gave back.)
  lost <- pairsieve:::read_sample(tenx[, 1:100])
  pairsieve:::rs_empty_buffer_pool()
  rm(lost)
  gc()
  expect_identical(pairsieve:::rs_empty_buffer_pool(), 0)
  # Counts refused by the checks give their buffers back at once.
  bad <- ex$counts[, 1:100]
  bad@x[5] <- -1
  expect_error(pairsieve:::read_sample(on_disk_tenx(bad)[, 1:100]), "negative counts")
  expect_gte(pairsieve:::rs_empty_buffer_pool(), 12 * length(bad@x))
  # A study in this session leaves no block behind, nor does a single run.
  s <- study()
  find_doublets(on_disk_tenx(s$counts), samples = s$samples, verbose = FALSE)
  expect_identical(pairsieve:::rs_empty_buffer_pool(), 0)
  find_doublets(on_disk_tenx(ex$counts), verbose = FALSE)
  expect_identical(pairsieve:::rs_empty_buffer_pool(), 0)
})

test_that("stretches are copied into a buffer only within both vectors and only as whole numbers", {
  gather <- pairsieve:::rs_gather_stretches
  to <- pairsieve:::rs_count_buffer("double", 5)
  # `from` holds positions 10 to 12 of the sequence; the stretches begin at
  # 9 (only its last two values are there), 11 and 12, and 13 (none).
  gather(c(9L, NA, 3L, 8L), to, c(10, 3), c(9, 11, 12, 13), c(0, 2, 3, 4), c(3, 1, 1, 1))
  expect_identical(to[2:4], c(9, NA, 3))
  # The rest of the first stretch, from another read.
  gather(7L, to, c(9, 1), 9, 0, 3)
  expect_identical(to[1:4], c(7, 9, NA, 3))
  rows <- pairsieve:::rs_count_buffer("integer", 2)
  gather(c(4, 5), rows, c(0, 2), 0, 0, 2)
  expect_identical(rows[], c(4L, 5L))
  cases <- list(
    list(from = 1:3, to = to, range = c(0, 3), at = c(0, 3, 3), message = "past the end"),
    list(from = 1:3, to = to, range = c(0, 4), at = c(0, 0, 1), message = "more values than"),
    list(from = 1:3, to = numeric(4), range = c(0, 3), at = c(0, 0, 1), message = "must be a count buffer"),
    list(from = c(1.5, 2), to = rows, range = c(0, 2), at = c(0, 0, 2), message = "not a whole number"),
    list(from = c(2^31, 2), to = rows, range = c(0, 2), at = c(0, 0, 2), message = "not a whole number"),
    list(from = "a", to = rows, range = c(0, 1), at = c(0, 0, 1), message = "integer or double vector"),
    list(from = 1:3, to = to, range = c(0, 3), at = c(-1, 0, 1), message = "whole non-negative"),
    list(from = 1:3, to = to, range = 0, at = c(0, 0, 1), message = "an offset and a count")
  )
  for (case in cases) {
    expect_error(gather(case$from, case$to, case$range, case$at[1], case$at[2], case$at[3]),
                 case$message, info = case$message)
  }
  expect_error(pairsieve:::rs_count_buffer("logical", 3), "must be \"integer\" or \"double\"")
  # An empty buffer reads as an empty vector and takes no pooled block.
  expect_identical(pairsieve:::rs_count_buffer("integer", 0)[], integer(0))
  pairsieve:::rs_release_buffers(list(to, rows, 1:3))
  expect_error(gather(1:2, to, c(0, 2), 0, 0, 1), "given back")
  expect_identical(length(to), 5L)
  pairsieve:::rs_empty_buffer_pool()
})

test_that("the package's own HDF5 reader reads stretches into a buffer and refuses what it cannot read", {
  skip_if_not(pairsieve:::rs_reads_hdf5())
  ex <- small_set()
  counts <- ex$counts[, 1:5]
  counts@x[3] <- NA
  tenx <- on_disk_tenx(counts, na_mark = FALSE)
  path <- HDF5Array::path(tenx)
  read <- function(dataset, first, width, to_start, to, limits = c(10, 4, 4), threads = 2L) {
    pairsieve:::rs_read_stretches(path, dataset, first, width, to_start, to, limits, threads)
  }
  # Two stretches in reverse order, the second across several pieces; the
  # NA stored in the file stays NA.
  values <- pairsieve:::rs_count_buffer("double", 9)
  read("matrix/data", c(7, 0), c(2, 7), c(0, 2), values)
  expect_identical(values[], as.numeric(counts@x[c(8, 9, 1:7)]))
  expect_true(is.na(values[5]))
  rows <- pairsieve:::rs_count_buffer("integer", 3)
  read("matrix/indices", 2, 3, 0, rows)
  expect_identical(rows[], counts@i[3:5])
  # Empty stretches read nothing, alone or among others.
  read("matrix/indices", c(4, 0), c(0, 0), c(0, 3), rows)
  read("matrix/indices", c(0, 9), c(1, 0), c(0, 1), rows)
  expect_identical(rows[], counts@i[c(1, 4, 5)])
  # A chunk never written holds the dataset's fill value (0), as rhdf5
  # reads it.
  rhdf5::h5createDataset(path, "partly", dims = 2100, storage.mode = "integer", chunk = 700, level = 1)
  rhdf5::h5write(1:700, path, "partly", start = 1, count = 700)
  rhdf5::h5write(1401:2100, path, "partly", start = 1401, count = 700)
  partly <- pairsieve:::rs_count_buffer("integer", 2100)
  for (threads in 1:2) {
    pairsieve:::rs_read_stretches(path, "partly", 0, 2100, 0, partly, c(10, 4, 4), threads)
    expect_identical(partly[], as.vector(rhdf5::h5read(path, "partly")), info = threads)
    expect_identical(partly[701:1400], integer(700), info = threads)
  }
  n <- length(counts@x)
  cases <- list(
    list(args = list("matrix/data", n - 1, 2, 0, values), message = "past the end of `matrix/data`"),
    list(args = list("matrix/data", 0, 10, 0, values), message = "past the end of `to`"),
    list(args = list("matrix/nothing", 0, 1, 0, values), message = "could not open `matrix/nothing`"),
    list(args = list("matrix/barcodes", 0, 1, 0, values), message = "neither integers nor numbers"),
    list(args = list("matrix/data", 0, 1, 0, numeric(3)), message = "must be a count buffer"),
    list(args = list("matrix/data", -1, 1, 0, values), message = "whole non-negative"),
    list(args = list("matrix/data", 0, 1, 0, values, c(10, 0, 4)), message = "`limits` must hold"),
    list(args = list("matrix/data", 0, 1, 0, values, c(10, 4)), message = "`limits` must hold"),
    list(args = list("matrix/data", 0, 1, 0, values, c(10, 4), -1L), message = "threads")
  )
  for (case in cases) {
    expect_error(do.call(read, case$args), case$message, fixed = TRUE, info = case$message)
  }
  missing <- tempfile(fileext = ".h5")
  expect_error(pairsieve:::rs_read_stretches(missing, "matrix/data", 0, 1, 0, values, c(10, 4, 4), 1L),
               "could not open", fixed = TRUE)
  pairsieve:::rs_release_buffers(list(values, rows, partly))
  expect_error(read("matrix/data", 0, 1, 0, values), "given back")
  pairsieve:::rs_empty_buffer_pool()
})

test_that("a sample rerun alone under its name and the same set.seed() gives its result again", {
  s <- study()
  together <- run(s$counts, samples = s$samples, pK = NULL, seed = 4)
  for (name in c("a", "c")) {
    cells <- s$samples == name
    alone <- run(s$counts[, cells], samples = s$samples[cells], pK = NULL, seed = 4)
    expect_identical(alone$cells$score, together$cells$score[cells], info = name)
    sweep <- together$sweep[together$sweep$sample == name, ]
    rownames(sweep) <- NULL
    expect_identical(alone$sweep, sweep, info = name)
  }
  # The name, not the position, picks the stream: the same cells under two
  # names are two independent runs.
  twice <- cbind(s$counts[, 1:150], s$counts[, 1:150])
  colnames(twice) <- make.unique(colnames(twice))
  res <- run(twice, samples = rep(c("x", "y"), each = 150))
  expect_false(identical(res$cells$pANN[1:150], res$cells$pANN[151:300]))
})

test_that("without samples the run draws from the caller's stream as before", {
  ex <- small_set()
  h5 <- on_disk(ex$counts)
  expect_identical(answer(run(h5, pK = NULL)), answer(run(ex$counts, pK = NULL)))
  # One sample named by `samples` is seeded from its name instead.
  named <- run(ex$counts, samples = rep("a", ncol(ex$counts)))
  expect_false(identical(named$cells$pANN, run(ex$counts)$cells$pANN))
})

test_that("counts on disk are read sample by sample, in blocks, never whole", {
  skip_if_not_installed("DelayedArray")
  s <- study()
  reads <- new.env()
  logged <- logged_matrix(as.matrix(s$counts), reads)
  old <- DelayedArray::getAutoBlockSize()
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  suppressMessages(DelayedArray::setAutoBlockSize(8 * nrow(s$counts) * 40))  # 40 columns a block
  res <- suppressMessages(run(logged, samples = s$samples, expected_rate = 0.1))
  expect_identical(answer(res), answer(run(s$counts, samples = s$samples, expected_rate = 0.1)))
  widths <- lengths(reads$columns)
  expect_lte(max(widths), 40L)
  expect_setequal(unlist(reads$columns), seq_len(ncol(s$counts)))
  expect_identical(sum(widths), ncol(s$counts))  # every column read once
})

# Four samples of 100 columns each, in column order (`contiguous`), in
# blocks whose names are not in column order (`named_backwards`), or
# interleaved.
sample_layouts <- function() {
  list(contiguous = rep(c("a", "b", "c", "d"), each = 100),
       named_backwards = rep(c("d", "c", "b", "a"), each = 100),
       interleaved = rep(c("a", "b", "c", "d"), length.out = 400))
}

test_that("a study of a chunked file gives each sample the counts it reads alone", {
  s <- study()
  layouts <- sample_layouts()
  # Chunks of 150 columns hold columns of two samples; chunks of 40 rows
  # and a small block size make each band be read in pieces of rows.
  dense <- on_disk(s$counts, chunkdim = c(40L, 150L))
  path <- HDF5Array::path(dense)
  narrow <- on_disk(s$counts, chunkdim = c(40L, 50L))
  cases <- list(
    dense_contiguous = list(x = dense, samples = layouts$contiguous, bands = TRUE),
    dense_in_pieces = list(x = dense, samples = layouts$contiguous, bands = TRUE, block = 8 * 150 * 80,
                           study = TRUE),
    dense_named_backwards = list(x = dense, samples = layouts$named_backwards, bands = TRUE),
    # Three bands: what waits for the interleaved samples is at most two.
    dense_interleaved_three_bands = list(x = dense, samples = layouts$interleaved, bands = TRUE, study = TRUE),
    # Eight bands: each read would leave most of the matrix waiting.
    dense_interleaved_eight_bands = list(x = narrow, samples = layouts$interleaved, bands = FALSE),
    sparse_seed = list(x = HDF5Array::HDF5Array(path, "counts", as.sparse = TRUE),
                       samples = layouts$contiguous, bands = TRUE, block = 8 * 150 * 80),
    columns_of_the_file = list(x = dense[, 51:350], samples = layouts$contiguous[51:350], bands = TRUE),
    # A sample's columns lie in two bands, alternately.
    file_columns_alternating = list(x = dense[, as.vector(rbind(1:200, 201:400))],
                                    samples = layouts$contiguous, bands = TRUE, study = TRUE),
    one_sample_a_chunk = list(x = on_disk(s$counts, chunkdim = c(600L, 100L)), samples = layouts$contiguous,
                              bands = FALSE)
  )
  old <- DelayedArray::getAutoBlockSize()
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  read <- function(x, ...) pairsieve:::read_sample(x, ...)
  for (name in names(cases)) {
    case <- cases[[name]]
    suppressMessages(DelayedArray::setAutoBlockSize(if (is.null(case$block)) old else case$block))
    groups <- split(seq_len(ncol(case$x)), case$samples)
    run_order <- order(vapply(groups, min, integer(1)))
    reader <- pairsieve:::band_reader(case$x, groups, run_order)
    expect_identical(!is.null(reader), case$bands, info = name)
    if (!is.null(reader)) {
      # Each sample's counts are those it reads alone, bit for bit; the
      # columns waiting for later samples never exceed two bands.
      for (g in run_order) {
        alone <- case$x[, groups[[g]], drop = FALSE]
        banded <- read(pairsieve:::band_sample(reader, g, dimnames(alone)))
        expect_identical(banded, read(alone), info = paste(name, g))
        waiting <- sum(vapply(reader$parts, function(parts) sum(lengths(lapply(parts, `[[`, "columns"))), 1))
        expect_lte(waiting, 2 * max(tabulate(reader$band)))
      }
      expect_true(all(vapply(reader$parts, is.null, logical(1))), info = name)
    }
    # The whole study, where the samples run in another order or take
    # their columns from several bands.
    if (isTRUE(case$study)) {
      in_memory <- as(as.matrix(case$x), "dgCMatrix")
      expect_identical(answer(run(case$x, samples = case$samples, expected_rate = 0.1)),
                       answer(run(in_memory, samples = case$samples, expected_rate = 0.1)), info = name)
    }
  }
})

test_that("a study run here reads each chunk of a file once when its chunks hold several samples", {
  skip_if_not_installed("DelayedArray")
  s <- study()
  m <- as.matrix(s$counts)
  layouts <- sample_layouts()
  old <- DelayedArray::getAutoBlockSize()
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  suppressMessages(DelayedArray::setAutoBlockSize(8 * 150 * 200))  # bands in pieces of 200 rows
  # Chunks of 200 rows x 150 columns: bands of columns 1-150, 151-300 and
  # 301-400, each read in the three pieces of its rows.
  chunk_of <- function(rows, columns) unique(paste((rows - 1) %/% 200, (columns - 1) %/% 150))
  for (layout in c("contiguous", "named_backwards")) {
    reads <- new.env()
    logged <- logged_matrix(m, reads, chunkdim = c(200L, 150L))
    res <- run(logged, samples = layouts[[layout]], expected_rate = 0.1)
    expect_identical(answer(res), answer(run(s$counts, samples = layouts[[layout]], expected_rate = 0.1)),
                     info = layout)
    chunks <- unlist(Map(chunk_of, reads$rows, reads$columns))
    expect_false(anyDuplicated(chunks) > 0, info = layout)
    expect_length(chunks, 3 * 3)
    expect_setequal(unlist(reads$columns), seq_len(ncol(m)))
  }
  # On a worker, or interleaved among many bands, each sample reads its own
  # columns.
  skip_if_not_installed("BiocParallel")
  cases <- list(list(layouts$contiguous, BiocParallel::SerialParam(), 150L), list(layouts$interleaved, NULL, 50L))
  for (case in cases) {
    reads <- new.env()
    logged <- logged_matrix(m, reads, chunkdim = c(200L, case[[3]]))
    res <- run(logged, samples = case[[1]], expected_rate = 0.1, BPPARAM = case[[2]])
    expect_identical(sort(unlist(reads$columns)), seq_len(ncol(m)))
    expect_identical(answer(res), answer(run(s$counts, samples = case[[1]], expected_rate = 0.1)))
  }
})

test_that("a study holds its finished samples' runs in files, not in the session, and answers as from the runs", {
  s <- study()
  short <- s$samples != "b" | cumsum(s$samples == "b") <= 6  # b fails with 6 cells
  dir <- tempfile("results-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  cases <- list(
    combined = list(x = s$counts, samples = s$samples),
    pann_sweep = list(x = s$counts, samples = s$samples, method = "pann", pK = NULL),
    failed_sample = list(x = s$counts[, short], samples = s$samples[short]),
    # The second run takes every sample from the results folder.
    results_folder = list(x = s$counts, samples = s$samples, results_dir = dir, runs = 2)
  )
  # What the study holds of its samples when every one has finished, and
  # the same runs held in memory, assembled afterwards.
  seen <- new.env()
  ns <- asNamespace("pairsieve")
  assemble <- ns$assemble_samples
  suppressMessages(trace("assemble_samples", where = ns, print = FALSE, tracer = bquote({
    ok <- Filter(function(r) r$status == "ok", results)
    assign("runs_held", sum(vapply(ok, function(r) !is.null(r$run[["score"]]) || !is.null(r$run[["pcs"]]), TRUE)),
           envir = .(seen))
    assign("args", list(lapply(results, function(r) {
      if (r$status == "ok") r$run <- fetch_run(r$run)
      r
    }), groups, cell_names, samples), envir = .(seen))
  })))
  on.exit(suppressMessages(untrace("assemble_samples", where = ns)), add = TRUE)
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- c(list(case$x, samples = case$samples, expected_rate = 0.1),
              case[setdiff(names(case), c("x", "samples", "runs"))])
    for (i in seq_len(if (is.null(case$runs)) 1 else case$runs)) res <- suppressWarnings(do.call(run, args))
    expect_identical(seen$runs_held, 0L, info = name)
    expect_identical(answer(res), answer(do.call(assemble, seen$args)), info = name)
  }
})

test_that("a failed sample is named with its reason and the others are still returned", {
  s <- study()
  keep <- s$samples != "b" | cumsum(s$samples == "b") <= 6  # b keeps 6 cells
  counts <- s$counts[, keep]
  samples <- s$samples[keep]
  negative <- s$counts
  bad <- which(s$samples == "c")[3]
  negative[2, bad] <- -1
  cases <- list(
    too_few_cells = list(x = counts, samples = samples, failed = "b", reason = "Too few cells in sample b"),
    # The cell at fault is named by its column in `x`, not within its sample.
    bad_counts_on_disk = list(x = on_disk(negative), samples = s$samples, failed = "c",
                              reason = paste0("has negative counts \\(first in cell ", bad, ", "))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_warning(res <- run(case$x, samples = case$samples, expected_rate = 0.1),
                   paste0("1 of 3 samples failed.*", case$failed), class = "pairsieve_sample_warning")
    p <- res$params
    failed <- p$sample == case$failed
    expect_identical(p$status, ifelse(failed, "failed", "ok"), info = name)
    expect_match(p$error[failed], case$reason, info = name)
    expect_true(all(is.na(p$error[!failed])), info = name)
    lost <- case$samples == case$failed
    expect_true(all(is.na(res$cells$score[lost]) & is.na(res$cells$call[lost])), info = name)
    expect_true(all(is.na(res$embedding$real[lost, ])), info = name)
    for (other in setdiff(c("a", "b", "c"), case$failed)) {
      cells <- case$samples == other
      alone <- run(s$counts[, colnames(s$counts) %in% colnames(case$x)[cells]],
                   samples = case$samples[cells], expected_rate = 0.1)
      expect_identical(res$cells$score[cells], alone$cells$score, info = paste(name, other))
    }
    expect_output(print(res), paste("1 sample failed .*:", case$failed))
    # The other samples' cells can still be drawn, on any axes.
    if (requireNamespace("ggplot2", quietly = TRUE) && requireNamespace("uwot", quietly = TRUE)) {
      set.seed(1)
      for (method in c("pca", "umap")) {
        built <- ggplot2::ggplot_build(plot_embedding(res, method = method))$data
        drawn <- sum(vapply(built, function(d) sum(is.finite(d$x) & is.finite(d$y)), 1L))
        expect_identical(drawn, sum(!lost), info = paste(name, method))
      }
    }
  }
})

test_that("bad input on disk stops with an error naming the file or samples", {
  s <- study()
  gone <- on_disk(s$counts)
  unlink(HDF5Array::path(gone))
  expect_error(run(gone, samples = s$samples), "which does not exist", class = "pairsieve_input_error")

  not_hdf5 <- on_disk(s$counts)
  writeLines("not an HDF5 file", HDF5Array::path(not_hdf5))
  expect_error(run(not_hdf5, samples = s$samples), "cannot be read.*not in the HDF5 format",
               class = "pairsieve_input_error")

  # A damaged stretch of the file: the samples whose columns lie there fail
  # when read, the others are returned; when none can be read, an error
  # names each.
  contiguous <- rep(c("a", "b", "c", "d"), each = 100)
  damaged <- on_disk(s$counts, chunkdim = c(nrow(s$counts), 100L))
  path <- HDF5Array::path(damaged)
  con <- file(path, "r+b")
  seek(con, floor(0.6 * file.size(path)), rw = "write")
  writeBin(as.raw(rep(0x55, 2000)), con)
  close(con)
  unreadable <- vapply(c("a", "b", "c", "d"), function(name) {
    inherits(try(as.matrix(damaged[, contiguous == name]), silent = TRUE), "try-error")
  }, logical(1))
  expect_true(any(unreadable) && !all(unreadable))
  expect_warning(res <- run(damaged, samples = contiguous), "samples? failed",
                 class = "pairsieve_sample_warning")
  expect_identical(res$params$status == "failed", unname(unreadable))
  expect_true(all(nzchar(res$params$error[unreadable])))
  err <- expect_error(run(damaged[, contiguous %in% names(which(unreadable))],
                          samples = contiguous[contiguous %in% names(which(unreadable))]),
                      "Every sample failed", class = "pairsieve_sample_error")
  for (name in names(which(unreadable))) expect_match(conditionMessage(err), paste0(name, ": "))

  # The same in a 10x-layout file of compressed chunks: every reader fails
  # for the samples whose chunks the damage hit, with a reason, and reads
  # the others as they are.
  tenx <- on_disk_tenx(s$counts, chunk = 700)
  path <- HDF5Array::path(tenx)
  con <- file(path, "r+b")
  seek(con, floor(0.6 * file.size(path)), rw = "write")
  writeBin(as.raw(rep(0x55, 2000)), con)
  close(con)
  old_option <- options(pairsieve.read_with_rhdf5 = NULL)
  on.exit(options(old_option), add = TRUE)
  outcomes <- lapply(readers(), function(reader) {
    options(pairsieve.read_with_rhdf5 = reader)
    vapply(c("a", "b", "c", "d"), function(name) {
      counts <- tryCatch(pairsieve:::read_sample(tenx[, contiguous == name], threads = 2L),
                         error = function(e) conditionMessage(e))
      if (is.character(counts)) return(nzchar(counts))
      expect_identical(counts, s$counts[, contiguous == name], info = name)
      NA
    }, logical(1))
  })
  for (outcome in outcomes) {
    expect_identical(!is.na(outcome), !is.na(outcomes[[1]]))
    expect_true(any(is.na(outcome)) && all(outcome[!is.na(outcome)]))
    expect_false(all(is.na(outcome)))
  }
})

# The processes among `pids` (of this machine) still running after up to
# `wait` seconds: none, once a study has ended them.
still_running <- function(pids, wait = 5) {
  pids <- unique(pids[!is.na(pids) & pids != Sys.getpid()])
  deadline <- Sys.time() + wait
  repeat {
    alive <- pids[mapply(pairsieve:::process_alive, pids, vapply(pids, pairsieve:::process_start, ""))]
    if (length(alive) == 0 || Sys.time() > deadline) return(alive)
    Sys.sleep(0.1)
  }
}

# The study of study() with the worker of sample `kill` ending itself as a
# process killed by the system does (the test hook PAIRSIEVE_KILL_WORKER_OF).
run_killing <- function(kill, ...) {
  Sys.setenv(PAIRSIEVE_KILL_WORKER_OF = kill)
  on.exit(Sys.unsetenv("PAIRSIEVE_KILL_WORKER_OF"))
  s <- study()
  run(s$counts, samples = s$samples, expected_rate = 0.1, ...)
}

test_that("a killed worker loses only its sample, ends nothing else, and the engine runs the next study", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  s <- study()
  clean <- run(s$counts, samples = s$samples, expected_rate = 0.1)
  lost <- s$samples == "b"
  engines <- list(multicore = function() BiocParallel::MulticoreParam(2),
                  snow = function() BiocParallel::SnowParam(2))
  # A registry of jobs run by this machine's processes (batchtools notices
  # a dead job after about 30 s).
  if (requireNamespace("batchtools", quietly = TRUE)) {
    engines$batchtools <- function() BiocParallel::BatchtoolsParam(2, cluster = "multicore")
  }
  for (name in names(engines)) {
    engine <- suppressMessages(engines[[name]]())
    expect_warning(res <- suppressMessages(run_killing("b", BPPARAM = engine)),
                   "1 of 3 samples failed.*\"b\"", class = "pairsieve_sample_warning")
    expect_identical(res$params$status, c("ok", "failed", "ok"), info = name)
    reason <- res$params$error[2]
    expect_match(reason, "Its worker \\(process [0-9]+ on .+\\) ended while running it", info = name)
    expect_identical(res$cells[!lost, ], clean$cells[!lost, ], info = name)
    expect_true(all(is.na(res$cells$score[lost]) & is.na(res$cells$call[lost])), info = name)
    # The engine this call started is stopped: no worker outlives the study.
    killed <- as.integer(sub(".*process ([0-9]+) on.*", "\\1", reason))
    expect_length(still_running(c(killed, res$resources$pid)), 0)
    expect_false(BiocParallel::bpisup(engine), info = name)
    # The same engine runs the lost sample alone, which gives its answer.
    alone <- suppressMessages(run(s$counts[, lost], samples = s$samples[lost], expected_rate = 0.1,
                                  BPPARAM = engine))
    expect_identical(alone$cells$score, clean$cells$score[lost], info = name)
    expect_identical(alone$cells$call, clean$cells$call[lost], info = name)
  }

  # An engine started by the caller whose worker died before the call is
  # started again: the whole study runs, and the engine is up afterwards.
  engine <- BiocParallel::SnowParam(2)
  BiocParallel::bpstart(engine)
  on.exit(BiocParallel::bpstop(engine), add = TRUE)
  pids <- unlist(BiocParallel::bplapply(1:2, function(i) Sys.getpid(), BPPARAM = engine))
  tools::pskill(pids[1], tools::SIGKILL)
  Sys.sleep(0.5)
  res <- run(s$counts, samples = s$samples, expected_rate = 0.1, BPPARAM = engine)
  expect_identical(answer(res), answer(clean))
  expect_true(BiocParallel::bpisup(engine))
  expect_length(still_running(pids), 0)
  expect_identical(answer(run(s$counts, samples = s$samples, expected_rate = 0.1, BPPARAM = engine)),
                   answer(clean))
})

test_that("a study with a results folder keeps each finished sample and a rerun runs only the rest", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  s <- study()
  clean <- run(s$counts, samples = s$samples, expected_rate = 0.1)
  dir <- tempfile("results-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  expect_warning(first <- run_killing("b", BPPARAM = BiocParallel::MulticoreParam(2), results_dir = dir),
                 "1 of 3 samples failed", class = "pairsieve_sample_warning")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("sample-a.rds", "sample-c.rds"))

  # The rerun takes a and c from the folder (their runs' processes, not this
  # one) and runs b here: the answer of a clean run.
  again <- run(s$counts, samples = s$samples, expected_rate = 0.1, results_dir = dir)
  expect_identical(answer(again), answer(clean))
  expect_identical(again$resources$pid == Sys.getpid(), c(FALSE, TRUE, FALSE))
  expect_identical(again$resources$pid[-2], first$resources$pid[-2])
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), paste0("sample-", c("a", "b", "c"), ".rds"))

  # Results of another seed or other settings are never taken for this study.
  cases <- list(seed = list(seed = 2), rate = list(expected_rate = 0.05), pN = list(pN = 0.3))
  for (name in names(cases)) {
    args <- utils::modifyList(list(s$counts, samples = s$samples, expected_rate = 0.1, results_dir = dir),
                              cases[[name]])
    expect_error(do.call(run, args), "holds a result of sample \"a\" made from other counts, settings or seed",
                 class = "pairsieve_input_error", info = name)
  }
  expect_error(run(s$counts, results_dir = dir), "give `samples` too", class = "pairsieve_input_error")
})

test_that("an interrupted study ends its workers and leaves nothing in the working directory", {
  skip_if_not_installed("BiocParallel")
  skip_on_os(c("windows", "mac"))
  s <- study()
  # This session's child processes still running (zombies have ended).
  children <- function() {
    pids <- as.integer(list.files("/proc", pattern = "^[0-9]+$"))
    Filter(function(pid) {
      fields <- pairsieve:::process_stat(pid)
      length(fields) >= 2 && !fields[1] %in% c("Z", "X") && fields[2] == as.character(Sys.getpid())
    }, pids)
  }
  engines <- list(multicore = function() BiocParallel::MulticoreParam(2))
  if (requireNamespace("batchtools", quietly = TRUE)) {
    engines$batchtools <- function() BiocParallel::BatchtoolsParam(2, cluster = "multicore")
  }
  wd <- tempfile("wd-")
  dir.create(wd)
  old <- setwd(wd)
  on.exit(setwd(old), add = TRUE)
  # The worker of sample a hangs, so the study is still running when the
  # interrupt arrives: it is sent half a second after that worker has left
  # its mark in the study's folder of marks (or after a minute). The whole
  # command runs apart from this session, which ignores interrupts for as
  # long as system() waits on its shell.
  Sys.setenv(PAIRSIEVE_STALL_WORKER_OF = "a")
  on.exit(Sys.unsetenv("PAIRSIEVE_STALL_WORKER_OF"), add = TRUE)
  send_interrupt <- sprintf(paste0(
    "(i=0; until ls '%s'/pairsieve-study-*/1-* >/dev/null 2>&1 || [ $i -ge 600 ]; ",
    "do sleep 0.1; i=$((i+1)); done; sleep 0.5; kill -INT %d)"), tempdir(), Sys.getpid())
  for (name in names(engines)) {
    before <- children()
    engine <- suppressMessages(engines[[name]]())
    system(send_interrupt, wait = FALSE)
    outcome <- tryCatch(suppressMessages(run(s$counts, samples = s$samples, BPPARAM = engine)),
                        interrupt = function(i) "interrupted")
    expect_identical(outcome, "interrupted", info = name)
    deadline <- Sys.time() + 5
    while (length(setdiff(children(), before)) > 0 && Sys.time() < deadline) Sys.sleep(0.1)
    expect_length(setdiff(children(), before), 0)
    expect_length(list.files(wd, all.files = TRUE, no.. = TRUE), 0)
    expect_false(BiocParallel::bpisup(engine), info = name)
  }
})

test_that("workers x threads beyond this machine's cores draw a warning", {
  skip_if_not_installed("BiocParallel")
  cores <- parallel::detectCores()
  cases <- list(
    list(param = BiocParallel::MulticoreParam(cores), threads = 1, local = cores, warns = FALSE),
    list(param = BiocParallel::MulticoreParam(cores), threads = 2, local = cores, warns = TRUE),
    list(param = BiocParallel::SnowParam(1), threads = cores + 1, local = 1, warns = TRUE),
    list(param = BiocParallel::SnowParam(c("node1", "node2")), threads = cores, local = 0, warns = FALSE),
    list(param = BiocParallel::SerialParam(), threads = cores, local = 1, warns = FALSE)
  )
  for (case in cases) {
    label <- paste(class(case$param)[1], case$threads)
    expect_identical(pairsieve:::local_workers(case$param), as.integer(case$local), info = label)
    check <- function() pairsieve:::check_bpparam(case$param, case$threads)
    if (case$warns) {
      expect_warning(check(), "compete for the cores", class = "pairsieve_oversubscribed_warning")
    } else {
      expect_no_warning(check())
    }
  }
  expect_error(run(small_set()$counts, samples = study()$samples, BPPARAM = 2),
               "must be a BiocParallel engine", class = "pairsieve_input_error")
})
