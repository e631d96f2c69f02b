// Compiling libraries, their caches, the device's limits and switches.
#include <elf.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "metal_test_util.h"
#include "platform/metal/internal.h"


namespace {

using namespace metal_test;

std::string library_error(const std::string& src) {
    try {
        pipeline(src, "tonvik_k");
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(Library, SyntaxErrorGivesTheCompilersMessage) {
    std::string src = head() +
        "kernel void tonvik_k(device float* out [[buffer(0)]]" + builtins() +
        "  out[0] = 1.0f\n"
        "}\n";
    std::string msg = library_error(src);
    EXPECT_NE(msg.find("Compilation failed"), std::string::npos) << msg;
    // The line of the missing semicolon in the kernel's own text.
    EXPECT_NE(msg.find("program_source:7:"), std::string::npos) << msg;
    EXPECT_NE(msg.find("error"), std::string::npos) << msg;
    // A failed text is not remembered: the same error comes again.
    EXPECT_EQ(library_error(src), msg);
}

TEST(Library, MetalRejectionsAreReportedWithoutRunningTheCompiler) {
    unsigned long runs = tonvik::mtl::compiler_runs();
    std::string dbl = head() +
        "kernel void tonvik_k(device float* out [[buffer(0)]]" + builtins() +
        "  double a = 1.0; // double here, in a comment, is fine\n"
        "  out[0] = (float)a;\n"
        "}\n";
    std::string msg = library_error(dbl);
    EXPECT_NE(msg.find("program_source:7:3: error: 'double' is not supported in Metal"), std::string::npos) << msg;
    std::string unbound = head() + "kernel void tonvik_k(device float* out" + builtins() + "}\n";
    EXPECT_NE(library_error(unbound).find("has no binding attribute"), std::string::npos);
    std::string by_value = head() + "kernel void tonvik_k(float s [[buffer(0)]]" + builtins() + "}\n";
    EXPECT_NE(library_error(by_value).find("must be a pointer or a reference"), std::string::npos);
    std::string tg_var = head() + "kernel void tonvik_k(device float* out [[buffer(0)]]" + builtins() +
        "  threadgroup float buf[64];\n  out[0] = buf[0];\n}\n";
    EXPECT_NE(library_error(tg_var).find("threadgroup variables are not supported"), std::string::npos);
    // The same through the dialect's TG macro, and with a product as the bound.
    for (const char* decl : {"TG float buf[64];", "threadgroup float buf[2*64];", "TG cplx buf[2 * 32];"}) {
        std::string src = head(true) + "kernel void tonvik_k(device float* out [[buffer(0)]]" + builtins() + "  " +
                          decl + "\n  out[0] = 0.0f;\n}\n";
        EXPECT_NE(library_error(src).find("threadgroup variables are not supported"), std::string::npos) << decl;
    }
    // An index past int's range is a bad attribute, not an exception out of newLibrary.
    std::string huge_index = head() + "kernel void tonvik_k(device float* out [[buffer(99999999999)]]" + builtins() + "}\n";
    EXPECT_NE(library_error(huge_index).find("bad attribute index"), std::string::npos);
    EXPECT_EQ(tonvik::mtl::compiler_runs(), runs);
}

TEST(Library, MissingEntryGivesNullAndEachKernelItsFunction) {
    std::string src = head() +
        "kernel void tonvik_a(device int* out [[buffer(0)]]" + builtins() + "  out[tid_in_tg] = 1;\n}\n" +
        "kernel void tonvik_b(device int* out [[buffer(0)]]" + builtins() + "  out[tid_in_tg] = 2;\n}\n";
    NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
    NS::Error* err = nullptr;
    MTL::Library* lib =
        device()->newLibrary(NS::String::string(src.c_str(), NS::UTF8StringEncoding), nullptr, &err);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->newFunction(NS::String::string("tonvik_c", NS::UTF8StringEncoding)), nullptr);
    MTL::Function* fb = lib->newFunction(NS::String::string("tonvik_b", NS::UTF8StringEncoding));
    ASSERT_NE(fb, nullptr);
    EXPECT_STREQ(fb->name()->utf8String(), "tonvik_b");
    MTL::ComputePipelineState* pb = device()->newComputePipelineState(fb, &err);
    MTL::Buffer* out = device()->newBuffer(8 * 4, MTL::ResourceStorageModeShared);
    run([&](MTL::CommandBuffer* cb) { encode(cb, pb, {{out, 0, {}}}, MTL::Size(1, 1, 1), MTL::Size(8, 1, 1)); });
    EXPECT_EQ(read<int>(out, 8), std::vector<int>(8, 2));
    out->release();
    pb->release();
    fb->release();
    lib->release();
    pool->release();
}

TEST(Library, DiskCacheServesAnotherProcessAndSurvivesRacingWriters) {
    char tmpl[] = "/tmp/tonvik-metal-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, before = tonvik::mtl::settings().cache_dir;
    tonvik::mtl::use_cache_dir(dir);
    // A text no other test compiles, so the first compile is cold.
    std::string src = head() + "// " + dir + "\n" +
        "kernel void tonvik_k(device int* out [[buffer(0)]]" + builtins() + "  out[tid_in_tg] = 7;\n}\n";
    unsigned long runs = tonvik::mtl::compiler_runs(), hits = tonvik::mtl::disk_cache_hits();
    // Four threads race for the same text: one compile, the rest wait for it.
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { pipeline(src, "tonvik_k"); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(tonvik::mtl::compiler_runs(), runs + 1);
    // A fresh process (simulated by forgetting the in-process cache) loads it from disk.
    tonvik::mtl::use_cache_dir(dir);
    auto p = pipeline(src, "tonvik_k");
    EXPECT_EQ(tonvik::mtl::compiler_runs(), runs + 1);
    EXPECT_EQ(tonvik::mtl::disk_cache_hits(), hits + 1);
    MTL::Buffer* out = device()->newBuffer(4 * 4, MTL::ResourceStorageModeShared);
    run([&](MTL::CommandBuffer* cb) { encode(cb, p, {{out, 0, {}}}, MTL::Size(1, 1, 1), MTL::Size(4, 1, 1)); });
    EXPECT_EQ(read<int>(out, 4), std::vector<int>(4, 7));
    // An object whose stored key differs from the text asked for (as another
    // text with the same file name would) is compiled anew, never served.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-40, std::ios::end);
        f.put('#');
    }
    tonvik::mtl::use_cache_dir(dir);
    pipeline(src, "tonvik_k");
    EXPECT_EQ(tonvik::mtl::compiler_runs(), runs + 2);
    EXPECT_EQ(tonvik::mtl::disk_cache_hits(), hits + 1);
    // Only finished objects are left in the folder: no temporary files.
    int files = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        ++files;
        EXPECT_EQ(name.size(), 35u) << name;  // 32 hex digits + ".so"
        unlink((dir + "/" + name).c_str());
    }
    closedir(d);
    EXPECT_EQ(files, 1);
    rmdir(dir.c_str());
    tonvik::mtl::use_cache_dir(before);
    out->release();
}

// The one object file in dir.
std::string only_object(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path());
    return names.size() == 1 ? names[0] : "";
}

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A new file in place of path: this process has the object it replaces
// loaded, whose pages must not change under it.
void write_bytes(const std::string& path, const std::string& bytes) {
    {
        std::ofstream f(path + ".new", std::ios::binary | std::ios::trunc);
        f << bytes;
    }
    chmod((path + ".new").c_str(), 0700);
    std::filesystem::rename(path + ".new", path);
}

