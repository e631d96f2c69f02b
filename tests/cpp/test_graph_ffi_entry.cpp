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

// Runs the entry point with attribute mode; null, or the error it created.
const RecordedError* call_with_mode(int64_t mode) {
    XLA_FFI_Api api{};
    api.struct_size = XLA_FFI_Api_STRUCT_SIZE;
    api.XLA_FFI_Error_Create = record_error;

    XLA_FFI_ByteSpan name{"mode", 4};
    XLA_FFI_ByteSpan* names[] = {&name};
    XLA_FFI_Scalar scalar{XLA_FFI_DataType_S64, &mode};
    void* values[] = {&scalar};
    XLA_FFI_AttrType types[] = {XLA_FFI_AttrType_SCALAR};

    XLA_FFI_CallFrame frame{};
    frame.struct_size = XLA_FFI_CallFrame_STRUCT_SIZE;
    frame.api = &api;
    frame.stage = XLA_FFI_ExecutionStage_EXECUTE;
    frame.args = {XLA_FFI_Args_STRUCT_SIZE, nullptr, 0, nullptr, nullptr};
    frame.rets = {XLA_FFI_Rets_STRUCT_SIZE, nullptr, 0, nullptr, nullptr};
    frame.attrs = {XLA_FFI_Attrs_STRUCT_SIZE, nullptr, 1, types, names, values};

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

}  // namespace
}  // namespace tonvik::xla
