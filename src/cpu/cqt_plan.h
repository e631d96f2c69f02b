#pragma once
// The constant-Q octave plan: every octave of a caller's list is a framed
// real FFT at one level of the half-band pyramid followed by a product with
// its basis rows (one CQT bin per row). A plan owns converted copies of the
// bases and the half-band taps; the kernels read them through
// CqtOctaveHost views, which the FFI bridge fills from its own registry. No
// Python here.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/plan_cache.h"

namespace tonvik::cpu {

// One octave, owning nothing. Basis row j (bin row_lo + j) has n_fft/2 + 1
// columns at j (n_fft/2 + 1) of basis_re and basis_im and is non-zero only in
// columns first[j] .. last[j] (last < first: an all-zero row).
template <class T>
struct CqtOctaveHost {
    int level;
    int hop;
    int n_fft;
    int row_lo;
    int rows;
    const T* basis_re;
    const T* basis_im;
    const int* first;
    const int* last;
};

// One entry of a caller's octave list, bases borrowed in float64, row-major.
struct CqtOctaveSource {
    int level;
    int hop;
    int n_fft;
    int row_lo;
    long long rows;
    long long width;
    const double* basis_re;
    const double* basis_im;
};

// Immutable once built; the views point into `storage`, so a plan moves but
// never copies.
template <class T>
struct CqtPlan {
    struct Octave {
        int level;
        int hop;
        int n_fft;
        int row_lo;
        int rows;
        std::vector<T> basis_re;
        std::vector<T> basis_im;
        std::vector<int> first;
        std::vector<int> last;
    };

    std::vector<T> taps;
    std::vector<Octave> storage;
    std::vector<CqtOctaveHost<T>> octaves;

    CqtPlan() = default;
    CqtPlan(CqtPlan&&) = default;
    CqtPlan& operator=(CqtPlan&&) = default;
    CqtPlan(const CqtPlan&) = delete;
    CqtPlan& operator=(const CqtPlan&) = delete;
};

// The shape checks of list entry index: a basis needs n_fft/2 + 1 columns
// (the kernels address rows by n_fft) and at most INT_MAX rows.
void check_cqt_source(size_t index, const CqtOctaveSource& src);

// The taps (n_taps values) and the octaves in list order, converted to T.
// The float plan flushes values below the smallest normal float to zero, and
// every row's support is taken from the stored values. A basis whose width is
// not n_fft/2 + 1 is refused: the kernels address rows by n_fft.
template <class T>
CqtPlan<T> build_cqt_plan(const double* taps, size_t n_taps, const std::vector<CqtOctaveSource>& octaves);

// Process-wide cache of 16 plans per precision, keyed by the caller's
// plan_key. A key keeps the tables that first built it; check_cqt_hit holds a
// later call to the shapes they have.
template <class T>
PlanCache<std::string, CqtPlan<T>>& cqt_plan_cache();

// A plan found under plan_key against the call's list (its entries' shapes;
// the basis pointers are not read) and tap count: ValueError ("op: plan_key
// 'k' holds ...; this call has ...") unless every octave's level, hop, n_fft,
// row_lo and rows and the tap count are the plan's.
template <class T>
void check_cqt_hit(const CqtPlan<T>& plan, const std::vector<CqtOctaveSource>& call, size_t n_taps,
                   const std::string& plan_key, const char* op);

// The refusal of a call whose shapes are not those of the plan found under
// its key: "op: plan_key 'k' holds a plan of <there>; this call has <here> ...".
[[noreturn]] void refuse_plan_key(const char* op, const std::string& plan_key, const std::string& there,
                                  const std::string& here);

// ValueError unless the decimator has its 64 taps wherever a level is
// decimated (n_levels > 1).
void check_cqt_taps(size_t n_taps, int n_levels, const char* op);

// The checks every CQT kernel needs of a call before it touches memory: a
// plan found by key may have been built for another call, and an FFI
// registry entry was never checked against this one. Raises
// std::invalid_argument ("op: ...", op the forward or its adjoint) for a
// negative n_levels, frames or n_bins, an octave level outside [0, n_levels),
// n_fft or hop below 1, rows outside [0, n_bins) ("op: octave i: bins [-1, 2)
// lie outside [0, 39)"), fewer than 64 taps when a level is decimated, or a
// frame span beyond 64 bits.
template <class T>
void check_cqt_call(const std::vector<CqtOctaveHost<T>>& octaves, size_t n_taps, int n_levels, int n_bins,
                    long long frames, const char* op = "cqt");

// The end of the refusal of rows that no n_bins holds ("<op>: octave i: bins
// [-1, 2) lie outside [0, n_bins) for every n_bins"): a registration checks
// rows before any call names its n_bins.
inline constexpr const char* kNoBins = "lie outside [0, n_bins) for every n_bins";

// What check_cqt_call refuses whatever the call's n_bins and frames, in the
// same texts, for a plan registered before any call: rows are refused only
// where they start below 0 or end past the int range.
template <class T>
void check_cqt_plan(const std::vector<CqtOctaveHost<T>>& octaves, size_t n_taps, int n_levels, const char* op = "cqt");

extern template CqtPlan<float> build_cqt_plan<float>(const double*, size_t, const std::vector<CqtOctaveSource>&);
extern template CqtPlan<double> build_cqt_plan<double>(const double*, size_t, const std::vector<CqtOctaveSource>&);
extern template PlanCache<std::string, CqtPlan<float>>& cqt_plan_cache<float>();
extern template PlanCache<std::string, CqtPlan<double>>& cqt_plan_cache<double>();
extern template void check_cqt_hit<float>(const CqtPlan<float>&, const std::vector<CqtOctaveSource>&, size_t,
                                         const std::string&, const char*);
extern template void check_cqt_hit<double>(const CqtPlan<double>&, const std::vector<CqtOctaveSource>&, size_t,
                                          const std::string&, const char*);
extern template void check_cqt_call<float>(const std::vector<CqtOctaveHost<float>>&, size_t, int, int, long long,
                                           const char*);
extern template void check_cqt_call<double>(const std::vector<CqtOctaveHost<double>>&, size_t, int, int, long long,
                                            const char*);
extern template void check_cqt_plan<float>(const std::vector<CqtOctaveHost<float>>&, size_t, int, const char*);
extern template void check_cqt_plan<double>(const std::vector<CqtOctaveHost<double>>&, size_t, int, const char*);

}  // namespace tonvik::cpu
