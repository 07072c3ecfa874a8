// The window program's equipment profiles file (profiles.txt): every line is read as the
// current name, a profile or a skipped line, and what was read survives being written back.
#include <string_view>

#include "fuzz_target.h"
#include "profiles.h"

namespace {

using orvane_app::EquipmentProfile;

orvane_fuzz::Seeds seeds() {
    const std::vector<EquipmentProfile> list = {
        {"Default", 1000, 0.009, 0.009, 0, "XXX"},
        {"C11 + ASI533", 2800, 0.00376, 0.00376, 1, "Z84"},
        {"Refractor 80/480", 480.5, 0.0038, 0.0038, 0, "I41"},
    };
    return {
        {"profiles.txt", orvane_app::format_profiles("C11 + ASI533", list)},
        // Written on another system, with lines the program skips (too few fields, numbers
        // it cannot read) and a name that is not UTF-8.
        {"edited_by_hand.txt",
         "current\tSchmidt\r\n"
         "Schmidt\t1e3\t9e-3\t.009\t+1\tZ84\r\n"
         "\r\n"
         "short\t1000\t0.009\r\n"
         "bad numbers\tabc\t0.009\t0.009\t0\tXXX\r\n"
         "Caf\xE9 \xFF\t 750\t0.0054\t0.0054\t-1\t\tan extra field\n"
         "\tno name\t1\t1\t0\tXXX\n"
         "current"},
    };
}

bool plain_text(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

void run(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const orvane_app::ProfilesText read = orvane_app::parse_profiles(text);

    // Nothing goes unseen: every line that is not empty is counted somewhere.
    size_t lines = 0, current_lines = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            ++lines;
            current_lines += line.substr(0, line.find('\t')) == "current";
        }
        start = end + 1;
    }
    ORVANE_FUZZ_CHECK(read.profiles.size() + static_cast<size_t>(read.skipped) + current_lines == lines);
    ORVANE_FUZZ_CHECK(read.has_current == (current_lines > 0));

    // A save writes back every profile under the same name and code.
    const orvane_app::ProfilesText again =
        orvane_app::parse_profiles(orvane_app::format_profiles(read.current, read.profiles));
    ORVANE_FUZZ_CHECK(again.profiles.size() == read.profiles.size() && again.skipped == 0);
    for (size_t i = 0; i < read.profiles.size(); ++i) {
        const EquipmentProfile& a = read.profiles[i];
        const EquipmentProfile& b = again.profiles[i];
        if (plain_text(a.name) && plain_text(a.code))
            ORVANE_FUZZ_CHECK(a.name == b.name && a.code == b.code && a.flip == b.flip);
        orvane_app::profile_row(a);
    }
}

}  // namespace

ORVANE_FUZZ_TARGET(profiles, run, seeds)
