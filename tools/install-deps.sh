#!/usr/bin/env bash
# Installs what building and testing pairsieve needs on Debian 12, from
# Debian's ready-built packages. Run as root (or through sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# libhdf5-dev and pkg-config let the build read 10x-layout files with HDF5
# itself, and libdeflate-dev inflate their chunks faster; devscripts gives
# R's check its checkbashisms script for `configure`, and qpdf its check
# of the vignette's PDFs.
$SUDO apt-get install -y -qq --no-install-recommends \
  r-base-dev r-cran-matrix r-cran-testthat r-cran-cli r-cran-ggplot2 \
  r-cran-rcppeigen libeigen3-dev libspectra-dev \
  r-bioc-singlecellexperiment r-cran-seurat r-cran-uwot r-cran-knitr r-cran-rmarkdown pandoc \
  r-bioc-biocparallel r-bioc-delayedarray r-bioc-hdf5array r-bioc-rhdf5 r-cran-batchtools r-cran-igraph slurm-wlm munge \
  libhdf5-dev libdeflate-dev pkg-config devscripts qpdf \
  libgtest-dev cmake g++ make >/dev/null
