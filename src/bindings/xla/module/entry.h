#pragma once
// How XLA reaches a target: an entry point with the C signature of an FFI
// handler, whose typed handler is bound on the first call and kept for the
// life of the process. No exception may unwind into XLA (it would end the
// process), so every entry point turns one into an FFI error with its text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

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

// The call frame a handler runs on. A call that aliases an operand to its
// result hands over one buffer for both, and the kernels write their result
// while they still read their operands; so every operand that shares memory
// with a result is copied aside and the handler runs on a copy of the frame
// that points at the copy. Without aliases XLA's frame serves as it is.
class FrameApart {
public:
    explicit FrameApart(XLA_FFI_CallFrame* frame) : frame_(frame) {
        const XLA_FFI_InternalExtension* ext = frame->extension_start;
        if (ext && ext->type == XLA_FFI_Extension_Metadata) return;  // a query: no buffers
        for (int64_t i = 0; i < frame->args.size; ++i)
            if (frame->args.types[i] == XLA_FFI_ArgType_BUFFER && aliased(i)) set_apart(i);
    }

    XLA_FFI_CallFrame* frame() { return args_.empty() ? frame_ : &copy_; }

private:
    struct AlignedDelete {
        void operator()(void* p) const { ::operator delete(p, std::align_val_t{64}); }
    };

    // The bytes of a buffer: none for an empty one or a type without width.
    static size_t byte_size(const XLA_FFI_Buffer& b) { return ffi::AnyBuffer(&b).size_bytes(); }

    static bool overlap(const XLA_FFI_Buffer& a, const XLA_FFI_Buffer& b) {
        const size_t na = byte_size(a), nb = byte_size(b);
        const auto pa = reinterpret_cast<uintptr_t>(a.data), pb = reinterpret_cast<uintptr_t>(b.data);
        return na > 0 && nb > 0 && pa < pb + nb && pb < pa + na;
    }

    const XLA_FFI_Buffer& arg(int64_t i) const { return *static_cast<const XLA_FFI_Buffer*>(frame_->args.args[i]); }

    bool aliased(int64_t i) const {
        for (int64_t r = 0; r < frame_->rets.size; ++r)
            if (frame_->rets.types[r] == XLA_FFI_RetType_BUFFER &&
                overlap(arg(i), *static_cast<const XLA_FFI_Buffer*>(frame_->rets.rets[r])))
                return true;
        return false;
    }

    void set_apart(int64_t i) {
        if (args_.empty()) {
            copy_ = *frame_;
            args_.assign(frame_->args.args, frame_->args.args + frame_->args.size);
            copy_.args.args = args_.data();
            // Room for every operand: the views stay where args_ points, and
            // no push below can throw.
            views_.reserve(args_.size());
            data_.reserve(args_.size());
        }
        const size_t bytes = byte_size(arg(i));
        std::unique_ptr<void, AlignedDelete> data(::operator new(bytes, std::align_val_t{64}));
        std::memcpy(data.get(), arg(i).data, bytes);
        views_.push_back(arg(i));
        views_.back().data = data.get();
        data_.push_back(std::move(data));
        args_[static_cast<size_t>(i)] = &views_.back();
    }

    XLA_FFI_CallFrame* frame_;
    XLA_FFI_CallFrame copy_{};
    std::vector<void*> args_;
    std::vector<XLA_FFI_Buffer> views_;
    std::vector<std::unique_ptr<void, AlignedDelete>> data_;
};

// XLA runs its threads with subnormals flushed to zero (and read as zero);
// the pool's workers and the other modules keep them. A target runs with the
// flags cleared, so that a tiny argument or value gives the same result
// through every module and on whichever thread a piece of it runs; the
// caller's flags come back on return.
class KeepSubnormals {
public:
#if defined(__x86_64__) || defined(__i386__)
    KeepSubnormals() : saved_(__builtin_ia32_stmxcsr()) { __builtin_ia32_ldmxcsr(saved_ & ~kFlushBits); }
    ~KeepSubnormals() { __builtin_ia32_ldmxcsr(saved_); }

private:
    static constexpr unsigned kFlushBits = (1u << 15) | (1u << 6);  // FTZ, DAZ
    unsigned saved_;
#elif defined(__aarch64__)
    KeepSubnormals() {
        asm volatile("mrs %0, fpcr" : "=r"(saved_));
        set(saved_ & ~kFlushBit);
    }
    ~KeepSubnormals() { set(saved_); }

private:
    static void set(uint64_t fpcr) { asm volatile("msr fpcr, %0" : : "r"(fpcr)); }
    static constexpr uint64_t kFlushBit = uint64_t{1} << 24;  // FZ
    uint64_t saved_;
#endif
};

// The entry point of the handler that `bind` returns (a binding's To(impl)).
template <auto bind>
XLA_FFI_Error* entry(XLA_FFI_CallFrame* frame) {
    const KeepSubnormals keep;
    try {
        static const auto* handler = bind().release();
        FrameApart apart(frame);
        return handler->Call(apart.frame());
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
inline ffi::Error refuse(const std::string& text) { return ffi::Error::InvalidArgument(text); }

}  // namespace tonvik::xla
