// The Foundation and Metal objects of the stand-in.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/fork_guard.h"
#include "platform/metal/internal.h"

namespace tonvik::mtl {
// Friend of every NS and MTL class, so this file can call their protected constructors and read
// their private state without making either public. make() is how objects here are created with
// new, each starting at a reference count of one.
struct Access {
    template <class T, class... A>
    static T* make(A&&... a) {
        return new T(std::forward<A>(a)...);
    }
    // Gives encoders the owning command buffer's state, where they append commands and change the
    // open-encoder count.
    static MTL::CommandBuffer::State* state(MTL::CommandBuffer* cb) { return cb->state_; }
    static const MTL::KernelEntry* entry(const MTL::ComputePipelineState* p) { return p->entry_; }
    static const MTL::KernelEntry* entry(const MTL::Function* f) { return f->entry_; }
    static MTL::CompiledObject* object(const MTL::Function* f) { return f->object_; }
};
}  // namespace tonvik::mtl

using tonvik::mtl::Access;

namespace {

// Autorelease pools of this thread, innermost last; each holds its objects.
struct PoolFrame {
    NS::AutoreleasePool* pool;
    // Objects autoreleased while this frame is innermost; each entry stands for one reference that
    // the pool's destruction gives back.
    std::vector<NS::Object*> objects;
};
// Per thread, so an object autoreleased on one thread is only released by a pool of that same
// thread; an empty stack means autorelease does nothing.
thread_local std::vector<PoolFrame> t_pools;

std::string fmt_size(unsigned long v) { return std::to_string(v); }

}  // namespace

// ---------------------------------------------------------------- NS

