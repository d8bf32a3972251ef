#' Find doublets
#'
#' The whole run from raw counts to doublet calls. Artificial doublets are
#' made from random pairs of real cells (see [simulate_doublets()]) and mixed
#' with the real cells. The merged cells are normalised (library size, then
#' `log1p`), reduced to `n_genes` variable genes (by default those whose
#' variance among the real cells stands highest above the trend of variance
#' on mean expression; with `method = "pann"`, those of highest variance),
#' centred (and, with `method = "pann"`, scaled to unit variance), and projected on
#' `n_pcs` principal components (truncated PCA). Each real cell
#' then gets a doublet score. By default (`method = "combined"`) it joins two
#' kinds of evidence: how many of the cell's nearest neighbours are
#' artificial doublets, and how strongly the cell detects together genes
#' that single cells rarely detect together (see the section Doublet
#' score). With `method = "pann"` the score is the cell's pANN: the
#' proportion of artificial doublets among its `round(pK * number of
#' points)` nearest neighbours, the artificial doublets being the proportion
#' `pN` of all points. pANN is returned with either method. The cells with
#' the highest scores are called doublets.
#'
#' @section Doublet score: With `method = "combined"` (the default), the
#'   score combines two kinds of evidence: (1) neighbours: the
#'   share of artificial doublets among the nearest neighbours (a tenth as
#'   many as the sample's cells, 20 to 100; `k` in `params`), the r-th
#'   nearest weighing 1 / sqrt(r), with as many artificial doublets as cells,
#'   averaged over two independent simulations; (2) co-expression: the
#'   summed weight of the pairs of the 2,000 genes of highest variance that
#'   the cell detects together, divided by the number of those genes it
#'   detects, a pair weighing how much less often than chance cells detect
#'   it together. Each is measured as a cell's distance from the sample's
#'   median in units of its spread (twice the median absolute deviation),
#'   and the two are joined by a soft maximum, log(exp(a) + exp(b)), so that
#'   a cell that either marks strongly stands out, and a kind that sets a
#'   few cells far apart from the rest outweighs one whose values trail off
#'   smoothly (where a kind is one value for nearly every cell, the two are
#'   joined as normal scores of the cells' ranks instead). The
#'   artificial doublets get the same evidence (at most 25,000 of each
#'   simulation, drawn at random, in samples of more cells), and a logistic regression
#'   trained on the sample to tell them from the cells turns it into the
#'   score: the probability that a point with the cell's evidence is an
#'   artificial doublet rather than a cell, strictly between 0 and 1. When
#'   the fit does not rise with the evidence (no artificial doublet stands
#'   apart from the cells), the score is instead the joined evidence put
#'   between 0 and 1 by the normal distribution, in the same order but not a
#'   probability (`score_from` in `params` says which). On
#'   real data sets with experimentally known doublets it ranks doublets
#'   better than pANN alone and varies far less from seed to seed (see the
#'   package README). With `method = "pann"` the
#'   score is the classic pANN at the chosen pK.
#'
#' @section Choosing pK: With `pK = NULL`, pK is chosen without ground truth
#'   by [sweep_pk()] over the pN values of [default_pn()] and the pK values
#'   of [default_pk()]; a numeric vector of several pK values is a grid to
#'   choose from in the same way. When `pN` is one of the sweep's pN values,
#'   the final pANN of every cell comes from the sweep's own simulation at
#'   that pN.
#'
#' @section How many doublets are called: `round(expected_rate * n_cells *
#'   (1 - homotypic))` cells, the highest score first (equal values in cell
#'   order). The default `expected_rate` follows the usual rule for droplet
#'   platforms: about 0.8% of cells are doublets per 1,000 cells recovered,
#'   so `0.008 * n_cells / 1000` (8% for 10,000 cells). Doublets of two
#'   cells of the same type barely differ from singlets and cannot be found
#'   this way; with `clusters`, the number called is reduced by their
#'   expected share, the sum of the squared cluster proportions.
#'
#'   With the default score and no `expected_rate`, the number called comes
#'   from the scores instead: the threshold that best tells the artificial
#'   doublets from the cells, pulled toward that rule (`threshold_from` in
#'   `params`). An artificial doublet counts there as much as its parents
#'   are likely to be two single cells (one minus each parent's score) of
#'   two of the clusters the run finds (with igraph; else of two of
#'   `clusters`, when given): one made of a doublet, or of two cells of one
#'   cluster, stands for no doublet the calls could find. The run's own
#'   clusters are used even when `clusters` is given, so that which
#'   artificial doublets count does not depend on how finely the given
#'   clusters were cut (they still set the homotypic share of the expected
#'   rate). Where doublets are many (a quarter of the cells or more, as on
#'   plates sorted for multiplets), the cells' own neighbours show it: the
#'   share of artificial doublets around the cells that lie among doublets
#'   only falls as real doublets crowd in beside them. The share of
#'   doublets this suggests (`suggested_rate` in `params`) then lifts the
#'   prior off the rule and stops the calls' cost from counting those
#'   doublets as singlets called, so the calls follow them.
#'
#' @section Samples: With `samples`, each sample is processed on its own: its
#'   own artificial doublets (never mixing cells of two samples), sweep,
#'   expected rate and calls. Doublets form within one capture (one lane,
#'   one sample), so a study is as many independent runs as it has samples;
#'   they are handed to `BPPARAM` as one task each (results come in the order
#'   of `levels(factor(samples))` whatever the order they finish in). A
#'   progress bar over the samples shows with `verbose`; the messages of
#'   each sample's own run are not shown.
#'
#' @section Counts on disk: A `DelayedMatrix` (an `HDF5Matrix` or any other
#'   `DelayedArray` seed), bare or as the counts assay of a
#'   `SingleCellExperiment`, is never read whole: each sample's columns are
#'   read on their own, in blocks of whole columns of DelayedArray's
#'   automatic block size (`DelayedArray::getAutoBlockSize()`), each block
#'   made sparse before the next is read, into one sparse matrix of that
#'   sample; the worker that runs a sample reads it itself (it receives the
#'   small delayed subset, not the counts). Memory thus follows the largest
#'   sample, not the study. The type, shape, names and files of the matrix
#'   are checked before any sample starts (a missing or unreadable file is
#'   an error); the counts themselves are checked as each sample is read, so
#'   bad counts fail that sample only. Counts in memory are checked whole
#'   before any work, as without samples. Reading is fastest when blocks
#'   come sparse and whole columns lie together: open an HDF5 file with
#'   `HDF5Array::HDF5Array(path, name, as.sparse = TRUE)` and store it in
#'   chunks of whole columns (`chunkdim = c(n_genes, 50)` or so). Files in
#'   10x Genomics' sparse layout, opened with `HDF5Array::TENxMatrix()`, are
#'   faster still: a sample's columns are read straight from the file's
#'   stretches of non-zero counts (with the rows kept whole; picking rows
#'   falls back to blocks). Such a file is checked before anything sized
#'   from it is allocated: a damaged one (positions of `indptr` that fall or
#'   run past the end, row indices out of range or out of order, a shape
#'   that its lists of genes or barcodes do not support, values declared but
#'   never stored) fails the sample with an error of class
#'   `pairsieve_file_error` that names the file, the dataset and the first
#'   place it goes wrong. An AnnData file (`.h5ad`), opened with
#'   [h5ad_matrix()] or `HDF5Array::H5ADMatrix()`, is read the same way
#'   when its cells are rows of a sparse matrix (CSR, as AnnData writes
#'   it): each cell is one stretch of the file, its layout checked alike.
#'   A sparse matrix of genes in rows (CSC) is read whole by the same
#'   reader for each sample, and a dense one in blocks. One sample must
#'   hold fewer than 2^31 non-zero counts.
#'
#' @section Engines, workers and threads: `BPPARAM` chooses where samples
#'   run: `NULL` (the default) runs them one after another in this R session
#'   and needs no BiocParallel, as `BiocParallel::SerialParam()` would;
#'   `BiocParallel::MulticoreParam()` and `SnowParam()` spread them over
#'   processes of this machine; `BatchtoolsParam()` sends them as jobs to a
#'   cluster scheduler (SLURM, SGE, LSF, ...) with no other change to the
#'   call. Every worker runs its sample with `threads` native threads, so a
#'   machine running `w` workers needs `w * threads` cores: a warning says
#'   so when the workers that run on this machine times `threads` exceed its
#'   cores (the results are the same, only slower). On a scheduler, ask for
#'   `threads` cores per job in its resources (`ncpus` in batchtools'
#'   templates). Without `samples`, the one run happens in this session and
#'   `BPPARAM` is not used.
#'
#' @section Failed samples: A sample that fails (too few cells, bad counts
#'   on disk, too little memory, an unreadable part of a file) does not stop
#'   the study: its cells get `NA` scores, pANN and calls, `params$status`
#'   is `"failed"` and `params$error` gives the reason, and a warning names
#'   the failed samples with their reasons. If every sample fails, it is an
#'   error naming each. A worker that dies (killed, or ended by the system
#'   for want of memory) or a job the engine loses does not stop the study
#'   either: the samples that finished keep their results, the engine is
#'   stopped and started again, and the samples not yet run, or lost with
#'   the engine while their own worker still ran, are run on it. The sample
#'   whose worker died (or one lost twice) fails, with the reason, and a
#'   rerun of it alone gives the result it would have had (see the section
#'   Reproducibility). When the call ends, by an error or an interrupt too,
#'   the worker processes that ran its samples on this machine have ended:
#'   an engine the call started is stopped (a batchtools registry of this
#'   machine's workers lives in a temporary folder, removed with it), and
#'   an engine started before the call is started again if it broke, so
#'   that the same `BPPARAM` runs the next study.
#'
#' @section Resuming a study: With `results_dir`, the result of each sample
#'   is written to that folder as the sample finishes (one file per sample,
#'   written whole or not at all), and a rerun with the same folder reads
#'   the samples found there instead of running them again: after a crash
#'   of this R session, a killed job or an interrupt, run the same call
#'   (the same counts, arguments and [set.seed()]) again and only the
#'   missing samples run, with the answers they would have had. A result
#'   there made from other settings, seed or cells is an error, never used;
#'   failed samples are not written, so they run again.
#'
#' @section Reproducibility: The artificial doublets are drawn with
#'   [sample.int()] and the truncated PCA starts from a random vector, so set
#'   a seed with [set.seed()] beforehand; the results never depend on
#'   `threads`. Without `samples`, the run draws from R's stream as it
#'   stands. With `samples`, one number is drawn from R's stream at the start
#'   of the call, and each sample runs from its own stream, seeded by that
#'   number and the sample's name (with R's current generator kinds); the
#'   caller's stream afterwards is as after that one draw. So the results
#'   are the same with any engine, number of workers and `threads`, and a
#'   sample rerun alone gives its result again with the same seed and the
#'   same name: `set.seed(1); find_doublets(x[, samples == "b"], samples =
#'   rep("b", sum(samples == "b")))` repeats sample `"b"` of `set.seed(1);
#'   find_doublets(x, samples = samples)`. A single sample run without
#'   `samples` draws differently from one named by `samples`.
#'
#' @param x Raw counts, genes in rows and cells in columns: a `dgCMatrix` or
#'   anything `as(x, "CsparseMatrix")` accepts (a base matrix, other
#'   `Matrix` classes), a `SingleCellExperiment` (or any
#'   `SummarizedExperiment`) or a `Seurat` object. The counts are never made
#'   dense. Counts that are not whole numbers, such as counts corrected for
#'   ambient RNA, are used as they are (with a message); log-normalised
#'   values are refused.
#'   A `DelayedMatrix` (such as an `HDF5Matrix`, a `TENxMatrix` or the
#'   `H5ADMatrix` of an AnnData file) is read one sample at a time (see
#'   the section Counts on disk).
#' @param expected_rate Expected proportion of doublets among the cells of
#'   each sample: one number for every sample; a number per sample, named
#'   by sample, every sample once and no other name (`c(lane1 = 0.05,
#'   lane2 = 0.1)`: lanes loaded differently); or
#'   a function of a sample's number of cells giving its rate
#'   (`function(n) 0.01 * n / 1000`). `NULL` (the default): the calls come
#'   from the scores, pulled toward the rule described below.
#' @param clusters Optional cluster of each cell, used to discount homotypic
#'   doublets and, with the default score, to give each cell its likely
#'   origin as a doublet (`origin` in `cells`). For a `SingleCellExperiment`
#'   or `Seurat` object, also the name of a `colData` or `meta.data` column.
#'   Without them, the default score gives the origins by clusters it finds
#'   in each sample (see `cluster` in `cells`). The clusters found also
#'   weigh the artificial doublets for the default calls, whether or not
#'   `clusters` is given (see the section on how many doublets are called);
#'   they never change the scores. Clusters that put every cell (of a
#'   sample) in one cluster say nothing of homotypic doublets (they would
#'   make every doublet homotypic and no cell be called): they are set
#'   aside with a warning, and the run goes as without them.
#' @param pN Proportion of artificial doublets among all points, above 0 and
#'   at most 0.9 (more would ask for many artificial doublets per real cell),
#'   for pANN at a pK: the classic score's (`method = "pann"`), or the `pANN`
#'   column's when `pK` is given. `NULL` (the default) is 0.25 there. The
#'   default score does not use it: it makes as many artificial doublets as
#'   cells (`pN` 0.5 in `params`), and a `pN` given to it without `pK` is
#'   ignored with a warning.
#' @param pK Neighbourhood size as a proportion of all points, or `NULL` to
#'   choose it by a sweep, or a vector of candidates to choose among. The
#'   default score uses no pK: its neighbours are a tenth as many as the
#'   cells, 20 to 100 (`k` in `params`; `pK` there is `NA`), and with
#'   `pK = NULL` it runs no sweep. A `pK` given to it sets the `pANN`
#'   column only (pANN at that pK, or at the pK a sweep chooses among
#'   several), from a simulation of its own before the score's.
#' @param n_pcs Number of principal components.
#' @param threads Number of worker threads for the native code, in each
#'   worker of `BPPARAM`.
#' @param samples Optional sample of each cell (a `colData` or `meta.data`
#'   column name is also accepted for objects), none `NA`. Each sample is
#'   run on its own, from its own random stream (see the sections Samples
#'   and Reproducibility).
#' @param verbose `TRUE` or `FALSE`: print messages (each stage of a run,
#'   with its time) and a progress bar over
#'   the sweep (over the samples, with `samples`). It changes nothing in the answer.
#' @param method The doublet score that the calls rank by: `"combined"` or
#'   `"pann"` (see the section Doublet score).
#' @param n_genes Number of highly variable genes used for the components.
#'   The default, 1,000, matched or beat 2,000 and 4,000 on generated data
#'   sets with known doublets (see `docs/design.md` in the package's source
#'   repository).
#' @param assay For a `SingleCellExperiment`, the name (or number) of the
#'   assay of raw counts; for a `Seurat` object, the assay whose counts layer
#'   is used (default: the default assay). An error lists the assays when
#'   there is none of that name, or when its counts are empty.
#' @param known_doublets Optional: `TRUE` for each cell known from the
#'   experiment to be a doublet (two hashtags, two genotypes), `FALSE`
#'   otherwise, in the order of the cells or, when named, matched to the
#'   cells by name (every cell once); for objects, also the name of a
#'   `colData` or `meta.data` column. Known doublets are always called. With the default score they
#'   count like artificial doublets among every point's neighbours (real
#'   examples of this capture's doublets, so cells near them score higher),
#'   and they are left out of the cells that the score's model and the
#'   threshold read as cells; `expected_rate` then concerns the other cells.
#'   Hashtags see only doublets of two hashtags: with `h` hashtags loaded
#'   evenly, a share `1/h` of all doublets joins two cells of one hashtag, so
#'   about `n_known / (h - 1)` doublets remain unseen among the others (with
#'   uneven shares `p`, `n_known * sum(p^2) / (1 - sum(p^2))`); as a rate of
#'   the other cells, that is an `expected_rate` to give.
#' @param BPPARAM With `samples`, the BiocParallel engine the samples run on,
#'   or `NULL` (the default) to run them one after another in this session.
#'   It changes where and how fast samples run, never the results (see the
#'   section Engines, workers and threads).
#' @param results_dir With `samples`, an optional folder (made if missing)
#'   where each sample's result is written as it finishes, and from which a
#'   rerun takes the samples already there (see the section Resuming a
#'   study). `NULL` (the default) keeps nothing on disk. It never changes
#'   the results.
#' @param ... Arguments passed on to the default method.
#' @return For a count matrix, an object of class `pairsieve_result`, a list
#'   of
#'   * `cells`: a data frame with one row per cell (named after the cells),
#'     in the order of `x`: `score` (the doublet score, higher meaning more
#'     likely a doublet), `pANN` (at the chosen pK), `call` (`"Doublet"` or
#'     `"Singlet"`), the two kinds of evidence that the default score
#'     combines, each on its own scale (`NA` with `method = "pann"`):
#'     `evidence_neighbours` (the share of artificial doublets among the
#'     cell's `k` nearest neighbours, the r-th weighing 1 / sqrt(r), an
#'     artificial doublet of two cells of one cluster counting half, mean of
#'     the simulations; 0 to 1) and `evidence_coexpression` (the summed
#'     weight of the pairs of variable genes the cell detects together,
#'     divided by the number of those genes it detects, a pair weighing how
#'     much less often than chance cells detect it together; 0 or more),
#'     `cluster` (with the default score: the cluster given in `clusters`,
#'     or else one found in the cell's sample: the communities of greatest
#'     modularity (Leiden algorithm of the igraph package) of the graph
#'     joining each cell to its 15 nearest cells in the embedding, numbered
#'     from the largest and prefixed with the sample's name when there are
#'     samples; `NA` with the classic score or without igraph), `origin`
#'     and `origin_confidence` (with the
#'     default score: the pair of clusters, joined by `"+"`, whose
#'     artificial doublets lie nearest to the cell, each artificial
#'     neighbour voting for its parents' clusters with its rank's weight,
#'     and that pair's share of the votes; `NA` and 0 for a cell with no
#'     artificial neighbour of two clusters; `NA` otherwise), and, with `samples`, `sample`;
#'   * `params`: a data frame of the run's parameters, one row per sample:
#'     `sample`, `n_cells`, `n_artificial`, `pN`, `pK`, `k`, `n_pcs` (the
#'     number of components the cells were scored on: `n_pcs`, or fewer when
#'     fewer genes vary), `n_genes`, `method`, `score_from` (`"model"`: the
#'     probability of the default score; `"evidence"`: its evidence on a
#'     scale of 0 to 1, when no model could be fitted; `"pANN"`: the classic
#'     score), `expected_rate`, `homotypic`,
#'     `threshold_from` (`"scores"`: the threshold that best tells the
#'     artificial doublets from the cells, pulled toward the expected rate;
#'     `"expected_rate"`: the expected rate's count, the highest scores
#'     first), `suggested_rate` (with `threshold_from` `"scores"`: the
#'     share of doublets the cells' neighbours suggest, 0 where they suggest
#'     few; else `NA`), `whole_share` (with the default score: the share of
#'     two cells' molecules the sample's doublets seem to hold, read from the
#'     cells its neighbours mark most; about 0.5 to 0.65 where doublets are
#'     no larger than a droplet's, 0.85 or more where wells hold whole sums
#'     of two cells; `NA` where too few cells lie among artificial doublets
#'     to read it, or with the classic score) and `size_weight` (how far the
#'     cells' library size joined the evidence, from 0, not at all, to 1,
#'     as much as either other kind: 0 below a share of 0.8, 1 from 0.9;
#'     `NA` with the classic score), `n_known` (known doublets given), `n_doublets` (the number
#'     called, known doublets included) and `threshold` (the lowest score
#'     called a doublet, known doublets aside); with `samples`, also `status` (`"ok"` or
#'     `"failed"`) and `error` (the reason a sample failed, else `NA`);
#'   * `sweep`: the sweep of each sample (see [sweep_pk()], with a `sample`
#'     column), or `NULL` when pK was given or the default score ran;
#'   * `embedding`: the points the cells were scored among, for
#'     [plot_embedding()]: `real`, a matrix of the first principal components
#'     (at most 10) of the real cells, one row per cell in the order of `x`;
#'     `artificial`, the same components of the artificial doublets; and
#'     `artificial_sample`, the sample of each artificial doublet (`NA`
#'     without `samples`); `artificial_parents`, with the default score, the
#'     two parent cells of each (rows of `cells`; `NA` otherwise). With
#'     `samples`, each sample's rows come from its own run, so samples share
#'     no axes;
#'   * `artificial`: with the default score, the artificial doublets that
#'     the score was fitted on and the threshold set by, one row each (two
#'     simulations, at most 25,000 each): `sample`, `score` (on the cells' scale) and `weight`
#'     (how much it counted in setting the threshold; 1 when
#'     `expected_rate` set it); `NULL` with `method = "pann"`;
#'   * `resources` (with `samples` only): per sample, `seconds` (its run,
#'     reading included), `peak_memory` (the peak resident memory so far, in
#'     bytes, of the process that ran it), `host` and `pid`: what to ask a
#'     scheduler for.
#'
#'   For a `SingleCellExperiment`, `x` with every column of `cells` as a
#'   `colData` column named with the prefix `pairsieve_` (`pairsieve_score`,
#'   `pairsieve_pANN`, `pairsieve_call`, `pairsieve_evidence_neighbours`,
#'   `pairsieve_evidence_coexpression`, `pairsieve_cluster`,
#'   `pairsieve_origin`, `pairsieve_origin_confidence` and, with `samples`,
#'   `pairsieve_sample`) and the whole result in `metadata(x)$pairsieve`. For
#'   a `Seurat` object, `x` with the same `meta.data` columns and the whole
#'   result in `Misc(x, "pairsieve")`. Every function that reads a result
#'   ([doublet_clusters()], the `plot_` functions) takes these objects too.
#' @seealso [sweep_pk()], [plot_sweep()], [plot_scores()], [plot_embedding()].
#' @examples
#' ex <- simulate_counts(n_cells = 800, n_genes = 1500)
#' set.seed(1)
#' res <- find_doublets(ex$counts, expected_rate = 0.08, pK = 0.05)
#' res
#' table(call = res$cells$call, truth = ex$is_doublet)
#' # the classic score alone
#' res <- find_doublets(ex$counts, expected_rate = 0.08, pK = 0.05, method = "pann")
#'
#' # each sample on its own, the calls read from the scores
#' set.seed(1)
#' samples <- rep(c("a", "b"), length.out = ncol(ex$counts))
#' res <- find_doublets(ex$counts, samples = samples, verbose = FALSE)
#' res$params
#'
#' # the same results with the counts on disk and the samples on two processes
#' if (requireNamespace("BiocParallel", quietly = TRUE) &&
#'     requireNamespace("HDF5Array", quietly = TRUE)) {
#'   h5 <- HDF5Array::writeHDF5Array(ex$counts, tempfile(fileext = ".h5"), "counts",
#'                                   with.dimnames = TRUE)
#'   set.seed(1)
#'   res2 <- find_doublets(h5, samples = samples, verbose = FALSE,
#'                         BPPARAM = BiocParallel::SnowParam(2))
#'   identical(res2$cells, res$cells)
#' }
#' @export
find_doublets <- function(x, ...) UseMethod("find_doublets")

