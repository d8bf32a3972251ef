# AnnData files (.h5ad) written with rhdf5 as AnnData lays them out: the
# matrix of cells in rows `X` (or `layers/<name>`) stored as CSR (a group of
# `data`, `indices` and `indptr`, with the attributes `encoding-type` and
# `shape`), as CSC or dense, and the tables of cells (`obs`) and genes
# (`var`), each with its index.

# Writes `counts` (genes x cells) into a new file and returns its path.
# `layout` is "csr", "csc" or "dense"; `data_type` and `index_type` the HDF5
# types of the values and of `indices` and `indptr` (NULL: as R writes
# them, doubles and 32-bit integers); `layer` puts the counts in
# `layers/<layer>` and `x` (genes x cells too) in `X`; `obs` holds columns
# of the cell table (factors become categorical columns); `var_index` is
# the name of the column that indexes the genes; `attributes` changes or
# removes (NULL) attributes of the matrix's group.
write_h5ad <- function(counts, path = tempfile(fileext = ".h5ad"), layout = "csr", data_type = NULL,
                       index_type = NULL, layer = NULL, x = NULL, obs = list(), var_index = "_index",
                       attributes = list()) {
  rhdf5::h5createFile(path)
  if (!is.null(layer)) {
    rhdf5::h5createGroup(path, "layers")
    write_h5ad_matrix(x, path, "X", layout, data_type, index_type)
  }
  where <- if (is.null(layer)) "X" else paste0("layers/", layer)
  write_h5ad_matrix(counts, path, where, layout, data_type, index_type, attributes)
  for (table in c("obs", "var")) rhdf5::h5createGroup(path, table)
  rhdf5::h5write(colnames(counts), path, "obs/_index")
  rhdf5::h5write(rownames(counts), path, paste0("var/", var_index))
  for (column in names(obs)) {
    values <- obs[[column]]
    name <- paste0("obs/", column)
    if (is.factor(values)) {
      rhdf5::h5createGroup(path, name)
      rhdf5::h5write(levels(values), path, paste0(name, "/categories"))
      rhdf5::h5write(as.integer(values) - 1L, path, paste0(name, "/codes"))
      set_h5_attributes(path, name, list(`encoding-type` = "categorical", `encoding-version` = "0.2.0",
                                         ordered = 0L))
    } else {
      rhdf5::h5write(values, path, name)
    }
  }
  set_h5_attributes(path, "obs", list(`encoding-type` = "dataframe", `encoding-version` = "0.2.0",
                                      `_index` = "_index", `column-order` = names(obs) %||% character(0)))
  set_h5_attributes(path, "var", list(`encoding-type` = "dataframe", `encoding-version` = "0.2.0",
                                      `_index` = var_index))
  set_h5_attributes(path, "/", list(`encoding-type` = "anndata", `encoding-version` = "0.1.0"))
  path
}

write_h5ad_matrix <- function(counts, path, where, layout, data_type, index_type, attributes = list()) {
  if (layout == "dense") {
    # rhdf5 writes R's genes x cells as HDF5's cells x genes, AnnData's order.
    m <- as.matrix(counts)
    dimnames(m) <- NULL
    if (identical(data_type, "H5T_STD_I32LE")) storage.mode(m) <- "integer"
    rhdf5::h5write(m, path, where)
    return(invisible())
  }
  # CSR holds each cell's genes, as a genes x cells dgCMatrix holds them;
  # CSC each gene's cells, as its transpose does.
  m <- if (layout == "csr") counts else Matrix::t(counts)
  rhdf5::h5createGroup(path, where)
  values <- list(data = m@x, indices = m@i, indptr = m@p)
  for (name in names(values)) {
    type <- if (name == "data") data_type else index_type
    full <- paste0(where, "/", name)
    rhdf5::h5createDataset(path, full, dims = length(values[[name]]),
                           storage.mode = if (name == "data") "double" else "integer", H5type = type,
                           chunk = max(1, min(1000, length(values[[name]]))), level = 4)
    rhdf5::h5write(values[[name]], path, full)
  }
  defaults <- list(`encoding-type` = paste0(layout, "_matrix"), `encoding-version` = "0.1.0",
                   shape = rev(dim(counts)))
  defaults[names(attributes)] <- attributes
  set_h5_attributes(path, where, defaults)
}

# Sets (or, for NULL values, leaves out) attributes of the object `name`.
set_h5_attributes <- function(path, name, values) {
  file <- rhdf5::H5Fopen(path)
  on.exit(rhdf5::H5Fclose(file))
  object <- if (name == "/") file else rhdf5::H5Oopen(file, name)
  if (name != "/") on.exit(rhdf5::H5Oclose(object), add = TRUE, after = FALSE)
  for (a in names(values)) {
    if (rhdf5::H5Aexists(object, a)) rhdf5::H5Adelete(object, a)
    if (!is.null(values[[a]]) && length(values[[a]]) > 0) rhdf5::h5writeAttribute(values[[a]], object, a)
  }
}
