/*
 * Turns a borrowed DLPack tensor into a DlView after checking its device, that its data is a live
 * Metal buffer, its lanes, its shape and its row-major compactness, and builds managed tensors
 * that describe buffers of ours. The other functions are the checks that resident entries run on
 * those views: the byte range against the buffer's length, type and exact extents (or a flat 1-D
 * equivalent), extents that fit an int, and overlap between outputs and inputs. Each check throws
 * invalid_argument with a message built from type_text and shape_text. A view's element count and
 * byte size saturate at UINT64_MAX instead of wrapping, so an oversized tensor fails a later
 * length check.
 */
#include "metal/runtime/dlpack.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tonvik::metal {

namespace {

// The DLPack device type that dl_view_of requires of a borrowed tensor and that new_mps_tensor
// stamps on the tensors it makes.
constexpr int metal_device_type = 8;

// Walks the extents from the last: null strides mean compact row-major by DLPack's rule; otherwise
// each stride must equal the product of the extents after it, so shape (2, 3, 4) needs strides
// (12, 4, 1), while the stride of an extent of 1 may be anything.
bool compact(const DLTensor& t) {
    if (!t.strides) return true;
    int64_t expected = 1;
    for (int i = t.ndim - 1; i >= 0; --i) {
        if (t.shape[i] == 0) return true;  // an empty tensor has no layout to break
        // The stride of an extent of 1 is never used to step.
        if (t.shape[i] != 1 && t.strides[i] != expected) return false;
        // If the running product overflows, the layout is refused instead of wrapping into a value
        // that a later stride might equal.
        if (__builtin_mul_overflow(expected, t.shape[i], &expected)) return false;
    }
    return true;
}

// The deleter that new_mps_tensor installs: it frees the shape array and the struct it allocated,
// never the data, which the tensor only names.
void delete_mps_tensor(DLManagedTensor* t) {
    delete[] t->dl_tensor.shape;
    delete t;
}

}  // namespace

// The checks run in dependency order: device, then the buffer lookup, then lanes, then ndim and
// the shape pointer before any extent is read, and non-negative extents before compact multiplies
// them.
DlView dl_view_of(const DLManagedTensor& m) {
    const DLTensor& t = m.dl_tensor;
    if (t.device.device_type != metal_device_type)
        throw std::invalid_argument("resident metal path requires an mps tensor");
    // The address comes from outside: only a buffer alive in this process is
    // ever bound to a kernel.
    MTL::Buffer* b = MTL::findLiveBuffer(t.data);
    if (!b) throw std::invalid_argument("resident metal path: tensor data is not a live Metal buffer");
    if (t.dtype.lanes != 1)
        throw std::invalid_argument("resident metal path requires scalar elements (DLPack lanes 1), got lanes " +
                                    std::to_string(t.dtype.lanes));
    // A null shape is accepted only for a 0-d tensor, which has no extents to read.
    if (t.ndim < 0 || (t.ndim > 0 && !t.shape)) throw std::invalid_argument("resident metal path: bad tensor shape");
    for (int i = 0; i < t.ndim; ++i)
        if (t.shape[i] < 0) throw std::invalid_argument("resident metal path: bad tensor shape");
    if (!compact(t)) throw std::invalid_argument("resident metal path requires a contiguous tensor");
    DlView v;
    v.data = b;
    v.byte_offset = t.byte_offset;
    v.ndim = t.ndim;
    v.code = t.dtype.code;
    v.bits = t.dtype.bits;
    // Only the first three extents are kept; a view of higher rank keeps its full ndim and element
    // count, so any check that compares exact extents refuses it.
    for (int i = 0; i < t.ndim && i < 3; ++i) v.shape[i] = t.shape[i];
    // elements starts at 1, so a 0-d tensor counts one element; shape (2, 3) gives 6. A product
    // past 64 bits is pinned to UINT64_MAX, and a zero extent after it still brings the count back
    // to 0.
    for (int i = 0; i < t.ndim; ++i)
        if (__builtin_mul_overflow(v.elements, uint64_t(t.shape[i]), &v.elements)) v.elements = UINT64_MAX;
    return v;
}

// Rounds bits up to whole bytes per element, so 1 bit counts one byte; a float32 view of 6
// elements gives 24 bytes.
uint64_t DlView::bytes() const {
    uint64_t n = 0;
    if (__builtin_mul_overflow(elements, uint64_t((bits + 7) / 8), &n)) return UINT64_MAX;
    return n;
}