#' @rdname find_doublets
#' @export
find_doublets.default <- function(x, expected_rate = NULL, clusters = NULL, pN = NULL,
                                  pK = NULL, n_pcs = 10, threads = 1, samples = NULL,
                                  verbose = TRUE, n_genes = 1000,
                                  method = c("combined", "pann"), known_doublets = NULL,
                                  BPPARAM = NULL, results_dir = NULL, ...) {
  check_dots(..., .valid = c(names(formals(find_doublets.default)), "assay"))
  method <- match_method(method)
  counts <- open_counts(x)
  if (!is.null(pN) && method == "combined" && is.null(pK)) {
    cli::cli_warn(c("{.arg pN} is not used by the default score, which makes as many artificial doublets as cells.",
                    i = "{.arg pN} sets the classic score ({.code method = \"pann\"}), or the {.field pANN} column when {.arg pK} is given."),
                  class = "pairsieve_ignored_argument", call = NULL)
  }
  plan <- run_plan(pN = if (is.null(pN)) 0.25 else pN, pK = pK, n_pcs = n_pcs, threads = threads,
                   n_genes = n_genes, verbose = verbose, method = method, expected_rate = expected_rate)
  n <- ncol(counts)
  clusters <- check_grouping(clusters, "clusters", n)
  samples <- check_grouping(samples, "samples", n)
  known_doublets <- check_known(known_doublets, n, colnames(counts))
  check_rate(expected_rate, samples)
  check_results_dir(results_dir, samples)
  if (!is.null(samples)) {
    return(run_samples(counts, samples, clusters, known_doublets, plan, BPPARAM, results_dir))
  }
  counts <- read_sample(counts, threads = plan$threads)
  on.exit({
    release_counts(counts)
    rs_empty_buffer_pool()
  })
  run <- run_sample(counts, plan, clusters, known_doublets)
  assemble_result(list(run), list(seq_len(n)), colnames(counts), NULL)
}

