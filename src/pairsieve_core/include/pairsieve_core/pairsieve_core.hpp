// The core library: plain operations over read-only inputs that return a new
// value or a CoreError. It knows nothing of R.
#pragma once

#include "pairsieve_core/embed.hpp"
#include "pairsieve_core/error.hpp"
#include "pairsieve_core/genes.hpp"
#include "pairsieve_core/knn.hpp"
#include "pairsieve_core/matrix.hpp"
#include "pairsieve_core/normalise.hpp"
#include "pairsieve_core/pca.hpp"
#include "pairsieve_core/pool.hpp"
#include "pairsieve_core/score.hpp"
#include "pairsieve_core/simulate.hpp"
