#pragma once
// Tensors of other frameworks on the GPU, exchanged as DLPack "dltensor"
// capsules: reading one without taking it (the capsule itself is Python's
// business, see the module) and describing a buffer of ours as one.
#include <dlpack/dlpack.h>

#include <cstdint>
#include <vector>

#include "metal/runtime/device.h"

namespace tonvik::metal {

// What a borrowed tensor holds: its buffer, byte offset, first three extents
// (the rest 0), its own ndim (also above 3) and element type.
struct DlView {
    MTL::Buffer* data = nullptr;
    uint64_t byte_offset = 0;
    int64_t shape[3] = {0, 0, 0};
    int32_t ndim = 0;
    uint8_t code = 0;
    uint8_t bits = 0;

    BufView buf() const { return {data, byte_offset}; }
};

// The view of a managed tensor. invalid_argument when it is not on the Metal
// device, its data is not a live buffer of ours, its shape is malformed or its
// strides are not those of a compact row-major tensor.
DlView dl_view_of(const DLManagedTensor& t);

// Checks of the resident entries (invalid_argument): the view's buffer holds
// count elements of elem_bytes each from its offset; an extent fits the int
// arguments of the encoders.
void require_elements(const BufView& v, uint64_t count, uint64_t elem_bytes);
int encoder_int(int64_t extent);

// A managed tensor describing data (a Metal buffer address, neither retained
// nor released) with the given offset, extents and type, on device 8; ended
// by its deleter.
DLManagedTensor* new_mps_tensor(uint64_t data, uint64_t byte_offset, const std::vector<int64_t>& shape,
                                uint8_t code, uint8_t bits);

}  // namespace tonvik::metal
