#pragma once
// The plan of the fused STFT-family kernels. For now only the output form of
// a spectrum, which the FFT family's bin stores already take.

namespace tonvik::codegen {

// What a kernel stores for each bin: the complex value, |X|, |X|^2, or
// 10*log10(|X|^2 + eps).
enum class OutMode : int { complex = 0, magnitude = 1, power = 2, db = 3 };

}  // namespace tonvik::codegen