// Where the object's .text section lies in its ELF image: (offset, size).
std::pair<size_t, size_t> text_section(const std::string& image) {
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    auto section = [&](int i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + size_t(i) * eh.e_shentsize, sizeof sh);
        return sh;
    };
    const Elf64_Shdr names = section(eh.e_shstrndx);
    for (int i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        if (std::strcmp(image.data() + names.sh_offset + sh.sh_name, ".text") == 0) return {sh.sh_offset, sh.sh_size};
    }
    return {0, 0};
}

// A fresh process (a child that forgets the in-process cache) with the cache
// in dir: its exit status, 0 when it compiled src's kernel tonvik_k once and
// the kernel wrote value to each of 4 ints; 2: refused, 3: wrong result,
// 4: served without a compile, SIGALRM: stuck for a minute.
int fresh_process_compiles(const std::string& dir, const std::string& src, int value) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        int code = 0;
        try {
            const unsigned long runs = tonvik::mtl::compiler_runs();
            tonvik::mtl::use_cache_dir(dir);
            auto p = pipeline(src, "tonvik_k");
            MTL::Buffer* out = device()->newBuffer(4 * 4, MTL::ResourceStorageModeShared);
            run([&](MTL::CommandBuffer* cb) { encode(cb, p, {{out, 0, {}}}, MTL::Size(1, 1, 1), MTL::Size(4, 1, 1)); });
            if (read<int>(out, 4) != std::vector<int>(4, value)) code = 3;
            if (tonvik::mtl::compiler_runs() != runs + 1) code = 4;
            out->release();
        } catch (const std::exception&) {
            code = 2;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(Library, DiskCacheRecompilesAnObjectWhoseCodeChanged) {
    char tmpl[] = "/tmp/tonvik-metal-damage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, before = tonvik::mtl::settings().cache_dir;
    std::string src = head() + "// " + dir + "\n" +
        "kernel void tonvik_k(device int* out [[buffer(0)]]" + builtins() + "  out[tid_in_tg] = 7;\n}\n";
    tonvik::mtl::use_cache_dir(dir);
    pipeline(src, "tonvik_k");
    const std::string path = only_object(dir);
    ASSERT_FALSE(path.empty());
    const std::string good = file_bytes(path);
    const auto [text_at, text_size] = text_section(good);
    ASSERT_GT(text_size, 0u);

    // A fresh process (forgetting the in-process cache) in a child, which a
    // damaged object that runs would kill: the object is compiled anew, its
    // kernel computes, and the next process loads the rewritten object.
    auto child_status = [&] { return fresh_process_compiles(dir, src, 7); };
    const char* meaning = "a signal: the damaged object ran; 2: refused, 3: wrong result, 4: served without a compile";
    // Code bytes changed (a trap, or zeros) with the key and its tail left intact.
    for (char fill : {'\xcc', '\0'}) {
        std::string damaged = good;
        std::fill_n(damaged.begin() + text_at, text_size, fill);
        write_bytes(path, damaged);
        const int status = child_status();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << meaning << " (status " << status << ")";
        EXPECT_TRUE(file_bytes(path) != damaged) << "the damaged object stayed";
        const unsigned long runs = tonvik::mtl::compiler_runs(), hits = tonvik::mtl::disk_cache_hits();
        tonvik::mtl::use_cache_dir(dir);
        pipeline(src, "tonvik_k");
        EXPECT_EQ(tonvik::mtl::compiler_runs(), runs);
        EXPECT_EQ(tonvik::mtl::disk_cache_hits(), hits + 1);
    }
    // An object of the earlier layout (key, its size, "TVKKEY01"; no checksum)
    // is compiled once more and rewritten.
    const uint64_t key_size = [&] {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<unsigned char>(good[good.size() - 16 + i])) << (8 * i);
        return v;
    }();
    const size_t image = good.size() - 32 - key_size;
    const std::string old = good.substr(0, image + key_size) + good.substr(good.size() - 16, 8) + "TVKKEY01";
    write_bytes(path, old);
    const int status = child_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << meaning << " (status " << status << ")";
    EXPECT_EQ(file_bytes(path).substr(file_bytes(path).size() - 8), "TVKKEY02");

    tonvik::mtl::use_cache_dir(before);
    std::filesystem::remove_all(dir);
}

