test_that("the shipped cells match their help page", {
  expect_type(eccite, "list")
  expect_named(eccite, c("counts", "truth", "group", "source"))
  counts <- eccite$counts
  expect_s4_class(counts, "dgCMatrix")
  expect_identical(dim(counts), c(14919L, 500L))
  expect_false(anyDuplicated(colnames(counts)) > 0 || anyDuplicated(rownames(counts)) > 0)
  expect_true(all(counts@x == round(counts@x) & counts@x > 0))
  expect_true(all(Matrix::rowSums(counts) > 0))  # genes without counts were dropped

  expect_type(eccite$truth, "logical")
  expect_identical(sum(eccite$truth), 51L)
  expect_length(eccite$group, 500)
  hashtags <- strsplit(eccite$group, "_", fixed = TRUE)
  expect_identical(lengths(hashtags) == 2, eccite$truth)
  expect_setequal(unlist(hashtags), c("HTO28-5P", "HTO29-5P", "HTO30-5P", "HTO44-5P"))
  expect_match(eccite$source, "CiteFuse")

  rd <- tools::Rd_db("pairsieve")[["eccite.Rd"]]
  skip_if(is.null(rd), "help pages not installed")
  text <- paste(utils::capture.output(tools::Rd2txt(rd)), collapse = " ")
  text <- gsub("\\s+", " ", text)
  expect_match(text, "14,919 genes x 500 cells", fixed = TRUE)
  expect_match(text, "the 51 cells with two hashtags", fixed = TRUE)
  # The help page and DESCRIPTION agree on the licence of the package that
  # ships these GPL-3 data.
  expect_identical(utils::packageDescription("pairsieve")$License, "GPL-3")
  expect_match(text, "licensed under GPL-3 as a whole (its DESCRIPTION says 'License: GPL-3')",
               fixed = TRUE)
})
