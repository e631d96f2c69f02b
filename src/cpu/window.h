#pragma once
// Window arguments and window tables. Every window is periodic (period = its
// length) and is centred in its frame of n_fft samples.
#include <memory>
#include <string>
#include <vector>

namespace tonvik::cpu {

enum WindowKind : int {
    kHann = 0,
    kHamming = 1,
    kBlackman = 2,
    kBlackmanHarris = 3,
    kNuttall = 4,
    kBartlett = 5,
    kBoxcar = 6,
};

// A named window when `custom` is empty, else the samples of an array window.
struct WindowSpec {
    int kind = kHann;
    std::vector<double> custom;
};

int parse_window(const std::string& name, const char* op = nullptr);

// What typed_window refuses, without building the table: n_fft below 1, and
// an array window of another length than n_fft unless a plan key names the
// window (a cached plan keeps its own).
void check_window(const WindowSpec& spec, int n_fft, const std::string& plan_key = "", const char* op = nullptr);

template <class T>
std::vector<T> make_window(const WindowSpec& spec, int win_length, int n_fft);

// Named windows are shared from a cache per precision; array windows are fresh.
template <class T>
std::shared_ptr<const std::vector<T>> typed_window(const WindowSpec& spec, int n_fft);

}  // namespace tonvik::cpu
