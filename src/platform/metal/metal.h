#pragma once
// Linux stand-in for the part of Metal and Foundation that the GPU backend
// uses, shaped like the C++ wrappers of those frameworks (namespaces MTL and
// NS). Kernels are Metal Shading Language text, translated to C++ and compiled
// at run time by the system's C++ compiler; their threadgroups run on this
// layer's own worker threads (see docs/metal-standin.md).
//
// Reference counting follows the platform: new*, alloc()->init() and copy
// results are owned (+1) and end with release(); other getters return objects
// that live in the innermost NS::AutoreleasePool of the thread.
//
// Encoding errors that Metal's validation layer would stop (a dispatch over
// the device limits, an unbound kernel argument) throw std::runtime_error from
// the encoder call. Faults found while a command buffer runs, and a commit
// while one of its encoders is still open, leave it with
// CommandBufferStatusError and an error object.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tonvik::mtl {
struct Access;  // the layer's own way to its objects' insides
}

namespace NS {

using UInteger = unsigned long;
using Integer = long;

enum StringEncoding : UInteger { ASCIIStringEncoding = 1, UTF8StringEncoding = 4 };

struct Range {
    UInteger location = 0;
    UInteger length = 0;
    Range() = default;
    Range(UInteger loc, UInteger len) : location(loc), length(len) {}
    static Range Make(UInteger loc, UInteger len) { return Range(loc, len); }
};

class Object {
public:
    Object* retain();
    void release();
    Object* autorelease();
    UInteger retainCount() const;

protected:
    friend struct ::tonvik::mtl::Access;
    Object() = default;
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

private:
    std::atomic<UInteger> refs_{1};
};

template <class T>
class Referencing : public Object {
public:
    T* retain() { return static_cast<T*>(Object::retain()); }
    T* autorelease() { return static_cast<T*>(Object::autorelease()); }
};

class String : public Referencing<String> {
public:
    // An autoreleased copy of a zero-terminated text (ASCII or UTF-8).
    static String* string(const char* text, StringEncoding encoding);
    static String* alloc();
    String* init(const char* text, StringEncoding encoding);
    const char* utf8String() const;
    const char* cString(StringEncoding encoding) const { return utf8String(); }
    UInteger length() const;

protected:
    friend struct ::tonvik::mtl::Access;
    struct Text;
    String();
    ~String() override;
    Text* text_;
};

class Error : public Referencing<Error> {
public:
    Integer code() const;
    String* domain() const;
    String* localizedDescription() const;

protected:
    friend struct ::tonvik::mtl::Access;
    Error(Integer code, const char* domain, const char* description);
    ~Error() override;
    Integer code_;
    String* domain_;
    String* description_;
};

// Objects autoreleased on a thread are released when the innermost pool of
// that thread is drained (release() of the pool drains it).
class AutoreleasePool : public Referencing<AutoreleasePool> {
public:
    static AutoreleasePool* alloc();
    AutoreleasePool* init();
    void drain();

protected:
    friend struct ::tonvik::mtl::Access;
    AutoreleasePool();
    ~AutoreleasePool() override;
};

}  // namespace NS

