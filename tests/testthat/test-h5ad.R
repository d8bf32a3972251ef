# AnnData files: counts of every layout and type read as they are in
# memory, a CSR matrix read from its stretches by either reader, runs equal
# to runs in memory, and damaged files refused in the file's words.

# The ways this build reads stretches of a file, as values of the option
# `pairsieve.read_with_rhdf5`.
h5ad_readers <- function() c(if (pairsieve:::rs_reads_hdf5()) c(native = FALSE), rhdf5 = TRUE)

# Files of the fixture's counts: 40 genes x 12 cells, named.
h5ad_kinds <- function(counts) {
  logged <- counts
  logged@x <- log1p(logged@x / 3)
  list(
    csr_floats = list(path = write_h5ad(counts, data_type = "H5T_IEEE_F32LE"), stretched = TRUE),
    csr_integers_64_bit_indices = list(path = write_h5ad(counts, data_type = "H5T_STD_I32LE",
                                                         index_type = "H5T_STD_I64LE"), stretched = TRUE),
    csr_doubles_genes_indexed_by_ids = list(path = write_h5ad(counts, var_index = "gene_ids"), stretched = TRUE),
    csr_layer_under_log_values = list(path = write_h5ad(counts, layer = "counts", x = logged),
                                      layer = "counts", stretched = TRUE),
    csc_floats = list(path = write_h5ad(counts, layout = "csc", data_type = "H5T_IEEE_F32LE"), stretched = TRUE),
    dense_integers = list(path = write_h5ad(counts, layout = "dense", data_type = "H5T_STD_I32LE"),
                          stretched = FALSE),
    dense_layer = list(path = write_h5ad(counts, layout = "dense", layer = "counts", x = logged),
                       layer = "counts", stretched = FALSE))
}

test_that("an AnnData file's counts read as they are in memory, whatever its layout, type and layer", {
  skip_if_not_installed("HDF5Array")
  counts <- tenx_fixture()
  old <- options(pairsieve.read_with_rhdf5 = NULL)
  on.exit(options(old))
  for (name in names(kinds <- h5ad_kinds(counts))) {
    kind <- kinds[[name]]
    x <- h5ad_matrix(kind$path, layer = kind$layer)
    expect_identical(dimnames(x), dimnames(counts), info = name)
    # Sparse matrices are read as stretches of the file (of cells or of
    # genes), dense ones in blocks.
    expect_identical(!is.null(pairsieve:::stretched_columns(x[, 2:4])), kind$stretched, info = name)
    for (reader in names(h5ad_readers())) {
      options(pairsieve.read_with_rhdf5 = h5ad_readers()[[reader]])
      for (columns in list(seq_len(ncol(counts)), c(12, 3, 1, 7))) {
        got <- read_tenx_sample(x, columns)
        expect_identical(got, counts[, columns], info = paste(name, reader))
      }
    }
  }
})

test_that("a run on an AnnData file gives the scores of the same counts in memory", {
  skip_if_not_installed("HDF5Array")
  ex <- small_set()
  samples <- rep(c("b", "a"), length.out = ncol(ex$counts))
  reference <- run(ex$counts, expected_rate = 0.1)
  by_sample <- run(ex$counts, samples = samples, expected_rate = 0.1)
  csr <- write_h5ad(ex$counts, data_type = "H5T_IEEE_F32LE", obs = list(lane = factor(samples)))
  cases <- list(
    csr = list(x = h5ad_matrix(csr)),
    csr_by_sample = list(x = h5ad_matrix(csr), samples = samples, reference = by_sample),
    csc = list(x = h5ad_matrix(write_h5ad(ex$counts, layout = "csc"))),
    dense = list(x = h5ad_matrix(write_h5ad(ex$counts, layout = "dense", data_type = "H5T_STD_I32LE"))),
    layer = list(x = h5ad_matrix(write_h5ad(ex$counts, layer = "counts", x = ex$counts * 2), layer = "counts")),
    # HDF5Array's own constructor gives the same matrix (where it can open
    # the file: dense here).
    dense_by_hdf5array = list(x = HDF5Array::H5ADMatrix(write_h5ad(ex$counts, layout = "dense"))))
  for (name in names(cases)) {
    case <- cases[[name]]
    expected <- if (is.null(case$reference)) reference else case$reference
    res <- run(case$x, samples = case$samples, expected_rate = 0.1)
    expect_identical(res$cells, expected$cells, info = name)
  }
  # In a SingleCellExperiment, samples named by a column of the cell table.
  skip_if_not_installed("SingleCellExperiment")
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = h5ad_matrix(csr)),
                                                    colData = data.frame(lane = samples))
  expect_identical(run(sce, samples = "lane", expected_rate = 0.1)$pairsieve_score, by_sample$cells$score)
})

