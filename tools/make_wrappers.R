# Regenerates R/wrappers.R from the routine table of the installed package:
#   R CMD INSTALL . && Rscript tools/make_wrappers.R
loadNamespace("pairsieve")
text <- .Call("wrap__make_pairsieve_wrappers", TRUE, "pairsieve", PACKAGE = "pairsieve")
writeLines(text, "R/wrappers.R", sep = "")