// Something other than a plain file where an object belongs (a FIFO, which a
// blocking open would wait on forever; a folder) is a miss: the kernel is
// compiled, runs, and the object goes beside it by rename.
TEST(Library, DiskCacheTreatsOtherFilesAsMisses) {
    char tmpl[] = "/tmp/tonvik-metal-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, before = tonvik::mtl::settings().cache_dir;
    std::string src = head() + "// " + dir + "\n" +
        "kernel void tonvik_k(device int* out [[buffer(0)]]" + builtins() + "  out[tid_in_tg] = 5;\n}\n";
    tonvik::mtl::use_cache_dir(dir);
    pipeline(src, "tonvik_k");
    const std::string path = only_object(dir);
    ASSERT_FALSE(path.empty());
    for (bool fifo : {true, false}) {
        std::filesystem::remove_all(path);
        ASSERT_EQ(fifo ? mkfifo(path.c_str(), 0600) : mkdir(path.c_str(), 0700), 0);
        const int status = fresh_process_compiles(dir, src, 5);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (fifo ? "FIFO" : "folder") << ": status " << status << " (SIGALRM: the open blocked)";
        // The rename replaces a FIFO; a folder stays, and the next process compiles again.
        struct stat st;
        if (fifo) EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    }
    tonvik::mtl::use_cache_dir(before);
    std::filesystem::remove_all(dir);
}

