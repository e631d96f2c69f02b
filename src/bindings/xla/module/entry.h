#pragma once
// How XLA reaches a target: an entry point with the C signature of an FFI
// handler, whose typed handler is bound on the first call and kept for the
// life of the process. No exception may unwind into XLA (it would end the
// process), so every entry point turns one into an FFI error with its text.
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "xla/ffi/api/ffi.h"

namespace tonvik::xla {

namespace ffi = ::xla::ffi;

// The error code of the exception being handled: the standard library's
// argument problems are INVALID_ARGUMENT, exhausted memory RESOURCE_EXHAUSTED,
// anything else INTERNAL.
inline XLA_FFI_Error_Code current_error_code() {
    try {
        throw;
    } catch (const std::invalid_argument&) {
    } catch (const std::domain_error&) {
    } catch (const std::length_error&) {
    } catch (const std::out_of_range&) {
    } catch (const std::range_error&) {
    } catch (const std::bad_alloc&) {
        return XLA_FFI_Error_Code_RESOURCE_EXHAUSTED;
    } catch (...) {
        return XLA_FFI_Error_Code_INTERNAL;
    }
    return XLA_FFI_Error_Code_INVALID_ARGUMENT;
}

inline std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Called inside a catch block: the exception as an FFI error of `api`.
inline XLA_FFI_Error* current_error(const XLA_FFI_Api* api) {
    const XLA_FFI_Error_Code code = current_error_code();
    std::string text;
    try {
        text = current_error_text();
    } catch (...) {
        // No memory for the text: the code alone still tells the caller.
    }
    XLA_FFI_Error_Create_Args args{XLA_FFI_Error_Create_Args_STRUCT_SIZE, nullptr, text.c_str(), code};
    return api->XLA_FFI_Error_Create(&args);
}

// The entry point of the handler that `bind` returns (a binding's To(impl)).
template <auto bind>
XLA_FFI_Error* entry(XLA_FFI_CallFrame* frame) {
    try {
        static const auto* handler = bind().release();
        return handler->Call(frame);
    } catch (...) {
        return current_error(frame->api);
    }
}

// One row of the target table that `handlers` hands out.
struct JaxOp {
    const char* name;
    XLA_FFI_Handler* cpu;
    XLA_FFI_Handler* cuda;
    XLA_FFI_Handler* rocm;
};

// Argument problems found by a target: "op: problem", INVALID_ARGUMENT.
inline ffi::Error refuse(const char* text) { return ffi::Error::InvalidArgument(text); }

}  // namespace tonvik::xla
