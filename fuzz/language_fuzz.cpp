// The window program's language file (lang.txt): its first word chooses the language.
#include <cctype>

#include "app_state.h"
#include "fuzz_target.h"
#include "i18n.h"
#include "scratch.h"

namespace {

orvane_fuzz::Seeds seeds() {
    return {{"pt.txt", "pt\n"}, {"en.txt", "en\n"}, {"capitals.txt", "PT\r\n"}, {"spaces.txt", "  \tpt  more\n"}};
}

void run(const uint8_t* data, size_t size) {
    static const bool user_dir_set = [] {
        orvane_app::set_user_dir_for_tests(fixture::scratch_root().string());
        return true;
    }();
    ORVANE_FUZZ_CHECK(user_dir_set);
    orvane_fuzz::input_file("lang.txt", data, size);
    orvane_app::load_language();
    // Only the word "pt", alone at the start of the file after blanks, selects Portuguese.
    size_t i = 0;
    while (i < size && std::isspace(data[i])) ++i;
    const bool pt = size - i >= 2 && data[i] == 'p' && data[i + 1] == 't' &&
                    (size - i == 2 || std::isspace(data[i + 2]));
    ORVANE_FUZZ_CHECK(orvane_app::language() == (pt ? "pt" : "en"));
    ORVANE_FUZZ_CHECK(orvane_app::tr(std::string("Settings")) == (pt ? "Ajustes" : "Settings"));
}

}  // namespace

ORVANE_FUZZ_TARGET(language, run, seeds)
