metadata <- function() .Call("wrap__get_pairsieve_metadata", PACKAGE = "pairsieve")
wrappers <- function(use_symbols, package_name) {
  .Call("wrap__make_pairsieve_wrappers", use_symbols, package_name, PACKAGE = "pairsieve")
}

routines <- c("rs_build_doublets", "rs_find_neighbors", "rs_compute_pann", "rs_pann_sweep",
              "get_pairsieve_metadata", "make_pairsieve_wrappers", "rs_check_counts",
              "rs_prepare_real", "rs_embed_simulation", "rs_coexpression_scores",
              "rs_pann_sweep_cells", "rs_sample_evidence", "rs_live_workers", "rs_count_buffer",
              "rs_gather_stretches", "rs_release_buffers", "rs_empty_buffer_pool",
              "rs_reads_hdf5", "rs_read_stretches", "rs_hdf5_storage", "rs_check_rows", "rs_neighbour_sums",
              "rs_return_free_memory")
visible <- routines[-(5:6)]

# The documentation of the first six routines is fixed; that of the rest is
# read from the metadata itself, whose one source is the routine table.
fixed_docs <- c(
  paste(" Build doublets from dgCMatrix slots and 1-based parent cell indices",
        " (drawn in R, so `set.seed()` controls them). Returns the doublet matrix",
        " slots.", " @noRd", sep = "\n"),
  " k nearest neighbours of the first `n_real` rows, 1-based.\n @noRd",
  " pANN for the first `n_real` rows.\n @noRd",
  " pANN for the first `n_real` rows at each k in `ks`: an n_real x length(ks)\n matrix.\n @noRd",
  "Metadata access function.",
  "Wrapper generator.")

# The wrapper text the generator must write for the visible routines, from
# each one's documentation and arguments: roxygen lines, then a function
# that calls the routine by symbol or by name.
expected_wrappers <- function(by_name) {
  funs <- metadata()$functions
  paste0(unlist(lapply(funs[-(5:6)], function(f) {
    args <- paste(vapply(f$args, `[[`, "", "name"), collapse = ", ")
    call_args <- if (nzchar(args)) paste0(", ", args) else ""
    target <- if (by_name) paste0('"', f$c_name, '"') else f$c_name
    package <- if (by_name) ', PACKAGE = "pairsieve"' else ""
    doc <- paste0("#'", strsplit(f$doc, "\n", fixed = TRUE)[[1]], "\n", collapse = "")
    paste0(doc, f$r_name, " <- function(", args, ") .Call(", target, call_args, package, ")\n\n")
  })), collapse = "")
}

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

test_that("metadata carries the fixed documentation texts exactly", {
  docs <- lapply(metadata()$functions, `[[`, "doc")
  expect_identical(docs[1:6], as.list(fixed_docs))
  # Every other routine says what it does, as roxygen lines that stay out
  # of the package's documentation.
  for (doc in docs[-(1:6)]) expect_match(doc, "^ [A-Za-z`].*\n @noRd$")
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
    c("i", "p", "x", "n_genes", "n_cells", "real", "plan", "sample"),
    character(0),
    c("type", "length"),
    c("from", "to", "from_range", "stretch_start", "to_start", "width"),
    "buffers",
    character(0),
    character(0),
    c("path", "dataset", "first", "width", "to_start", "to", "limits", "threads"),
    c("path", "dataset"),
    c("rows", "pointers", "n_rows"),
    c("nearest", "weights", "values"),
    character(0)))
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
            first = "doubles", limits = "doubles", rows = "robj", pointers = "doubles", n_rows = "int",
            real = "list", plan = "list", sample = "list", nearest = "robj", weights = "doubles",
            values = "doubles")
  kind <- kind[names(label)]
  expect_identical(outer(label, label, `==`), outer(kind, kind, `==`))

  returns <- vapply(funs, `[[`, "", "return_type")
  expect_identical(returns[5], "Metadata")
  expect_length(unique(returns[-(5:6)]), 1L)
  expect_length(unique(returns[4:6]), 3L)
})

test_that("the wrapper text holds the visible routines exactly", {
  expect_identical(wrappers(TRUE, "pairsieve"), expected_wrappers(by_name = FALSE))
  expect_identical(wrappers(FALSE, "pairsieve"), expected_wrappers(by_name = TRUE))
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
