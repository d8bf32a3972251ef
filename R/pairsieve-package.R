#' pairsieve: doublet detection with artificial doublets
#'
#' Mixes real cells with artificial doublets and scores each real cell by the
#' proportion of its nearest neighbours that are artificial (pANN). The numeric
#' work runs in native code on a pool of `threads` workers started for each
#' call; results are identical for any number of threads.
#'
#' @keywords internal
#' @useDynLib pairsieve, .registration = TRUE
#' @importFrom methods as new
#' @importClassesFrom Matrix dgCMatrix
#' @importMethodsFrom Matrix coerce
"_PACKAGE"
