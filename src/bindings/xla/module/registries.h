#pragma once
// The plans that targets look up by their plan_key attribute: mel
// filterbanks, cepstra settings over them, and constant-Q plans (a forward
// part with its chroma classes, and an inverse part). Python registers them;
// XLA threads read them.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/cqt_plan.h"
#include "cpu/icqt.h"
#include "cpu/mel_plan.h"

namespace tonvik::xla {

// A registered filterbank of n_mels rows over n_bins bins, its rows
// compressed once for the targets in both precisions.
struct OwnedMelPlan {
    int n_mels = 0;
    int n_bins = 0;
    std::vector<cpu::Band<float>> bands_f;
    std::vector<cpu::Band<double>> bands_d;
};

// Cepstra over the mel plan `mel_key`: its compressed rows as they were at
// registration, and the first n_out liftered DCT-II rows (n_out x n_mels).
struct OwnedCepstraPlan {
    std::string mel_key;
    int n_out = 0;
    std::vector<cpu::Band<float>> bands_f;
    std::vector<cpu::Band<double>> bands_d;
    std::vector<float> dct_f;
    std::vector<double> dct_d;
};

// The forward part of a constant-Q plan, in both precisions.
struct OwnedCqtPlan {
    int n_levels = 0;
    cpu::CqtPlan<float> cqt_f;
    cpu::CqtPlan<double> cqt_d;
};

// The chroma part of a constant-Q plan: the class of each CQT bin, flattened
// as registered, and the class count.
struct OwnedChroma {
    std::vector<int64_t> classes;
    int n_chroma = 0;
};

// The direct inverse part of a constant-Q plan, in both precisions.
struct OwnedIcqtPlan {
    cpu::IcqtPlan<float> icqt_f;
    cpu::IcqtPlan<double> icqt_d;
};

// Lookups for the targets, from any thread: out_of_range "<op>: no plan
// registered under key <key>" for a key never registered, op naming the
// operation that asked. A key registered only in the other part of its
// constant-Q plan gives an empty part (no levels, no octaves). References
// stay valid for the life of the process.
const OwnedMelPlan& mel_plan(const char* op, std::string_view key, const char* kind = "plan");
const OwnedCepstraPlan& cepstra_plan(const char* op, std::string_view key);
const OwnedCqtPlan& cqt_plan(const char* op, std::string_view key);
const OwnedChroma& chroma_classes(const char* op, std::string_view key);
const OwnedIcqtPlan& icqt_plan(const char* op, std::string_view key);

// The Python side, GIL held. A registration refuses, in the calls' words under
// one name ("mel", "cepstra", "cqt", "icqt_direct"), what every target call on
// its key would refuse, since a registered part is never replaced; one that
// fails leaves its key's parts free for the next one.
pybind11::dict cache_info();
pybind11::object resolve_window(pybind11::handle window, int n_fft);
void mel_register(const std::string& plan_key, pybind11::handle filterbank);
void cepstra_register(const std::string& plan_key, const std::string& mel_key, int n_out, double lifter);
void cqt_register(const std::string& plan_key, int n_levels, const pybind11::list& octaves, pybind11::handle taps,
                  pybind11::handle classes, int n_chroma);
void icqt_register(const std::string& plan_key, const pybind11::list& octaves);

}  // namespace tonvik::xla