namespace NS {

Object* Object::retain() {
    // Relaxed is enough for an increment: the caller already holds a reference, so the object
    // cannot be freed at the same moment.
    refs_.fetch_add(1, std::memory_order_relaxed);
    return this;
}

void Object::release() {
    // acq_rel makes every other thread's writes before its release visible to the thread that sees
    // the count drop from one to zero and deletes the object.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

Object* Object::autorelease() {
    if (t_pools.empty()) return this;  // no pool: the object leaks, as on the platform
    t_pools.back().objects.push_back(this);
    return this;
}

// A momentary value; other threads may change it right after it is read.
UInteger Object::retainCount() const { return refs_.load(std::memory_order_relaxed); }

struct String::Text {
    std::string s;
};

String::String() : text_(new Text) {}
String::~String() { delete text_; }
String* String::alloc() { return new String; }
// A null text becomes the empty string; the encoding is ignored, since both accepted encodings are
// stored as the same bytes.
String* String::init(const char* text, StringEncoding) {
    text_->s = text ? text : "";
    return this;
}
String* String::string(const char* text, StringEncoding encoding) {
    // alloc() gives +1; autorelease hands that reference to the innermost pool, so the caller owns
    // nothing.
    return alloc()->init(text, encoding)->autorelease();
}
const char* String::utf8String() const { return text_->s.c_str(); }
UInteger String::length() const { return text_->s.size(); }

// The domain and description are held as owned (+1) strings, released by the destructor.
Error::Error(Integer code, const char* domain, const char* description)
    : code_(code),
      domain_(String::alloc()->init(domain, UTF8StringEncoding)),
      description_(String::alloc()->init(description, UTF8StringEncoding)) {}
Error::~Error() {
    domain_->release();
    description_->release();
}
Integer Error::code() const { return code_; }
String* Error::domain() const { return domain_; }
String* Error::localizedDescription() const { return description_; }

AutoreleasePool::AutoreleasePool() = default;
AutoreleasePool* AutoreleasePool::alloc() { return new AutoreleasePool; }
AutoreleasePool* AutoreleasePool::init() {
    // Pushing the frame at init, not alloc, makes this pool the innermost one for the thread from
    // here on.
    t_pools.push_back({this, {}});
    return this;
}
// drain() is release(); the frames are emptied by the destructor once the count reaches zero.
void AutoreleasePool::drain() { release(); }
AutoreleasePool::~AutoreleasePool() {
    // Drains this pool and any inner pool left undrained above it.
    while (!t_pools.empty()) {
        // The frame is moved out and popped before its objects are released, so anything
        // autoreleased from their destructors lands in the next pool out rather than in the frame
        // being emptied.
        PoolFrame frame = std::move(t_pools.back());
        t_pools.pop_back();
        for (Object* o : frame.objects) o->release();
        // Stops after this pool's own frame; pools further out keep their objects.
        if (frame.pool == this) break;
    }
}

}  // namespace NS

NS::Error* tonvik::mtl::make_error(long code, const char* domain, const std::string& text) {
    // Made with +1 and autoreleased, so the caller gets an error that lives until the innermost
    // pool drains; keeping it longer needs a retain, as commit() does.
    return Access::make<NS::Error>(code, domain, text.c_str())->autorelease();
}

// ---------------------------------------------------------------- MTL

namespace MTL {

namespace {

// Set once by CreateSystemDefaultDevice and never released; the device() getters of other objects
// return it without a retain.
Device* g_device = nullptr;
// Buffers whose page-rounded size reaches 1 MiB are mapped directly instead of taken from the
// heap.
constexpr UInteger mapped_bytes = UInteger(1) << 20;

std::mutex& registry_mu() {
    // Allocated once and never deleted, so the lock stays usable during static destruction; it is
    // registered with the fork guard as a leaf lock.
    static std::mutex* mu = [] {
        auto* m = new std::mutex;
        tonvik::register_fork_lock(m, tonvik::ForkLock::leaf);
        return m;
    }();
    return *mu;
}

// Holds the address of each live Buffer object, not of its contents; guarded by registry_mu().
std::unordered_set<const void*>& registry() {
    static auto* set = new std::unordered_set<const void*>;
    return *set;
}

}  // namespace

const KernelEntry* CompiledObject::find(const char* name) const {
    // Linear search; the first kernel with an exactly equal name wins, and an absent name gives
    // null.
    for (const auto& k : kernels)
        if (std::strcmp(k.info->name, name) == 0) return &k;
    return nullptr;
}

// Device

Device::Device() = default;
Device::~Device() = default;

NS::String* Device::name() const { return NS::String::string("tonvik CPU stand-in", NS::UTF8StringEncoding); }

bool Device::supportsFamily(GPUFamily family) const {
    // Apple1 through Apple7 answer yes; Apple8, Apple9 and Mac2 answer no.
    if (family >= GPUFamilyApple1 && family <= GPUFamilyApple7) return true;
    return family == GPUFamilyCommon1 || family == GPUFamilyCommon2 || family == GPUFamilyCommon3 ||
           family == GPUFamilyMetal3;
}

UInteger Device::maxThreadgroupMemoryLength() const { return tonvik::mtl::tg_memory_limit(); }

Size Device::maxThreadsPerThreadgroup() const {
    // Each dimension may reach the limit alone, but dispatchThreadgroups also holds their product
    // to the same 1024.
    return Size(tonvik::mtl::max_threads_per_group, tonvik::mtl::max_threads_per_group,
                tonvik::mtl::max_threads_per_group);
}

Buffer* Device::newBuffer(UInteger length, ResourceOptions) {
    // Zero-length requests and anything above 2^46 bytes get null without an allocation attempt.
    if (length == 0 || length > (UInteger(1) << 46)) return nullptr;
    constexpr UInteger page = 4096;
    if (tonvik::mtl::settings().guard) {
        // The buffer (rounded to 16 bytes) ends where an inaccessible page
        // begins, so a kernel indexing past it faults at once.
        UInteger used = (length + 15) & ~UInteger(15);
        // Example: length 100 gives used 112 and span 4096. 8192 bytes are mapped and the last
        // page is made inaccessible. The data starts at offset 3984, so its 112 bytes end exactly
        // at 4096.
        UInteger span = (used + page - 1) & ~(page - 1);
        void* p = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        if (mprotect(static_cast<char*>(p) + span, page, PROT_NONE) != 0) {
            munmap(p, span + page);
            return nullptr;
        }
        // In this mode the buffer's address is not page-aligned; the destructor recomputes used
        // and span from the length to find the mapping's start again.
        return Access::make<Buffer>(static_cast<char*>(p) + span - used, length, Buffer::guarded);
    }
    // Page-aligned and zero-filled; large buffers come straight from the
    // kernel, whose fresh pages are zero until written.
    UInteger rounded = (length + page - 1) & ~(page - 1);
    // Example: length 1,048,000 rounds up to 1,048,576 and is mapped; lengths up to 1,044,480 stay
    // on the heap.
    if (rounded >= mapped_bytes) {
        void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        return Access::make<Buffer>(p, length, Buffer::mapped);
    }
    // aligned_alloc needs the size to be a multiple of the alignment, which the rounding above
    // gives; the padding past length is zeroed too.
    void* p = std::aligned_alloc(page, rounded);
    if (!p) return nullptr;
    std::memset(p, 0, rounded);
    return Access::make<Buffer>(p, length, Buffer::heap);
}

Buffer* Device::newBuffer(const void* bytes, UInteger length, ResourceOptions options) {
    Buffer* b = newBuffer(length, options);
    // The buffer is already zero-filled, so a null bytes pointer yields a zeroed buffer of the
    // requested length.
    if (b && bytes) std::memcpy(b->contents(), bytes, length);
    return b;
}

CommandQueue* Device::newCommandQueue() {
    return Access::make<CommandQueue>();
}

Library* Device::newLibrary(const NS::String* source, const CompileOptions* options, NS::Error** error) {
    std::string message;
    // The Library only points at the compiled object it gets back and never frees it, since
    // compiled objects stay loaded for the process.
    CompiledObject* obj = source ? tonvik::mtl::load_library(source->utf8String(), message) : nullptr;
    if (!obj) {
        // Error code 3 in MTLLibraryErrorDomain, carrying the compiler's message or "no source";
        // options are not consulted.
        if (error)
            *error = tonvik::mtl::make_error(3, "MTLLibraryErrorDomain",
                                             "Compilation failed: \n\n" + (source ? message : "no source"));
        return nullptr;
    }
    return Access::make<Library>(obj);
}

ComputePipelineState* Device::newComputePipelineState(const Function* function, NS::Error** error) {
    if (!function) {
        if (error) *error = tonvik::mtl::make_error(1, "MTLPipelineErrorDomain", "no function");
        return nullptr;
    }
    // No compilation happens here: the pipeline shares the function's compiled object and kernel
    // entry.
    return Access::make<ComputePipelineState>(Access::object(function), Access::entry(function));
}

Device* CreateSystemDefaultDevice() {
    static std::once_flag once;
    // The settings are read once; a device refused then stays refused for the whole process, even
    // if a compiler appears later.
    std::call_once(once, [] {
        const auto& s = tonvik::mtl::settings();
        if (s.no_device || s.compiler.empty()) return;
        g_device = Access::make<Device>();
    });
    // Each call returns a new +1 reference to the same shared device, which the caller releases.
    return g_device ? g_device->retain() : nullptr;
}

// Buffer

Buffer::Buffer(void* data, UInteger length, Memory memory) : data_(data), length_(length), memory_(memory) {
    // Registering in the constructor and erasing in the destructor ties findLiveBuffer's answer to
    // the object's lifetime.
    std::lock_guard<std::mutex> lock(registry_mu());
    registry().insert(this);
}

Buffer::~Buffer() {
    {
        std::lock_guard<std::mutex> lock(registry_mu());
        registry().erase(this);
    }
    constexpr UInteger page = 4096;
    if (memory_ == mapped) {
        // The mapping length is recomputed from length_ exactly as newBuffer rounded it, so munmap
        // covers the whole region.
        munmap(data_, (length_ + page - 1) & ~(page - 1));
    } else if (memory_ == guarded) {
        UInteger used = (length_ + 15) & ~UInteger(15);
        UInteger span = (used + page - 1) & ~(page - 1);
        // data_ sat span - used bytes into the mapping; stepping back gives its start, and the
        // inaccessible page is unmapped with it.
        munmap(static_cast<char*>(data_) + used - span, span + page);
    } else {
        std::free(data_);
    }
}

Device* Buffer::device() const { return g_device; }

Buffer* findLiveBuffer(const void* address) {
    std::lock_guard<std::mutex> lock(registry_mu());
    auto it = registry().find(address);
    // The key is compared only as an address; the pointer found is returned without a retain.
    return it == registry().end() ? nullptr : static_cast<Buffer*>(const_cast<void*>(*it));
}

UInteger liveBufferCount() {
    std::lock_guard<std::mutex> lock(registry_mu());
    return registry().size();
}

// CompileOptions

CompileOptions* CompileOptions::alloc() {
    return Access::make<CompileOptions>();
}
// Nothing to set beyond the defaults: language 3.0, fast math on.
CompileOptions* CompileOptions::init() { return this; }

// Library, Function, ComputePipelineState

Library::Library(CompiledObject* object) : object_(object) {}
Library::~Library() = default;
Device* Library::device() const { return g_device; }

Function* Library::newFunction(const NS::String* name) {
    // Null when name is null or no kernel of that name is in the object; otherwise the Function is
    // a new +1 reference.
    const KernelEntry* e = name ? object_->find(name->utf8String()) : nullptr;
    if (!e) return nullptr;
    return Access::make<Function>(object_, e);
}

Function::Function(CompiledObject* object, const KernelEntry* entry) : object_(object), entry_(entry) {}
Function::~Function() = default;
// An autoreleased copy of the kernel's own name.
NS::String* Function::name() const { return NS::String::string(entry_->info->name, NS::UTF8StringEncoding); }

ComputePipelineState::ComputePipelineState(CompiledObject* object, const KernelEntry* entry)
    : object_(object), entry_(entry) {}
ComputePipelineState::~ComputePipelineState() = default;
UInteger ComputePipelineState::maxTotalThreadsPerThreadgroup() const {
    return tonvik::mtl::max_threads_per_group;
}
Device* ComputePipelineState::device() const { return g_device; }

// Commands

struct Command {
    // A dispatch: kernel, bound addresses and what keeps them alive.
    const KernelEntry* kernel = nullptr;
    // For each buffer index, the address the kernel receives: buffer contents plus offset, or a
    // copy of setBytes data. Unbound slots stay null.
    std::vector<void*> buffers;
    // Owns those setBytes copies so their addresses stay valid until the command has run.
    std::vector<std::unique_ptr<unsigned char[]>> bytes;
    // Each Buffer here carries one reference taken at encoding time. commit() gives it back, or
    // the command buffer's destructor does if the buffer is never committed.
    std::vector<Buffer*> retained;
    unsigned long tg_lengths[tonvik::mtl::max_tg_slots] = {};
    Size groups, threads;
    // A blit when kernel is null: a copy from copy_from, else a fill.
    unsigned char* fill_at = nullptr;
    UInteger fill_len = 0;
    uint8_t fill_value = 0;
    const unsigned char* copy_from = nullptr;
};

struct CommandBuffer::State {
    CommandQueue* queue = nullptr;
    std::vector<Command> commands;
    // commit() refuses to run anything while this is nonzero.
    unsigned open_encoders = 0;  // made and not yet ended
    CommandBufferStatus status = CommandBufferStatusNotEnqueued;
    // Owned (+1) once set; released by the destructor.
    NS::Error* error = nullptr;
};

CommandBuffer::CommandBuffer() : state_(new State) {}
CommandBuffer::~CommandBuffer() {
    for (auto& c : state_->commands)
        for (Buffer* b : c.retained) b->release();
    if (state_->error) state_->error->release();
    if (state_->queue) state_->queue->release();
    delete state_;
}

CommandBuffer* CommandQueue::commandBuffer() {
    CommandBuffer* cb = Access::make<CommandBuffer>();
    // The command buffer holds a reference to its queue, released in its destructor.
    Access::state(cb)->queue = retain();
    // Callers get an autoreleased command buffer; keeping it past the pool needs a retain.
    return cb->autorelease();
}

Device* CommandQueue::device() const { return g_device; }

CommandQueue* CommandBuffer::commandQueue() const { return state_->queue; }
CommandBufferStatus CommandBuffer::status() const { return state_->status; }
NS::Error* CommandBuffer::error() const { return state_->error; }

ComputeCommandEncoder* CommandBuffer::computeCommandEncoder() {
    // Encoders can only be made before commit; the count is raised here and lowered by the
    // encoder's endEncoding().
    if (state_->status != CommandBufferStatusNotEnqueued)
        throw std::runtime_error("metal: encoder on a committed command buffer");
    state_->open_encoders++;
    return Access::make<ComputeCommandEncoder>(this)->autorelease();
}

BlitCommandEncoder* CommandBuffer::blitCommandEncoder() {
    if (state_->status != CommandBufferStatusNotEnqueued)
        throw std::runtime_error("metal: encoder on a committed command buffer");
    state_->open_encoders++;
    return Access::make<BlitCommandEncoder>(this)->autorelease();
}

namespace {
std::mutex g_fail_mu;
std::string g_fail_kernel;

std::string failing_kernel() {
    // Returns a copy taken under the lock, so commit compares against a name that a concurrent
    // failDispatchesOf cannot change under it.
    std::lock_guard<std::mutex> lock(g_fail_mu);
    return g_fail_kernel;
}
}  // namespace

void failDispatchesOf(const char* kernel) {
    std::lock_guard<std::mutex> lock(g_fail_mu);
    // A null kernel, like "", makes no dispatch fail.
    g_fail_kernel = kernel ? kernel : "";
}

void CommandBuffer::commit() {
    // A second commit, or a commit after an error, does nothing.
    if (state_->status != CommandBufferStatusNotEnqueued) return;
    state_->status = CommandBufferStatusCommitted;
    // The work runs now, on this thread and the layer's workers; the commands
    // of one buffer run in order. An encoder still open means its commands
    // may be incomplete: nothing runs (Metal's validation stops it too).
    std::string failure;
    if (state_->open_encoders)
        failure = "command buffer committed with an encoder still open (endEncoding not called)";
    const std::string fail_kernel = failing_kernel();
    for (auto& c : state_->commands) {
        // Once anything fails, later commands are skipped, but their buffers are still released
        // below.
        if (!failure.empty()) break;
        // The test hook matches by exact kernel name and takes the place of running the dispatch.
        if (c.kernel && !fail_kernel.empty() && fail_kernel == c.kernel->info->name) {
            failure = "kernel " + fail_kernel + ": dispatch failed (failDispatchesOf)";
        } else if (c.kernel) {
            failure = tonvik::mtl::run_dispatch(*c.kernel, c.buffers.data(), c.tg_lengths, c.groups, c.threads);
        } else if (c.copy_from) {
            // copyFromBuffer refused overlapping ranges, so memcpy is enough here.
            std::memcpy(c.fill_at, c.copy_from, c.fill_len);
        } else {
            std::memset(c.fill_at, c.fill_value, c.fill_len);
        }
    }
    for (auto& c : state_->commands)
        for (Buffer* b : c.retained) b->release();
    // Clearing here keeps the destructor from releasing these buffers a second time.
    state_->commands.clear();
    if (!failure.empty()) {
        // make_error's reference belongs to the pool; the extra retain lets the error outlive it
        // and is matched by the destructor's release.
        state_->error = tonvik::mtl::make_error(1, "MTLCommandBufferErrorDomain", failure)->retain();
        state_->status = CommandBufferStatusError;
    } else {
        state_->status = CommandBufferStatusCompleted;
    }
}

// Nothing to wait for: commit() has already run all the work before returning.
void CommandBuffer::waitUntilCompleted() {}

// Encoders

struct ComputeCommandEncoder::State {
    // A raw pointer; the encoder does not retain its command buffer.
    CommandBuffer* owner;
    const ComputePipelineState* pipeline = nullptr;
    // Each buffer index has four entries. They are the address handed to the kernel, the buffer
    // bound there (null for setBytes or unbound), the bytes available past the offset, and the
    // setBytes copy. A slot uses buffer_of or bytes, not both.
    void* buffers[tonvik::mtl::max_buffers] = {};
    const Buffer* buffer_of[tonvik::mtl::max_buffers] = {};
    UInteger bound_length[tonvik::mtl::max_buffers] = {};
    std::vector<unsigned char> bytes[tonvik::mtl::max_buffers];
    // Threadgroup memory length per slot; zero means not set.
    unsigned long tg_lengths[tonvik::mtl::max_tg_slots] = {};
    bool ended = false;
};

ComputeCommandEncoder::ComputeCommandEncoder(CommandBuffer* owner) : state_(new State) {
    state_->owner = owner;
}
ComputeCommandEncoder::~ComputeCommandEncoder() { delete state_; }

namespace {
void check_open(bool ended) {
    // Every recording call on an ended encoder throws rather than adding to a command buffer that
    // may already be committed.
    if (ended) throw std::runtime_error("metal: encoder used after endEncoding");
}
}  // namespace

void ComputeCommandEncoder::setComputePipelineState(const ComputePipelineState* pipeline) {
    check_open(state_->ended);
    state_->pipeline = pipeline;
}

void ComputeCommandEncoder::setBuffer(const Buffer* buffer, UInteger offset, UInteger index) {
    check_open(state_->ended);
    if (index >= static_cast<UInteger>(tonvik::mtl::max_buffers))
        throw std::runtime_error("metal: buffer index " + fmt_size(index) + " out of range");
    // An offset equal to the length is accepted and leaves zero bound bytes.
    if (buffer && offset > buffer->length())
        throw std::runtime_error("metal: buffer offset " + fmt_size(offset) + " beyond the buffer's " +
                                 fmt_size(buffer->length()) + " bytes");
    // Clearing any earlier setBytes copy keeps each slot to one kind of binding; a null buffer
    // unbinds the slot.
    state_->bytes[index].clear();
    state_->buffer_of[index] = buffer;
    state_->buffers[index] = buffer ? static_cast<unsigned char*>(buffer->contents()) + offset : nullptr;
    state_->bound_length[index] = buffer ? buffer->length() - offset : 0;
}

void ComputeCommandEncoder::setBytes(const void* bytes, UInteger length, UInteger index) {
    check_open(state_->ended);
    if (index >= static_cast<UInteger>(tonvik::mtl::max_buffers))
        throw std::runtime_error("metal: buffer index " + fmt_size(index) + " out of range");
    // Larger constant data has to go through a buffer.
    if (length > 4096) throw std::runtime_error("metal: setBytes of more than 4096 bytes");
    auto& v = state_->bytes[index];
    // Copied now, so the caller may reuse its memory right after the call; a zero length leaves
    // the slot empty, and the dispatch check then treats it as unbound.
    v.assign(static_cast<const unsigned char*>(bytes), static_cast<const unsigned char*>(bytes) + length);
    state_->buffer_of[index] = nullptr;
    state_->buffers[index] = nullptr;
    state_->bound_length[index] = length;
}

void ComputeCommandEncoder::setThreadgroupMemoryLength(UInteger length, UInteger index) {
    check_open(state_->ended);
    if (index >= static_cast<UInteger>(tonvik::mtl::max_tg_slots))
        throw std::runtime_error("metal: threadgroup memory index " + fmt_size(index) + " out of range");
    state_->tg_lengths[index] = length;
}

void ComputeCommandEncoder::dispatchThreadgroups(Size groups, Size threads) {
    check_open(state_->ended);
    State& s = *state_;
    if (!s.pipeline) throw std::runtime_error("metal: dispatch without a compute pipeline");
    const KernelEntry* k = Access::entry(s.pipeline);
    const UInteger limit = tonvik::mtl::max_threads_per_group;
    // Example: 32x32x1 gives 1024 and passes; 33x32x1 gives 1056 and throws. A product that wraps
    // is still caught, because it needs a dimension above the limit, which is checked on its own.
    UInteger per_group = threads.width * threads.height * threads.depth;
    if (threads.width == 0 || threads.height == 0 || threads.depth == 0 || per_group > limit ||
        threads.width > limit || threads.height > limit || threads.depth > limit)
        throw std::runtime_error("metal: " + fmt_size(threads.width) + "x" + fmt_size(threads.height) + "x" +
                                 fmt_size(threads.depth) + " threads per threadgroup; the limit is " +
                                 fmt_size(limit));
    // Each grid dimension must fit in 32 bits, the width of the kernel's position fields.
    if (groups.width > 0xffffffffu || groups.height > 0xffffffffu || groups.depth > 0xffffffffu)
        throw std::runtime_error("metal: threadgroup grid too large");
    // Each length is checked before it is rounded up: a huge one would wrap
    // to a small sum. Past that check the sum of eight cannot overflow.
    UInteger tg_limit = g_device ? g_device->maxThreadgroupMemoryLength() : 0;
    UInteger tg_total = 0;
    for (auto l : s.tg_lengths) {
        if (l > tg_limit)
            throw std::runtime_error("metal: " + fmt_size(l) + " bytes of threadgroup memory; the device limit is " +
                                     fmt_size(tg_limit));
        // Example: lengths 100 and 20 add up to 112 + 32 = 144 bytes.
        tg_total += (l + 15) & ~UInteger(15);
    }
    if (tg_total > tg_limit)
        throw std::runtime_error("metal: " + fmt_size(tg_total) +
                                 " bytes of threadgroup memory; the device limit is " + fmt_size(tg_limit));
    Command c;
    c.kernel = k;
    c.groups = groups;
    c.threads = threads;
    // The command takes copies of the slots, so later changes to the encoder do not reach a
    // dispatch already recorded.
    for (int i = 0; i < tonvik::mtl::max_tg_slots; ++i) c.tg_lengths[i] = s.tg_lengths[i];
    c.buffers.assign(tonvik::mtl::max_buffers, nullptr);
    // Only the arguments the kernel declares are checked and passed; other bound slots are
    // ignored.
    for (int p = 0; p < k->info->nparams; ++p) {
        const auto& a = k->info->params[p];
        if (a.kind == tonvik::mtl::param_threadgroup) {
            // Without a length the kernel would index memory it was never given.
            if (s.tg_lengths[a.index] == 0)
                throw std::runtime_error(std::string("metal: kernel ") + k->info->name +
                                         " argument at threadgroup index " + std::to_string(a.index) +
                                         " has no memory length set");
            continue;
        }
        int i = a.index;
        // A bound slot holds either a buffer or a nonempty setBytes copy.
        bool bound = s.buffer_of[i] != nullptr || !s.bytes[i].empty();
        if (!bound)
            throw std::runtime_error(std::string("metal: kernel ") + k->info->name + " argument at buffer index " +
                                     std::to_string(i) + " is not bound");
        // Only constant-data arguments are size-checked, against the bound bytes past the offset.
        if (a.kind == tonvik::mtl::param_bytes && s.bound_length[i] < a.bytes)
            throw std::runtime_error(std::string("metal: kernel ") + k->info->name + " reads " +
                                     std::to_string(a.bytes) + " bytes at buffer index " + std::to_string(i) +
                                     ", " + std::to_string(s.bound_length[i]) + " bound");
        if (s.buffer_of[i]) {
            c.buffers[i] = s.buffers[i];
            c.retained.push_back(const_cast<Buffer*>(s.buffer_of[i])->retain());
        } else {
            // The copy is at least 16 bytes and value-initialized by make_unique, so a kernel
            // reading past a short value sees zeros.
            auto copy = std::make_unique<unsigned char[]>(std::max<size_t>(s.bytes[i].size(), 16));
            std::memcpy(copy.get(), s.bytes[i].data(), s.bytes[i].size());
            c.buffers[i] = copy.get();
            c.bytes.push_back(std::move(copy));
        }
    }
    // Commands join the owner's list in call order, which is the order commit() runs them in.
    Access::state(s.owner)->commands.push_back(std::move(c));
}

void ComputeCommandEncoder::endEncoding() {
    // A second endEncoding does not lower the owner's count again.
    if (state_->ended) return;
    state_->ended = true;
    Access::state(state_->owner)->open_encoders--;
}

BlitCommandEncoder::BlitCommandEncoder(CommandBuffer* owner) : owner_(owner) {}

namespace {
bool range_inside(const Buffer* buffer, UInteger location, UInteger length) {
    // Written as a subtraction so a huge length cannot wrap. Location 10 with a length near 2^64
    // fails here, where location + length would overflow to a small number.
    return location <= buffer->length() && length <= buffer->length() - location;
}
}  // namespace

void BlitCommandEncoder::fillBuffer(const Buffer* buffer, NS::Range range, uint8_t value) {
    check_open(ended_);
    if (!buffer) throw std::runtime_error("metal: fillBuffer of a null buffer");
    if (!range_inside(buffer, range.location, range.length))
        throw std::runtime_error("metal: fillBuffer range beyond the buffer");
    Command c;
    // The address is captured now; the retained reference keeps it valid until commit.
    c.fill_at = static_cast<unsigned char*>(buffer->contents()) + range.location;
    c.fill_len = range.length;
    c.fill_value = value;
    c.retained.push_back(const_cast<Buffer*>(buffer)->retain());
    Access::state(owner_)->commands.push_back(std::move(c));
}

void BlitCommandEncoder::copyFromBuffer(const Buffer* source, UInteger source_offset, const Buffer* destination,
                                        UInteger destination_offset, UInteger size) {
    check_open(ended_);
    if (!source || !destination) throw std::runtime_error("metal: copyFromBuffer of a null buffer");
    if (!range_inside(source, source_offset, size) || !range_inside(destination, destination_offset, size))
        throw std::runtime_error("metal: copyFromBuffer range beyond a buffer");
    // Metal leaves overlapping ranges of one buffer undefined: refuse them.
    if (source == destination && size && source_offset < destination_offset + size &&
        destination_offset < source_offset + size)
        throw std::runtime_error("metal: copyFromBuffer ranges overlap");
    // The checks above accept offsets 0 and 16 with size 16, which are adjacent, but refuse
    // offsets 0 and 8 with size 16, which overlap.
    Command c;
    c.copy_from = static_cast<const unsigned char*>(source->contents()) + source_offset;
    c.fill_at = static_cast<unsigned char*>(destination->contents()) + destination_offset;
    // fill_len is the copy length; a set copy_from is what makes commit copy instead of fill.
    c.fill_len = size;
    c.retained.push_back(const_cast<Buffer*>(source)->retain());
    c.retained.push_back(const_cast<Buffer*>(destination)->retain());
    Access::state(owner_)->commands.push_back(std::move(c));
}

void BlitCommandEncoder::endEncoding() {
    if (ended_) return;
    ended_ = true;
    Access::state(owner_)->open_encoders--;
}

}  // namespace MTL

// Runs the work at once on the calling thread; the queue is ignored.
void dispatch_sync_f(dispatch_queue_t, void* context, void (*work)(void*)) { work(context); }