# Samples of at least this many cells give their garbage back to the system
# between the stages of their run (see return_memory()).
return_memory_from <- 20000L

# R collects its garbage only once its heap has grown by a share of what it
# holds, the counts included, and the C library keeps freed pages for later
# allocations: left alone, what the stages of a large sample leave behind
# adds up to more than a gigabyte above its counts. Collecting the garbage
# and giving the free pages back between stages keeps the peak to the
# largest stage's own. A collection costs tens of milliseconds however
# small the sample, which a study of many small samples would feel and none
# of them needs.
return_memory <- function(n) {
  if (n >= return_memory_from) {
    gc(verbose = FALSE)
    rs_return_free_memory()
  }
  invisible()
}

# One sample from counts to calls, by the run's `plan` (run_plan()):
# `clusters` and `known` doublets are the sample's own (or NULL), `label`
# its name in a study.
run_sample <- function(counts, plan, clusters = NULL, known = NULL, label = NA_character_) {
  n <- ncol(counts)
  pN <- plan$pN
  pK <- plan$pK
  verbose <- plan$verbose
  # Known doublets are called whatever their score; the threshold and the
  # model read the other cells.
  if (is.null(known)) known <- rep(FALSE, n)
  unseen <- !known
  # A single cluster would make every doublet homotypic (a share of 1), and
  # no cell would be called: the run goes as without clusters.
  if (!is.null(clusters) && nlevels(droplevels(clusters)) < 2) {
    cli::cli_warn(c("{.arg clusters} puts every cell in one cluster ({.val {as.character(clusters[1])}}): every doublet would count as homotypic and none would be called.",
                    i = "The calls come from the scores as without {.arg clusters}; give clusters that tell the cell types apart to discount homotypic doublets."),
                  class = "pairsieve_input_warning", call = NULL)
    clusters <- NULL
  }
  check_cells(n, plan$n_pcs, label)
  if (length(pK) == 1) check_size(pK, n, n_artificial(n, pN), label)
  real <- prepare_real(counts, plan$threads)
  rate <- sample_rate(plan$expected_rate, label, n)
  homotypic <- if (is.null(clusters)) 0 else sum(prop.table(table(droplevels(clusters)))^2)
  expected <- rate * (1 - homotypic)
  scores <- if (plan$method == "combined") {
    combined_scores(counts, real, plan, known, clusters)
  } else {
    classic_scores(counts, real, plan)
  }
  score <- scores$score
  scored <- scores$scored
  # The default score's evidence (NULL for the classic score) is what the
  # clusters, the origins and the calls from the scores read.
  evidence <- scores$evidence

  # Origins need clusters: the user's, or those found in the sample. The
  # threshold reads the clusters found, whose grain does not depend on how
  # finely the user's were cut (the user's when none can be found). The
  # default score finds them with its evidence (combined_evidence()).
  by_scores <- !is.null(evidence) && is.null(plan$expected_rate)
  found <- evidence$found
  origin_clusters <- if (is.null(evidence)) NULL else if (!is.null(clusters)) droplevels(clusters) else
    name_clusters(found, label)
  # The share of doublets the neighbours suggest, which lifts the calls
  # where doublets crowd (see rate_from_neighbours()).
  # The calls count on the evidence with every artificial doublet counted
  # whole among the neighbours: doublets of one cluster lie among more
  # artificial doublets of one cluster than cells do, and counted at part
  # they would sink below the cells they stand for (see
  # combined_one_cluster). Which cells are called follows the score.
  whole <- evidence$whole
  suggested <- if (by_scores) rate_from_neighbours(whole$neighbours[unseen]) else NA_real_
  # Without a model the scores say nothing of the parents, but known
  # doublets are doublets all the same.
  weights <- if (by_scores) {
    artificial_weights(evidence, ifelse(known, 1, if (scores$score_from == "model") score else 0),
                       if (is.null(found)) origin_clusters else found)
  }
  n_call <- if (by_scores) {
    others <- whole$real[unseen]
    sum(others >= threshold_from_scores(others, whole$artificial, max(expected, suggested), weights,
                                        suggested))
  } else {
    min(sum(unseen), as.integer(round(expected * sum(unseen))))
  }
  call <- rep("Doublet", n)
  call[unseen] <- call_doublets(score[unseen], n_call)
  n_call <- sum(call == "Doublet")
  threshold_from <- if (by_scores) "scores" else "expected_rate"
  if (verbose) {
    cli::cli_progress_done()
    how <- if (by_scores) "threshold from the scores, pulled toward an expected rate of" else "expected rate"
    cli::cli_inform("Called {n_call} doublet{?s} among {n} cells ({how} {format_number(signif(100 * rate, 3))}%, homotypic share {format_number(signif(100 * homotypic, 3))}%).")
  }
  params <- data.frame(sample = label, n_cells = n, n_artificial = scores$n_artificial, pN = scores$pN,
                       pK = scored$pK, k = scored$k, n_pcs = ncol(scored$pcs),
                       n_genes = plan$n_genes, method = plan$method, score_from = scores$score_from,
                       expected_rate = rate,
                       homotypic = homotypic, threshold_from = threshold_from,
                       suggested_rate = suggested,
                       whole_share = if (is.null(evidence)) NA_real_ else evidence$whole_share,
                       size_weight = if (is.null(evidence)) NA_real_ else evidence$size_weight,
                       n_known = sum(known), n_doublets = n_call,
                       threshold = threshold_of(score, call == "Doublet" & unseen))
  sweep <- if (is.null(scored$sweep)) NULL else cbind(sample = label, unclass_sweep(scored$sweep))
  if (!is.null(evidence) && is.null(origin_clusters) && verbose) {
    cli::cli_inform("No origins: without {.arg clusters}, finding clusters needs the {.pkg igraph} package.")
  }
  return_memory(n)
  list(score = score, pANN = scored$pANN, call = call,
       evidence = if (!is.null(evidence)) evidence[c("neighbours", "coexpression")],
       origins = if (!is.null(origin_clusters)) doublet_origins(evidence, origin_clusters),
       clusters = if (!is.null(origin_clusters)) as.character(origin_clusters),
       params = params, sweep = sweep,
       artificial = if (!is.null(scores$artificial)) {
         data.frame(sample = label, score = scores$artificial, weight = if (is.null(weights)) 1 else weights)
       },
       pcs = scored$pcs,
       # The parents of the embedding's artificial doublets (the first
       # simulation's), for doublet_clusters().
       parents = if (!is.null(evidence)) cbind(evidence$parent_a[[1]], evidence$parent_b[[1]]))
}

