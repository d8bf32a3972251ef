test_that("origins name the two clusters of the nearest artificial doublets", {
  # Three real cells, clusters A, B, A; four artificial doublets (rows 4 to
  # 7): A+B, B+A, A+A and B+B. Cell 1's neighbours: A+B (weight 0.5), A+A
  # (0.3, no vote: one cluster), then a real cell. Cell 2: only real cells.
  # Cell 3: B+B (0.5, no vote) and B+A (0.3).
  evidence <- list(
    nearest = list(rbind(c(4L, 6L, 2L), c(1L, 3L, 1L), c(7L, 5L, 1L))),
    parent_a = list(c(1L, 2L, 1L, 2L)), parent_b = list(c(2L, 1L, 3L, 2L)),
    weights = c(0.5, 0.3, 0.2))
  clusters <- factor(c("A", "B", "A"))
  out <- pairsieve:::doublet_origins(evidence, clusters)
  expect_identical(out$origin, c("A+B", NA, "A+B"))
  expect_identical(out$confidence, c(1, 0, 1))
  # A second simulation adds its votes: cell 1 now also sees B+B twice
  # (no vote) and the pair A+B again.
  evidence$nearest[[2]] <- rbind(c(7L, 4L, 5L), c(2L, 1L, 3L), c(1L, 2L, 3L))
  evidence$parent_a[[2]] <- c(1L, 2L, 2L, 2L)
  evidence$parent_b[[2]] <- c(1L, 2L, 1L, 2L)
  out <- pairsieve:::doublet_origins(evidence, clusters)
  expect_identical(out$origin, c("A+B", NA, "A+B"))
})

test_that("with clusters, called doublets of two types get their two types as origin", {
  ex <- small_set()
  types <- sub("[+].*", "", ex$cell_type)
  res <- run(ex$counts, pK = NULL, clusters = types, seed = 3)
  cells <- res$cells
  expect_true(all(cells$origin_confidence >= 0 & cells$origin_confidence <= 1))
  expect_true(all(is.na(cells$origin) == (cells$origin_confidence == 0)))
  parts <- strsplit(ex$cell_type, "+", fixed = TRUE)
  mixed <- ex$is_doublet & lengths(lapply(parts, unique)) == 2 & cells$call == "Doublet"
  truth <- vapply(parts[mixed], function(p) paste(sort(p), collapse = "+"), "")
  found <- vapply(strsplit(cells$origin[mixed], "+", fixed = TRUE), function(p) paste(sort(p), collapse = "+"), "")
  # Seeds 1 to 4 find 69% to 87% (types 2 and 3 are alike in this small
  # set); a pair drawn at random is right one time in six. On larger sets
  # and on real cell lines the share is higher (see the package README).
  expect_gt(sum(mixed), 10)
  expect_gt(mean(found == truth), 0.6)
  expect_identical(cells$cluster, types)
  # With the classic score there are neither clusters nor origins.
  classic <- run(ex$counts, clusters = types, method = "pann", seed = 3)$cells
  expect_true(all(is.na(classic$origin)) && all(is.na(classic$cluster)))
})

test_that("without clusters, the run finds its own and names origins by them", {
  skip_if_not_installed("igraph")
  ex <- small_set()
  res <- run(ex$counts, pK = NULL, seed = 3)
  cells <- res$cells
  expect_false(anyNA(cells$cluster))
  # Each found cluster stands for the type most of its singlets are.
  single <- !ex$is_doublet
  major <- tapply(ex$cell_type[single], cells$cluster[single], function(v) names(which.max(table(v))))
  expect_setequal(unname(major), unique(ex$cell_type[single]))
  parts <- strsplit(ex$cell_type, "+", fixed = TRUE)
  mixed <- lengths(lapply(parts, unique)) == 2 & cells$call == "Doublet" & !is.na(cells$origin)
  truth <- vapply(parts[mixed], function(p) paste(sort(p), collapse = "+"), "")
  found <- vapply(strsplit(cells$origin[mixed], "+", fixed = TRUE),
                  function(p) paste(sort(major[p]), collapse = "+"), "")
  expect_gt(sum(mixed), 10)
  expect_gt(mean(found == truth), 0.6)
  # doublet_clusters() reads the run's own clusters.
  expect_identical(sort(doublet_clusters(res)$cluster), sort(unique(cells$cluster)))
})

