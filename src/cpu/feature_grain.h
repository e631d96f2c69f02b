#pragma once
// How the per-row feature kernels split their rows over the pool.
#include <algorithm>
#include <cstdint>

#include "core/threadpool.h"

namespace tonvik::cpu {

// Rows per task: about four tasks per thread, at most about 131072 values per
// task (row_length values a row; a zero-length row counts as one value).
inline int64_t feature_grain(int64_t rows, int64_t row_length) {
    const int64_t split = 4 * static_cast<int64_t>(max_parallelism());
    const int64_t per_thread = std::max<int64_t>(1, rows / split + (rows % split != 0));
    const int64_t cap = row_length > 0 ? 131072 / row_length : 0;
    return std::min(per_thread, std::max<int64_t>(1, cap));
}

}  // namespace tonvik::cpu
