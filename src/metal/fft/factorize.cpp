#include "metal/fft/factorize.h"

namespace tonvik::codegen {

const std::vector<int>& radix_set(bool with25) {
    static const std::vector<int> plain{16, 13, 11, 9, 8, 7, 5, 4, 3, 2};
    static const std::vector<int> extended{25, 16, 13, 11, 9, 8, 7, 5, 4, 3, 2};
    return with25 ? extended : plain;
}

std::vector<int> pow2_schedule(int k, int max_log) {
    std::vector<int> out;
    if (k <= 0 || max_log <= 0) return out;
    const int count = (k + max_log - 1) / max_log;
    const int base = k / count;
    const int larger = k - base * count;
    for (int i = 0; i < count; ++i) out.push_back(1 << (i < larger ? base + 1 : base));
    return out;
}

std::vector<int> factorize(int n, int& rest, bool with25) {
    if (n > 1 && (n & (n - 1)) == 0) {
        rest = 1;
        return pow2_schedule(__builtin_ctz(static_cast<unsigned>(n)), 4);
    }
    std::vector<int> out;
    for (int r : radix_set(with25)) {
        while (n > 1 && n % r == 0) {
            out.push_back(r);
            n /= r;
        }
    }
    rest = n;
    if (rest != 1) out.push_back(rest);
    return out;
}

}  // namespace tonvik::codegen
