#' Artificial doublets from random pairs of real cells
#'
#' Draws `n_doublets` pairs of distinct real cells with [sample.int()], so
#' `set.seed()` governs them, and builds each artificial doublet as the
#' element-wise mean of its two parents' counts.
#'
#' @param counts A count matrix, genes in rows and cells in columns: a
#'   `dgCMatrix` or anything `as(counts, "CsparseMatrix")` accepts.
#' @param n_doublets Number of artificial doublets; 0 gives an empty result.
#'   An error says how much memory a request would need when it is more than
#'   the machine has available, before any parent is drawn.
#' @param threads Number of worker threads for the native code, from 1 to 4
#'   times the number of cores. Results do not depend on it.
#' @return A list with `counts`, a `dgCMatrix` of the artificial doublets
#'   (the genes of `counts` in rows, one column per doublet, named
#'   `artificial_1`, `artificial_2`, ...), and `parent_a` and `parent_b`, the
#'   column numbers in `counts` of each doublet's two parents (never equal).
#' @examples
#' ex <- simulate_counts(n_cells = 300, n_genes = 500)
#' set.seed(1)
#' sim <- simulate_doublets(ex$counts, n_doublets = 50)
#' dim(sim$counts)
#' head(cbind(sim$parent_a, sim$parent_b))
#' @export
simulate_doublets <- function(counts, n_doublets, threads = 1L) {
  counts <- as_counts(counts, "counts")
  n_doublets <- check_count(n_doublets, "n_doublets", min = 0)
  threads <- check_threads(threads)
  if (ncol(counts) < 2) {
    abort_input("Too few cells: artificial doublets need at least 2 real cells, not {ncol(counts)}.")
  }
  build_artificial(counts, n_doublets, threads)
}

# Parents are drawn as a random cell and a random other cell, so no doublet
# is a cell paired with itself.
draw_parents <- function(n, n_doublets) {
  a <- sample.int(n, n_doublets, replace = TRUE)
  b <- (a + sample.int(n - 1L, n_doublets, replace = TRUE) - 1L) %% n + 1L
  list(a = a, b = b)
}

build_artificial <- function(counts, n_doublets, threads) {
  n <- ncol(counts)
  check_doublet_request(counts, n_doublets)
  parents <- draw_parents(n, n_doublets)
  a <- parents$a
  b <- parents$b
  check_doublet_size(counts, a, b)
  slots <- rs_build_doublets(counts@i, counts@p, counts@x, nrow(counts), n, a, b, threads)
  doublets <- new("dgCMatrix", i = slots$i, p = slots$p, x = slots$x,
                  Dim = c(nrow(counts), as.integer(n_doublets)),
                  Dimnames = list(rownames(counts), sprintf("artificial_%d", seq_len(n_doublets))))
  list(counts = doublets, parent_a = a, parent_b = b)
}

# Before any parent is drawn: the parents themselves (two integers per
# doublet, with the temporaries of drawing them and of counting their
# entries, about 24 bytes a doublet) and the doublets' entries, two average
# cells' worth per doublet. A large request is refused here, before minutes
# of drawing; check_doublet_size() then checks the drawn parents exactly.
check_doublet_request <- function(counts, n_doublets) {
  per_doublet <- 2 * length(counts@x) / ncol(counts)
  check_memory(as.numeric(n_doublets) * (24 + 24 * per_doublet),
               paste("Building", format_number(n_doublets), "artificial doublets"))
}

# A doublet holds at most the entries of its two parents. Checked before the
# native step: a dgCMatrix holds at most 2^31 - 1 entries, and each entry
# costs 12 bytes natively and again in R while the result is handed over.
check_doublet_size <- function(counts, a, b) {
  per_cell <- diff(counts@p)
  entries <- sum(as.numeric(per_cell[a])) + sum(as.numeric(per_cell[b]))
  check_memory(24 * entries, paste("Building", format_number(length(a)), "artificial doublets"))
}