test_that("found clusters cover every cell, and are named per sample", {
  skip_if_not_installed("igraph")
  # Cells 1 to 3 are each other's nearest; cell 4 has only artificial
  # doublets (points 5 and 6) about it, and is a cluster of its own.
  evidence <- list(nearest = list(rbind(c(2L, 3L, 5L), c(1L, 3L, 6L), c(1L, 2L, 5L), c(5L, 6L, 5L))))
  found <- pairsieve:::find_clusters(evidence, 4L)
  expect_identical(as.integer(found), c(1L, 1L, 1L, 2L))
  named <- pairsieve:::name_clusters(found, "lane1")
  expect_identical(levels(named), c("lane1:1", "lane1:2"))
})

test_that("the clusters' graph lists its edges as igraph's simplification of every entry does", {
  skip_if_not_installed("igraph")
  # The order of the edges moves the clusters Leiden finds: the graph must be
  # the simplified graph of each cell's first real neighbours, edge for edge.
  reference <- function(nearest, n) {
    from <- to <- integer(0)
    for (i in seq_len(nrow(nearest))) {
      real <- head(nearest[i, nearest[i, ] <= n], 15L)
      from <- c(from, rep(i, length(real)))
      to <- c(to, real)
    }
    graph <- igraph::simplify(igraph::graph_from_edgelist(cbind(from, to), directed = FALSE))
    igraph::add_vertices(graph, max(0L, n - igraph::vcount(graph)))
  }
  set.seed(4)
  n <- 60L
  # One row per cell, naming cells and artificial doublets (points past n):
  # a cell its own neighbour, mutual and repeated pairs, more real
  # neighbours than are taken, a cell with none, cells no other names.
  nearest <- t(vapply(seq_len(n), function(i) sample(c(seq_len(n - 5L), n + seq_len(40L)), 25L), integer(25)))
  nearest[1, 1] <- 1L
  nearest[2, 1:2] <- c(3L, 61L)
  nearest[3, 1] <- 2L
  nearest[4, ] <- sample(61:95, 25L)
  cases <- list(list(nearest = nearest, n = n),
                list(nearest = nearest[, 1:3], n = n),
                list(nearest = matrix(c(2L, 1L, 1L), 3, 1), n = 3L),
                list(nearest = matrix(4L, 2, 1), n = 2L))
  for (case in cases) {
    got <- pairsieve:::cluster_graph(case$nearest, case$n)
    want <- reference(case$nearest, case$n)
    expect_identical(igraph::vcount(got), igraph::vcount(want))
    expect_identical(igraph::as_edgelist(got), igraph::as_edgelist(want))
    expect_false(igraph::is_directed(got))
  }
})

test_that("plot_origins counts the called doublets of each pair", {
  skip_if_not_installed("ggplot2")
  ex <- small_set()
  types <- sub("[+].*", "", ex$cell_type)
  res <- run(ex$counts, pK = NULL, clusters = types, seed = 3)
  plot <- plot_origins(res, top = 3)
  data <- plot$data
  called <- res$cells$call == "Doublet" & !is.na(res$cells$origin)
  expect_lte(nrow(data), 3)
  expect_identical(sum(data$Freq), sum(head(sort(table(res$cells$origin[called]), decreasing = TRUE), 3)))
  expect_true(all(data$confidence > 0 & data$confidence <= 1))
  expect_error(plot_origins(run(ex$counts, method = "pann", seed = 3)), "no called doublet with an origin",
               class = "pairsieve_input_error")
  pairs <- length(unique(res$cells$origin[called]))
  expect_match(plot$labels$subtitle, sprintf("the 3 most frequent of %d pairs shown", pairs), fixed = TRUE)
  expect_false(grepl("left out", plot_origins(res, top = pairs)$labels$subtitle))
})

test_that("plot_origins draws each sample in its own panel", {
  skip_if_not_installed("ggplot2")
  ex <- small_set()
  samples <- rep(c("a", "b"), 200)
  res <- run(ex$counts, pK = NULL, samples = samples, seed = 3)
  plot <- plot_origins(res, top = 2)
  built <- ggplot2::ggplot_build(plot)
  expect_identical(nlevels(built$layout$layout$PANEL), 2L)
  data <- plot$data
  called <- res$cells$call == "Doublet" & !is.na(res$cells$origin)
  for (s in c("a", "b")) {
    counts <- sort(table(res$cells$origin[called & samples == s]), decreasing = TRUE)
    expect_identical(sum(data$Freq[data$sample == s]), sum(head(counts, 2)), info = s)
  }
})
