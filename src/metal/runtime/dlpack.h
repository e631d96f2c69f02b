#pragma once
// Tensors of other frameworks on the GPU, exchanged as DLPack "dltensor"
// capsules: reading one without taking it (the capsule itself is Python's
// business, see the module) and describing a buffer of ours as one.
#include <dlpack/dlpack.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "metal/runtime/device.h"

namespace tonvik::metal {

// What a borrowed tensor holds: its buffer, byte offset, first three extents
// (the rest 0), its own ndim (also above 3), the product of all its extents
// (UINT64_MAX past 64 bits) and element type.
struct DlView {
    MTL::Buffer* data = nullptr;
    uint64_t byte_offset = 0;
    int64_t shape[3] = {0, 0, 0};
    int32_t ndim = 0;
    uint64_t elements = 1;
    uint8_t code = 0;
    uint8_t bits = 0;

    BufView buf() const { return {data, byte_offset}; }
    // The bytes its extents cover (UINT64_MAX past 64 bits).
    uint64_t bytes() const;
};

// The view of a managed tensor. invalid_argument when it is not on the Metal
// device, its data is not a live buffer of ours, its elements are vectors
// (lanes other than 1: no kernel reads them), its shape is malformed or its
// strides are not those of a compact row-major tensor.
DlView dl_view_of(const DLManagedTensor& t);

// Checks of the resident entries (invalid_argument): the view's buffer holds
// count elements of elem_bytes each from its offset; an extent fits the int
// arguments of the encoders.
void require_elements(const BufView& v, uint64_t count, uint64_t elem_bytes);
int encoder_int(int64_t extent);
// A tensor that an entry reads at the strides of the given extents: of the
// DLPack type (code, bits), of exactly that rank and those extents (holding
// enough elements is not enough: a wider row would be read at the wrong
// stride), its buffer holding them from its offset. Else invalid_argument
// "<what> must be <type> of shape (...), got <type> of shape (...)".
void require_shape(const DlView& v, uint8_t code, uint8_t bits, std::initializer_list<int64_t> extents,
                   const std::string& what);
// A DLPack type as the texts name it: "float32", "complex64", ...
std::string type_text(uint8_t code, uint8_t bits);
// A tensor's extents as the texts give them: "(36,)", "(2, 3)", "(2, 3, 4, ...)".
std::string shape_text(const DlView& v);

// invalid_argument "<what> must be <type>, got <its type>" unless v is of
// the DLPack type (code, bits).
void require_type(const DlView& v, uint8_t code, uint8_t bits, const std::string& what);

// An output tensor: of the DLPack type, of the result's rank and extents, or
// 1-D of exactly the result's element count (written in the result's order);
// else invalid_argument "<what> must be <type> of shape (...) or (N,), got ...".
void require_output(const DlView& v, uint8_t code, uint8_t bits, std::initializer_list<int64_t> extents,
                    const std::string& what);
// The same for a tensor, read or written, of an entry that takes its sizes as
// arguments (its type is the entry's to check): of exactly the extents those
// sizes give in the entry's layout, or 1-D of exactly their element count; a
// tensor of the count in another layout would be read at the wrong stride.
// Else invalid_argument "<what> holds N elements, the sizes given read M: of
// shape (...) or (M,), got shape (...)".
void require_layout(const DlView& v, std::initializer_list<int64_t> extents, const std::string& what);

// A tensor of one resident call under the name its entry gives it ("out").
struct Named {
    const char* name;
    const DlView& view;
};
// Refuses an output whose bytes meet those of an input, before anything is
// written: the kernels read inputs while they write and would read what they
// wrote (invalid_argument "<op>: <in> and <out> overlap; ..."). With exact,
// an output on exactly an input's bytes is taken: for the entries whose
// kernel reads each element before it writes that element and no other.
// A tensor that an entry reads and overwrites (a starting point that takes
// the result) goes among the outputs: no other tensor may meet it.
void refuse_overlap(const char* op, std::initializer_list<Named> outs, std::initializer_list<Named> ins,
                    bool exact = false);

// A managed tensor describing data (a Metal buffer address, neither retained
// nor released) with the given offset, extents and type, on device 8; ended
// by its deleter.
DLManagedTensor* new_mps_tensor(uint64_t data, uint64_t byte_offset, const std::vector<int64_t>& shape,
                                uint8_t code, uint8_t bits);

}  // namespace tonvik::metal
