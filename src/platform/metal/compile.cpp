// Library compilation: translated text -> system C++ compiler -> shared object
// -> dlopen. Objects are cached in process by source text and on disk under a
// hash of everything that shapes the object (source, prelude, compiler,
// flags), with that key and a checksum of the image stored in the object and
// compared on a hit. The compiler runs through posix_spawn with a fixed argument vector;
// the kernel text only ever reaches it as the content of a file we write.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "core/fork_guard.h"
#include "platform/metal/internal.h"

extern char** environ;

namespace tonvik::mtl {
namespace {

const char* const compile_flags[] = {"-std=c++20", "-O2", "-fPIC", "-shared", "-w",
                                     "-fno-exceptions", "-fno-rtti", "-fno-strict-aliasing",
                                     "-fvisibility=hidden", "-fstack-clash-protection",
#ifdef TONVIK_METAL_SANITIZE_KERNELS
                                     // Kernels run under the host's own sanitizers, so an access
                                     // out of bounds names the kernel and its line: line tables
                                     // (-g1) hold both, and compile in a quarter of -g's time.
                                     "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
                                     "-fno-omit-frame-pointer", "-g1",
#endif
                                     "-x", "c++"};

bool executable(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// An absolute path, or "": a relative one would be resolved again at every
// spawn, against whatever the working folder is then.
std::string find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (!executable(name)) return "";
        if (name[0] == '/') return name;
        // Made absolute without resolving links: a compiler driver may act
        // on the name it is called by.
        char cwd[PATH_MAX];
        return getcwd(cwd, sizeof(cwd)) && cwd[0] == '/' ? std::string(cwd) + "/" + name : "";
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t b = 0;
    while (b <= dirs.size()) {
        size_t e = dirs.find(':', b);
        if (e == std::string::npos) e = dirs.size();
        std::string dir = dirs.substr(b, e - b);
        if (dir[0] == '/' && executable(dir + "/" + name)) return dir + "/" + name;
        b = e + 1;
    }
    return "";
}

// Where the disk cache would live, or "". Whether it may be used is decided
// when it is opened (open_cache_dir).
std::string cache_dir_path() {
    std::string base;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/') {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        base = std::string(h) + "/.cache";
    } else {
        return "";
    }
    // Links in the base (a home folder reached through one) are resolved
    // once here; the walk below follows none.
    char real[PATH_MAX];
    if (realpath(base.c_str(), real)) base = real;
    return base + "/tonvik/metal";
}

// Objects loaded from a folder that someone else can change would run their
// code. A folder on the way may belong to root or this user and must not be
// writable by others, unless sticky (others may add entries there but not
// replace ours; what we then use inside must be ours). The cache folder
// itself must be this user's alone.
bool trusted_dir(const struct stat& st, bool last) {
    if (!S_ISDIR(st.st_mode)) return false;
    const uid_t me = geteuid();
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (last) return st.st_uid == me && !others_write;
    return (st.st_uid == me || st.st_uid == 0) && (!others_write || (st.st_mode & S_ISVTX));
}

// Opens (creating what is missing, mode 0700) the cache folder one component
// at a time without following links, checking each; -1 when it cannot be
// trusted. The descriptor then names the folder whatever happens to the path.
int open_cache_dir(const std::string& path) {
    if (path.empty() || path[0] != '/') return -1;
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return -1;
    std::vector<std::string> parts;
    for (size_t b = 1; b <= path.size();) {
        size_t e = path.find('/', b);
        if (e == std::string::npos) e = path.size();
        std::string part = path.substr(b, e - b);
        if (part == "..") {
            close(fd);
            return -1;
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        b = e + 1;
    }
    if (fstat(fd, &st) != 0 || !trusted_dir(st, parts.empty())) {
        close(fd);
        return -1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && (mkdirat(fd, name, 0700) == 0 || errno == EEXIST))
            next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        if (next < 0) return -1;
        if (fstat(next, &st) != 0 || !trusted_dir(st, i + 1 == parts.size())) {
            close(next);
            return -1;
        }
        fd = next;
    }
    return fd;
}

bool env_off(const char* name) {
    const char* v = std::getenv(name);
    return v && (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0 || std::strcmp(v, "false") == 0);
}

bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] && std::strcmp(v, "0") != 0;
}

}  // namespace

std::string find_compiler() {
    const char* cxx = std::getenv("TONVIK_METAL_CXX");
    if (cxx && cxx[0]) return find_in_path(cxx);
    for (const char* name : {"c++", "g++", "clang++"})
        if (std::string found = find_in_path(name); !found.empty()) return found;
    return "";
}

