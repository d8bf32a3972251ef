# The installed command line, run as a pipeline runs it: each kind of input
# gives the table of find_doublets() on the same counts and seed, and bad
# input ends with status 1 and one line on standard error.

# Runs the installed script with Rscript; returns its status and what it
# wrote on standard output and standard error.
run_script <- function(args) {
  script <- system.file("exec", "pairsieve", package = "pairsieve")
  skip_if(!nzchar(script), "the command line is not installed")
  out <- tempfile()
  err <- tempfile()
  status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(c(script, args)), stdout = out, stderr = err,
                    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
  list(status = status, stdout = readLines(out), stderr = readLines(err))
}

# Writes `lines` to a gzip-compressed file.
write_gz <- function(lines, path) {
  con <- gzfile(path, "w")
  on.exit(close(con))
  writeLines(lines, con)
}

# The counts as a folder as Cell Ranger writes it: the matrix and the genes
# compressed, the barcodes not (both kinds of name are read).
write_matrix_market <- function(counts, folder) {
  dir.create(folder)
  plain <- tempfile()
  Matrix::writeMM(counts, plain)
  write_gz(readLines(plain), file.path(folder, "matrix.mtx.gz"))
  writeLines(colnames(counts), file.path(folder, "barcodes.tsv"))
  write_gz(paste(rownames(counts), toupper(rownames(counts)), "Gene Expression", sep = "\t"),
           file.path(folder, "features.tsv.gz"))
  folder
}

# What the table of a run should hold, from find_doublets()'s result.
expected_table <- function(res, barcodes) {
  cells <- res$cells
  data.frame(barcode = barcodes, sample = if (is.null(cells$sample)) NA_character_ else as.character(cells$sample),
             score = cells$score, call = cells$call, origin = cells$origin,
             origin_confidence = cells$origin_confidence, pANN = cells$pANN,
             evidence_neighbours = cells$evidence_neighbours,
             evidence_coexpression = cells$evidence_coexpression, cluster = cells$cluster)
}

read_table <- function(path) {
  table <- utils::read.delim(path, colClasses = "character", na.strings = "NA")
  numbers <- c("score", "origin_confidence", "pANN", "evidence_neighbours", "evidence_coexpression")
  table[numbers] <- lapply(table[numbers], as.numeric)
  table
}

test_that("every kind of input gives the table of find_doublets() on the same counts and seed", {
  skip_if_not_installed("HDF5Array")
  ex <- small_set()
  counts <- ex$counts
  lanes <- rep(c("L2", "L1", "L1"), length.out = ncol(counts))
  set.seed(7)
  alone <- find_doublets(counts, verbose = FALSE)
  set.seed(7)
  by_lane <- find_doublets(counts, samples = lanes, verbose = FALSE)
  folder <- tempfile("cli-")
  dir.create(folder)
  lanes_file <- file.path(folder, "lanes.csv")
  writeLines(c("barcode,lane", paste(colnames(counts), lanes, sep = ",")), lanes_file)
  rds <- file.path(folder, "counts.rds")
  saveRDS(counts, rds)
  kinds <- list(
    tenx_h5_samples_from_a_file = list(write_tenx(tenx_parts(counts), file.path(folder, "counts.h5")),
                                       c("--samples", lanes_file), by_lane),
    matrix_market_folder = list(write_matrix_market(counts, file.path(folder, "mtx")), character(0), alone),
    rds_matrix = list(rds, "--threads=2", alone),
    h5ad_samples_from_obs = list(write_h5ad(counts, file.path(folder, "counts.h5ad"), data_type = "H5T_IEEE_F32LE",
                                            obs = list(lane = factor(lanes))), "--samples=lane", by_lane))
  for (name in names(kinds)) {
    kind <- kinds[[name]]
    output <- file.path(folder, paste0(name, ".tsv"))
    got <- run_script(c("--quiet", "--seed", "7", kind[[2]], kind[[1]], output))
    expect_identical(got$status, 0L, info = paste(name, got$stderr, collapse = " "))
    expect_identical(read_table(output), expected_table(kind[[3]], colnames(counts)), info = name)
    if (requireNamespace("ggplot2", quietly = TRUE)) {
      png <- file.path(folder, paste0(name, ".png"))
      expect_identical(readBin(png, "raw", 4), as.raw(c(0x89, 0x50, 0x4e, 0x47)), info = name)
    }
  }
})

# Runs the command line in this session, as the script does: its status
# and what it wrote on standard error.
run_in_session <- function(args) {
  status <- NULL
  stderr <- utils::capture.output(status <- pairsieve:::run_command_line(args), type = "message")
  list(status = status, stderr = stderr)
}

