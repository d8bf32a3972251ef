metadata <- function() .Call("wrap__get_pairsieve_metadata", PACKAGE = "pairsieve")
wrappers <- function(use_symbols, package_name) {
  .Call("wrap__make_pairsieve_wrappers", use_symbols, package_name, PACKAGE = "pairsieve")
}

routines <- c("rs_build_doublets", "rs_find_neighbors", "rs_compute_pann", "rs_pann_sweep",
              "get_pairsieve_metadata", "make_pairsieve_wrappers", "rs_check_counts",
              "rs_prepare_real", "rs_embed_simulation", "rs_coexpression_scores",
              "rs_pann_sweep_cells", "rs_live_workers", "rs_count_buffer",
              "rs_gather_stretches", "rs_release_buffers", "rs_empty_buffer_pool",
              "rs_reads_hdf5", "rs_read_stretches", "rs_hdf5_storage", "rs_check_rows")
visible <- routines[-(5:6)]

# Documentation lines of the routines after the hidden two.
check_counts_doc <- c(
  " The first stored value of dgCMatrix slots that is not a count: `problem`",
  " (\"\", \"NA\", \"NaN\", \"infinite\" or \"negative\") and its 1-based `cell`;",
  " then `fraction_cell`, the first cell with a value that is not a whole",
  " number, and `empty_cell`, the first cell without counts (each 0 if",
  " none), and `has_zero`, whether zeros are stored.", " @noRd")
prepare_real_doc <- c(
  " Library sizes of the cells of dgCMatrix slots and the per-gene sums of",
  " their log-normalised values and squared values.", " @noRd")
embed_simulation_doc <- c(
  " Principal components of the real cells (with the statistics of",
  " `rs_prepare_real`) and of the doublets of the 1-based parents `cell_a`,",
  " `cell_b`, over the 1-based rows `genes` or, when empty, the",
  " `n_top_genes` most variable genes, each centred and,",
  " with `scale_genes`, scaled to unit variance; `start` starts the",
  " eigensolver. Returns `pcs` (a points x components matrix, NULL when",
  " fewer than two genes vary) and the selected `genes`, 1-based.", " @noRd")
coexpression_doc <- c(
  " Co-expression score of every cell over the `n_top_genes` genes of largest",
  " variance among the cells (from the per-gene sums of `rs_prepare_real`),",
  " with pair weights from the same cells, followed by the score of the",
  " doublet of each pair of 1-based cells `cell_a`, `cell_b` (empty for",
  " none) with the same weights.", " @noRd")
coexpression_args <- "i, p, x, n_genes, n_cells, sum, sum_squares, n_top_genes, cell_a, cell_b, threads"
sweep_cells_doc <- c(
  " pANN of the real rows `cells` (1-based, increasing) at each k in `ks`,",
  " among all rows of `pcs` (the first `n_real` real): a length(cells) x",
  " length(ks) matrix.", " @noRd")
sweep_cells_args <- "pcs, n_real, ks, cells, threads"
live_workers_doc <- c(
  " Number of worker threads of the native pools alive in this process: 0",
  " whenever no call is running.", " @noRd")