# The default score of a sample's cells and artificial doublets: the
# evidence (combined_evidence()) read as a probability by the model fitted
# on the cells other than the `known` doublets, or, where no model can be
# fitted, the evidence put on a scale of 0 to 1. Returns `score` (the
# cells'), `artificial` (the artificial doublets'), `score_from` ("model"
# or "evidence"), `evidence`, and `scored`, the pANN column and what made
# it, with the `pN` and `n_artificial` it was made at. The user's
# `clusters` weigh the artificial doublets of one cluster where the
# sample's own cannot be found (see combined_evidence()).
combined_scores <- function(counts, real, plan, known, clusters = NULL) {
  n <- ncol(counts)
  verbose <- plan$verbose
  # The default score needs no sweep: its first simulation gives the pANN
  # column, unless the user asks for the classic pANN at some pK.
  scored <- if (!is.null(plan$pK)) score_cells(counts, real, n_artificial(n, plan$pN), plan)
  # The stages of a run show as steps with their times (a study shows a
  # progress bar over its samples instead).
  if (verbose) cli::cli_progress_step("Scoring {n} cells: neighbours and co-expression.")
  evidence <- combined_evidence(counts, real, plan, known, clusters)
  pN <- plan$pN
  n_art <- n_artificial(n, pN)
  if (is.null(scored)) {
    # No pK: the pANN column is the share among the score's own k nearest.
    scored <- list(pANN = evidence$pANN, pK = NA_real_, k = evidence$k, sweep = NULL, pcs = evidence$pcs)
    n_art <- n
    pN <- 0.5
  }
  if (verbose && evidence$joined_by == "ranks") {
    cli::cli_inform("One kind of evidence is the same for nearly every cell; the two are joined by their ranks.")
  }
  if (verbose && is.na(evidence$whole_share)) {
    cli::cli_inform("Too few cells lie among artificial doublets to tell whether doublets hold whole sums of two cells; size is not used.")
  }
  if (verbose) cli::cli_progress_step("Fitting the score and setting the threshold.")
  # The model is fitted once on the cells and the artificial doublets, and
  # read for both: the artificial doublets' scores show in plot_scores()
  # where the threshold was set.
  return_memory(n)
  points <- c(evidence$real, evidence$artificial)
  probability <- doublet_probability(evidence, !known, at = points)
  fitted <- !is.null(probability)
  if (!fitted) {
    if (verbose) cli::cli_inform("No artificial doublet stands apart from the cells; the score is the cells' evidence put on a scale of 0 to 1, not a probability.")
    probability <- stats::pnorm(points)
  }
  list(score = probability[seq_len(n)], artificial = probability[-seq_len(n)],
       score_from = if (fitted) "model" else "evidence", evidence = evidence, scored = scored,
       pN = pN, n_artificial = n_art)
}