namespace {

Settings read_settings() {
    Settings s;
    s.no_device = env_on("TONVIK_METAL_NO_DEVICE");
    s.compiler = find_compiler();
    s.disk_cache = !env_off("TONVIK_METAL_DISK_CACHE");
    s.guard = env_on("TONVIK_METAL_GUARD");
    if (s.disk_cache) s.cache_dir = cache_dir_path();
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    s.workers = hw;
    if (const char* v = std::getenv("TONVIK_METAL_WORKERS")) {
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        if (end != v && *end == 0 && n >= 1 && n <= 1024) s.workers = static_cast<unsigned>(n);
    }
    return s;
}

constexpr int status_unknown = -2;

// Runs argv with stdout and stderr sent to log_path; returns the exit status,
// -1 when the program could not be started, status_unknown when the child was
// reaped elsewhere (SIGCHLD ignored, or another thread waiting for any child).
int run_program(const std::vector<std::string>& args, const std::string& log_path) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == ECHILD) return status_unknown;
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f.flush());
}

struct TempDir {
    std::string path;
    explicit TempDir(const std::string& parent) {
        std::string tmpl = parent + "/tmp-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~TempDir() {
        if (path.empty()) return;
        for (const char* f : {"/kernel.cpp", "/kernel.so", "/compiler.log"}) unlink((path + f).c_str());
        rmdir(path.c_str());
    }
};

std::string temp_parent() {
    const char* t = std::getenv("TMPDIR");
    return t && t[0] == '/' ? t : "/tmp";
}

// 128-bit name of an object: two independent 64-bit hashes of the key.
std::string hash_name(const std::string& key) {
    uint64_t a = 0xcbf29ce484222325ull, b = 0x9e3779b97f4a7c15ull ^ key.size();
    for (unsigned char c : key) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b + c) * 0xff51afd7ed558ccdull;
        b ^= b >> 29;
    }
    char out[40];
    std::snprintf(out, sizeof(out), "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return out;
}

enum class Capture { ok, failed, out_of_time };

// How long the compiler may take to tell its version, and how much it may
// say. A compiler that has not exited by then, or says more, is killed and
// the identity stays unknown: the text goes into every object's key.
constexpr std::chrono::seconds version_time_limit{5};
constexpr size_t version_size_limit = 64 * 1024;

// Runs argv and returns what it writes to stdout and stderr, through a pipe:
// a file could come back short (a file-size limit, a full disk) and look like
// another compiler. Reading stops once the program has exited, with what it
// wrote by then: a child it left running (a wrapper's daemon) may hold the
// pipe open for as long as it lives. A program still running at `limit`, or
// that writes more than `max_bytes`, is killed. failed when the program could
// not be run, said too much or nothing, failed, or its exit status cannot be
// read (reaped elsewhere: an error message would pass for an answer).
Capture capture_output(const std::vector<std::string>& args, std::string& out, std::chrono::milliseconds limit,
                       size_t max_bytes) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Capture::failed;
    // Only our end waits for nothing: the program writes as it would.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return Capture::failed;
    }
    bool open_end = true;  // false once every writer has closed the pipe
    bool too_long = false;
    const auto drain = [&] {
        char buf[4096];
        while (!too_long) {
            const ssize_t got = read(fds[0], buf, sizeof(buf));
            if (got > 0) {
                out.append(buf, static_cast<size_t>(got));
                too_long = out.size() > max_bytes;
            } else if (got == 0) {
                open_end = false;
                return;
            } else if (errno != EINTR) {
                return;  // nothing more for now
            }
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool exited = false, reaped_elsewhere = false;
    // The wait for the program's exit grows from 1 ms to 50 ms between
    // looks, and the pipe is read meanwhile so that it never fills.
    for (int wait_ms = 1; !too_long; wait_ms = std::min(2 * wait_ms, 50)) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            exited = true;
            break;
        }
        if (got < 0 && errno == ECHILD) {
            exited = reaped_elsewhere = true;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd pfd = {fds[0], POLLIN, 0};
        poll(open_end ? &pfd : nullptr, open_end ? 1 : 0, static_cast<int>(std::min<int64_t>(left.count(), wait_ms)));
        if (open_end) drain();
    }
    drain();
    close(fds[0]);
    if (!exited) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return too_long ? Capture::failed : Capture::out_of_time;
    }
    if (too_long || reaped_elsewhere) return Capture::failed;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty() ? Capture::ok : Capture::failed;
}

