# The message of the error that evaluating `expr` raises, or NA when none.
error_message <- function(expr) {
  tryCatch({
    expr
    NA_character_
  }, error = conditionMessage)
}

# One row of a failure table: the arguments that differ from a valid call,
# and the message expected from it (NA: the call succeeds).
failure <- function(msg, ...) list(args = list(...), msg = msg)

# Calls `fun` once per row of `cases`, each time with the valid arguments
# `valid` changed as the row says, and expects the row's message exactly.
# Arguments are passed as values (`quote = TRUE`), so symbols stay symbols.
expect_error_table <- function(fun, valid, cases) {
  for (row in cases) {
    args <- valid
    args[names(row$args)] <- row$args
    info <- paste(deparse(row$args, width.cutoff = 500L, nlines = 2L), collapse = " ")
    expect_identical(error_message(do.call(fun, args, quote = TRUE)), row$msg, info = info)
  }
}

# The message of a double that is not a valid 32-bit whole number.
float_message <- function(reason, shown) {
  paste0("Failed to convert a float to a whole number: ", reason,
         ". Actual value received: ", shown)
}
