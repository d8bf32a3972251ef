library(testthat)
library(pairsieve)

test_check("pairsieve")