test_that("bad input ends with status 1 and the reason on one line of standard error", {
  ex <- small_set()
  folder <- tempfile("cli-")
  dir.create(folder)
  out <- file.path(folder, "out.tsv")
  rds <- file.path(folder, "counts.rds")
  saveRDS(ex$counts, rds)
  logged <- file.path(folder, "logged.rds")
  saveRDS(log1p(ex$counts / 10), logged)
  listed <- file.path(folder, "listed.rds")
  saveRDS(list(ex$counts), listed)
  csv <- file.path(folder, "counts.csv")
  writeLines("gene,cell", csv)
  short <- file.path(folder, "short.tsv")
  writeLines(paste(colnames(ex$counts)[-400], "a", sep = "\t"), short)
  empty <- file.path(folder, "empty")
  dir.create(empty)
  not_h5 <- file.path(folder, "other.h5")
  writeLines("not HDF5", not_h5)
  cases <- list(
    list(character(0), "Give INPUT and OUTPUT.tsv, not 0 arguments (see `pairsieve --help`)."),
    list(c("--thread", "2", rds, out), "Unknown option `--thread`. Did you mean `--threads`?"),
    list(c("--threads", "two", rds, out), "`--threads` must be a number, not \"two\"."),
    list(c("--threads=0", rds, out), "`threads` must be a whole number of at least 1."),
    list(c("--seed=1.5", rds, out), "`--seed` must be a whole number of at most 2147483647 in size, not 1.5."),
    list(c(file.path(folder, "none.h5"), out), sprintf("INPUT '%s' does not exist.", file.path(folder, "none.h5"))),
    list(c(csv, out), sprintf("INPUT '%s' is none of the kinds read. Give a 10x HDF5 file (.h5), an AnnData file (.h5ad), an .rds file or a Matrix Market folder (see `pairsieve --help`).", csv)),
    list(c(empty, out), sprintf("INPUT '%s' holds no 'matrix.mtx.gz' or 'matrix.mtx': it is not a Matrix Market folder.", empty)),
    list(c(not_h5, out), "^other\\.h5 cannot be read as an HDF5 file: .* File: .*other\\.h5$"),
    list(c(listed, out), "`x` must be a count matrix (genes x cells), not <list>."),
    list(c(logged, out), "^`x` must hold counts; it looks log-normalised"),
    list(c("--samples", "lane", rds, out), "`--samples` names no file: 'lane'. The input, an object of an .rds file without a cell table, has no column to take; give a file of two columns, barcode and sample."),
    list(c("--samples", short, rds, out), sprintf("'%s' gives no sample for 1 of the 400 cells, the first \"%s\".", short, colnames(ex$counts)[400])),
    list(c(rds, file.path(folder, "none", "out.tsv")), sprintf("The folder of OUTPUT, '%s', does not exist.", file.path(folder, "none"))))
  # The script passes on the status and the line (no traceback) of a few;
  # the rest run in this session, as the script runs them.
  through_script <- c(2, 8, 11)
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    got <- if (k %in% through_script) run_script(case[[1]]) else run_in_session(case[[1]])
    info <- paste(case[[1]], collapse = " ")
    expect_identical(got$status, 1L, info = info)
    expect_length(got$stderr, 1)
    message <- sub("^pairsieve: ", "", got$stderr[1])
    if (startsWith(case[[2]], "^")) {
      expect_match(message, case[[2]], info = info)
    } else {
      expect_identical(message, case[[2]], info = info)
    }
    expect_false(file.exists(out), info = info)
  }
})

test_that("the arguments are parsed as given, in either form, and --help asks for nothing else", {
  parse <- pairsieve:::parse_command_line
  settings <- parse(c("--samples=lane", "in.h5ad", "--threads", "2", "--expected-rate=0.05", "--quiet", "out.tsv"))
  expect_identical(settings[c("input", "output", "samples", "threads", "expected_rate", "seed", "quiet")],
                   list(input = "in.h5ad", output = "out.tsv", samples = "lane", threads = 2, expected_rate = 0.05,
                        seed = 1, quiet = TRUE))
  expect_identical(parse(c("--", "-odd.rds", "out.tsv"))[c("input", "output")],
                   list(input = "-odd.rds", output = "out.tsv"))
  expect_true(parse("--help")$help)
  expect_true(parse(c("--quiet", "-h"))$help)
})

test_that("an object's cell table gives the samples by the column's name", {
  skip_if_not_installed("SingleCellExperiment")
  ex <- small_set()
  lanes <- rep(c("L2", "L1"), length.out = ncol(ex$counts))
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = ex$counts), colData = data.frame(lane = lanes))
  folder <- tempfile("cli-")
  dir.create(folder)
  saveRDS(sce, file.path(folder, "sce.rds"))
  output <- file.path(folder, "out.tsv")
  got <- run_in_session(c("--quiet", "--samples=lane", file.path(folder, "sce.rds"), output))
  expect_identical(got$status, 0L)
  expect_identical(got$stderr, character(0))
  set.seed(1)
  res <- find_doublets(ex$counts, samples = lanes, verbose = FALSE)
  expect_identical(read_table(output), expected_table(res, colnames(ex$counts)))
})
