/*
 * Builds mel plans, each a typed window plus the filterbank compressed into sparse bands, and
 * optionally caches them by key. compress_bands keeps, for each filterbank row, the span from its
 * first to its last nonzero weight. mel_plan builds directly when the key is empty; otherwise it
 * goes through a static cache and rejects a cached plan whose band count or window length differs
 * from the call's.
 */
#include "cpu/mel_plan.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "core/plan_cache.h"
#include "cpu/plan_value.h"

namespace tonvik::cpu {

// fb is n_mels rows of n_bins doubles. The row [0, 0, 0.5, 0, 0.3, 0] gives start 2 and weights
// {0.5, 0, 0.3}: zeros inside the span are kept.
template <class T>
std::vector<Band<T>> compress_bands(const double* fb, long long n_mels, long long n_bins) {
    std::vector<Band<T>> bands(static_cast<size_t>(n_mels));
    for (long long m = 0; m < n_mels; ++m) {
        const double* row = fb + m * n_bins;
        long long lo = -1, hi = -1;
        for (long long k = 0; k < n_bins; ++k) {
            if (row[k] != 0.0) {  // -0.0 is zero, NaN is not
                if (lo < 0) lo = k;
                hi = k;
            }
        }
        // An all-zero row keeps its default Band with empty weights, which the projection and
        // adjoint treat as a band of no bins.
        if (lo < 0) continue;
        Band<T>& b = bands[static_cast<size_t>(m)];
        b.start = static_cast<int>(lo);
        b.weights.resize(static_cast<size_t>(hi - lo + 1));
        for (long long k = lo; k <= hi; ++k) {
            b.weights[static_cast<size_t>(k - lo)] = plan_value<T>(row[k]);
        }
    }
    return bands;
}

template <class T>
std::shared_ptr<const MelPlan<T>> mel_plan(const WindowSpec& spec, const double* fb, long long n_mels, int n_fft,
                                           const std::string& plan_key, const char* op) {
    const auto build = [&] {
        MelPlan<T> plan;
        plan.window = typed_window<T>(spec, n_fft);
        plan.bands = compress_bands<T>(fb, n_mels, n_fft / 2 + 1);
        return plan;
    };
    // With no key, every call builds a fresh plan and nothing is cached.
    if (plan_key.empty()) return std::make_shared<const MelPlan<T>>(build());
    static auto* cache = new PlanCache<std::string, MelPlan<T>>(32);
    // A filterbank of no bands gives an empty plane: no plan to hold the key to.
    auto plan = n_mels == 0 ? cache->find_or_make(plan_key, build) : cache->get_or_create(plan_key, build);
    // Reusing a key with another shape (a plan made for 128 mels, called with 80) throws and names
    // both shapes, rather than projecting with the wrong bands.
    if (static_cast<long long>(plan->bands.size()) != n_mels ||
        plan->window->size() != static_cast<size_t>(n_fft))
        throw std::invalid_argument(std::string(op) + ": plan_key '" + plan_key + "' holds a plan of " +
                                    std::to_string(plan->bands.size()) + " mels and n_fft " +
                                    std::to_string(plan->window->size()) + "; this call has " +
                                    std::to_string(n_mels) + " mels and n_fft " + std::to_string(n_fft));
    return plan;
}

template std::vector<Band<float>> compress_bands<float>(const double*, long long, long long);
template std::vector<Band<double>> compress_bands<double>(const double*, long long, long long);
template std::shared_ptr<const MelPlan<float>> mel_plan<float>(const WindowSpec&, const double*, long long, int,
                                                               const std::string&, const char*);
template std::shared_ptr<const MelPlan<double>> mel_plan<double>(const WindowSpec&, const double*, long long, int,
                                                                 const std::string&, const char*);

}  // namespace tonvik::cpu
