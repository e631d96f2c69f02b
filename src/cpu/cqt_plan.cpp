/*
 * Builds and checks constant-Q octave plans. build_cqt_plan converts a caller's float64 taps and
 * bases to T, finds each basis row's non-zero column span, and then fills CqtOctaveHost views that
 * point into the plan's own storage. cqt_plan_cache keeps built plans per precision under a string
 * key, and check_cqt_hit refuses a cached plan whose tap count or octave shapes differ from the
 * call's. check_cqt_call and check_cqt_plan run the same tests. The first bounds rows by the
 * call's n_bins and checks its frames; the second, for a registration before any call, bounds rows
 * only by the int range.
 */
#include "cpu/cqt_plan.h"

#include <limits>
#include <optional>
#include <stdexcept>

#include "cpu/plan_value.h"

namespace tonvik::cpu {
namespace {

// Converts each of the count values through plan_value<T>, so the plan holds T values and never
// reads the caller's float64 arrays again.
template <class T>
std::vector<T> stored_values(const double* v, size_t count) {
    std::vector<T> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = plan_value<T>(v[i]);
    return out;
}

// The prefix of every per-octave error: index 2 with op "cqt" gives "cqt: octave 2: ".
std::string at_octave(size_t index, const char* op = "cqt") {
    return std::string(op) + ": octave " + std::to_string(index) + ": ";
}

}  // namespace

void check_cqt_source(size_t index, const CqtOctaveSource& src) {
    // The width is checked only when rows > 0, so an empty octave may carry any width. For
    // example, n_fft 1024 needs 513 columns, and a width of 512 is refused.
    if (src.rows > 0 && src.width != static_cast<long long>(src.n_fft) / 2 + 1)
        throw std::invalid_argument(at_octave(index) + "bases of n_fft " + std::to_string(src.n_fft) + " need " +
                                    std::to_string(src.n_fft / 2 + 1) + " columns, got " + std::to_string(src.width));
    // rows is long long in the source but int in the plan and views, so the static_cast<int> below
    // depends on this bound.
    if (src.rows > std::numeric_limits<int>::max())
        throw std::invalid_argument(at_octave(index) + "too many basis rows");
}

template <class T>
CqtPlan<T> build_cqt_plan(const double* taps, size_t n_taps, const std::vector<CqtOctaveSource>& octaves) {
    CqtPlan<T> plan;
    plan.taps = stored_values<T>(taps, n_taps);
    plan.storage.reserve(octaves.size());
    for (size_t i = 0; i < octaves.size(); ++i) {
        const CqtOctaveSource& src = octaves[i];
        check_cqt_source(i, src);
        const int rows = static_cast<int>(src.rows);
        const size_t width = static_cast<size_t>(src.width);
        const size_t count = static_cast<size_t>(rows) * width;
        typename CqtPlan<T>::Octave o{src.level,
                                      src.hop,
                                      src.n_fft,
                                      src.row_lo,
                                      rows,
                                      stored_values<T>(src.basis_re, count),
                                      stored_values<T>(src.basis_im, count),
                                      std::vector<int>(rows),
                                      std::vector<int>(rows)};
        for (int j = 0; j < rows; ++j) {
            const T* re = o.basis_re.data() + j * width;
            const T* im = o.basis_im.data() + j * width;
            // first starts at width and last at -1, so an all-zero row keeps last < first.
            // cqt_visit then gets k1 = last + 1 = 0 <= k0 and skips the dot product. With width 5
            // and only columns 1 and 3 non-zero, first is 1 and last is 3.
            int first = static_cast<int>(width), last = -1;
            for (size_t k = 0; k < width; ++k) {
                // The support is read from the converted T values, so an entry that became zero in
                // T lies outside it even if its float64 source was non-zero.
                if (re[k] != T(0) || im[k] != T(0)) {
                    if (first == static_cast<int>(width)) first = static_cast<int>(k);
                    last = static_cast<int>(k);
                }
            }
            o.first[j] = first;
            o.last[j] = last;
        }
        plan.storage.push_back(std::move(o));
    }
    // The views are built only once storage is complete and are taken from storage's vectors. This
    // is why CqtPlan can be moved but not copied: a copy would keep pointers into the source plan.
    plan.octaves.reserve(plan.storage.size());
    for (const auto& o : plan.storage)
        plan.octaves.push_back({o.level, o.hop, o.n_fft, o.row_lo, o.rows, o.basis_re.data(), o.basis_im.data(),
                                o.first.data(), o.last.data()});
    return plan;
}

template <class T>
PlanCache<std::string, CqtPlan<T>>& cqt_plan_cache() {
    // Allocated once per T and never deleted, so the cache outlives static destruction; 16 is its
    // capacity.
    static auto* cache = new PlanCache<std::string, CqtPlan<T>>(16);
    return *cache;
}

void refuse_plan_key(const char* op, const std::string& plan_key, const std::string& there,
                     const std::string& here) {
    throw std::invalid_argument(std::string(op) + ": plan_key '" + plan_key + "' holds a plan of " + there +
                                "; this call has " + here + " (use another key, or clear_plans())");
}

void check_cqt_taps(size_t n_taps, int n_levels, const char* op) {
    // A single level is never decimated, so with n_levels of 0 or 1 any tap count passes,
    // including none.
    if (n_levels > 1 && n_taps < 64)
        throw std::invalid_argument(std::string(op) +
                                    ": the half-band taps need at least 64 values when n_levels > 1, got " +
                                    std::to_string(n_taps));
}

namespace {

std::string octave_shape(int level, int hop, int n_fft, int row_lo, long long rows) {
    return "(level " + std::to_string(level) + ", hop " + std::to_string(hop) + ", n_fft " + std::to_string(n_fft) +
           ", row_lo " + std::to_string(row_lo) + ", " + std::to_string(rows) + " rows)";
}

}  // namespace

template <class T>
void check_cqt_hit(const CqtPlan<T>& plan, const std::vector<CqtOctaveSource>& call, size_t n_taps,
                   const std::string& plan_key, const char* op) {
    const auto refuse = [&](const std::string& there, const std::string& here) {
        refuse_plan_key(op, plan_key, there, here);
    };
    // Only the shapes are compared, never the basis values, so a key keeps the tables that first
    // built it even when a later call passes different bases.
    if (plan.taps.size() != n_taps)
        refuse(std::to_string(plan.taps.size()) + " taps", std::to_string(n_taps));
    if (plan.octaves.size() != call.size())
        refuse(std::to_string(plan.octaves.size()) + " octaves", std::to_string(call.size()));
    for (size_t i = 0; i < call.size(); ++i) {
        const CqtOctaveHost<T>& o = plan.octaves[i];
        const CqtOctaveSource& c = call[i];
        // Any one of the five fields differing refuses the call, and the message shows the plan's
        // octave shape beside the call's.
        if (o.level != c.level || o.hop != c.hop || o.n_fft != c.n_fft || o.row_lo != c.row_lo || o.rows != c.rows)
            refuse("octave " + std::to_string(i) + " " + octave_shape(o.level, o.hop, o.n_fft, o.row_lo, o.rows),
                   octave_shape(c.level, c.hop, c.n_fft, c.row_lo, c.rows));
    }
}

namespace {

// check_cqt_call's tests; without n_bins (a registration, which no call's
// n_bins bounds yet) rows are held to what some n_bins takes.
template <class T>
void check_octaves(const std::vector<CqtOctaveHost<T>>& octaves, size_t n_taps, int n_levels,
                   std::optional<int> n_bins, long long frames, const char* op) {
    // Every message starts "op: ", with op naming the forward or its adjoint.
    const std::string at = std::string(op) + ": ";
    if (n_levels < 0)
        throw std::invalid_argument(at + "n_levels must be non-negative, got " + std::to_string(n_levels));
    if (frames < 0) throw std::invalid_argument(at + "frames must be non-negative, got " + std::to_string(frames));
    if (n_bins && *n_bins < 0)
        throw std::invalid_argument(at + "n_bins must be non-negative, got " + std::to_string(*n_bins));
    // The tap count is tested before the octave loop, so a short tap table is reported ahead of
    // any octave error.
    check_cqt_taps(n_taps, n_levels, op);
    for (size_t i = 0; i < octaves.size(); ++i) {
        const CqtOctaveHost<T>& o = octaves[i];
        // cqt_visit builds levels only up to n_levels - 1, so an octave at a higher level would
        // find no signal to frame.
        if (o.level < 0 || o.level >= n_levels)
            throw std::invalid_argument(at_octave(i, op) + "level " + std::to_string(o.level) +
                                        " is outside the pyramid of " + std::to_string(n_levels) + " levels");
        if (o.n_fft < 1) throw std::invalid_argument(at_octave(i, op) + "n_fft must be positive");
        if (o.hop < 1) throw std::invalid_argument(at_octave(i, op) + "hop must be positive");
        // row_lo + rows is summed in long long, so two large ints cannot overflow before the
        // comparison. For example, row_lo 10 with 5 rows gives end 15, which n_bins 12 refuses.
        const long long end = static_cast<long long>(o.row_lo) + o.rows;
        // Without n_bins the bound is INT_MAX: only a negative start, a negative count or an end
        // past the int range is refused.
        if (o.row_lo < 0 || o.rows < 0 || end > n_bins.value_or(std::numeric_limits<int>::max()))
            throw std::invalid_argument(at_octave(i, op) + "bins [" + std::to_string(o.row_lo) + ", " +
                                        std::to_string(end) + ") " +
                                        (n_bins ? "lie outside [0, " + std::to_string(*n_bins) + ")"
                                                : std::string(kNoBins)));
        // Frame t starts at t hop - n_fft/2 of its level: the last frame's end
        // must be a 64-bit number.
        if (frames > 1 && frames - 1 > (std::numeric_limits<long long>::max() - o.n_fft) / o.hop)
            throw std::invalid_argument(at_octave(i, op) + std::to_string(frames) + " frames of hop " +
                                        std::to_string(o.hop) + " overflow the frame positions");
    }
}

}  // namespace

template <class T>
void check_cqt_call(const std::vector<CqtOctaveHost<T>>& octaves, size_t n_taps, int n_levels, int n_bins,
                    long long frames, const char* op) {
    // Wrapping n_bins in an optional makes every octave's rows fit inside [0, n_bins).
    check_octaves(octaves, n_taps, n_levels, std::optional<int>(n_bins), frames, op);
}

template <class T>
void check_cqt_plan(const std::vector<CqtOctaveHost<T>>& octaves, size_t n_taps, int n_levels, const char* op) {
    // frames is passed as 0, so the frame-position test, which needs frames > 1, never fires for a
    // registration.
    check_octaves(octaves, n_taps, n_levels, std::nullopt, 0, op);
}

template CqtPlan<float> build_cqt_plan<float>(const double*, size_t, const std::vector<CqtOctaveSource>&);
template CqtPlan<double> build_cqt_plan<double>(const double*, size_t, const std::vector<CqtOctaveSource>&);
template PlanCache<std::string, CqtPlan<float>>& cqt_plan_cache<float>();
template PlanCache<std::string, CqtPlan<double>>& cqt_plan_cache<double>();
template void check_cqt_hit<float>(const CqtPlan<float>&, const std::vector<CqtOctaveSource>&, size_t,
                                  const std::string&, const char*);
template void check_cqt_hit<double>(const CqtPlan<double>&, const std::vector<CqtOctaveSource>&, size_t,
                                   const std::string&, const char*);
template void check_cqt_call<float>(const std::vector<CqtOctaveHost<float>>&, size_t, int, int, long long,
                                    const char*);
template void check_cqt_call<double>(const std::vector<CqtOctaveHost<double>>&, size_t, int, int, long long,
                                     const char*);
template void check_cqt_plan<float>(const std::vector<CqtOctaveHost<float>>&, size_t, int, const char*);
template void check_cqt_plan<double>(const std::vector<CqtOctaveHost<double>>&, size_t, int, const char*);

}  // namespace tonvik::cpu