namespace MTL {

using NS::Integer;
using NS::UInteger;

struct Size {
    UInteger width = 0, height = 0, depth = 0;
    Size() = default;
    Size(UInteger w, UInteger h, UInteger d) : width(w), height(h), depth(d) {}
    static Size Make(UInteger w, UInteger h, UInteger d) { return Size(w, h, d); }
};

enum ResourceOptions : UInteger {
    ResourceCPUCacheModeDefaultCache = 0,
    ResourceStorageModeShared = 0,
    ResourceHazardTrackingModeDefault = 0,
};

enum GPUFamily : Integer {
    GPUFamilyApple1 = 1001,
    GPUFamilyApple2 = 1002,
    GPUFamilyApple3 = 1003,
    GPUFamilyApple4 = 1004,
    GPUFamilyApple5 = 1005,
    GPUFamilyApple6 = 1006,
    GPUFamilyApple7 = 1007,
    GPUFamilyApple8 = 1008,
    GPUFamilyApple9 = 1009,
    GPUFamilyMac2 = 2002,
    GPUFamilyCommon1 = 3001,
    GPUFamilyCommon2 = 3002,
    GPUFamilyCommon3 = 3003,
    GPUFamilyMetal3 = 5001,
};

enum LanguageVersion : UInteger {
    LanguageVersion2_4 = 131076,
    LanguageVersion3_0 = 196608,
    LanguageVersion3_1 = 196609,
};

enum CommandBufferStatus : UInteger {
    CommandBufferStatusNotEnqueued = 0,
    CommandBufferStatusEnqueued = 1,
    CommandBufferStatusCommitted = 2,
    CommandBufferStatusScheduled = 3,
    CommandBufferStatusCompleted = 4,
    CommandBufferStatusError = 5,
};

class Buffer;
class CommandQueue;
class CommandBuffer;
class CompileOptions;
class ComputePipelineState;
class Function;
class Library;

class Device : public NS::Referencing<Device> {
public:
    NS::String* name() const;
    bool supportsFamily(GPUFamily family) const;
    UInteger maxThreadgroupMemoryLength() const;
    Size maxThreadsPerThreadgroup() const;