TEST(Library, DiskCacheIsSkippedWhereOthersCouldChangeIt) {
    // Each case still compiles; the cache is not read, and nothing lands in it.
    char tmpl[] = "/tmp/tonvik-metal-trust-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl, before = tonvik::mtl::settings().cache_dir;
    const std::string own = base + "/own", open_parent = base + "/open", link = base + "/link";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open_parent.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_parent.c_str(), 0777), 0);  // writable by all, not sticky
    ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
    auto objects = [](const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
        return names;
    };
    auto compile = [&](const std::string& tag) {
        std::string src = head() + "// " + base + " " + tag + "\n" +
            "kernel void tonvik_k(device int* out [[buffer(0)]]" + builtins() + "  out[tid_in_tg] = 7;\n}\n";
        auto p = pipeline(src, "tonvik_k");
        MTL::Buffer* out = device()->newBuffer(4, MTL::ResourceStorageModeShared);
        run([&](MTL::CommandBuffer* cb) { encode(cb, p, {{out, 0, {}}}, MTL::Size(1, 1, 1), MTL::Size(1, 1, 1)); });
        EXPECT_EQ(read<int>(out, 1)[0], 7) << tag;
        out->release();
    };
    unsigned long hits = tonvik::mtl::disk_cache_hits();
    // An object others can write is recompiled, and the new one (only ours to write) is served.
    tonvik::mtl::use_cache_dir(own);
    compile("a");
    auto objs = objects(own);
    ASSERT_EQ(objs.size(), 1u);
    ASSERT_EQ(chmod(objs[0].c_str(), 0770), 0);
    unsigned long runs = tonvik::mtl::compiler_runs();
    tonvik::mtl::use_cache_dir(own);
    compile("a");
    EXPECT_EQ(tonvik::mtl::compiler_runs(), runs + 1);
    EXPECT_EQ(tonvik::mtl::disk_cache_hits(), hits);
    tonvik::mtl::use_cache_dir(own);
    compile("a");
    EXPECT_EQ(tonvik::mtl::disk_cache_hits(), hits + 1);
    EXPECT_EQ(tonvik::mtl::compiler_runs(), runs + 1);
    // A cache folder under a parent anyone can write to, or reached through a link.
    for (const std::string& dir : {open_parent + "/cache", link}) {
        tonvik::mtl::use_cache_dir(dir);
        runs = tonvik::mtl::compiler_runs();
        compile(dir);
        compile(dir);  // in-process cache only
        EXPECT_EQ(tonvik::mtl::compiler_runs(), runs + 1) << dir;
    }
    EXPECT_TRUE(objects(open_parent).empty());
    EXPECT_EQ(objects(own).size(), 1u);
    EXPECT_EQ(tonvik::mtl::disk_cache_hits(), hits + 1);
    tonvik::mtl::use_cache_dir(before);
    std::filesystem::remove_all(base);
}

