// fuzz_memory TARGET PATH...: the peak heap of one fuzz target's reader on each input (files,
// or folders of files such as a corpus), measured through the sanitizer's allocation hooks,
// against the input's own size. Prints the inputs measured, the worst peak and the most any
// input needed beyond its own size; scripts/fuzz.sh runs it over each target's corpus.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace fs = std::filesystem;

namespace {

size_t g_live = 0;
size_t g_peak = 0;

void on_malloc(const volatile void*, size_t size) {
    g_live += size;
    g_peak = std::max(g_peak, g_live);
}

void on_free(const volatile void* p) {
    g_live -= std::min(g_live, __sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

struct Worst {
    size_t value = 0, size = 0, peak = 0;
    std::string name;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz_memory TARGET PATH...\n");
        return 2;
    }
    const orvane_fuzz::Target* target = nullptr;
    for (const orvane_fuzz::Target& t : orvane_fuzz::registry())
        if (t.name == argv[1]) target = &t;
    if (!target) {
        std::fprintf(stderr, "fuzz_memory: no target %s\n", argv[1]);
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 2; i < argc; ++i) {
        if (fs::is_directory(argv[i])) {
            for (const auto& e : fs::directory_iterator(argv[i]))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (fs::is_regular_file(argv[i])) {
            files.emplace_back(argv[i]);
        }
    }
    // Once before measuring: what a target keeps for the whole process is not per input.
    target->run(reinterpret_cast<const uint8_t*>(""), 0);
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

    Worst peak, beyond;
    size_t largest = 0;
    for (const fs::path& path : files) {
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        largest = std::max(largest, bytes.size());
        const size_t base = g_live;
        g_peak = g_live;
        target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const size_t used = g_peak - base;
        if (used > peak.value) peak = {used, bytes.size(), used, path.filename().string()};
        const size_t extra = used > bytes.size() ? used - bytes.size() : 0;
        if (extra > beyond.value) beyond = {extra, bytes.size(), used, path.filename().string()};
    }
    std::printf("%s: %zu inputs (largest %zu bytes); worst peak heap %zu bytes on a %zu-byte input (%s); "
                "most beyond the input's size %zu bytes (peak %zu on %zu bytes, %s)\n",
                target->name.c_str(), files.size(), largest, peak.value, peak.size, peak.name.c_str(),
                beyond.value, beyond.peak, beyond.size, beyond.name.c_str());
    return 0;
}
