// pANN, the proportion of artificial points among a real point's nearest
// neighbours, at one size and over a sweep of sizes; and the top-n mask.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pairsieve_core/error.hpp"
#include "pairsieve_core/knn.hpp"
#include "pairsieve_core/matrix.hpp"

namespace pairsieve {

// pANN of every real point at size k: entry i is (number of the k nearest
// neighbours of point i with index >= n_real) / k. Fails as find_neighbors.
Result<std::vector<double>> compute_pann(const Embedding& embedding, std::uint64_t n_real,
                                         std::uint64_t k);

// The counting step alone over rows the caller holds: entry i is the number
// of indices >= n_real in rows[i], divided by k. Rows may have any length.
std::vector<double> pann_from_neighbors(std::span<const std::vector<std::uint64_t>> rows,
                                        std::uint64_t n_real, std::uint64_t k);

// pANN at every size of ks, one column per entry of ks in its order, each
// column holding n_real values. Column j equals compute_pann at ks[j], bit for
// bit. Fails with the messages of find_neighbors (for the largest size) or
// "every k must be at least 1".
Result<std::vector<std::vector<double>>> pann_sweep(const Embedding& embedding,
                                                    std::uint64_t n_real,
                                                    std::span<const std::uint64_t> ks);

// pANN of the listed real points only, at every size of ks: one column per
// entry of ks, entry i of a column for cells[i]. Each value equals the
// corresponding value of pann_sweep over all real points, bit for bit; the
// search costs in proportion to the listed points, which lets a sweep over
// large neighbourhoods be judged on a sample of the cells. Fails as
// pann_sweep, then with "cell <c> is not a real point (n_real = <r>)" or
// "cell list must be strictly increasing".
Result<std::vector<std::vector<double>>> pann_sweep_of(const Embedding& embedding,
                                                       std::uint64_t n_real,
                                                       std::span<const std::uint64_t> ks,
                                                       std::span<const std::uint64_t> cells);

// pANN of point q at every size of ks, in the order of ks, from one search at
// k_max. Requires q < n_points, 1 <= k_max < n_points and 1 <= k <= k_max for
// each k of ks, with k_max among them.
std::vector<double> sweep_row(const Embedding& embedding, std::uint64_t n_real,
                              std::uint64_t k_max, std::span<const std::uint64_t> ks,
                              std::uint64_t q);
// The same over a search prepared once; sweep_rows does the same for 1 to 4
// queries, writing *rows[i] for queries[i].
std::vector<double> sweep_row(const NeighbourSearch& search, std::uint64_t n_real,
                              std::uint64_t k_max, std::span<const std::uint64_t> ks,
                              std::uint64_t q);
void sweep_rows(const NeighbourSearch& search, std::uint64_t n_real, std::uint64_t k_max,
                std::span<const std::uint64_t> ks, std::span<const std::uint64_t> queries,
                std::vector<double>* const* rows);

// Weighted sums over the rows of a table of nearest points held column by
// column, n_rows x weights.size() (entry (i, j) at columns[j * n_rows + i],
// naming point columns[...] - first_index): entry i is the sum over j, in
// order, of weights[j] * values[point], each product rounded and added to
// the running sum from 0, as a reference matrix-vector product adds them,
// so that a table of a point's value per neighbour times the weights gives
// the same bits. Fails when the table's length is not n_rows times the
// weights, or a point lies outside `values`.
Result<std::vector<double>> neighbour_sums(std::span<const std::int32_t> columns, std::uint64_t n_rows,
                                           std::span<const double> weights, std::span<const double> values,
                                           std::int32_t first_index);

// Transposes m rows (each at least n_cols long) into n_cols columns of m.
std::vector<std::vector<double>> rows_to_columns(const std::vector<std::vector<double>>& rows,
                                                 std::uint64_t n_cols);

// True for the n items with the highest scores under the IEEE 754 total
// order; ties go to the lower position.
std::vector<bool> top_n_mask(std::span<const double> scores, std::uint64_t n);

}  // namespace pairsieve