# The classic score of a sample's cells: their pANN (score_cells()), as
# combined_scores() returns its score, without evidence or artificial
# doublets' scores.
classic_scores <- function(counts, real, plan) {
  n_art <- n_artificial(ncol(counts), plan$pN)
  scored <- score_cells(counts, real, n_art, plan)
  list(score = scored$pANN, artificial = NULL, score_from = "pANN", evidence = NULL, scored = scored,
       pN = plan$pN, n_artificial = n_art)
}

# pANN of the real cells at the plan's pK, or at the pK chosen by a sweep
# over its `pK` (the default grid when NULL), with `n_art` artificial
# doublets. When the plan's `pN` is one of the sweep's, the scores are the
# sweep's own at the chosen pK: the same simulation that a new run would
# repeat.
score_cells <- function(counts, real, n_art, plan) {
  n <- ncol(counts)
  pN <- plan$pN
  pK <- plan$pK
  verbose <- plan$verbose
  sweep <- NULL
  if (length(pK) != 1) {
    grid <- if (is.null(pK)) default_pk() else pK
    if (verbose) {
      cli::cli_inform("Choosing pK by a sweep over {length(default_pn())} pN and {length(grid)} pK values.")
    }
    swept <- run_sweep(counts, real, plan_with(plan, pN = default_pn(), pK = grid), keep_pN = pN)
    sweep <- swept$table
    pK <- attr(sweep, "pK")
    same <- which(abs(swept$pN - pN) < 1e-9)
    if (length(same) == 1) {
      rows <- sweep$pN == swept$pN[same]
      k <- sweep$k[rows & sweep$chosen]
      if (verbose) cli::cli_inform("Chose pK = {format_number(pK)}; pANN from the sweep's simulation at pN = {format_number(pN)} (k = {k}).")
      pANN <- if (is.null(swept$queried)) {
        swept$pann[[same]][, which(sweep$pK[rows] == pK)]
      } else {
        rs_compute_pann(swept$pcs, n, k, plan$threads)
      }
      return(list(pANN = pANN, pK = pK, k = k, sweep = sweep, pcs = swept$pcs))
    }
    if (verbose) cli::cli_inform("Chose pK = {format_number(pK)}.")
  }
  k <- as.integer(round(pK * (n + n_art)))
  if (verbose) cli::cli_inform("Scoring with {n_art} artificial doublets (pN = {format_number(pN)}), k = {k}.")
  pcs <- simulate_and_embed(counts, real, n_art, plan)$pcs
  list(pANN = rs_compute_pann(pcs, n, k, plan$threads), pK = pK, k = k, sweep = sweep, pcs = pcs)
}

