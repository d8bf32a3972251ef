# The package's main job on its built-in example.
library(pairsieve)
pcs <- example_embedding(n_real = 200, n_artificial = 50)
nn <- nearest_neighbors(pcs, n_real = 200, k = 10, threads = 2)
cat("Nearest neighbours of the first real cells (row numbers, nearest first):\n")
print(head(nn))
score <- pann(pcs, n_real = 200, k = 10, threads = 2)
cat("\npANN at k = 10, summary over the 200 real cells:\n")
print(summary(score))