# The count buffers' routines and the reader that fills them: documentation
# lines and arguments.
buffer_routines <- list(
  rs_count_buffer = list(doc = c(
    " A count buffer: an integer or double vector of `length` whose values",
    " live outside R's heap, in a block reused from an earlier sample when one",
    " is free. Its values are unset until written.", " @noRd"), args = "type, length"),
  rs_gather_stretches = list(doc = c(
    " Copies into the count buffer `to` what `from` holds of each stretch:",
    " `from` holds the `from_range[2]` values of a sequence from 0-based",
    " position `from_range[1]`; stretch k is `width[k]` values from",
    " `stretch_start[k]`, and goes to `to_start[k]`. Integers and doubles",
    " convert.", " @noRd"), args = "from, to, from_range, stretch_start, to_start, width"),
  rs_release_buffers = list(doc = c(
    " Gives the count buffers in the list `buffers` back for later samples;",
    " reading them afterwards is an error. Returns how many were given back.", " @noRd"),
    args = "buffers"),
  rs_empty_buffer_pool = list(doc = c(
    " Frees the blocks kept for later samples' count buffers; returns their",
    " bytes.", " @noRd"), args = ""),
  rs_reads_hdf5 = list(doc = c(
    " Whether this build reads HDF5 files itself (HDF5 was found when it was",
    " built).", " @noRd"), args = ""),
  rs_read_stretches = list(doc = c(
    " Reads stretches of the one-dimensional dataset `dataset` of the HDF5",
    " file `path` into the count buffer `to`: stretch k is `width[k]` values",
    " from 0-based position `first[k]`, and goes to `to_start[k]`. Integers",
    " and doubles convert. With `limits` = (gap, piece, batch), stretches",
    " within gap values are read as one span, in pieces of about piece",
    " values, whole chunks of the file; deflated chunks are inflated on",
    " `threads` workers, about batch values at a time.", " @noRd"),
    args = "path, dataset, first, width, to_start, to, limits, threads"),
  rs_hdf5_storage = list(doc = c(
    " How the one-dimensional dataset `dataset` of the HDF5 file `path` is",
    " stored: a list of `external` (its first external file that is not a",
    " regular file, or \"\"), `external_files`, `chunked`, chunks `needed`,",
    " chunks `written` (NA if unknown) and `bytes` stored.", " @noRd"),
    args = "path, dataset"),
  rs_check_rows = list(doc = c(
    " The first row index of the slots `rows` and `pointers` (p) that is NA,",
    " negative, not below `n_rows`, out of order or repeated in its column:",
    " problem (1 to 5), column, entry, value and the value before; NULL if",
    " none.", " @noRd"),
    args = "rows, pointers, n_rows"))
roxygen <- function(doc) paste0("#'", doc, "\n", collapse = "")
# The wrapper text of the buffer routines, calling by symbol or by name.
buffer_wrappers <- function(by_name) {
  paste0(unlist(lapply(names(buffer_routines), function(name) {
    r <- buffer_routines[[name]]
    call_args <- if (nzchar(r$args)) paste0(", ", r$args) else ""
    target <- if (by_name) paste0('"wrap__', name, '"') else paste0("wrap__", name)
    package <- if (by_name) ', PACKAGE = "pairsieve"' else ""
    paste0(roxygen(r$doc), name, " <- function(", r$args, ") .Call(", target, call_args,
           package, ")\n", "\n")
  })), collapse = "")
}
embed_simulation_args <- paste("i, p, x, n_genes, n_cells, library_size, sum, sum_squares,",
                               "cell_a, cell_b, n_pcs, n_top_genes, genes, start, scale_genes, threads")

wrappers_with_symbols <- paste0(
  "#' Build doublets from dgCMatrix slots and 1-based parent cell indices\n",
  "#' (drawn in R, so `set.seed()` controls them). Returns the doublet matrix\n",
  "#' slots.\n",
  "#' @noRd\n",
  "rs_build_doublets <- function(i, p, x, n_genes, n_cells, cell_a, cell_b, threads) ",
  ".Call(wrap__rs_build_doublets, i, p, x, n_genes, n_cells, cell_a, cell_b, threads)\n",
  "\n",
  "#' k nearest neighbours of the first `n_real` rows, 1-based.\n",
  "#' @noRd\n",
  "rs_find_neighbors <- function(pcs, n_real, k, threads) .Call(wrap__rs_find_neighbors, pcs, n_real, k, threads)\n",
  "\n",
  "#' pANN for the first `n_real` rows.\n",
  "#' @noRd\n",
  "rs_compute_pann <- function(pcs, n_real, k, threads) .Call(wrap__rs_compute_pann, pcs, n_real, k, threads)\n",
  "\n",
  "#' pANN for the first `n_real` rows at each k in `ks`: an n_real x length(ks)\n",
  "#' matrix.\n",
  "#' @noRd\n",
  "rs_pann_sweep <- function(pcs, n_real, ks, threads) .Call(wrap__rs_pann_sweep, pcs, n_real, ks, threads)\n",
  "\n",
  roxygen(check_counts_doc),
  "rs_check_counts <- function(i, p, x, n_genes, n_cells) .Call(wrap__rs_check_counts, i, p, x, n_genes, n_cells)\n",
  "\n",
  roxygen(prepare_real_doc),
  "rs_prepare_real <- function(i, p, x, n_genes, n_cells, threads) .Call(wrap__rs_prepare_real, i, p, x, n_genes, n_cells, threads)\n",
  "\n",
  roxygen(embed_simulation_doc),
  "rs_embed_simulation <- function(", embed_simulation_args, ") .Call(wrap__rs_embed_simulation, ",
  embed_simulation_args, ")\n",
  "\n",
  roxygen(coexpression_doc),
  "rs_coexpression_scores <- function(", coexpression_args, ") .Call(wrap__rs_coexpression_scores, ",
  coexpression_args, ")\n",
  "\n",
  roxygen(sweep_cells_doc),
  "rs_pann_sweep_cells <- function(", sweep_cells_args, ") .Call(wrap__rs_pann_sweep_cells, ",
  sweep_cells_args, ")\n",
  "\n",
  roxygen(live_workers_doc),
  "rs_live_workers <- function() .Call(wrap__rs_live_workers)\n",
  "\n",
  buffer_wrappers(FALSE))

