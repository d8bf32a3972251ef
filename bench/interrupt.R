# Interrupt latency: a SIGINT is sent to this R process from another process
# while a long native call runs; prints how long the call took to give control
# back to R after the signal, and checks that the session goes on (the next
# call's result, and the thread count back where it was).
suppressPackageStartupMessages(library(pairsieve))

threads_now <- function() {
  as.integer(sub("\\D*", "", grep("^Threads:", readLines("/proc/self/status"), value = TRUE)))
}

set.seed(1)
pcs <- matrix(rnorm(6e5), 60000, 10)
ks <- seq(50, 10000, by = 50)
before <- threads_now()
latency <- vapply(c(1, 3, 5), function(after) {
  # The signal comes from a child shell, as from a terminal's Ctrl-C.
  system(sprintf("(sleep %s; kill -INT %d)", after, Sys.getpid()), wait = FALSE)
  start <- Sys.time()
  sent <- start + after
  outcome <- tryCatch({
    pann_sweep(pcs, 48000, ks, threads = 2)
    Sys.sleep(after + 2)  # the call ended first: let the signal land here
    "finished"
  }, interrupt = function(e) "interrupted")
  back <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  cat(sprintf("signal after %g s: %s, control back %.3f s after the signal\n", after, outcome, back))
  back
}, numeric(1))
small <- pann(example_embedding(), 200, 5)
cat(sprintf("largest latency %.3f s; next call ok: %s; threads before %d, after %d\n",
            max(latency), length(small) == 200 && !anyNA(small), before, threads_now()))