namespace {

// Whether the byte ranges of two tensors meet; an empty tensor meets nothing.
bool meet(const DlView& a, const DlView& b) {
    const uint64_t na = a.bytes(), nb = b.bytes();
    if (!a.data || a.data != b.data || na == 0 || nb == 0) return false;
    // Ends are clamped at UINT64_MAX rather than wrapped, so a range that runs past the address
    // space still compares as reaching the end.
    const uint64_t ea = na > UINT64_MAX - a.byte_offset ? UINT64_MAX : a.byte_offset + na;
    const uint64_t eb = nb > UINT64_MAX - b.byte_offset ? UINT64_MAX : b.byte_offset + nb;
    // Half-open ranges meet when each starts before the other ends: offsets 0 and 16 with 16 bytes
    // each do not meet.
    return a.byte_offset < eb && b.byte_offset < ea;
}

// The one case that refuse_overlap lets through with exact: same buffer, same start, same length.
bool same_bytes(const DlView& a, const DlView& b) {
    return a.data == b.data && a.byte_offset == b.byte_offset && a.bytes() == b.bytes();
}

}  // namespace

// Tests every output against every input; a pair that does not meet passes, and with exact so does
// a pair on identical bytes, while any other overlap throws naming both tensors.
void refuse_overlap(const char* op, std::initializer_list<Named> outs, std::initializer_list<Named> ins, bool exact) {
    for (const Named& out : outs)
        for (const Named& in : ins) {
            if (!meet(in.view, out.view) || (exact && same_bytes(in.view, out.view))) continue;
            const std::string how = exact ? "only exactly in place (" + std::string(out.name) + " on all of " +
                                                in.name + ") is supported"
                                          : std::string("writing over an input is not supported");
            throw std::invalid_argument(std::string(op) + ": " + in.name + " and " + out.name + " overlap; " + how +
                                        ", give " + out.name + " its own buffer");
        }
}

// Computes offset plus count times elem_bytes with overflow checks and compares the end with the
// buffer length: offset 8 with 4 elements of 4 bytes needs at least 24 bytes. A null buffer or an
// overflow throws the same message.
void require_elements(const BufView& v, uint64_t count, uint64_t elem_bytes) {
    uint64_t bytes = 0, end = 0;
    if (!v.buffer || __builtin_mul_overflow(count, elem_bytes, &bytes) ||
        __builtin_add_overflow(v.offset, bytes, &end) || end > v.buffer->length())
        throw std::invalid_argument("resident metal path: tensor data is smaller than its shape");
}

// Only the float and complex codes get a name; any other code is shown as its raw code and bits.
std::string type_text(uint8_t code, uint8_t bits) {
    if (code == kDLFloat) return "float" + std::to_string(bits);
    if (code == kDLComplex) return "complex" + std::to_string(bits);
    return "DLPack type " + std::to_string(code) + "/" + std::to_string(bits);
}

void require_type(const DlView& v, uint8_t code, uint8_t bits, const std::string& what) {
    if (v.code != code || v.bits != bits)
        throw std::invalid_argument(what + " must be " + type_text(code, bits) + ", got " + type_text(v.code, v.bits));
}

namespace {

// Renders like a Python tuple: a single extent keeps the trailing comma, as in "(36,)", but with
// more set the ", ..." replaces it.
std::string extents_text(const int64_t* extents, size_t n, bool more = false) {
    std::string t = "(";
    for (size_t i = 0; i < n; ++i) t += (i ? ", " : "") + std::to_string(extents[i]);
    if (more) t += ", ...";
    return t + (n == 1 && !more ? ",)" : ")");
}

}  // namespace

std::string shape_text(const DlView& v) { return extents_text(v.shape, size_t(std::min(v.ndim, 3)), v.ndim > 3); }

namespace {

// Refuses any rank above 3, since only three extents are stored, so the loop never reads past
// shape.
bool has_extents(const DlView& v, std::initializer_list<int64_t> extents) {
    if (v.ndim != static_cast<int32_t>(extents.size()) || v.ndim > 3) return false;
    int i = 0;
    for (int64_t e : extents)
        if (v.shape[i++] != e) return false;
    return true;
}

// Unlike a view's count, this throws on overflow rather than saturating, with the same message as
// a buffer that is too small.
uint64_t product(std::initializer_list<int64_t> extents) {
    uint64_t count = 1;
    for (int64_t e : extents)
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(e), &count))
            throw std::invalid_argument("resident metal path: tensor data is smaller than its shape");
    return count;
}