wrappers_with_names <- paste0(
  "#' Build doublets from dgCMatrix slots and 1-based parent cell indices\n",
  "#' (drawn in R, so `set.seed()` controls them). Returns the doublet matrix\n",
  "#' slots.\n",
  "#' @noRd\n",
  "rs_build_doublets <- function(i, p, x, n_genes, n_cells, cell_a, cell_b, threads) ",
  ".Call(\"wrap__rs_build_doublets\", i, p, x, n_genes, n_cells, cell_a, cell_b, threads, PACKAGE = \"pairsieve\")\n",
  "\n",
  "#' k nearest neighbours of the first `n_real` rows, 1-based.\n",
  "#' @noRd\n",
  "rs_find_neighbors <- function(pcs, n_real, k, threads) ",
  ".Call(\"wrap__rs_find_neighbors\", pcs, n_real, k, threads, PACKAGE = \"pairsieve\")\n",
  "\n",
  "#' pANN for the first `n_real` rows.\n",
  "#' @noRd\n",
  "rs_compute_pann <- function(pcs, n_real, k, threads) ",
  ".Call(\"wrap__rs_compute_pann\", pcs, n_real, k, threads, PACKAGE = \"pairsieve\")\n",
  "\n",
  "#' pANN for the first `n_real` rows at each k in `ks`: an n_real x length(ks)\n",
  "#' matrix.\n",
  "#' @noRd\n",
  "rs_pann_sweep <- function(pcs, n_real, ks, threads) ",
  ".Call(\"wrap__rs_pann_sweep\", pcs, n_real, ks, threads, PACKAGE = \"pairsieve\")\n",
  "\n",
  roxygen(check_counts_doc),
  "rs_check_counts <- function(i, p, x, n_genes, n_cells) ",
  ".Call(\"wrap__rs_check_counts\", i, p, x, n_genes, n_cells, PACKAGE = \"pairsieve\")\n",
  "\n",
  roxygen(prepare_real_doc),
  "rs_prepare_real <- function(i, p, x, n_genes, n_cells, threads) ",
  ".Call(\"wrap__rs_prepare_real\", i, p, x, n_genes, n_cells, threads, PACKAGE = \"pairsieve\")\n",
  "\n",
  roxygen(embed_simulation_doc),
  "rs_embed_simulation <- function(", embed_simulation_args, ") ",
  ".Call(\"wrap__rs_embed_simulation\", ", embed_simulation_args, ", PACKAGE = \"pairsieve\")\n",
  "\n",
  roxygen(coexpression_doc),
  "rs_coexpression_scores <- function(", coexpression_args, ") ",
  ".Call(\"wrap__rs_coexpression_scores\", ", coexpression_args, ", PACKAGE = \"pairsieve\")\n",
  "\n",
  roxygen(sweep_cells_doc),
  "rs_pann_sweep_cells <- function(", sweep_cells_args, ") ",
  ".Call(\"wrap__rs_pann_sweep_cells\", ", sweep_cells_args, ", PACKAGE = \"pairsieve\")\n",
  "\n",
  roxygen(live_workers_doc),
  "rs_live_workers <- function() .Call(\"wrap__rs_live_workers\", PACKAGE = \"pairsieve\")\n",
  "\n",
  buffer_wrappers(TRUE))