TEST(Limits, DispatchesOverTheDeviceLimitsAreRefused) {
    std::string src = head() +
        "kernel void tonvik_k(device float* out [[buffer(0)]], constant I64& n [[buffer(1)]], "
        "threadgroup float* sh [[threadgroup(0)]]" + builtins() + "  out[tid_in_tg] = (float)n;\n}\n";
    auto p = pipeline(src, "tonvik_k");
    MTL::Buffer* out = device()->newBuffer(4096 * 4, MTL::ResourceStorageModeShared);
    EXPECT_EQ(device()->maxThreadgroupMemoryLength(), 32768u);
    const size_t limit = device()->maxThreadgroupMemoryLength();
    auto attempt = [&](std::vector<Bind> binds, MTL::Size threads, size_t tg) -> std::string {
        try {
            run([&](MTL::CommandBuffer* cb) { encode(cb, p, binds, MTL::Size(1, 1, 1), threads, tg); });
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    Bind o{out, 0, {}};
    EXPECT_EQ(attempt({o, bytes<int64_t>(3)}, MTL::Size(1024, 1, 1), limit), "");
    EXPECT_NE(attempt({o, bytes<int64_t>(3)}, MTL::Size(1025, 1, 1), 16).find("limit is 1024"), std::string::npos);
    EXPECT_NE(attempt({o, bytes<int64_t>(3)}, MTL::Size(32, 32, 2), 16).find("limit is 1024"), std::string::npos);
    EXPECT_NE(attempt({o, bytes<int64_t>(3)}, MTL::Size(64, 1, 1), limit + 1).find("device limit"),
              std::string::npos);
    // A length near 2^64 would wrap to a small one when rounded up to 16.
    for (size_t huge : {~size_t(0) - 7, ~size_t(0)})
        EXPECT_NE(attempt({o, bytes<int64_t>(3)}, MTL::Size(64, 1, 1), huge).find("device limit"), std::string::npos);
    // A declared threadgroup argument without a length would get none to index.
    EXPECT_NE(attempt({o, bytes<int64_t>(3)}, MTL::Size(64, 1, 1), 0).find("no memory length set"),
              std::string::npos);
    // A 4-byte scalar for an 8-byte argument would read past what was bound.
    EXPECT_NE(attempt({o, bytes<int>(3)}, MTL::Size(64, 1, 1), 16).find("reads 8 bytes"), std::string::npos);
    EXPECT_NE(attempt({o}, MTL::Size(64, 1, 1), 16).find("not bound"), std::string::npos);
    NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
    MTL::CommandBuffer* cb = queue()->commandBuffer();
    MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
    EXPECT_THROW(enc->setBuffer(out, out->length() + 1, 0), std::runtime_error);
    enc->endEncoding();
    MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
    EXPECT_THROW(blit->fillBuffer(out, NS::Range(16, out->length()), 0), std::runtime_error);
    blit->endEncoding();
    pool->release();
    out->release();
}

TEST(Library, CompilesWhenTheHostIgnoresSigchld) {
    // With SIGCHLD ignored the kernel reaps the compiler and its exit status
    // is lost; success and failure must still be told apart. In a child, so
    // this process keeps its signal dispositions.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        signal(SIGCHLD, SIG_IGN);
        tonvik::mtl::use_cache_dir("");
        std::string tag = std::to_string(getpid());
        std::string good = head() + "kernel void tonvik_k(device float* out [[buffer(0)]]" + builtins() +
                           "  out[tid_in_tg] = " + tag + ".0f;\n}\n";
        std::string broken = head() + "kernel void tonvik_k(device float* out [[buffer(0)]]" + builtins() +
                             "  out[0] = " + tag + "\n}\n";
        int code = 0;
        try {
            auto p = pipeline(good, "tonvik_k");
            MTL::Buffer* out = device()->newBuffer(4 * 4, MTL::ResourceStorageModeShared);
            run([&](MTL::CommandBuffer* cb) { encode(cb, p, {{out, 0, {}}}, MTL::Size(1, 1, 1), MTL::Size(4, 1, 1)); });
            if (read<float>(out, 4) != std::vector<float>(4, float(getpid()))) code = 3;
            out->release();
        } catch (const std::exception&) {
            code = 2;
        }
        if (code == 0 && library_error(broken).find("program_source:7:") == std::string::npos) code = 4;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: good kernel refused, 3: wrong result, 4: broken kernel accepted";
}

TEST(Switches, NoDeviceSwitchGivesNull) {
    if (!in_child()) {
        EXPECT_EQ(rerun("Switches.NoDeviceSwitchGivesNull", {"TONVIK_METAL_NO_DEVICE=1"}), 0);
        EXPECT_NE(device(), nullptr);
        return;
    }
    EXPECT_EQ(MTL::CreateSystemDefaultDevice(), nullptr);
    EXPECT_EQ(MTLCreateSystemDefaultDevice(), nullptr);
}

TEST(Switches, CompilerPathIsAbsolute) {
    // A relative compiler path would be looked up again at every spawn,
    // against whatever the working folder is then: relative PATH entries are
    // skipped and a relative TONVIK_METAL_CXX is made absolute.
    if (!in_child()) {
        EXPECT_EQ(rerun("Switches.CompilerPathIsAbsolute", {"TONVIK_METAL_TEST_PATHS=1"}), 0);
        return;
    }
    const std::string real = tonvik::mtl::settings().compiler;  // read from the usual PATH
    ASSERT_FALSE(real.empty());
    char tmpl[] = "/tmp/tonvik-metal-path-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), (dir + "/bin/c++").c_str()), 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const char* name : {"c++", "./bin/c++"}) {
        setenv("PATH", "bin", 1);
        setenv("TONVIK_METAL_CXX", name, 1);
        std::string found = tonvik::mtl::find_compiler();
        if (std::string(name) == "c++")
            EXPECT_EQ(found, "");
        else
            EXPECT_EQ(found.substr(0, 1), "/") << found;
    }
    std::filesystem::remove_all(dir);
}

TEST(Switches, ThreadgroupMemoryLimitFollowsTheEnvironment) {
    // Read at each call; the dispatch check follows the same value.
    std::string src = head() +
        "kernel void tonvik_k(device float* out [[buffer(0)]], threadgroup float* sh [[threadgroup(0)]]" +
        builtins() + "  out[tid_in_tg] = 1.0f;\n}\n";
    auto p = pipeline(src, "tonvik_k");
    MTL::Buffer* out = device()->newBuffer(256, MTL::ResourceStorageModeShared);
    auto dispatch = [&](size_t tg) {
        run([&](MTL::CommandBuffer* cb) { encode(cb, p, {{out, 0, {}}}, MTL::Size(1, 1, 1), MTL::Size(4, 1, 1), tg); });
    };
    setenv("TONVIK_METAL_TG_MEMORY", "4096", 1);
    EXPECT_EQ(device()->maxThreadgroupMemoryLength(), 4096u);
    EXPECT_NO_THROW(dispatch(4096));
    EXPECT_THROW(dispatch(4097), std::runtime_error);
    for (const char* bad : {"", "abc", "12x", "0"}) {
        setenv("TONVIK_METAL_TG_MEMORY", bad, 1);
        EXPECT_EQ(device()->maxThreadgroupMemoryLength(), 32768u) << bad;
    }
    unsetenv("TONVIK_METAL_TG_MEMORY");
    EXPECT_EQ(device()->maxThreadgroupMemoryLength(), 32768u);
    EXPECT_NO_THROW(dispatch(32768));
    out->release();
}

TEST(Switches, DeviceAnswers) {
    NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
    EXPECT_STREQ(device()->name()->utf8String(), "tonvik CPU stand-in");
    EXPECT_FALSE(device()->supportsFamily(MTL::GPUFamilyApple8));
    EXPECT_TRUE(device()->supportsFamily(MTL::GPUFamilyApple7));
    EXPECT_TRUE(device()->supportsFamily(MTL::GPUFamilyApple1));
    pool->release();
}

TEST(Objects, LiveBufferRegistryKnowsExactlyTheLiveBuffers) {
    MTL::Buffer* a = device()->newBuffer(100, MTL::ResourceStorageModeShared);
    MTL::Buffer* b = device()->newBuffer(100, MTL::ResourceStorageModeShared);
    EXPECT_EQ(MTL::findLiveBuffer(a), a);
    EXPECT_EQ(MTL::findLiveBuffer(b), b);
    EXPECT_EQ(MTL::findLiveBuffer(a->contents()), nullptr);  // the data, not the buffer
    EXPECT_EQ(MTL::findLiveBuffer(reinterpret_cast<char*>(a) + 8), nullptr);
    a->retain();
    a->release();
    EXPECT_EQ(MTL::findLiveBuffer(a), a);
    a->release();
    EXPECT_EQ(MTL::findLiveBuffer(a), nullptr);
    b->release();
}

TEST(Objects, NewBuffersHoldZerosOrTheirBytes) {
    MTL::Buffer* z = device()->newBuffer(1000, MTL::ResourceStorageModeShared);
    EXPECT_EQ(z->length(), 1000u);
    EXPECT_EQ(read<unsigned char>(z, 1000), std::vector<unsigned char>(1000, 0));
    std::vector<unsigned char> bytes(37);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    MTL::Buffer* c = buffer_of(bytes);
    EXPECT_EQ(read<unsigned char>(c, 37), bytes);
    EXPECT_EQ(device()->newBuffer(0, MTL::ResourceStorageModeShared), nullptr);
    MTL::Buffer* big = device()->newBuffer((3 << 20) + 5, MTL::ResourceStorageModeShared);
    auto tail = read<unsigned char>(big, 4096, big->length() - 4096);
    EXPECT_EQ(tail, std::vector<unsigned char>(4096, 0));
    static_cast<unsigned char*>(big->contents())[big->length() - 1] = 1;
    big->release();
    z->release();
    c->release();
}

TEST(Objects, CommandBufferKeepsItsBuffersAliveUntilItRuns) {
    // The encoder's buffer is released by its owner before commit: the
    // command buffer's own reference keeps the memory valid.
    std::string src = head() +
        "kernel void tonvik_k(device int* out [[buffer(0)]]" + builtins() + "  out[tid_in_tg] = 9;\n}\n";
    auto p = pipeline(src, "tonvik_k");
    MTL::Buffer* keep = device()->newBuffer(64, MTL::ResourceStorageModeShared);
    MTL::Buffer* out = device()->newBuffer(64, MTL::ResourceStorageModeShared);
    run([&](MTL::CommandBuffer* cb) {
        encode(cb, p, {{out, 0, {}}}, MTL::Size(1, 1, 1), MTL::Size(16, 1, 1));
        out->retain();
        out->release();
        EXPECT_EQ(out->retainCount(), 2u);
    });
    EXPECT_EQ(out->retainCount(), 1u);
    EXPECT_EQ(read<int>(out, 16), std::vector<int>(16, 9));
    out->release();
    keep->release();
}

TEST(Objects, BlitCopiesRunInOrderWithTheOtherCommands) {
    std::vector<int> src_values(16);
    for (int i = 0; i < 16; ++i) src_values[i] = i + 1;
    MTL::Buffer* src = buffer_of(src_values);
    MTL::Buffer* dst = device()->newBuffer(16 * 4, MTL::ResourceStorageModeShared);
    run([&](MTL::CommandBuffer* cb) {
        MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
        blit->fillBuffer(dst, NS::Range(0, 64), 0xff);
        blit->copyFromBuffer(src, 8, dst, 16, 24);  // values 3..8 into slots 4..9
        blit->copyFromBuffer(dst, 16, dst, 40, 8);  // within one buffer: slots 4, 5 to 10, 11
        blit->fillBuffer(src, NS::Range(0, 64), 0);  // after the copies: they saw the old values
        blit->endEncoding();
        EXPECT_EQ(read<int>(dst, 16), std::vector<int>(16, 0));  // nothing runs before commit
    });
    std::vector<int> want(16, -1);
    int got[] = {3, 4, 5, 6, 7, 8, 3, 4};
    for (int i = 0; i < 8; ++i) want[4 + i] = got[i];
    EXPECT_EQ(read<int>(dst, 16), want);
    EXPECT_EQ(read<int>(src, 16), std::vector<int>(16, 0));

    NS::AutoreleasePool* pool = NS::AutoreleasePool::alloc()->init();
    MTL::CommandBuffer* cb = queue()->commandBuffer();
    MTL::BlitCommandEncoder* blit = cb->blitCommandEncoder();
    EXPECT_THROW(blit->copyFromBuffer(src, 4, dst, 0, 64), std::runtime_error);
    EXPECT_THROW(blit->copyFromBuffer(src, 0, dst, 8, 64), std::runtime_error);
    EXPECT_THROW(blit->copyFromBuffer(src, 65, dst, 0, 0), std::runtime_error);
    EXPECT_THROW(blit->copyFromBuffer(src, 0, dst, ~MTL::UInteger(0), 2), std::runtime_error);
    EXPECT_THROW(blit->copyFromBuffer(nullptr, 0, dst, 0, 4), std::runtime_error);
    EXPECT_THROW(blit->copyFromBuffer(dst, 0, dst, 4, 8), std::runtime_error);
    EXPECT_THROW(blit->copyFromBuffer(dst, 4, dst, 0, 8), std::runtime_error);
    blit->copyFromBuffer(dst, 0, dst, 8, 8);  // adjacent ranges do not overlap
    blit->endEncoding();
    pool->release();
    src->release();
    dst->release();
}

}  // namespace