test_that("values that are no counts are refused as in memory", {
  skip_if_not_installed("HDF5Array")
  counts <- tenx_fixture()
  logged <- counts
  logged@x <- log1p(logged@x / 7)
  x <- h5ad_matrix(write_h5ad(logged))
  expect_identical(error_message(run(x)), error_message(run(logged)))
  expect_match(error_message(run(x)), "log-normalised", fixed = TRUE)
})

test_that("a damaged AnnData file is refused naming the file and the part that is wrong", {
  skip_if_not_installed("HDF5Array")
  counts <- tenx_fixture()
  p <- counts@p
  # A file written whole, then changed by `change`.
  damaged <- function(change, ...) {
    path <- write_h5ad(counts, ...)
    change(path)
    path
  }
  rewrite <- function(dataset, values) function(path) {
    rhdf5::h5delete(path, dataset)
    rhdf5::h5write(values, path, dataset)
  }
  not_hdf5 <- tempfile(fileext = ".h5ad")
  writeLines("not an HDF5 file", not_hdf5)
  cases <- list(
    list(not_hdf5, NULL, "cannot be read as an AnnData file: "),
    list(damaged(identity, layer = "raw", x = counts), "layers/counts",
         "is missing; the file's layers are `raw`", layer = "counts"),
    list(damaged(function(path) rhdf5::h5delete(path, "X")), "X", "is missing"),
    list(damaged(identity, attributes = list(`encoding-type` = "coo_matrix")), "X",
         "is stored as `coo_matrix`, neither a CSR nor a CSC matrix"),
    list(damaged(identity, attributes = list(shape = NULL)), "X", "has no attribute `shape` (its cells and genes)"),
    list(damaged(identity, attributes = list(shape = c(12, 40, 1))), "X",
         "has a `shape` that must hold two whole numbers (cells and genes), not 12, 40, 1"),
    list(damaged(identity, attributes = list(shape = c(11L, 40L))), "X", "holds 11 cells, but `obs` names 12"),
    list(damaged(identity, attributes = list(shape = c(12L, 41L))), "X", "holds 41 genes, but `var` names 40"),
    list(damaged(function(path) set_h5_attributes(path, "var", list(`_index` = "gene_ids"))), "var",
         "names `gene_ids` as its index, but has no such column"),
    list(damaged(rewrite("X/indptr", replace(p, 7, p[6] - 3L))), "X/indptr",
         sprintf("falls from %d to %d at cell 6", p[6], p[6] - 3L)),
    list(damaged(rewrite("X/indptr", p[-13])), "X/indptr", "holds 12 positions for 12 cells; it needs one more than the cells"),
    list(damaged(rewrite("X/data", c(counts@x, 1))), "X/indices",
         sprintf("holds %d values, but `X/data` holds %d", length(counts@x), length(counts@x) + 1)),
    list(damaged(rewrite("X/indices", as.character(counts@i))), "X/indices", "holds neither integers nor numbers"))
  for (case in cases) {
    e <- tryCatch(h5ad_matrix(case[[1]], layer = case$layer), error = function(e) e)
    info <- paste(case[[2]], case[[3]])
    expect_s3_class(e, "pairsieve_file_error")
    expect_identical(e$file, normalizePath(case[[1]]), info = info)
    expect_identical(e$dataset, case[[2]], info = info)
    where <- if (is.null(case[[2]])) basename(case[[1]]) else paste0("`", case[[2]], "` of ", basename(case[[1]]))
    expect_true(startsWith(one_line_message(e), paste(where, case[[3]])), info = one_line_message(e))
  }
})

