#pragma once
// Argument parsing and the shape arithmetic shared by the framed kernels.
#include <cstdint>
#include <string>
#include <vector>

namespace tonvik::cpu {

enum class PadMode : int { Constant = 0, Reflect = 1 };
enum class Output : int { Complex = 0, Magnitude = 1, Power = 2, Db = 3 };

// Element count of a shape (1 for rank 0): invalid_argument for a negative
// dimension, overflow_error when the product leaves 64 bits.
int64_t checked_count(const std::vector<int64_t>& shape);

// The shortest text that reads back as v ("-1", "0.25", "nan"), for messages.
std::string number_text(double v);

// invalid_argument "<op>: <name> must be finite, got nan" for NaN and infinities.
void check_finite(const char* op, const char* name, double v);
// With single, v must also stay finite when rounded to float32, the precision
// the values are computed in: "<op>: <name> must be finite in float32, got 1e+39".
void check_finite(const char* op, const char* name, double v, bool single);
// A NaN or infinite feedback tap has no recursion to stand for: every
// lfilter entry and companion_pack refuse it, "<op>: a must be finite, got
// a[1] = inf".
void check_feedback_taps(const float* a, int64_t na, const char* op = "lfilter");
void check_feedback_taps(const double* a, int64_t na, const char* op = "lfilter");
// eps enters the dB forms only, 10 log10(x + eps): there it must be finite,
// in float32 too when single.
void check_db_eps(const char* op, Output form, double eps, bool single);

PadMode parse_pad_mode(const std::string& s, const char* op = nullptr);
// The texts of the shared checks below, with "<op>: " before them when an
// operation is named.
std::string op_text(const char* op, const std::string& text);
Output parse_output(const std::string& s, const char* op = nullptr);
// A mel spectrogram is a band sum of powers or their dB: "mel output must be
// 'power' or 'db'" for the other forms.
void check_mel_output(Output output, const char* op = nullptr);

// A filterbank's refusals, one text in every module: "<op>: filterbank must be
// 2-D (n_mels, n_fft/2+1), got 1-D" and "<op>: filterbank has 10 bins;
// expected n_fft/2+1 = 9".
std::string filterbank_rank_text(const char* op, long long ndim);
std::string filterbank_bins_text(const char* op, long long bins, int n_fft);

// Reflect padding repeats its mirror as often as the pad needs, so every
// signal of one sample or more can be padded; an empty one has nothing to
// mirror: "<op>: reflect padding of <pad> samples needs a longer signal, got 0".
void check_reflect_signal(const char* op, long long samples, long long pad, PadMode pad_mode);

// Frames of an STFT; with `center` the input counts as padded by n_fft / 2 on
// each side. hop must be positive. Uncentred, a signal shorter than n_fft is
// refused ("<op>: input of <samples> samples is shorter than n_fft with
// center=False"); centred at n_fft 1, which pads nothing, an empty one
// ("<op>: " + no_centred_frame(samples)).
long long stft_frame_count(long long samples, int n_fft, int hop, bool center, const char* op = nullptr);
inline std::string no_centred_frame(long long samples) {
    return "input of " + std::to_string(samples) + " samples has no frame with center=True";
}

}  // namespace tonvik::cpu

namespace tonvik {

// Frames per block of a blocked overlap-add kernel: a positive multiple of
// `group` whose hop-length strips fit the working-set budget (TONVIK_BLOCK_KB),
// halved while there are too few blocks to keep every thread busy.
long long block_frames(int group, int hop, long long batch, long long span, int element_size);

namespace detail {
// The budget in bytes that a TONVIK_BLOCK_KB value selects (null: unset).
int64_t block_budget_from_env(const char* value);
}

}  // namespace tonvik
