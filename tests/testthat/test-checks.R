# The text of the first error, warning or message that evaluating `expr`
# raises, with cli's line breaks undone, or NA when none.
condition_text <- function(expr) {
  text <- tryCatch({
    expr
    NA_character_
  }, error = conditionMessage, warning = conditionMessage, message = conditionMessage)
  gsub("\\s+", " ", text)
}

# Calls `fun` with each row's arguments and expects a message matching the
# row's pattern (NA: no error, warning nor message).
expect_messages <- function(fun, cases) {
  for (case in cases) {
    got <- condition_text(do.call(fun, case$args))
    info <- paste(deparse(case$args, width.cutoff = 500L, nlines = 2L), collapse = " ")
    if (is.na(case$pattern)) expect_identical(got, NA_character_, info = info)
    else expect_match(got, case$pattern, fixed = TRUE, info = info)
  }
}
case <- function(pattern, ...) list(args = list(...), pattern = pattern)

most_threads <- 4L * parallel::detectCores()

test_that("the search functions name the argument that is wrong", {
  pcs <- example_embedding(150, 50)
  too_many <- sprintf("`threads` must be at most %d (4 x the", most_threads)
  expect_messages(pann, list(
    case("`n_real` must be a whole number of at least 0.", pcs, NA, 3),
    case("`n_real` must be at most 200, not 250.", pcs, 250, 3),
    case("`k` must be a whole number.", pcs, 150, c(3, 4)),
    case("`k` must be from 1 to 199 (the number of points less one), not 200.", pcs, 150, 200),
    case("`pcs` must be a numeric matrix", as.data.frame(pcs), 150, 3),
    case("`pcs` has NA, NaN or infinite values.", replace(pcs, 7, Inf), 150, 3),
    case(too_many, pcs, 150, 3, threads = 20000),
    case(too_many, pcs, 150, 3, threads = 2^31),
    case("`threads` must be a whole number of at least 1.", pcs, 150, 3, threads = 0),
    case(NA, pcs, 150, 3, threads = most_threads)
  ))
  expect_messages(pann_sweep, list(
    case("`ks` must be whole numbers, none NA.", pcs, 150, c(5, NA)),
    case("`ks` must be from 1 to 199 (the number of points less one), not 0.", pcs, 150, c(5, 0))
  ))
  expect_messages(nearest_neighbors, list(
    case("`k` must be from 1 to 199", pcs, 150, 0),
    case(too_many, pcs, 150, 3, threads = 1e6)
  ))
})

test_that("counts that are not molecule counts are refused, the largest integer accepted", {
  counts <- Matrix::sparseMatrix(i = c(1, 2, 3, 1), j = c(1, 1, 2, 3), x = c(1, 2, 3, 4),
                                 dims = c(3, 3))
  with_value <- function(v) {
    counts@x[2] <- v
    list(counts, 2)
  }
  expect_messages(simulate_doublets, list(
    list(args = with_value(Inf), pattern = "`counts` has infinite counts (first in cell 1)."),
    list(args = with_value(1e300), pattern = "`counts` has counts above 2147483647 (2^31 - 1), more molecules than a droplet holds (first in cell 1)."),
    list(args = with_value(2^31), pattern = "`counts` has counts above 2147483647 (2^31 - 1), more molecules than a droplet holds (first in cell 1)."),
    list(args = with_value(NA), pattern = "`counts` has NA counts (first in cell 1)."),
    list(args = with_value(2^31 - 1), pattern = NA)
  ))
})