# The runs of the `groups` (each sample's cells) as one result: the cells'
# columns in the order of `cell_names`, and each run's parameters, sweep,
# artificial doublets and embedding one after another. A run may wait in a
# file (stow_run(), see samples.R): each is read once, when its turn comes,
# and let go before the next, so that a study's answer is built with one
# run at a time beside it.
assemble_result <- function(runs, groups, cell_names, samples) {
  n <- sum(lengths(groups))
  score <- numeric(n)
  pANN <- numeric(n)
  call <- character(n)
  neighbours <- rep(NA_real_, n)
  coexpression <- rep(NA_real_, n)
  cluster <- rep(NA_character_, n)
  origin <- rep(NA_character_, n)
  confidence <- rep(NA_real_, n)
  # The embedding keeps the first components (at most 10) of each run's
  # scoring points: `real` in the order of the cells, `artificial` run after
  # run, with the sample and the parents (as cells of the study) of each
  # artificial row. Each sample has its own components, so points of two
  # samples share no axes.
  shapes <- vapply(runs, pcs_dim, integer(2))
  d <- min(10L, shapes[2, ])
  n_made <- shapes[1, ] - lengths(groups)
  made_end <- cumsum(n_made)
  real <- matrix(0, n, d)
  artificial <- matrix(0, made_end[length(made_end)], d)
  artificial_sample <- character(nrow(artificial))
  artificial_parents <- matrix(NA_integer_, nrow(artificial), 2)
  params <- vector("list", length(runs))
  sweeps <- vector("list", length(runs))
  made <- vector("list", length(runs))
  for (g in seq_along(groups)) {
    run <- fetch_run(runs[[g]])
    at <- groups[[g]]
    score[at] <- run$score
    pANN[at] <- run$pANN
    call[at] <- run$call
    if (!is.null(run$evidence)) {
      neighbours[at] <- run$evidence$neighbours
      coexpression[at] <- run$evidence$coexpression
    }
    if (!is.null(run$origins)) {
      cluster[at] <- run$clusters
      origin[at] <- run$origins$origin
      confidence[at] <- run$origins$confidence
    }
    params[g] <- list(run$params)
    sweeps[g] <- list(run$sweep)
    made[g] <- list(run$artificial)
    k <- length(at)
    real[at, ] <- run$pcs[seq_len(k), seq_len(d)]
    rows <- made_end[g] - n_made[g] + seq_len(n_made[g])
    artificial[rows, ] <- run$pcs[k + seq_len(n_made[g]), seq_len(d)]
    artificial_sample[rows] <- run$params$sample
    if (!is.null(run$parents) && nrow(run$parents) == n_made[g]) {
      artificial_parents[rows, ] <- at[run$parents]
    }
    run <- NULL
  }
  if (anyDuplicated(cell_names)) cell_names <- NULL
  cells <- data.frame(score = score, pANN = pANN, call = call,
                      evidence_neighbours = neighbours, evidence_coexpression = coexpression,
                      cluster = cluster, origin = origin, origin_confidence = confidence,
                      row.names = cell_names)
  if (!is.null(samples)) cells$sample <- samples
  dimnames(real) <- list(rownames(cells), paste0("PC", seq_len(d)))
  colnames(artificial) <- colnames(real)
  sweep <- if (all(vapply(sweeps, is.null, logical(1)))) NULL else do.call(rbind, sweeps)
  made <- if (all(vapply(made, is.null, logical(1)))) NULL else do.call(rbind, made)
  structure(list(cells = cells, params = do.call(rbind, params),
                 sweep = sweep, artificial = made,
                 embedding = list(real = real, artificial = artificial,
                                  artificial_sample = artificial_sample,
                                  artificial_parents = artificial_parents)),
            class = "pairsieve_result")
}