// The compiler's path and its own account of its version, or "" while that
// cannot be had. Only a full answer is kept: an empty one would give every
// key of the process another name, and a guess could match objects of
// another compiler, so callers go without the disk cache until it is known.
std::string compiler_identity() {
    static std::mutex* mu = [] {
        auto* m = new std::mutex;
        register_fork_lock(m);
        return m;
    }();
    static auto* known = new std::string;
    static bool out_of_time = false;
    std::lock_guard<std::mutex> lock(*mu);
    if (!known->empty()) return *known;
    // A compiler that ran out of time once is not asked again: every compile
    // would wait as long.
    if (out_of_time) return "";
    const Settings& s = settings();
    std::string version;
    if (s.compiler.empty()) return "";
    const Capture got = capture_output({s.compiler, "--version"}, version, version_time_limit, version_size_limit);
    out_of_time = got == Capture::out_of_time;
    if (got != Capture::ok) return "";
    char real[PATH_MAX];
    std::string path = realpath(s.compiler.c_str(), real) ? real : s.compiler;
    *known = path + "\n" + version;
    return *known;
}

std::atomic<unsigned long> g_compiler_runs{0};
std::atomic<unsigned long> g_disk_hits{0};
std::atomic<unsigned long long> g_compile_ns{0};

std::mutex& libraries_mu() {
    static std::mutex* mu = [] {
        auto* m = new std::mutex;
        register_fork_lock(m, ForkLock::outer);
        return m;
    }();
    return *mu;
}

std::condition_variable& libraries_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

std::unordered_map<std::string, MTL::CompiledObject*>& libraries() {
    static auto* map = new std::unordered_map<std::string, MTL::CompiledObject*>;
    return *map;
}

// Texts being compiled now, by the process that began (a forked child has no
// thread to finish its parent's). Other texts compile meanwhile.
std::unordered_map<std::string, pid_t>& in_flight() {
    static auto* map = new std::unordered_map<std::string, pid_t>;
    return *map;
}

// The cache folder's descriptor, opened on first use and again after
// use_cache_dir; -1 when there is no usable cache. Under libraries_mu.
int g_cache_fd = -1;
bool g_cache_fd_stale = true;

int cache_fd() {
    if (g_cache_fd_stale) {
        if (g_cache_fd >= 0) close(g_cache_fd);
        const std::string& dir = settings().cache_dir;
        g_cache_fd = dir.empty() ? -1 : open_cache_dir(dir);
        g_cache_fd_stale = false;
    }
    return g_cache_fd;
}

// dlopen + the handshake; null with a message on failure.
MTL::CompiledObject* open_object(const std::string& path, bool needs_sync, std::string& error) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        error = std::string("cannot load the compiled library: ") + (e ? e : "unknown");
        return nullptr;
    }
    auto* abi = static_cast<const unsigned*>(dlsym(h, "tvk_abi"));
    auto* bind = reinterpret_cast<unsigned (*)(const RuntimeTable*)>(dlsym(h, "tvk_bind"));
    auto* table = static_cast<const KernelInfo*>(dlsym(h, "tvk_kernels"));
    if (!abi || *abi != abi_version || !bind || !table) {
        dlclose(h);
        error = "the compiled library does not match this layer";
        return nullptr;
    }
    static const RuntimeTable runtime{abi_version, runtime_barrier, runtime_shuffle_xor};
    bind(&runtime);
    // Objects stay loaded for the life of the process, cached or not.
    static std::mutex loaded_mu;
    static auto* loaded = new std::vector<std::unique_ptr<MTL::CompiledObject>>;
    std::lock_guard<std::mutex> lock(loaded_mu);
    loaded->push_back(std::make_unique<MTL::CompiledObject>());
    MTL::CompiledObject* obj = loaded->back().get();
    obj->handle = h;
    for (const KernelInfo* k = table; k->name; ++k) obj->kernels.push_back({k, needs_sync});
    return obj;
}

