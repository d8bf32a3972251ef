# The arrow of the native code: only src/lib/ knows R, the reader and the
# core know nothing of src/lib/, and the core nothing of the reader.
test_that("only the R interface includes R's headers, and no folder includes one it must not", {
  src <- file.path(testthat::test_path(), "..", "..", "src")
  skip_if_not(dir.exists(file.path(src, "reader")), "package sources not available")
  headers_of <- function(dir) sub("\\.hpp$", "", list.files(file.path(src, dir), pattern = "\\.hpp$"))
  # An include of the R interface names one of its headers, with or without
  # its folder.
  lib <- sprintf("[\"<](\\.\\./)*(lib/)?(%s)\\.hpp[\">]", paste(headers_of("lib"), collapse = "|"))
  r <- "[\"<](R|Rinternals|Rdefines|Rmath|Rembedded|R_ext/[A-Za-z]+)\\.h[\">]"
  cases <- list(
    list(dir = "reader", forbidden = c(r, lib)),
    list(dir = "pairsieve_core", forbidden = c(r, lib, "[\"<](\\.\\./)*reader/"))
  )
  for (case in cases) {
    files <- list.files(file.path(src, case$dir), pattern = "\\.(cpp|hpp)$", recursive = TRUE,
                        full.names = TRUE)
    expect_gt(length(files), 0)
    for (file in files) {
      includes <- grep("^\\s*#\\s*include", readLines(file, warn = FALSE), value = TRUE)
      for (pattern in case$forbidden) {
        expect_identical(grep(pattern, includes, value = TRUE), character(0),
                         label = paste(basename(file), "includes"))
      }
    }
  }
})