[[noreturn]] void refuse_shape(const DlView& v, uint8_t code, uint8_t bits, const std::string& want,
                               const std::string& what) {
    throw std::invalid_argument(what + " must be " + type_text(code, bits) + " of shape " + want + ", got " +
                                type_text(v.code, v.bits) + " of shape " + shape_text(v));
}

}  // namespace

void require_shape(const DlView& v, uint8_t code, uint8_t bits, std::initializer_list<int64_t> extents,
                   const std::string& what) {
    if (v.code != code || v.bits != bits || !has_extents(v, extents))
        refuse_shape(v, code, bits, extents_text(extents.begin(), extents.size()), what);
    // The byte range is checked only after type and extents match, with the count of the wanted
    // extents and bits / 8 bytes per element.
    require_elements(v.buf(), product(extents), bits / 8);
}

namespace {

// Exactly the extents, or 1-D of their element count; else invalid_argument
// naming `type` (the wanted type's text, empty where the caller checks it).
void require_extents_or_flat(const DlView& v, bool type_ok, std::initializer_list<int64_t> extents,
                             const std::string& type, const std::string& what) {
    const uint64_t count = product(extents);
    // For example, extents (2, 3) admit shape (2, 3) or a 1-D tensor of 6 elements.
    const bool flat = v.ndim == 1 && v.elements == count;
    if (!type_ok || !(has_extents(v, extents) || flat)) {
        const int64_t n = static_cast<int64_t>(count);
        std::string want = extents_text(extents.begin(), extents.size());
        // A 1-D request already is its own flat form, so it is not offered twice.
        if (extents.size() != 1) want += " or " + extents_text(&n, 1);
        const std::string got = shape_text(v);
        if (type.empty())
            // A count past 64 bits is kept saturated: name it, not the saturated value.
            throw std::invalid_argument(what + " holds " +
                                        (v.elements == UINT64_MAX ? std::string("2^64 or more")
                                                                  : std::to_string(v.elements)) +
                                        " elements, the sizes given read " +
                                        std::to_string(count) + ": of shape " + want + ", got shape " + got);
        throw std::invalid_argument(what + " must be " + type + " of shape " + want + ", got " +
                                    type_text(v.code, v.bits) + " of shape " + got);
    }
    try {
        // Uses the view's own element size; a short buffer is rethrown with a message that names
        // the tensor and the count.
        require_elements(v.buf(), count, v.bits / 8);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(what + ": its buffer holds fewer than its " + std::to_string(count) + " elements");
    }
}

}  // namespace

void require_output(const DlView& v, uint8_t code, uint8_t bits, std::initializer_list<int64_t> extents,
                    const std::string& what) {
    // Passes whether the type matches, so a mismatch reports the wanted type and shape.
    require_extents_or_flat(v, v.code == code && v.bits == bits, extents, type_text(code, bits), what);
}

void require_layout(const DlView& v, std::initializer_list<int64_t> extents, const std::string& what) {
    // Type is taken as matching and left empty, so a refusal reports element counts instead of
    // types.
    require_extents_or_flat(v, true, extents, "", what);
}

int encoder_int(int64_t extent) {
    if (extent < 0 || extent > INT_MAX)
        throw std::invalid_argument("resident metal path: tensor extent too large for the GPU kernels");
    return static_cast<int>(extent);
}

// The struct is zeroed first; strides stay null to mark the tensor compact row-major, and the
// shape array is allocated here so that the deleter can free it.
DLManagedTensor* new_mps_tensor(uint64_t data, uint64_t byte_offset, const std::vector<int64_t>& shape,
                                uint8_t code, uint8_t bits) {
    auto* m = new DLManagedTensor;
    std::memset(m, 0, sizeof(*m));
    // One element even for a 0-d tensor, so the array is never empty.
    m->dl_tensor.shape = new int64_t[shape.empty() ? 1 : shape.size()]();
    for (size_t i = 0; i < shape.size(); ++i) m->dl_tensor.shape[i] = shape[i];
    m->dl_tensor.data = reinterpret_cast<void*>(static_cast<uintptr_t>(data));
    m->dl_tensor.device = {static_cast<DLDeviceType>(metal_device_type), 0};
    m->dl_tensor.ndim = static_cast<int>(shape.size());
    m->dl_tensor.dtype = {code, bits, 1};
    m->dl_tensor.strides = nullptr;
    m->dl_tensor.byte_offset = byte_offset;
    m->manager_ctx = nullptr;
    m->deleter = delete_mps_tensor;
    return m;
}

}  // namespace tonvik::metal
