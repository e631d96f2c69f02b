#pragma once
// How the row kernels split their rows over the pool.
#include <algorithm>
#include <cstdint>

#include "core/threadpool.h"

namespace tonvik::cpu {

// Rows per task: about four tasks per thread, at most about 131072 values per
// task (row_length values a row), never below one row. A row length below 1
// gives one row per task. The grain only splits work: kernels whose bits
// depend on how rows are grouped round it to their group size themselves.
inline int64_t feature_grain(int64_t rows, int64_t row_length) {
    const int64_t split = 4 * std::max<int64_t>(1, max_parallelism());
    const int64_t per_thread = std::max<int64_t>(1, rows / split + (rows % split != 0));
    const int64_t cap = row_length > 0 ? 131072 / row_length : 0;
    return std::min(per_thread, std::max<int64_t>(1, cap));
}

// The same grain in blocks of g rows, for loops that split on whole groups
// so that every thread count hands the engine the same groups of rows.
inline int64_t group_grain(int64_t rows, int64_t row_length, int64_t g) {
    return (feature_grain(rows, row_length) + g - 1) / g;
}

}  // namespace tonvik::cpu