    // newBufferWithLength:options: (contents are zero) and
    // newBufferWithBytes:length:options:. Null when the memory is not there.
    Buffer* newBuffer(UInteger length, ResourceOptions options);
    Buffer* newBuffer(const void* bytes, UInteger length, ResourceOptions options);
    CommandQueue* newCommandQueue();
    // newLibraryWithSource:options:error:. On failure null, and *error (when
    // error is given) an autoreleased error holding the compiler's message.
    Library* newLibrary(const NS::String* source, const CompileOptions* options, NS::Error** error);
    // newComputePipelineStateWithFunction:error:
    ComputePipelineState* newComputePipelineState(const Function* function, NS::Error** error);

protected:
    friend struct ::tonvik::mtl::Access;
    Device();
    ~Device() override;
};

class Buffer : public NS::Referencing<Buffer> {
public:
    void* contents() const { return data_; }
    UInteger length() const { return length_; }
    Device* device() const;

protected:
    friend struct ::tonvik::mtl::Access;
    friend class Device;
    enum Memory : unsigned char { heap, mapped, guarded };
    Buffer(void* data, UInteger length, Memory memory);
    ~Buffer() override;
    void* data_;
    UInteger length_;
    Memory memory_;
};

// The live buffer with this address, or null: lets code that receives a
// buffer pointer from outside (a DLPack capsule) refuse an unknown one before
// touching it. The answer holds while the caller keeps the buffer alive.
Buffer* findLiveBuffer(const void* address);
// Number of buffers alive in the process.
UInteger liveBufferCount();

class CompileOptions : public NS::Referencing<CompileOptions> {
public:
    static CompileOptions* alloc();
    CompileOptions* init();
    void setLanguageVersion(LanguageVersion version) { version_ = version; }
    LanguageVersion languageVersion() const { return version_; }
    void setFastMathEnabled(bool on) { fast_math_ = on; }
    bool fastMathEnabled() const { return fast_math_; }

protected:
    friend struct ::tonvik::mtl::Access;
    CompileOptions() = default;
    LanguageVersion version_ = LanguageVersion3_0;
    bool fast_math_ = true;
};

struct CompiledObject;
struct KernelEntry;

class Library : public NS::Referencing<Library> {
public:
    // newFunctionWithName: null when the library has no kernel of that name.
    Function* newFunction(const NS::String* name);
    Device* device() const;

protected:
    friend struct ::tonvik::mtl::Access;
    explicit Library(CompiledObject* object);
    ~Library() override;
    CompiledObject* object_;
};

class Function : public NS::Referencing<Function> {
public:
    NS::String* name() const;

protected:
    friend struct ::tonvik::mtl::Access;
    Function(CompiledObject* object, const KernelEntry* entry);
    ~Function() override;
    CompiledObject* object_;
    const KernelEntry* entry_;
};

class ComputePipelineState : public NS::Referencing<ComputePipelineState> {
public:
    UInteger maxTotalThreadsPerThreadgroup() const;
    UInteger threadExecutionWidth() const { return 32; }
    UInteger staticThreadgroupMemoryLength() const { return 0; }
    Device* device() const;

protected:
    friend struct ::tonvik::mtl::Access;
    ComputePipelineState(CompiledObject* object, const KernelEntry* entry);
    ~ComputePipelineState() override;
    CompiledObject* object_;
    const KernelEntry* entry_;
};

class CommandQueue : public NS::Referencing<CommandQueue> {
public:
    // An autoreleased command buffer of this queue.
    CommandBuffer* commandBuffer();
    Device* device() const;

protected:
    friend struct ::tonvik::mtl::Access;
    CommandQueue() = default;
};

struct Command;
class ComputeCommandEncoder;
class BlitCommandEncoder;

// Encoders run in the order they were made. commit() starts the work;
// waitUntilCompleted() returns once it has run, after which the host sees
// every result in the buffers' contents().
class CommandBuffer : public NS::Referencing<CommandBuffer> {
public:
    ComputeCommandEncoder* computeCommandEncoder();
    BlitCommandEncoder* blitCommandEncoder();
    void commit();
    void waitUntilCompleted();
    CommandBufferStatus status() const;
    NS::Error* error() const;
    CommandQueue* commandQueue() const;

protected:
    friend struct ::tonvik::mtl::Access;
    struct State;
    CommandBuffer();
    ~CommandBuffer() override;
    State* state_;
};

class ComputeCommandEncoder : public NS::Referencing<ComputeCommandEncoder> {
public:
    void setComputePipelineState(const ComputePipelineState* pipeline);
    // setBuffer:offset:atIndex:
    void setBuffer(const Buffer* buffer, UInteger offset, UInteger index);
    // setBytes:length:atIndex: (the bytes are copied now)
    void setBytes(const void* bytes, UInteger length, UInteger index);
    // setThreadgroupMemoryLength:atIndex:
    void setThreadgroupMemoryLength(UInteger length, UInteger index);
    // dispatchThreadgroups:threadsPerThreadgroup:
    void dispatchThreadgroups(Size threadgroups, Size threads_per_threadgroup);
    void endEncoding();

protected:
    friend struct ::tonvik::mtl::Access;
    struct State;
    explicit ComputeCommandEncoder(CommandBuffer* owner);
    ~ComputeCommandEncoder() override;
    State* state_;
};

class BlitCommandEncoder : public NS::Referencing<BlitCommandEncoder> {
public:
    // fillBuffer:range:value:
    void fillBuffer(const Buffer* buffer, NS::Range range, uint8_t value);
    // copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:
    void copyFromBuffer(const Buffer* source, UInteger source_offset, const Buffer* destination,
                        UInteger destination_offset, UInteger size);
    void endEncoding();

protected:
    friend struct ::tonvik::mtl::Access;
    explicit BlitCommandEncoder(CommandBuffer* owner);
    CommandBuffer* owner_;
    bool ended_ = false;
};

// Test hook: command buffers that dispatch the kernel of this name end with
// CommandBufferStatusError instead of running it ("" or null: none fail).
void failDispatchesOf(const char* kernel);

// MTLCreateSystemDefaultDevice: the stand-in device (owned, +1), or null when
// no C++ compiler is found or TONVIK_METAL_NO_DEVICE asks for none.
Device* CreateSystemDefaultDevice();

}  // namespace MTL

inline MTL::Device* MTLCreateSystemDefaultDevice() { return MTL::CreateSystemDefaultDevice(); }

// libdispatch: synchronous work on a serial queue. The stand-in has no queues
// of its own; dispatch_sync runs the work on the calling thread, which is what
// a synchronous dispatch amounts to for its caller.
struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;
void dispatch_sync_f(dispatch_queue_t queue, void* context, void (*work)(void*));
inline void dispatch_sync(dispatch_queue_t queue, const std::function<void()>& block) {
    dispatch_sync_f(queue, const_cast<std::function<void()>*>(&block),
                    [](void* b) { (*static_cast<std::function<void()>*>(b))(); });
}
