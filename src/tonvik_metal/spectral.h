#pragma once
// The fused spectral features of the STFT kernel, shared by the statistics
// and the contrast: each frame's magnitudes stay in threadgroup memory beside
// a work area, and only the feature leaves the kernel.
#include <initializer_list>
#include <string>

#include <pybind11/pybind11.h>

#include "metal/runtime/device.h"
#include "metal/stft/plan.h"
#include "metal/stft/stft_staged.h"

namespace tonvik::metal {

struct FusedFeature {
    codegen::Spec spec;
    int frames = 0;
    MTL::Buffer* win = nullptr;
};

// The plan of the fused kernel of feature over rows of samples (for the
// contrast, n_bands bands sorted in band_work slots), or false when n_fft is
// not a power of two, the transform needs staging or a frame's work area
// does not fit one threadgroup. Frame and window errors propagate.
bool plan_fused_feature(FusedFeature& f, long long samples, const pybind11::object& window, int n_fft, int hop,
                        bool center, int feature, int n_bands, int band_work);

// Completes cmd (whose feature scalars and band tables the caller set) with
// the pipeline keyed by prefix, the head values and the plan, and submits it;
// nothing when there is nothing to write.
void submit_fused_feature(const FusedFeature& f, const std::string& prefix, std::initializer_list<int> head,
                          StftCommand cmd, BufView in, BufView out, long long batch, long long samples, bool torch);

// Contrast of rows x bins plane values (float32, or float16 with half_plane)
// into rows x n_bands values of the plane's type; table holds bt then bq (bt
// also on the host): bands up to 4096 bins are sorted, wider ones searched
// by histogram.
void contrast_encode(MTL::Buffer* plane, uint64_t plane_off, MTL::Buffer* out, uint64_t out_off, MTL::Buffer* table,
                     long long rows, long long bins, const int32_t* bt, int n_bands, double amin, bool linear,
                     bool half_plane, bool torch);
// gM (cleared over rows x bins) = the gradient of the contrast of the
// float32 plane for the upstream gy (rows x n_bands): exact for bands up to
// 2048 bins.
void contrast_adjoint_encode(MTL::Buffer* plane, uint64_t plane_off, MTL::Buffer* gy, uint64_t gy_off,
                             MTL::Buffer* gM, uint64_t gM_off, MTL::Buffer* table, long long rows, long long bins,
                             const int32_t* bt, int n_bands, double amin, bool linear, bool torch);
// The fused contrast of batch x samples signal values into batch x frames x
// n_bands float32 values, or false (nothing encoded) where the fused kernel
// does not apply. The tables must have passed their checks against
// n_fft / 2 + 1 bins.
bool contrast_stft_encode(MTL::Buffer* in, uint64_t in_off, MTL::Buffer* out, uint64_t out_off, long long batch,
                          long long samples, const pybind11::object& window, int n_fft, int hop, bool center,
                          const int* bt, const int* bq, int n_bands, double amin, bool linear, bool torch);

// The four contrast entries, registered after the statistics.
void bind_contrast(pybind11::module_& m);

}  // namespace tonvik::metal
