// The frame of every fuzz target: one reader of outside input fed by libFuzzer, and the
// small seed corpus of real-looking files that the target writes itself.
//
// A target is one file, fuzz/<name>_fuzz.cpp:
//
//     namespace {
//     orvane_fuzz::Seeds seeds() { return {{"plain.fits", bytes}, ...}; }
//     void run(const uint8_t* data, size_t size) { ... feed the reader, check its answer ... }
//     }  // namespace
//     ORVANE_FUZZ_TARGET(name, run, seeds)
//
// and one line `orvane_fuzz_target(<name> <libraries>)` in fuzz/targets.cmake.
//
// Built with ORVANE_FUZZ_DRIVER (the ORVANE_FUZZ build, clang) the file becomes the libFuzzer
// program fuzz_<name>; `fuzz_<name> -write_seeds=DIR` writes the seeds into DIR and ends.
// Built into the test suite it registers itself instead, and tests/fuzz replays its seeds
// and the inputs kept in tests/fixtures/fuzz/<name>/ (the findings, once mended).
//
// `run` must return normally for every input; it ends the process (a finding) through
// ORVANE_FUZZ_CHECK when the reader's answer is inconsistent, and any exception that
// escapes it is a finding too. Readers' own errors are caught and checked inside `run`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {
struct Image;
struct RefCatalog;
}  // namespace orvane

namespace orvane_fuzz {

struct Seed {
    std::string name;   // file name in the corpus folder
    std::string bytes;
};
using Seeds = std::vector<Seed>;
using RunFn = void (*)(const uint8_t* data, size_t size);
using SeedsFn = Seeds (*)();

struct Target {
    std::string name;
    RunFn run;
    SeedsFn seeds;
};

// The targets linked into this program (the test suite links them all).
std::vector<Target>& registry();
bool register_target(const char* name, RunFn run, SeedsFn seeds);

// LLVMFuzzerInitialize of a driver: handles -write_seeds=DIR (writes, then ends the process).
int driver_initialize(SeedsFn seeds, int* argc, char*** argv);

// Writes the input as the file `name` in this process's scratch folder; returns its path.
// For readers that take a path.
std::string input_file(const char* name, const uint8_t* data, size_t size);

// Reports a failed check and ends the process.
[[noreturn]] void fail(const char* what, const char* file, int line);

// The checks every image read from `size` bytes must pass: width and height in 1...65535,
// width x height pixels, and no more pixels than the file has bytes (a pixel takes at least
// one byte of every format read).
void check_image(const orvane::Image& img, size_t size);

// The checks every reference-star list must pass: parallel arrays of one length (the
// uncertainties and colours empty or of that length), finite positions and magnitudes not
// fainter than the limit, brightest first.
void check_catalog(const orvane::RefCatalog& stars, double faint_mag);

// True when the text is one JSON value by the strict grammar (no raw control characters in
// strings, only the standard escapes, numbers without "nan", "inf" or leading zeros): an
// oracle for the JSON texts the program writes from what it read.
bool is_strict_json(std::string_view text);

// True when the text starts with the prefix.
inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Real-looking files of a small simulated field (two 32 x 24 frames with a moving asteroid
// on a two-body orbit), made once per process by the simulator's own writers.
struct SimulatedField {
    std::vector<std::string> fits;  // the first frame as FITS of BITPIX 16, 8, 32, -32, -64
    std::string catalog_tsv;        // its Gaia DR3 catalogue (header and the first rows)
    std::string config;             // its .cfg
    std::string mpcorb;             // MPCORB.DAT lines of its asteroid
};
const SimulatedField& simulated_field();

}  // namespace orvane_fuzz

#define ORVANE_FUZZ_CHECK(cond) ((cond) ? (void)0 : ::orvane_fuzz::fail(#cond, __FILE__, __LINE__))

#ifdef ORVANE_FUZZ_DRIVER
#define ORVANE_FUZZ_TARGET(name, run, seeds)                                          \
    extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {                    \
        return ::orvane_fuzz::driver_initialize(seeds, argc, argv);                   \
    }                                                                                 \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {         \
        run(data, size);                                                              \
        return 0;                                                                     \
    }
#else
#define ORVANE_FUZZ_TARGET(name, run, seeds) \
    [[maybe_unused]] static const bool orvane_fuzz_registered_##name = \
        ::orvane_fuzz::register_target(#name, run, seeds);
#endif