# The rows (cells, then artificial doublets) and columns of a run's
# components, whether the run is at hand or waits in a file.
pcs_dim <- function(run) {
  if (inherits(run, "pairsieve_stowed_run")) run$pcs_dim else dim(run$pcs)
}

# A run itself, read back from its file if it waits in one.
fetch_run <- function(run) {
  if (inherits(run, "pairsieve_stowed_run")) readRDS(run$file) else run
}

match_method <- function(method) {
  choices <- c("combined", "pann")
  if (identical(method, choices)) return(choices[1])
  if (!is.character(method) || length(method) != 1 || !method %in% choices) {
    abort_input("{.arg method} must be one of {.val {choices}}.")
  }
  method
}

# The lowest score among `called` cells, NA when none: where the calls
# start (known doublets, called whatever their score, aside).
threshold_of <- function(score, called) if (any(called)) min(score[called]) else NA_real_

# The `n_call` highest scores are "Doublet", equal scores in cell order.
call_doublets <- function(scores, n_call) {
  call <- rep("Singlet", length(scores))
  call[order(-scores, seq_along(scores))[seq_len(n_call)]] <- "Doublet"
  call
}

#' @rdname find_doublets
#' @export
find_doublets.SummarizedExperiment <- function(x, ..., clusters = NULL, samples = NULL,
                                               assay = "counts", known_doublets = NULL) {
  need_package("SummarizedExperiment")
  need_package("S4Vectors")
  data <- SummarizedExperiment::colData(x)
  check_assay(x, assay)
  res <- find_doublets.default(SummarizedExperiment::assay(x, assay), ...,
                               clusters = column_or_value(clusters, data, "clusters"),
                               samples = column_or_value(samples, data, "samples"),
                               known_doublets = column_or_value(known_doublets, data, "known_doublets"))
  x <- cells_into(x, res$cells)
  S4Vectors::metadata(x)$pairsieve <- res
  x
}