#' Generated count matrix with known doublets
#'
#' Makes a realistic droplet count matrix for examples and benchmarks.
#' Singlets come from `n_types` cell types of unequal sizes; each type
#' differs from a common gene profile by log fold changes on a share of the
#' genes. Counts are negative binomial with gene-wise dispersions, and each
#' cell's library size varies (log-normal around `depth`). A true doublet is
#' the sum of the molecules of two independent cells, so it carries about
#' twice as many molecules as a singlet; its two cells may be of the same
#' type.
#'
#' @param n_cells Number of droplets, doublets included.
#' @param n_genes Number of genes.
#' @param n_types Number of cell types.
#' @param doublet_rate Proportion of droplets that are doublets.
#' @param depth Median number of molecules of a single cell, greater than 0
#'   and at most 1,000,000 (far above any real cell, and low enough that no
#'   count can pass R's largest integer). Every droplet holds at least one
#'   molecule, however shallow the depth: a droplet without any would not be
#'   a cell.
#' @param de_fraction Proportion of genes that differ between a type and the
#'   common profile.
#' @param de_sd Standard deviation of the natural-log fold changes of those
#'   genes, from 0 to 10; smaller values make the types harder to tell
#'   apart. (At 10 a gene is already a million times up or down at 1.4
#'   standard deviations.)
#' @param seed Seed for the random draws; the caller's random stream is left
#'   as it was. `NULL` draws from the current stream.
#' @return A list with `counts`, a `dgCMatrix` of genes (rows, `gene_1`,
#'   ...) by droplets (columns, `cell_1`, ...); `is_doublet`, a logical
#'   vector over the droplets; and `cell_type`, the type of each droplet
#'   (`"type_2+type_5"` for a doublet).
#' @examples
#' ex <- simulate_counts(n_cells = 500, n_genes = 1000)
#' dim(ex$counts)
#' table(ex$is_doublet)
#' summary(Matrix::colSums(ex$counts))
#' @export
simulate_counts <- function(n_cells = 2000, n_genes = 3000, n_types = 6,
                            doublet_rate = 0.08, depth = 3000, de_fraction = 0.1,
                            de_sd = 1, seed = 1) {
  check_count(n_cells, "n_cells", min = 2)
  check_count(n_genes, "n_genes", min = 1)
  check_count(n_types, "n_types", min = 1)
  check_proportion(doublet_rate, "doublet_rate", closed = TRUE)
  check_number(depth, "depth", min = 0, strict = TRUE, max = max_depth)
  check_proportion(de_fraction, "de_fraction", closed = TRUE)
  check_number(de_sd, "de_sd", min = 0, max = max_de_sd)
  if (!is.null(seed)) check_count(seed, "seed", min = -.Machine$integer.max)
  # The gene profiles of the types (with the copies made while they are
  # built), then each block of 500 cells, drawn dense with its means before
  # it is made sparse.
  check_memory(3 * 8 * as.numeric(n_genes) * (as.numeric(n_types) + min(n_cells, 500)),
               "Drawing the counts")
  if (is.null(seed)) return(generate_counts(n_cells, n_genes, n_types, doublet_rate, depth, de_fraction, de_sd))
  with_seed(seed, generate_counts(n_cells, n_genes, n_types, doublet_rate, depth, de_fraction, de_sd))
}

# Library sizes vary about 11-fold at most around the depth (6 standard
# deviations of the log-normal), a count can exceed its mean manyfold under
# the genes' overdispersion, and a doublet sums two cells: at this depth
# counts stay far below R's largest integer.
max_depth <- 1e6
# Fold changes are exp(N(0, de_sd)): at 10, a gene is a million times up or
# down at 1.4 standard deviations and a few genes take every molecule of a
# type; far above (from about 100), exp() overflows to Inf and the profiles
# turn to NaN, which would make NA counts.
max_de_sd <- 10

generate_counts <- function(n_cells, n_genes, n_types, doublet_rate, depth, de_fraction, de_sd) {
  n_doublets <- round(n_cells * doublet_rate)
  n_singlets <- n_cells - n_doublets
  # Gene profiles: a common log-normal profile, then per type a share of
  # genes moved up or down.
  base <- stats::rlnorm(n_genes, meanlog = 0, sdlog = 2)
  profiles <- vapply(seq_len(n_types), function(t) {
    lfc <- ifelse(stats::runif(n_genes) < de_fraction, stats::rnorm(n_genes, sd = de_sd), 0)
    p <- base * exp(lfc)
    p / sum(p)
  }, numeric(n_genes))
  profiles <- matrix(profiles, n_genes, n_types)
  size <- 1 / stats::rlnorm(n_genes, meanlog = log(0.3), sdlog = 0.5)
  type_share <- stats::rgamma(n_types, shape = 3)
  type_share <- type_share / sum(type_share)

  # Singlets, then two independent cells per doublet, summed.
  n_drawn <- n_singlets + 2 * n_doublets
  type <- sample.int(n_types, n_drawn, replace = TRUE, prob = type_share)
  library_size <- depth * stats::rlnorm(n_drawn, meanlog = 0, sdlog = 0.4)
  cells <- draw_cells(profiles, size, type, library_size)
  first <- n_singlets + seq_len(n_doublets)
  second <- first + n_doublets
  doublets <- cells[, first, drop = FALSE] + cells[, second, drop = FALSE]
  counts <- cbind(cells[, seq_len(n_singlets), drop = FALSE], doublets)

  type_name <- paste0("type_", type)
  pair_name <- paste(pmin(type_name[first], type_name[second]),
                     pmax(type_name[first], type_name[second]), sep = "+")
  cell_type <- c(type_name[seq_len(n_singlets)], pair_name)
  is_doublet <- rep(c(FALSE, TRUE), c(n_singlets, n_doublets))

  shuffle <- sample.int(n_cells)
  counts <- counts[, shuffle, drop = FALSE]
  dimnames(counts) <- list(paste0("gene_", seq_len(n_genes)), paste0("cell_", seq_len(n_cells)))
  list(counts = counts, is_doublet = is_doublet[shuffle], cell_type = cell_type[shuffle])
}

# Negative-binomial counts of cells, drawn in blocks so that only a block
# of cells is ever dense.
draw_cells <- function(profiles, size, type, library_size, block = 500L) {
  n_genes <- nrow(profiles)
  starts <- seq(1L, length(type), by = block)
  blocks <- lapply(starts, function(s) {
    cols <- s:min(s + block - 1L, length(type))
    mu <- profiles[, type[cols], drop = FALSE] * rep(library_size[cols], each = n_genes)
    m <- matrix(stats::rnbinom(length(mu), size = size, mu = mu), n_genes, length(cols))
    # A droplet without a molecule is no cell: such draws (at very shallow
    # depths) get one molecule, of a gene drawn from their type's profile.
    for (j in which(colSums(m) == 0)) {
      m[sample.int(n_genes, 1, prob = profiles[, type[cols[j]]]), j] <- 1
    }
    as(m, "CsparseMatrix")
  })
  counts <- do.call(cbind, blocks)
  counts@x <- as.double(counts@x)
  counts
}
