#' Human blood cells with doublets known from their hashtags
#'
#' RNA counts of 500 peripheral blood mononuclear cells (PBMC) profiled by
#' ECCITE-seq, whose cells were labelled before pooling with one of four
#' hashtag antibodies (cell hashing). A droplet holding two cells from
#' differently labelled pools carries two hashtags, so its doublet status is
#' known from the experiment, not from its expression.
#'
#' @format A list of four elements:
#'   * `counts`: raw RNA counts, a `dgCMatrix` of 14,919 genes x 500 cells,
#'     named by gene symbol and cell barcode;
#'   * `truth`: logical, one per cell: `TRUE` for the 51 cells with two
#'     hashtags (10.2%);
#'   * `group`: character, one per cell: the cell's hashtag (`"HTO28-5P"`,
#'     `"HTO29-5P"`, `"HTO30-5P"` or `"HTO44-5P"`) or, for a doublet, its
#'     two hashtags joined by `_`;
#'   * `source`: character, where the data and the labels come from.
#'
#' @details
#' **Source.** The counts are the RNA and hashtag (HTO) counts of the
#' `CITEseq_example` data set shipped in `data/CITEseq_example.rda` of the
#' Bioconductor package CiteFuse (Kim et al. 2020), a subset of the ECCITE-seq
#' PBMC data of Mimitou et al. (2019). Genes without any count among these
#' 500 cells were dropped, and the `hg19_` prefix of the gene names removed.
#' No other gene or cell was removed.
#'
#' **How the truth was made.** The hashtag counts were classified with
#' `Seurat::HTODemux()`: counts normalised by the centred log-ratio (CLR),
#' then a threshold per hashtag at a high quantile of its background
#' distribution. Cells positive for two hashtags are the doublets (`truth`);
#' no cell of these 500 was classified negative. The truth has its limits:
#' the hashtag calls have their own errors, and a doublet of two cells from
#' the same pool carries one hashtag and counts as a singlet here. Doublets
#' of two cells of the same type are labelled but barely differ from
#' singlets in expression, so no expression-based method can find them all.
#'
#' **Licence.** These cells are taken from the example data of CiteFuse,
#' which is distributed under the GNU General Public Licence, version 3
#' (GPL-3), and are redistributed here under GPL-3; the underlying data are
#' the public data of Mimitou et al. (2019), deposited in GEO. Because it
#' ships them, the pairsieve package as distributed is licensed under GPL-3
#' as a whole (its DESCRIPTION says `License: GPL-3`); the code written for
#' pairsieve is in addition available under the MIT licence on its own,
#' without these data (see `LICENSE.md` in the source repository).
#'
#' @source The Bioconductor package CiteFuse, file `data/CITEseq_example.rda`.
#'
#' @references
#' Mimitou EP, Cheng A, Montalbano A, et al. (2019). Multiplexed detection of
#' proteins, transcriptomes, clonotypes and CRISPR perturbations in single
#' cells. *Nature Methods* 16, 409-412. \doi{10.1038/s41592-019-0392-0}
#'
#' Kim HJ, Lin Y, Geddes TA, Yang JYH, Yang P (2020). CiteFuse enables
#' multi-modal analysis of CITE-seq data. *Bioinformatics* 36, 4137-4143.
#' \doi{10.1093/bioinformatics/btaa282}
#'
#' @seealso The vignette, `vignette("pairsieve")`, which runs
#'   [find_doublets()] on these cells and compares its calls with `truth`.
#' @examples
#' dim(eccite$counts)
#' table(doublet = eccite$truth)
#' cat(eccite$source, "\n")
"eccite"
