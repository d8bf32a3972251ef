# The settings of a run, checked once, in one object that every stage reads:
# run_sample(), the sample engine and the native calls take the plan, not a
# dozen positional arguments, and nothing below this check checks them again
# (the native routines keep only their own checks at their boundary). Whole
# numbers come out as integers, so every stage reads the same types.
#
# `pN` is one proportion for a run, several for a sweep (`sweep = TRUE`);
# `expected_rate` is kept as given: whether it fits the samples is checked
# with them (check_rate()).
run_plan <- function(pN = 0.25, pK = NULL, n_pcs = 10, threads = 1, n_genes = 1000, verbose = TRUE,
                     method = "combined", expected_rate = NULL, sweep = FALSE) {
  check_pn(pN, scalar = !sweep)
  if (!is.null(pK)) check_proportion(pK, "pK", scalar = FALSE)
  n_pcs <- check_count(n_pcs, "n_pcs")
  threads <- check_threads(threads)
  n_genes <- check_count(n_genes, "n_genes")
  check_flag(verbose, "verbose")
  structure(list(expected_rate = expected_rate, pN = pN, pK = pK, n_pcs = n_pcs, n_genes = n_genes,
                 threads = threads, method = method, verbose = verbose),
            class = "pairsieve_plan")
}

# The plan with other settings: a study's samples run quietly, a sweep's
# simulations each at their own pN.
plan_with <- function(plan, ...) {
  changes <- list(...)
  plan[names(changes)] <- changes
  plan
}