test_that("metadata lists the routines in table order", {
  meta <- metadata()
  expect_identical(names(meta), c("name", "functions", "impls"))
  expect_identical(meta$name, "pairsieve")
  expect_identical(meta$impls, list())
  expect_null(names(meta$functions))
  expect_length(meta$functions, length(routines))

  fields <- c("doc", "mod_name", "r_name", "c_name", "args", "return_type", "hidden", "invisible")
  for (f in meta$functions) {
    expect_length(f, 9L)
    expect_identical(names(f)[-2], fields)
    expect_false(names(f)[2] %in% c("", fields))
    expect_identical(f[[2]], f$r_name)
  }
  get <- function(field) lapply(meta$functions, `[[`, field)
  expect_identical(get("r_name"), as.list(routines))
  expect_identical(get("mod_name"), as.list(routines))
  expect_identical(get("c_name"), as.list(paste0("wrap__", routines)))
  expect_identical(get("hidden"), as.list(seq_along(routines) %in% 5:6))
  expect_identical(get("invisible"), rep(list(NA), length(routines)))
})

test_that("metadata carries the documentation texts exactly", {
  docs <- c(
    paste(" Build doublets from dgCMatrix slots and 1-based parent cell indices",
          " (drawn in R, so `set.seed()` controls them). Returns the doublet matrix",
          " slots.", " @noRd", sep = "\n"),
    " k nearest neighbours of the first `n_real` rows, 1-based.\n @noRd",
    " pANN for the first `n_real` rows.\n @noRd",
    " pANN for the first `n_real` rows at each k in `ks`: an n_real x length(ks)\n matrix.\n @noRd",
    "Metadata access function.",
    "Wrapper generator.",
    paste(check_counts_doc, collapse = "\n"),
    paste(prepare_real_doc, collapse = "\n"),
    paste(embed_simulation_doc, collapse = "\n"),
    paste(coexpression_doc, collapse = "\n"),
    paste(sweep_cells_doc, collapse = "\n"),
    paste(live_workers_doc, collapse = "\n"),
    vapply(buffer_routines, function(r) paste(r$doc, collapse = "\n"), "", USE.NAMES = FALSE))
  expect_identical(lapply(metadata()$functions, `[[`, "doc"), as.list(docs))
})