test_that("cell names: NA refused before any work, duplicates made unique with a warning", {
  ex <- small_set()
  named_na <- ex$counts
  colnames(named_na)[5] <- NA
  said <- character(0)
  got <- withCallingHandlers(
    condition_text(find_doublets(named_na, pK = 0.05)),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(got, "`x` has NA cell names (column names), at column 5.")
  expect_identical(said, character(0))

  twice <- ex$counts
  colnames(twice)[5] <- colnames(twice)[6]
  expect_warning(result <- find_doublets(twice, pK = 0.05, verbose = FALSE),
                 class = "pairsieve_input_warning")
  cells <- rownames(as.data.frame(result))
  expect_identical(cells, make.unique(colnames(twice)))
})

test_that("a matrix whose names say it is transposed is refused, with the fix", {
  counts <- Matrix::sparseMatrix(i = c(1, 2, 3, 1), j = c(1, 1, 2, 3), x = c(1, 2, 3, 4),
                                 dims = c(3, 3))
  named <- function(rows, cols) `dimnames<-`(counts, list(rows, cols))
  barcodes <- c("AAACCTGAGAAACCAT-1", "AAACCTGAGAAACCGC-1", "AAACCTGAGAAACCTA-1")
  ensembl <- c("ENSG00000243485", "ENSG00000237613.2", "ENSMUSG00000051951")
  fix <- "pass `t(counts)` instead"
  expect_messages(simulate_doublets, list(
    case("`counts` looks transposed: its rows are named like cell barcodes (\"AAACCTGAGAAACCAT-1\", ...).",
         named(barcodes, c("a", "b", "c")), 2),
    case(fix, named(barcodes, NULL), 2),
    case("`counts` looks transposed: its columns are named like gene identifiers (\"ENSG00000243485\", ...).",
         named(c("CD3E", "MS4A1", "LYZ"), ensembl), 2),
    case(fix, named(NULL, ensembl), 2),
    case(NA, named(ensembl, barcodes), 2),
    case(NA, named(NULL, NULL), 2)
  ))
  expect_error(find_doublets(named(barcodes, NULL)), class = "pairsieve_transposed_error")
})

test_that("a transposed real data set is refused, the real data sets are not", {
  files <- Sys.glob(test_path("..", "..", "bench", "data", "*.rds"))
  skip_if(length(files) == 0, "the benchmark data sets are not here")
  for (f in files) {
    counts <- readRDS(f)
    if (is.list(counts) && !is.null(counts$counts)) counts <- counts$counts
    expect_identical(condition_text(simulate_doublets(counts, 2)), NA_character_, info = f)
    expect_error(simulate_doublets(Matrix::t(counts), 2), "`counts` looks transposed",
                 fixed = TRUE, class = "pairsieve_input_error", info = f)
  }
})

test_that("a matrix whose totals say its columns are genes is refused, unless the user insists", {
  # Cells in rows and genes in columns, with names that say nothing: the
  # genes' totals spread hundreds of fold, the cells' a few fold.
  ex <- simulate_counts(n_cells = 300, n_genes = 800, seed = 2)
  flipped <- Matrix::t(ex$counts)
  detected <- flipped[, Matrix::colSums(flipped) > 0]
  unseen <- Matrix::Matrix(0, nrow(detected), 100, sparse = TRUE,
                           dimnames = list(rownames(detected), paste0("unseen", 1:100)))
  why <- "`x` looks transposed: its columns' total counts spread"
  cases <- list(
    list(x = detected, msg = why),
    # Genes detected in no cell, as columns, are empty columns among rows
    # that all hold counts.
    list(x = cbind(detected, unseen),
         msg = sprintf("100 of its %d columns hold no count while every row does", ncol(detected) + 100)),
    list(x = as.matrix(detected), msg = why)
  )
  for (case in cases) {
    err <- tryCatch(find_doublets(case$x, verbose = FALSE), error = identity)
    expect_s3_class(err, "pairsieve_transposed_error")
    expect_s3_class(err, "pairsieve_input_error")
    text <- gsub("\\s+", " ", conditionMessage(err))
    expect_match(text, case$msg, fixed = TRUE)
    expect_match(text, "options(pairsieve.genes_in_rows = TRUE)", fixed = TRUE)
  }
  # Insisting runs it, and the matrices the right way round are taken:
  # generated ones, the real example, and a 10x-like shape (many genes never
  # detected, a few thousand cells).
  old <- options(pairsieve.genes_in_rows = TRUE)
  set.seed(1)
  expect_s3_class(find_doublets(detected, expected_rate = 0.1, verbose = FALSE), "pairsieve_result")
  options(old)
  wide <- simulate_counts(n_cells = 3000, n_genes = 20000, depth = 2000, seed = 1)$counts
  for (counts in list(ex$counts, eccite_set()$counts, wide)) {
    expect_null(pairsieve:::shape_says_transposed(pairsieve:::scan_counts(counts)))
  }
})

test_that("a matrix edited past validity is refused at the door, saying what is wrong", {
  counts <- Matrix::sparseMatrix(i = c(1, 2, 3, 1), j = c(1, 1, 2, 3), x = c(1, 2, 3, 4),
                                 dims = c(3, 3), dimnames = list(NULL, c("a", "b", "c")))
  broken <- function(slot, value) {
    x <- counts
    methods::slot(x, slot, check = FALSE) <- value
    x
  }
  invalid <- "`counts` is not a valid <dgCMatrix>: "
  expect_messages(simulate_doublets, list(
    case(paste0(invalid, "first differences of 'p' slot exceed Dim[1]"), broken("p", c(0L, 9L, 3L, 4L)), 2),
    case(paste0(invalid, "'Dim' slot contains NA"), broken("Dim", c(3L, NA)), 2),
    case(paste0(invalid, "length of Dimnames[[2]] (2) is not equal to Dim[2] (3)"),
         broken("Dimnames", list(NULL, c("a", "b"))), 2),
    case(paste0(invalid, "'i' slot has elements not in {0,...,Dim[1]-1}"), broken("i", c(0L, 1L, 7L, 0L)), 2),
    case(paste0(invalid, "'i' and 'x' slots do not have equal length"), broken("x", c(1, 2, 3)), 2),
    case("build it again (for a sparse matrix, with `Matrix::sparseMatrix()`)", broken("Dim", c(3L, NA)), 2),
    case(NA, counts, 2)
  ))
  expect_error(find_doublets(broken("Dimnames", list(NULL, c("a", "b")))),
               class = "pairsieve_input_error")
})

test_that("a grouping with NA, as a value or as a factor level, is refused before any work", {
  ex <- small_set()
  n <- ncol(ex$counts)
  with_na_level <- factor(rep(c("A", NA), length.out = n), exclude = NULL)
  with_na_value <- replace(rep(c("A", "B"), length.out = n), 3, NA)
  cases <- list(
    case("`clusters` has NA values (first at cell 2, a factor level that is NA).", clusters = with_na_level),
    case("`samples` has NA values (first at cell 2, a factor level that is NA).", samples = with_na_level),
    case("`clusters` has NA values (first at cell 3).", clusters = with_na_value),
    case("`samples` has NA values (first at cell 3).", samples = factor(with_na_value)),
    case("`clusters` has NA values (first at cell 2, a factor level that is NA).",
         clusters = addNA(factor(rep(c("A", NA), length.out = n))))
  )
  said <- character(0)
  withCallingHandlers(
    expect_messages(function(...) find_doublets(ex$counts, expected_rate = 0.1, pK = 0.05, ...), cases),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(said, character(0))
})

test_that("ambient-corrected counts are taken as counts, with a message; normalised values are refused", {
  ex <- small_set()
  corrected <- ex$counts
  set.seed(2)
  corrected@x <- pmax(corrected@x - stats::runif(length(corrected@x), 0, 0.4), 0.05)
  log_normalised <- ex$counts
  log_normalised@x <- log1p(1e4 * log_normalised@x / rep(Matrix::colSums(ex$counts), diff(ex$counts@p)))
  per_10k <- ex$counts
  per_10k@x <- 1e4 * per_10k@x / rep(Matrix::colSums(ex$counts), diff(ex$counts@p))
  negative_after <- corrected
  negative_after@x[length(negative_after@x)] <- -1
  expect_messages(function(...) simulate_doublets(..., n_doublets = 2), list(
    case("`counts` has counts that are not whole numbers (first in cell 1, \"cell_1\"), as counts corrected for ambient RNA have; they are used as they are.",
         corrected),
    case("`counts` must hold counts; it looks log-normalised: it has fractions (first in cell 1, \"cell_1\") and no value above 20.",
         log_normalised),
    case("`counts` must hold counts; it looks normalised: it has fractions (first in cell 1, \"cell_1\") and every cell sums to 10000.",
         per_10k),
    case("`counts` has negative counts (first in cell 400, \"cell_400\").", negative_after),
    case(NA, ex$counts)
  ))
  expect_error(simulate_doublets(log_normalised, 2), class = "pairsieve_input_error")

  # Corrected counts are scored as counts: the doublets still stand out.
  set.seed(1)
  expect_message(res <- find_doublets(corrected, expected_rate = 0.1, verbose = FALSE),
                 class = "pairsieve_fractional_counts")
  expect_gt(auroc(res$cells$score, ex$is_doublet), 0.85)
  expect_identical(sum(res$cells$call == "Doublet"), 40L)
})

test_that("messages print numbers in full, with the digits that tell them from their limit", {
  ex <- small_set()
  expect_messages(function(...) find_doublets(ex$counts, pK = 0.05, ...), list(
    case("`pN` must be at most 0.9, not 0.9000001.", pN = 0.9000001),
    case("`pN` must be at most 0.9, not 0.900000000001.", pN = 0.9 + 1e-12),
    case("`threads` must be at most", threads = 1e6),
    case("not 1000000.", threads = 1e6),
    case("`n_genes` must be at most 2147483647, not 10000000000.", n_genes = 1e10),
    case("`verbose` must be TRUE or FALSE.", verbose = NA),
    case("`verbose` must be TRUE or FALSE.", verbose = "yes"),
    case("`verbose` must be TRUE or FALSE.", verbose = NULL),
    case("`verbose` must be TRUE or FALSE.", verbose = c(TRUE, FALSE))
  ))
  expect_messages(function(...) sweep_pk(ex$counts[, 1:100], pN = c(0.1, 0.2), ...), list(
    case("Leaving out pK 0.0005 and 0.001: fewer than 5 neighbours with 100 cells.",
         pK = c(0.0005, 0.001, 0.1)),
    case("`verbose` must be TRUE or FALSE.", verbose = "yes")
  ))
})

test_that("the examples' helpers check their arguments", {
  expect_messages(example_embedding, list(
    case("`n_real` must be a whole number of at least 1.", n_real = 0),
    case("`n_real` must be a whole number of at least 1.", n_real = 2.5),
    case("`n_artificial` must be a whole number of at least 0.", n_artificial = -1),
    case("`n_dims` must be a whole number of at least 1.", n_dims = NA),
    case(NA, n_real = 3, n_artificial = 0, n_dims = 1)
  ))
  expect_messages(bimodality_coefficient, list(
    case("`x` must be a numeric vector.", "a"),
    case(NA, c(1, 2, NA, 4, 5))
  ))
})

test_that("simulate_doublets and simulate_counts check every argument", {
  ex <- small_set()
  none <- simulate_doublets(ex$counts, 0)
  expect_identical(dim(none$counts), c(nrow(ex$counts), 0L))
  expect_identical(none$parent_a, integer(0))
  expect_messages(simulate_doublets, list(
    case("`n_doublets` must be a whole number of at least 0.", ex$counts, -1),
    case("`n_doublets` must be at most 2147483647", ex$counts, 2^31),
    case("`threads` must be at most", ex$counts, 5, threads = 1e6)
  ))
  expect_messages(function(...) simulate_counts(n_cells = 50, n_genes = 40, ...), list(
    case("`depth` must be a finite number greater than 0.", depth = -5),
    case("`depth` must be a finite number greater than 0.", depth = NA),
    case("`depth` must be a finite number greater than 0.", depth = Inf),
    case("`de_sd` must be a finite number at least 0.", de_sd = -1),
    case("`de_fraction` must be a number from 0 to 1.", de_fraction = 2),
    case("`seed` must be a whole number", seed = "a"),
    case("`de_sd` must be at most 10, not 10000.", de_sd = 1e4),
    case("`depth` must be at most 1000000, not 1000000000000.", depth = 1e12),
    case(NA, de_sd = 0, depth = 10)
  ))
  # At the limits, every droplet holds counts that find_doublets takes.
  for (args in list(list(depth = 1e-6), list(de_sd = 10), list(depth = 1e6))) {
    ex <- do.call(simulate_counts, c(list(n_cells = 60, n_genes = 50, seed = 2), args))
    info <- names(args)
    expect_true(all(Matrix::colSums(ex$counts) >= 1), info = info)
    expect_false(anyNA(ex$counts@x), info = info)
    expect_lte(max(ex$counts@x), .Machine$integer.max)
    expect_identical(condition_text(simulate_doublets(ex$counts, 2)), NA_character_, info = info)
  }
})

test_that("requests past the memory of the machine or the pN cap fail before any work", {
  expect_error(pairsieve:::check_memory(1.5e9, "The step", available = 1e9),
               "The step would need about 1.5 GB of memory, more than the 1 GB available",
               class = "pairsieve_memory_error")
  expect_identical(pairsieve:::check_memory(1e8, "The step", available = 1e9), 1e8)
  # Two cells of 50,000 entries: 21,474 doublets hold about 2.1e9 entries.
  two_cells <- Matrix::sparseMatrix(i = 1:1e5, j = rep(1:2, each = 5e4), x = 1, dims = c(1e5, 2))
  skip_if(pairsieve:::memory_available() > 5e10, "this machine could hold the doublets")
  expect_error(simulate_doublets(two_cells, 21474),
               "Building 21474 artificial doublets would need about 51.5 GB",
               class = "pairsieve_memory_error")
  # Huge requests are refused before any parent is drawn: at once, and with
  # the random stream untouched.
  ex <- small_set()
  set.seed(5)
  stream <- .Random.seed
  for (n in c(3e8, 1e9, .Machine$integer.max)) {
    took <- system.time(expect_error(simulate_doublets(ex$counts, n),
                                     paste("Building", format(n, scientific = FALSE), "artificial doublets would need about"),
                                     class = "pairsieve_memory_error"))
    expect_lt(took[["elapsed"]], 2)
    expect_identical(.Random.seed, stream)
  }
  expect_error(simulate_counts(n_cells = 100, n_genes = 3000, n_types = 1e6),
               "Drawing the counts would need about 72 GB", class = "pairsieve_memory_error")
  ex <- small_set()
  expect_error(find_doublets(ex$counts, pK = 0.05, pN = 0.999999),
               "`pN` must be at most 0.9", class = "pairsieve_input_error")
  expect_error(sweep_pk(ex$counts, pN = c(0.2, 0.95)), "`pN` must be at most 0.9",
               class = "pairsieve_input_error")
})

test_that("an allocation the system refuses becomes an error naming the routine", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")), "needs a child R with limited memory")
  # A child R limited to 1.5 GB of address space asks for a 3.2 GB table.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "pcs <- matrix(as.double(1:20000))",
    "cat(tryCatch(pairsieve:::rs_find_neighbors(pcs, 20000L, 19999L, 2L), error = conditionMessage))",
    "cat('\\n', sum(pairsieve::pann(pcs[1:50, , drop = FALSE], 40, 3)), sep = '')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2("sh", c("-c", shQuote(sprintf("ulimit -v 1500000 && '%s' '%s'", rscript, script))),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  expect_identical(out, c("rs_find_neighbors: out of memory (the system refused an allocation)",
                          "0.3333333"))
})