// Loads an open object file through its descriptor, which stays open: the
// loader knows objects by path, and a /proc fd name must never come back for
// another object (objects are never unloaded). The name has the process's id
// rather than "self", so a symbolizer that the sanitizers start in a process
// of its own reads the object too.
MTL::CompiledObject* open_by_descriptor(int fd, bool needs_sync, std::string& error) {
    MTL::CompiledObject* obj =
        open_object("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd), needs_sync, error);
    if (!obj) close(fd);
    return obj;
}

bool read_all_at(int fd, char* out, size_t n, off_t at) {
    while (n > 0) {
        ssize_t got = pread(fd, out, n, at);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

// Two independent 64-bit hashes of the first length bytes of the file, eight
// bytes at a time; false when they cannot be read.
bool image_checksum(int fd, uint64_t length, uint64_t sum[2]) {
    uint64_t a = 0xcbf29ce484222325ull, b = 0x9e3779b97f4a7c15ull ^ length;
    std::vector<char> chunk(size_t(1) << 16);
    for (uint64_t at = 0; at < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - at));
        if (!read_all_at(fd, chunk.data(), n, static_cast<off_t>(at))) return false;
        for (size_t i = 0; i < n; i += 8) {
            uint64_t w = 0;
            std::memcpy(&w, chunk.data() + i, std::min<size_t>(8, n - i));
            a = (a ^ w) * 0x100000001b3ull;
            b = (b + w) * 0xff51afd7ed558ccdull;
            b ^= b >> 29;
        }
        at += n;
    }
    sum[0] = a;
    sum[1] = b;
    return true;
}

// A cached object carries, after its ELF image (the loader ignores trailing
// bytes), the whole key it was built from and a checksum of the image: the
// file name is only a hash of the key, so a hit compares the key itself, and
// an image changed since it was written (a damaged disk, a partial copy) must
// not run. Layout: key, checksum (two 8-byte words), key size (8 bytes), all
// little-endian, key_magic. A file of the earlier layout (no checksum, magic
// "TVKKEY01") is a miss, compiled and written anew.
constexpr char key_magic[8] = {'T', 'V', 'K', 'K', 'E', 'Y', '0', '2'};
constexpr off_t tail_fixed = 32;  // checksum, size, magic

void put_le(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<unsigned char>(v >> (8 * i))));
}

uint64_t get_le(const char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// Appends the key and the checksum of the file's whole present content.
bool append_key(const std::string& path, const std::string& key) {
    struct stat st;
    uint64_t sum[2];
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = fstat(fd, &st) == 0 && image_checksum(fd, static_cast<uint64_t>(st.st_size), sum);
        close(fd);
        if (!ok) return false;
    }
    std::string tail = key;
    put_le(tail, sum[0]);
    put_le(tail, sum[1]);
    put_le(tail, key.size());
    tail.append(key_magic, 8);
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    return static_cast<bool>(f.flush());
}

bool stored_key_is(int fd, off_t file_size, const std::string& key) {
    const off_t tail = static_cast<off_t>(key.size()) + tail_fixed;
    if (file_size <= tail) return false;
    std::string stored(static_cast<size_t>(tail), '\0');
    if (!read_all_at(fd, stored.data(), stored.size(), file_size - tail)) return false;
    const char* fixed = stored.data() + key.size();
    if (std::memcmp(fixed + 24, key_magic, 8) != 0 || get_le(fixed + 16) != key.size() ||
        stored.compare(0, key.size(), key) != 0)
        return false;
    uint64_t sum[2];
    return image_checksum(fd, static_cast<uint64_t>(file_size - tail), sum) && sum[0] == get_le(fixed) &&
           sum[1] == get_le(fixed + 8);
}

// Loads name from the cache folder if it is a plain file of this user's that
// nobody else can write, was built from key and holds the image it was
// written with; null otherwise. The object is
// loaded through its open descriptor, so what was checked is what runs.
MTL::CompiledObject* open_cached(int dir_fd, const std::string& name, const std::string& key, bool needs_sync,
                                 std::string& error) {
    // Without blocking: a FIFO in the object's place would wait for a writer forever.
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the compiled library";
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_size == 0) {
        close(fd);
        error = "the cached library is not this user's own";
        return nullptr;
    }
    if (!stored_key_is(fd, st.st_size, key)) {
        close(fd);
        error = "the cached library was built from another text, or changed since";
        return nullptr;
    }
    return open_by_descriptor(fd, needs_sync, error);
}

}  // namespace

namespace {
Settings& mutable_settings() {
    static Settings s = read_settings();
    return s;
}
}  // namespace

const Settings& settings() { return mutable_settings(); }

unsigned long tg_memory_limit() {
    // Read at every call, so that a test can change it between operations.
    if (const char* v = std::getenv("TONVIK_METAL_TG_MEMORY")) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(v, &end, 10);
        if (end != v && *end == 0 && n >= 16 && n <= (1u << 30)) return n;
    }
    return 32768;
}

void use_cache_dir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(libraries_mu());
    mutable_settings().cache_dir = dir;
    g_cache_fd_stale = true;
    libraries().clear();
}

unsigned long compiler_runs() { return g_compiler_runs.load(); }
unsigned long disk_cache_hits() { return g_disk_hits.load(); }
double compile_seconds() { return g_compile_ns.load() * 1e-9; }