test_that("arguments and type labels follow the routine table", {
  funs <- metadata()$functions
  arg_names <- lapply(funs, function(f) vapply(f$args, `[[`, "", "name"))
  expect_identical(arg_names, list(
    c("i", "p", "x", "n_genes", "n_cells", "cell_a", "cell_b", "threads"),
    c("pcs", "n_real", "k", "threads"),
    c("pcs", "n_real", "k", "threads"),
    c("pcs", "n_real", "ks", "threads"),
    character(0),
    c("use_symbols", "package_name"),
    c("i", "p", "x", "n_genes", "n_cells"),
    c("i", "p", "x", "n_genes", "n_cells", "threads"),
    c("i", "p", "x", "n_genes", "n_cells", "library_size", "sum", "sum_squares", "cell_a",
      "cell_b", "n_pcs", "n_top_genes", "genes", "start", "scale_genes", "threads"),
    c("i", "p", "x", "n_genes", "n_cells", "sum", "sum_squares", "n_top_genes", "cell_a",
      "cell_b", "threads"),
    c("pcs", "n_real", "ks", "cells", "threads"),
    character(0),
    c("type", "length"),
    c("from", "to", "from_range", "stretch_start", "to_start", "width"),
    "buffers",
    character(0),
    character(0),
    c("path", "dataset", "first", "width", "to_start", "to", "limits", "threads"),
    c("path", "dataset"),
    c("rows", "pointers", "n_rows")))
  expect_identical(funs[[5]]$args, list())
  for (f in funs) {
    expect_null(names(f$args))
    for (a in f$args) expect_identical(names(a), c("name", "arg_type"))
  }

  # Two labels are equal exactly when their kinds are.
  args <- unlist(lapply(funs, `[[`, "args"), recursive = FALSE)
  label <- setNames(vapply(args, `[[`, "", "arg_type"), vapply(args, `[[`, "", "name"))
  kind <- c(i = "robj", p = "robj", x = "robj", n_genes = "int", n_cells = "int",
            n_real = "int", k = "int", threads = "int", ks = "ints", cell_a = "ints",
            cell_b = "ints", pcs = "matrix", use_symbols = "logical", scale_genes = "logical",
            package_name = "text",
            library_size = "doubles", sum = "doubles", sum_squares = "doubles", n_pcs = "int",
            n_top_genes = "int", genes = "ints", start = "doubles", cells = "ints", type = "text", length = "int",
            from = "robj", to = "robj", from_range = "doubles", stretch_start = "doubles",
            to_start = "doubles",
            width = "doubles", buffers = "robj", path = "text", dataset = "text",
            first = "doubles", limits = "doubles", rows = "robj", pointers = "doubles", n_rows = "int")
  kind <- kind[names(label)]
  expect_identical(outer(label, label, `==`), outer(kind, kind, `==`))

  returns <- vapply(funs, `[[`, "", "return_type")
  expect_identical(returns[5], "Metadata")
  expect_length(unique(returns[-(5:6)]), 1L)
  expect_length(unique(returns[4:6]), 3L)
})

test_that("the wrapper text holds the visible routines exactly", {
  expect_identical(wrappers(TRUE, "pairsieve"), wrappers_with_symbols)
  expect_identical(wrappers(FALSE, "pairsieve"), wrappers_with_names)
  # a symbol names the package; with symbols no package is named at all
  expect_identical(wrappers(FALSE, as.name("pairsieve")), wrappers(FALSE, "pairsieve"))
  expect_identical(wrappers(TRUE, "other"), wrappers(TRUE, "pairsieve"))

  for (text in list(wrappers(TRUE, "pairsieve"), wrappers(FALSE, "pairsieve"))) {
    defs <- parse(text = text, keep.source = FALSE)
    expect_identical(vapply(defs, function(e) as.character(e[[2]]), ""), visible)
  }
})

test_that("the package name is written as an R string that reads back as itself", {
  package_arg <- function(text) {
    defs <- parse(text = text, keep.source = FALSE)
    vapply(defs, function(e) eval(body(eval(e))$PACKAGE), "")
  }
  expect_true(grepl(', PACKAGE = "")', wrappers(FALSE, ""), fixed = TRUE))
  expect_identical(package_arg(wrappers(FALSE, "")), rep("", length(visible)))
  for (name in c('a"b\\c', '\\', '"', "x\\\"y")) {
    expect_identical(package_arg(wrappers(FALSE, name)), rep(name, length(visible)), info = name)
  }
  expect_identical(package_arg(wrappers(FALSE, quote(pkg))), rep("pkg", length(visible)))
})

test_that("unconvertible generator arguments end in an R error", {
  bad <- list(
    list(NA, "pairsieve"), list("yes", "pairsieve"), list(c(TRUE, FALSE), "pairsieve"),
    list(logical(0), "pairsieve"), list(NULL, "pairsieve"), list(1L, "pairsieve"),
    list(FALSE, NA_character_), list(FALSE, 1), list(FALSE, c("a", "b")),
    list(FALSE, character(0)), list(FALSE, NULL), list(FALSE, list("a")))
  for (args in bad) {
    expect_error(wrappers(args[[1]], args[[2]]), info = paste(deparse(args), collapse = ""))
  }
})

test_that("R/wrappers.R is the generator's output", {
  path <- file.path(testthat::test_path(), "..", "..", "R", "wrappers.R")
  skip_if_not(file.exists(path), "package sources not available")
  on_disk <- readChar(path, file.size(path), useBytes = TRUE)
  expect_identical(on_disk, wrappers(TRUE, "pairsieve"))
})
