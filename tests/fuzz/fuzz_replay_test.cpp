// Replays every fuzz target of fuzz/ under the test suite's own build: its seeds, and the
// inputs kept in tests/fixtures/fuzz/<target>/, each a finding that was mended. A target ends
// the process when a reader misbehaves, so a failure here shows as a crash of this program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "fuzz_target.h"

namespace fs = std::filesystem;

namespace {

void replay(const orvane_fuzz::Target& target) {
    for (const orvane_fuzz::Seed& seed : target.seeds()) {
        SCOPED_TRACE(seed.name);
        target.run(reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size());
    }
    const fs::path dir = fs::path(ORVANE_FUZZ_CASES) / target.name;
    if (!fs::is_directory(dir)) return;
    for (const auto& entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
}

// Every folder of kept inputs belongs to a target: a misspelt folder would never be replayed.
TEST(FuzzCases, EveryFolderNamesATarget) {
    std::set<std::string> names;
    std::stringstream all(ORVANE_FUZZ_ALL);
    for (std::string name; std::getline(all, name, ',');) names.insert(name);
    if (!fs::is_directory(ORVANE_FUZZ_CASES)) return;
    for (const auto& entry : fs::directory_iterator(ORVANE_FUZZ_CASES))
        EXPECT_TRUE(names.count(entry.path().filename().string())) << entry.path();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (const orvane_fuzz::Target& target : orvane_fuzz::registry())
        testing::RegisterTest("FuzzReplay", target.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                              [&target]() -> testing::Test* {
                                  struct Replay : testing::Test {
                                      const orvane_fuzz::Target& t;
                                      explicit Replay(const orvane_fuzz::Target& x) : t(x) {}
                                      void TestBody() override { replay(t); }
                                  };
                                  return new Replay(target);
                              });
    return RUN_ALL_TESTS();
}