namespace {

// Translates and compiles msl, or loads its object from the cache folder
// (dir_fd, or -1 without one); runs without the libraries lock.
MTL::CompiledObject* build_library(const std::string& msl, int dir_fd, const std::string& cache_dir,
                                   std::string& error) {
    Translation t = translate(msl);
    if (t.cpp.empty()) {
        error = t.error;
        return nullptr;
    }
    const Settings& s = settings();
    const std::string identity = compiler_identity();
    if (identity.empty()) dir_fd = -1;  // no key can name this compiler's objects yet
    std::string key;
    for (const char* f : compile_flags) key += std::string(f) + " ";
    key += "\n" + identity + "\n" + t.cpp;
    // The layout is part of the name: processes of an earlier layout, which
    // would take these files for misses and rewrite them, keep files of
    // their own.
    const std::string name = hash_name(std::string(key_magic, 8) + key) + ".so";

    if (dir_fd >= 0) {
        std::string ignored;
        if (MTL::CompiledObject* obj = open_cached(dir_fd, name, key, t.needs_sync, ignored)) {
            g_disk_hits++;
            return obj;
        }
    }
    // The compiler's files sit beside the cache (so the object can be renamed
    // into it) when there is one; a failure there falls back to the temporary
    // folder.
    std::unique_ptr<TempDir> tmp_holder;
    if (dir_fd >= 0) tmp_holder = std::make_unique<TempDir>(cache_dir);
    if (!tmp_holder || tmp_holder->path.empty()) tmp_holder = std::make_unique<TempDir>(temp_parent());
    TempDir& tmp = *tmp_holder;
    if (tmp.path.empty()) {
        error = "cannot make a folder for the compiler's files";
        return nullptr;
    }
    const std::string cpp = tmp.path + "/kernel.cpp", so = tmp.path + "/kernel.so", log = tmp.path + "/compiler.log";
    if (!write_file(cpp, t.cpp)) {
        error = "cannot write the kernel source for the compiler";
        return nullptr;
    }
    std::vector<std::string> argv{s.compiler};
    for (const char* f : compile_flags) argv.push_back(f);
    argv.insert(argv.end(), {cpp, "-o", so});
    g_compiler_runs++;
    const auto started = std::chrono::steady_clock::now();
    int rc = run_program(argv, log);
    g_compile_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                        .count();
    if (rc == status_unknown) {
        // The exit status is lost; the compiler's output tells instead: it
        // writes the object last and says "error" when it fails.
        struct stat st;
        std::string msg = read_file(log);
        bool made = stat(so.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
        rc = made && msg.find("error") == std::string::npos ? 0 : 1;
    }
    if (rc != 0) {
        std::string msg = read_file(log);
        constexpr size_t keep = 16384;  // the first errors say what is wrong
        if (msg.size() > keep) msg = msg.substr(0, keep) + "\n[... compiler output cut]\n";
        error = msg.empty() ? "the C++ compiler could not be run" : msg;
        return nullptr;
    }
    // Loaded through a descriptor that stays open, so the object can still be
    // read (by a sanitizer's symbolizer, say) once its folder is gone.
    int fd = open(so.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the compiled library";
        return nullptr;
    }
    MTL::CompiledObject* obj = open_by_descriptor(fd, t.needs_sync, error);
    if (obj && dir_fd >= 0) {
        // Into the cache, best effort: whatever the umask, only we may write
        // it (else later loads refuse it); rename is atomic, so other
        // processes see the whole object or none.
        chmod(so.c_str(), 0700);
        if (append_key(so, key)) renameat(AT_FDCWD, so.c_str(), dir_fd, name.c_str());
    }
    return obj;
}

}  // namespace

MTL::CompiledObject* load_library(const std::string& msl, std::string& error) {
    int dir_fd = -1;
    std::string cache_dir;
    {
        std::unique_lock<std::mutex> lock(libraries_mu());
        for (;;) {
            auto it = libraries().find(msl);
            if (it != libraries().end()) return it->second;
            // The same text compiles once: wait for a compile of it under way.
            auto f = in_flight().find(msl);
            if (f == in_flight().end() || f->second != getpid()) break;
            libraries_cv().wait(lock);
        }
        in_flight()[msl] = getpid();
        // A descriptor of our own: use_cache_dir may close the shared one meanwhile.
        if (int fd = cache_fd(); fd >= 0) dir_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        cache_dir = settings().cache_dir;
    }
    MTL::CompiledObject* obj = build_library(msl, dir_fd, cache_dir, error);
    if (dir_fd >= 0) close(dir_fd);
    {
        std::lock_guard<std::mutex> lock(libraries_mu());
        in_flight().erase(msl);
        if (obj) libraries().emplace(msl, obj);
    }
    libraries_cv().notify_all();
    return obj;
}

}  // namespace tonvik::mtl
