#include "header_keywords.h"

namespace orvane {

namespace {

std::string trim_card(const std::string& t) {
    auto junk = [](char c) { return c == ' ' || c == '\t' || c == '\'' || c == '\r'; };
    size_t a = 0, b = t.size();
    while (a < b && junk(t[a])) ++a;
    while (b > a && junk(t[b - 1])) --b;
    return t.substr(a, b - a);
}

}  // namespace

std::map<std::string, std::string> parse_header_keywords(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        size_t q1 = value.find('\'');
        if (q1 == std::string::npos) {
            size_t c = value.find(" /");
            if (c != std::string::npos) value.resize(c);
        } else {
            size_t q2 = value.find('\'', q1 + 1);
            value = q2 == std::string::npos ? value.substr(q1 + 1)
                                            : value.substr(q1 + 1, q2 - q1 - 1);
        }
        out.emplace(trim_card(line.substr(0, eq)), trim_card(value));
    }
    return out;
}

}  // namespace orvane