test_that("a sparse file damaged after it was opened is refused by both readers alike when a sample is read", {
  skip_if_not_installed("HDF5Array")
  counts <- tenx_fixture()
  p <- counts@p
  c2 <- p[2] + 1
  # The same counts by gene (CSC): gene g's cells from gp[g] + 1 to gp[g + 1].
  by_gene <- Matrix::t(counts)
  gp <- by_gene@p
  cases <- list(
    csc_indices_beyond = list("X/indices", replace(by_gene@i, gp[5] + 3, 12L),
                              sprintf("gives gene 5 cell index 12, beyond its 12 cells (indices 0 to 11; entry %d)", gp[5] + 3),
                              layout = "csc"),
    csc_indptr_falls = list("X/indptr", replace(gp, 7, gp[6] - 2L),
                            sprintf("falls from %d to %d at gene 6", gp[6], gp[6] - 2L), layout = "csc"),
    indices_beyond = list("X/indices", replace(counts@i, p[5] + 3, 41L),
                          sprintf("gives cell 5 gene index 41, beyond its 40 genes (indices 0 to 39; entry %d)", p[5] + 3)),
    indices_unsorted = list("X/indices", replace(counts@i, c2 + 0:1, counts@i[c2 + 1:0]),
                            "lists the genes of cell 2 out of order"),
    indptr_falls = list("X/indptr", replace(p, 7, p[6] - 3L), sprintf("falls from %d to %d at cell 6", p[6], p[6] - 3L)),
    shape_changed = list("obs/_index", colnames(counts)[-1],
                         "now holds 11 cells x 40 genes, but the matrix opened from it has 40 genes x 12 cells; the file changed since: open it again"))
  for (name in names(cases)) {
    case <- cases[[name]]
    path <- write_h5ad(counts, layout = case$layout %||% "csr")
    x <- h5ad_matrix(path)
    rhdf5::h5delete(path, case[[1]])
    rhdf5::h5write(case[[2]], path, case[[1]])
    if (name == "shape_changed") set_h5_attributes(path, "X", list(shape = c(11L, 40L)))
    messages <- character(0)
    for (reader in h5ad_readers()) {
      e <- tryCatch(read_tenx_sample(x, c(2, 5, 6, 9), rhdf5 = reader), error = function(e) e)
      expect_s3_class(e, "pairsieve_file_error")
      messages <- c(messages, one_line_message(e))
    }
    expect_length(unique(messages), 1)
    expect_match(messages[1], case[[3]], fixed = TRUE, info = name)
  }
})

test_that("a column of the cell table is read as its values, categories as a factor", {
  skip_if_not_installed("HDF5Array")
  counts <- tenx_fixture()
  lane <- factor(rep(c("L2", "L1", NA), 4), levels = c("L2", "L1"))
  path <- write_h5ad(counts, obs = list(lane = lane, depth = as.numeric(1:12), tag = letters[1:12]))
  expect_identical(pairsieve:::h5ad_cell_column(path, "lane"), lane)
  expect_identical(pairsieve:::h5ad_cell_column(path, "depth"), as.numeric(1:12))
  expect_identical(pairsieve:::h5ad_cell_column(path, "tag"), letters[1:12])
  message <- error_message(pairsieve:::h5ad_cell_column(path, "batch"))
  expect_match(message, sprintf("^`samples` names no column of the cell table \\(obs\\) of '%s': \"batch\"\\.\n",
                                basename(path)))
  expect_match(message, "Its columns: \"lane\", \"depth\", and \"tag\".$")
})
