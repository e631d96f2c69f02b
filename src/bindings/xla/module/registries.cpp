#include "bindings/xla/module/registries.h"

#include <pybind11/numpy.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "bindings/pybind/cpu/cqt_family.h"
#include "bindings/xla/module/registry.h"
#include "cpu/chroma.h"
#include "cpu/dct.h"
#include "cpu/pyutil.h"
#include "cpu/window.h"

namespace tonvik::xla {
namespace {

namespace py = pybind11;

struct MelEntry {
    std::unique_ptr<const OwnedMelPlan> plan;
};

struct CepstraEntry {
    std::unique_ptr<const OwnedCepstraPlan> plan;
};

// One key serves the three parts of a constant-Q plan, each registered by
// the first registration that gives it.
struct CqtEntry {
    std::unique_ptr<const OwnedCqtPlan> forward;
    std::unique_ptr<const OwnedChroma> chroma;
    std::unique_ptr<const OwnedIcqtPlan> inverse;
};

// Never destroyed: XLA threads may still look plans up at exit.
Registry<MelEntry>& mel_registry() {
    static auto* r = new Registry<MelEntry>;
    return *r;
}

Registry<CepstraEntry>& cepstra_registry() {
    static auto* r = new Registry<CepstraEntry>;
    return *r;
}

Registry<CqtEntry>& cqt_registry() {
    static auto* r = new Registry<CqtEntry>;
    return *r;
}

int int_size(py::ssize_t n, const char* what) {
    if (n > INT_MAX) throw std::invalid_argument(std::string(what) + " must fit an int, got " + std::to_string(n));
    return static_cast<int>(n);
}

}  // namespace

const OwnedMelPlan& mel_plan(const char* op, std::string_view key, const char* kind) {
    return mel_registry().find(op, key, &MelEntry::plan, kind);
}

const OwnedCepstraPlan& cepstra_plan(const char* op, std::string_view key) {
    return cepstra_registry().find(op, key, &CepstraEntry::plan);
}

const OwnedCqtPlan& cqt_plan(const char* op, std::string_view key) {
    return cqt_registry().find(op, key, &CqtEntry::forward);
}

const OwnedChroma& chroma_classes(const char* op, std::string_view key) {
    return cqt_registry().find(op, key, &CqtEntry::chroma);
}

const OwnedIcqtPlan& icqt_plan(const char* op, std::string_view key) {
    return cqt_registry().find(op, key, &CqtEntry::inverse);
}

// Keys that hold a part: a registration that kept nothing (a filterbank of
// no bands, n_levels 0 without classes) leaves its key's entry empty.
py::dict cache_info() {
    py::dict d;
    d["mel_plans"] = mel_registry().count_held([](const MelEntry& e) { return bool(e.plan); });
    d["cqt_plans"] = cqt_registry().count_held(
        [](const CqtEntry& e) { return e.forward || e.chroma || e.inverse; });
    d["lifetime"] = "process";
    return d;
}

py::object resolve_window(py::handle window, int n_fft) {
    const cpu::WindowSpec spec = cpu::window_arg(window, "resolve_window");
    cpu::check_window(spec, n_fft, "", "resolve_window");
    const std::vector<double> w = cpu::make_window<double>(spec, n_fft, n_fft);
    py::array_t<double> out(static_cast<py::ssize_t>(w.size()));
    std::copy(w.begin(), w.end(), out.mutable_data());
    return out;
}

// A filterbank without rows leaves the key's plan free. The mel targets take
// n_fft/2 + 1 bins, which no n_fft makes 0 or more than 2^30 + 1.
void mel_register(const std::string& plan_key, py::handle filterbank) {
    mel_registry().publish(plan_key, &MelEntry::plan, [&]() -> std::unique_ptr<const OwnedMelPlan> {
        const auto fb = cpu::to_carray<double>(filterbank);
        if (fb.ndim() != 2) throw std::invalid_argument(cpu::filterbank_rank_text("mel", fb.ndim()));
        const int n_mels = int_size(fb.shape(0), "mel: filterbank rows");
        const int n_bins = int_size(fb.shape(1), "mel: filterbank bins");
        if (n_mels == 0) return nullptr;
        if (n_bins < 1 || n_bins > INT_MAX / 2 + 1)
            throw std::invalid_argument("mel: filterbank has " + std::to_string(n_bins) +
                                        " bins; expected n_fft/2+1 for some n_fft");
        return std::make_unique<const OwnedMelPlan>(
            OwnedMelPlan{n_mels, n_bins, cpu::compress_bands<float>(fb.data(), n_mels, n_bins),
                         cpu::compress_bands<double>(fb.data(), n_mels, n_bins)});
    });
}

// As the other registries: a key's plan is kept from its first registration,
// and a later one is not looked at (its mel key and n_out neither).
void cepstra_register(const std::string& plan_key, const std::string& mel_key, int n_out, double lifter) {
    cepstra_registry().publish(plan_key, &CepstraEntry::plan, [&] {
        // An unknown mel key is a wrong argument (ValueError), as the targets refuse theirs.
        if (!mel_registry().has_key(mel_key))
            throw std::invalid_argument("cepstra: no mel plan registered under key " + mel_key);
        const OwnedMelPlan& mel = mel_plan("cepstra", mel_key);
        if (n_out <= 0 || n_out > mel.n_mels)
            throw std::invalid_argument("cepstra: n_out must be in [1, n_bands = " + std::to_string(mel.n_mels) +
                                        "] for mel key '" + mel_key + "', got " + std::to_string(n_out));
        return std::make_unique<const OwnedCepstraPlan>(OwnedCepstraPlan{mel_key, n_out, mel.bands_f, mel.bands_d,
                                                                         dct_rows<float>(n_out, mel.n_mels, lifter),
                                                                         dct_rows<double>(n_out, mel.n_mels, lifter)});
    });
}

namespace {

// The forward part of a registration: null for n_levels 0, which reads
// neither the list nor the taps, and for an empty list, whose calls give
// zeros from no tables: the key stays free for a list with octaves.
std::unique_ptr<const OwnedCqtPlan> forward_part(int n_levels, const py::list& octaves, py::handle taps) {
    if (n_levels == 0) return nullptr;
    const cpu::TapsArray taps_d = cpu::to_carray<double>(taps);
    auto plan = std::make_unique<OwnedCqtPlan>();
    plan->n_levels = n_levels;
    plan->cqt_f = cpu::cqt_plan_from_list<float>(octaves, taps_d);
    plan->cqt_d = cpu::cqt_plan_from_list<double>(octaves, taps_d);
    cpu::check_cqt_plan(plan->cqt_d.octaves, plan->cqt_d.taps.size(), n_levels);
    if (octaves.empty()) return nullptr;
    return plan;
}

// The chroma part of a registration: null for no classes, which the chroma
// targets refuse as none ("no chroma classes are registered ...").
std::unique_ptr<const OwnedChroma> chroma_part(py::handle classes, int n_chroma) {
    const std::vector<int64_t> c = cpu::chroma_class_values(classes, "cqt");
    if (c.empty()) return nullptr;
    int_size(static_cast<py::ssize_t>(c.size()), "cqt: classes");
    return std::make_unique<const OwnedChroma>(OwnedChroma{c, n_chroma});
}

// What every chroma call on a key of these parts refuses, whatever its n_bins,
// in the call's order and words, named as the registration's other refusals
// ("cqt: ..."): a negative n_chroma, octaves covering bins past the classes, a
// class outside [0, n_chroma). A call's n_bins must be the class count.
void check_chroma_parts(const OwnedCqtPlan* forward, const OwnedChroma* chroma) {
    if (!chroma) return;
    const int64_t n = static_cast<int64_t>(chroma->classes.size());
    const int64_t* c = chroma->classes.data();
    if (forward) cpu::check_chroma_classes(forward->cqt_d.octaves, c, n, chroma->n_chroma, "cqt");
    else if (chroma->n_chroma < 0)
        throw std::invalid_argument("cqt: n_chroma must be non-negative, got " + std::to_string(chroma->n_chroma));
    cpu::check_chroma_bins(c, n, static_cast<int>(n), chroma->n_chroma, "cqt");
}

}  // namespace

// Each part is read only while the key lacks it: a registered part is kept,
// and a later registration's is not looked at.
void cqt_register(const std::string& plan_key, int n_levels, const py::list& octaves, py::handle taps,
                  py::handle classes, int n_chroma) {
    auto& registry = cqt_registry();
    std::unique_ptr<const OwnedCqtPlan> forward;
    if (!registry.holds(plan_key, &CqtEntry::forward)) forward = forward_part(n_levels, octaves, taps);
    std::unique_ptr<const OwnedChroma> chroma;
    if (!classes.is_none() && !registry.holds(plan_key, &CqtEntry::chroma)) chroma = chroma_part(classes, n_chroma);
    registry.publish_pair(plan_key, &CqtEntry::forward, std::move(forward), &CqtEntry::chroma, std::move(chroma),
                          check_chroma_parts);
}

// An empty octave list leaves the inverse part free.
void icqt_register(const std::string& plan_key, const py::list& octaves) {
    cqt_registry().publish(plan_key, &CqtEntry::inverse, [&]() -> std::unique_ptr<const OwnedIcqtPlan> {
        auto plan = std::make_unique<OwnedIcqtPlan>(OwnedIcqtPlan{cpu::icqt_plan_from_list<float>("icqt_direct", octaves),
                                                                  cpu::icqt_plan_from_list<double>("icqt_direct", octaves)});
        if (octaves.empty()) return nullptr;
        // The sizes of a call bound nothing here: only what every call refuses.
        cpu::check_icqt_plan(plan->icqt_d.octaves);
        return plan;
    });
}

}  // namespace tonvik::xla
