// What an FFI entry point hands back to XLA when its implementation fails:
// called here with a call frame over a stand-in runtime that records the
// errors it is asked to create.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/xla/module/entry.h"

namespace tonvik::xla {
namespace {

struct RecordedError {
    XLA_FFI_Error_Code code;
    std::string message;
};

std::vector<RecordedError>& recorded() {
    static std::vector<RecordedError> errors;
    return errors;
}

XLA_FFI_Error* record_error(XLA_FFI_Error_Create_Args* args) {
    recorded().push_back({args->errc, args->message});
    return reinterpret_cast<XLA_FFI_Error*>(recorded().size());
}

ffi::Error failing(int64_t mode) {
    switch (mode) {
        case 0: throw std::invalid_argument("op: invalid");
        case 1: throw std::out_of_range("unordered_map::at: key not found");
        case 2: throw std::range_error("op: range");
        case 3: throw std::bad_alloc();
        case 4: throw std::runtime_error("op: runtime");
        case 5: throw 42;
        case 6: return ffi::Error::InvalidArgument("op: refused");
        default: return ffi::Error::Success();
    }
}

auto bind_failing() { return ffi::Ffi::Bind().Attr<int64_t>("mode").To(failing); }

// A runtime whose only service is creating errors, which it records.
XLA_FFI_Api recording_api() {
    XLA_FFI_Api api{};
    api.struct_size = XLA_FFI_Api_STRUCT_SIZE;
    api.XLA_FFI_Error_Create = record_error;
    return api;
}

XLA_FFI_CallFrame call_frame(const XLA_FFI_Api& api, XLA_FFI_Args args, XLA_FFI_Rets rets, XLA_FFI_Attrs attrs) {
    XLA_FFI_CallFrame frame{};
    frame.struct_size = XLA_FFI_CallFrame_STRUCT_SIZE;
    frame.api = &api;
    frame.stage = XLA_FFI_ExecutionStage_EXECUTE;
    frame.args = args;
    frame.rets = rets;
    frame.attrs = attrs;
    return frame;
}

// Runs the entry point with attribute mode; null, or the error it created.
const RecordedError* call_with_mode(int64_t mode) {
    const XLA_FFI_Api api = recording_api();
    XLA_FFI_ByteSpan name{"mode", 4};
    XLA_FFI_ByteSpan* names[] = {&name};
    XLA_FFI_Scalar scalar{XLA_FFI_DataType_S64, &mode};
    void* values[] = {&scalar};
    XLA_FFI_AttrType types[] = {XLA_FFI_AttrType_SCALAR};
    XLA_FFI_CallFrame frame = call_frame(api, {XLA_FFI_Args_STRUCT_SIZE, nullptr, 0, nullptr, nullptr},
                                         {XLA_FFI_Rets_STRUCT_SIZE, nullptr, 0, nullptr, nullptr},
                                         {XLA_FFI_Attrs_STRUCT_SIZE, nullptr, 1, types, names, values});

    const size_t before = recorded().size();
    XLA_FFI_Error* error = entry<bind_failing>(&frame);
    if (!error) return nullptr;
    EXPECT_EQ(recorded().size(), before + 1);
    return &recorded().back();
}

TEST(GraphFfiEntry, ExceptionsBecomeErrorsWithTheirText) {
    struct Case {
        int64_t mode;
        XLA_FFI_Error_Code code;
        const char* message;
    };
    const Case cases[] = {
        {0, XLA_FFI_Error_Code_INVALID_ARGUMENT, "op: invalid"},
        {1, XLA_FFI_Error_Code_INVALID_ARGUMENT, "unordered_map::at: key not found"},
        {2, XLA_FFI_Error_Code_INVALID_ARGUMENT, "op: range"},
        {3, XLA_FFI_Error_Code_RESOURCE_EXHAUSTED, "std::bad_alloc"},
        {4, XLA_FFI_Error_Code_INTERNAL, "op: runtime"},
        {5, XLA_FFI_Error_Code_INTERNAL, "unknown exception"},
        {6, XLA_FFI_Error_Code_INVALID_ARGUMENT, "op: refused"},
    };
    for (const Case& c : cases) {
        const RecordedError* error = call_with_mode(c.mode);
        ASSERT_NE(error, nullptr) << "mode " << c.mode;
        EXPECT_EQ(error->code, c.code) << "mode " << c.mode;
        EXPECT_EQ(error->message, c.message) << "mode " << c.mode;
    }
    EXPECT_EQ(call_with_mode(7), nullptr);
}

// y[i] = x[n - 1 - i], written front to back: over its own operand it would
// read values it has already overwritten.
ffi::Error reverse(ffi::AnyBuffer x, ffi::Result<ffi::AnyBuffer> y) {
    const auto* src = static_cast<const float*>(x.untyped_data());
    auto* dst = static_cast<float*>(y->untyped_data());
    const size_t n = x.element_count();
    for (size_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
    return ffi::Error::Success();
}

auto bind_reverse() { return ffi::Ffi::Bind().Arg<ffi::AnyBuffer>().Ret<ffi::AnyBuffer>().To(reverse); }

// Runs the reversing entry point on operand x and result y.
void call_reverse(std::vector<float>& x, std::vector<float>& y) {
    const XLA_FFI_Api api = recording_api();
    int64_t dims[] = {static_cast<int64_t>(x.size())};
    XLA_FFI_Buffer in{XLA_FFI_Buffer_STRUCT_SIZE, nullptr, XLA_FFI_DataType_F32, x.data(), 1, dims};
    XLA_FFI_Buffer out{XLA_FFI_Buffer_STRUCT_SIZE, nullptr, XLA_FFI_DataType_F32, y.data(), 1, dims};
    void* args[] = {&in};
    void* rets[] = {&out};
    XLA_FFI_ArgType arg_types[] = {XLA_FFI_ArgType_BUFFER};
    XLA_FFI_RetType ret_types[] = {XLA_FFI_RetType_BUFFER};
    XLA_FFI_CallFrame frame = call_frame(api, {XLA_FFI_Args_STRUCT_SIZE, nullptr, 1, arg_types, args},
                                         {XLA_FFI_Rets_STRUCT_SIZE, nullptr, 1, ret_types, rets},
                                         {XLA_FFI_Attrs_STRUCT_SIZE, nullptr, 0, nullptr, nullptr, nullptr});
    EXPECT_EQ(entry<bind_reverse>(&frame), nullptr);
    // The frame is XLA's: the operand it names is still the caller's buffer.
    EXPECT_EQ(in.data, x.data());
}

TEST(GraphFfiEntry, ResultOverItsOperandIsTheResultWithoutAliasing) {
    const std::vector<float> want = {5, 4, 3, 2, 1};
    std::vector<float> x = {1, 2, 3, 4, 5}, y(5, 0.0f);
    call_reverse(x, y);
    EXPECT_EQ(y, want);
    EXPECT_EQ(x, (std::vector<float>{1, 2, 3, 4, 5}));
    // One buffer for both, as XLA passes an aliased operand.
    call_reverse(x, x);
    EXPECT_EQ(x, want);
}

}  // namespace
}  // namespace tonvik::xla