#' @rdname find_doublets
#' @export
find_doublets.Seurat <- function(x, ..., clusters = NULL, samples = NULL, assay = NULL,
                                 known_doublets = NULL) {
  need_package("SeuratObject")
  res <- find_doublets.default(seurat_counts(x, assay), ...,
                               clusters = column_or_value(clusters, x[[]], "clusters"),
                               samples = column_or_value(samples, x[[]], "samples"),
                               known_doublets = column_or_value(known_doublets, x[[]], "known_doublets"))
  x <- cells_into(x, res$cells)
  # Misc<- would drop the result's class (it stores c(value)) and warn on a
  # rerun, so the result goes into the slot that Misc() reads.
  methods::slot(x, "misc")[["pairsieve"]] <- res
  x
}

# Every per-cell column of a result into the object's cell table, named
# with the prefix "pairsieve_", where users look for them; a column of an
# earlier run that this one does not give (its samples) is removed.
cells_into <- function(x, cells) {
  table <- if (inherits(x, "Seurat")) x[[]] else SummarizedExperiment::colData(x)
  stale <- setdiff(paste0("pairsieve_", c("sample")), paste0("pairsieve_", names(cells)))
  for (column in intersect(stale, colnames(table))) x[[column]] <- NULL
  for (column in names(cells)) x[[paste0("pairsieve_", column)]] <- unname(cells[[column]])
  x
}

seurat_counts <- function(x, assay) {
  if (is.null(assay)) assay <- SeuratObject::DefaultAssay(x)
  assays <- SeuratObject::Assays(x)
  counts <- if (!(is.character(assay) && length(assay) == 1 && assay %in% assays)) {
    NULL
  } else if (utils::packageVersion("SeuratObject") >= "5.0.0") {
    # Looked up at run time: older SeuratObject versions do not have it. An
    # assay without a counts layer has empty counts.
    layer_data <- getExportedValue("SeuratObject", "LayerData")
    tryCatch(layer_data(x, assay = assay, layer = "counts"), error = function(e) matrix(0, 0, 0))
  } else {
    SeuratObject::GetAssayData(x, slot = "counts", assay = assay)
  }
  check_seurat_counts(counts, assay, assays)
}

# The counts of any supported input.
counts_of <- function(x) {
  if (methods::is(x, "SummarizedExperiment")) {
    need_package("SummarizedExperiment")
    assay <- check_assay(x, "counts", choose = FALSE)
    x <- SummarizedExperiment::assay(x, assay)
  } else if (inherits(x, "Seurat")) {
    need_package("SeuratObject")
    x <- seurat_counts(x, NULL)
  }
  as_counts(x, "counts")
}

# A single string naming a column of the object's cell table stands for that
# column.
column_or_value <- function(value, table, arg) {
  if (is.character(value) && length(value) == 1 && nrow(table) != 1) {
    if (!value %in% colnames(table)) {
      abort_input("{.arg {arg}} names no column of the cell table: {.val {value}}.")
    }
    return(table[[value]])
  }
  value
}

#' @export
print.pairsieve_result <- function(x, ...) {
  p <- x$params
  cat(sprintf("pairsieve: %d doublets called among %d cells\n", sum(p$n_doublets, na.rm = TRUE),
              sum(p$n_cells)))
  failed <- p$status %in% "failed"
  if (any(failed)) {
    cat(sprintf("%d sample%s failed (NA scores and calls): %s\n", sum(failed),
                if (sum(failed) > 1) "s" else "", paste(p$sample[failed], collapse = ", ")))
  }
  shown <- p[, intersect(c("sample", "n_cells", "method", "pN", "pK", "k", "expected_rate",
                           "homotypic", "threshold_from", "n_doublets", "threshold", "status"), names(p))]
  # A column the run did not use (no samples; no pK for the default score)
  # is left out rather than shown as NA.
  shown <- shown[, !vapply(shown, function(v) all(is.na(v)), logical(1)), drop = FALSE]
  print(shown, row.names = FALSE, digits = 3)
  invisible(x)
}

#' @export
as.data.frame.pairsieve_result <- function(x, ...) x$cells

n_artificial <- function(n_real, pN) as.integer(round(n_real / (1 - pN) - n_real))

# About 0.8% of cells are doublets per 1,000 cells recovered.
default_rate <- function(n_cells) 0.008 * n_cells / 1000

check_cells <- function(n, n_pcs, label = NA) {
  if (n < max(n_pcs + 1, 5)) {
    where <- if (is.na(label)) "" else paste0(" in sample ", label)
    abort_input("Too few cells{where}: {n}, but {n_pcs} principal components need at least {max(n_pcs + 1, 5)}.")
  }
}

check_size <- function(pK, n, n_art, label = NA) {
  k <- round(pK * (n + n_art))
  if (n_art < 1 || k < 1 || k > n + n_art - 1) {
    where <- if (is.na(label)) "" else paste0(" in sample ", label)
    abort_input(c("Too few cells{where} for the requested sizes.",
                  i = "{n} cells with {n_art} artificial doublets give k = {format_number(k)} neighbours at pK = {format_number(pK)}; k must be from 1 to {n + n_art - 1}, with at least one artificial doublet."))
  }
}

# Arguments that match none of `.valid`, with the nearest valid name (by
# edit distance, for a typo) where one is near.
check_dots <- function(..., .valid = character(0)) {
  if (...length() > 0) {
    names <- names(list(...))
    if (is.null(names)) names <- rep("", ...length())
    shown <- ifelse(nzchar(names), names, "...")
    near <- vapply(names, nearest_name, character(1), valid = .valid)
    hints <- sprintf("Did you mean {.arg %s} for {.arg %s}?", near[!is.na(near)], names[!is.na(near)])
    abort_input(c("Unknown argument{?s}: {.arg {unique(shown)}}.", stats::setNames(hints, rep("i", length(hints)))))
  }
}

# The valid name nearest to `name`: at most a third of its letters (and at
# least one) changed, inserted or deleted; NA when none is that near.
nearest_name <- function(name, valid) {
  valid <- setdiff(valid, "...")
  if (!nzchar(name) || length(valid) == 0) return(NA_character_)
  d <- utils::adist(name, valid, ignore.case = TRUE)[1, ]
  if (min(d) > max(1, nchar(name) %/% 3)) return(NA_character_)
  valid[which.min(d)]
}

need_package <- function(pkg) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    cli::cli_abort("Package {.pkg {pkg}} is needed for this; install it first.", call = NULL)
  }
}
