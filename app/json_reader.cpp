/*
 * Parses JSON text into a JsonValue tree by recursive descent, and answers name lookups on the
 * objects it builds. A Reader holds a view of the text and a read offset. document reads one value
 * and allows only blanks after it, while each value call dispatches on its first character and
 * recurses into objects and arrays with one more level of depth. Any error throws
 * std::runtime_error naming what went wrong and the offset, so parse_json returns either a whole
 * tree or nothing. Strings are unescaped into UTF-8, and numbers keep their source text once
 * checked.
 */
#include "json_reader.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace orvane_app {

JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

// A linear search in member order: with a duplicate name the first one wins, and a value without
// members gives null.
const JsonValue* JsonValue::find(std::string_view name) const {
    for (const auto& [k, v] : members)
        if (k == name) return &v;
    return nullptr;
}

std::string JsonValue::str(std::string_view name, const std::string& fallback) const {
    const JsonValue* v = find(name);
    // A number comes back as its source text, so 1.50 stays "1.50"; Bool, null, objects, arrays
    // and absent members give the fallback.
    if (!v || (v->kind != String && v->kind != Number)) return fallback;
    return v->text;
}

namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 256;

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    // Example: "1 2" reads 1, skips the blank and stops at 2, so it fails with "text after the
    // value".
    JsonValue document() {
        JsonValue v = value(0);
        blanks();
        if (i_ != s_.size()) fail("text after the value");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(i_));
    }

    void blanks() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    // Blanks are skipped even when c is not there, so the caller's next check starts at the next
    // real character.
    bool take(char c) {
        blanks();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    // Only the word's own letters are checked; whatever follows is left to the caller, so "truex"
    // fails at the next expected character.
    void expect_word(const char* w) {
        for (const char* p = w; *p; ++p, ++i_)
            if (i_ >= s_.size() || s_[i_] != *p) fail("unknown word");
    }

    JsonValue value(int depth) {
        // Depth grows by one for each object or array, so at most 256 levels below the top are
        // read.
        if (depth > kMaxDepth) fail("nesting too deep");
        blanks();
        if (i_ >= s_.size()) fail("unexpected end");
        JsonValue v;
        char c = s_[i_];
        if (c == '{') {
            ++i_;
            v.kind = JsonValue::Object;
            if (take('}')) return v;
            do {
                blanks();
                if (i_ >= s_.size() || s_[i_] != '"') fail("member name expected");
                std::string name = string();
                if (!take(':')) fail("':' expected");
                v.members.emplace_back(std::move(name), value(depth + 1));
            } while (take(','));
            if (!take('}')) fail("'}' expected");
        } else if (c == '[') {
            ++i_;
            v.kind = JsonValue::Array;
            if (take(']')) return v;
            // A trailing comma, as in [1,], fails with "value expected" at the ']'.
            do v.items.push_back(value(depth + 1));
            while (take(','));
            if (!take(']')) fail("']' expected");
        } else if (c == '"') {
            v.kind = JsonValue::String;
            v.text = string();
        } else if (c == 't' || c == 'f') {
            v.kind = JsonValue::Bool;
            v.text = c == 't' ? "true" : "false";
            expect_word(v.text.c_str());
        } else if (c == 'n') {
            // null leaves kind at JsonValue's default and text empty.
            expect_word("null");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = JsonValue::Number;
            size_t start = i_;
            // Digits and +-.eE are taken greedily, and from_chars must then use all of them. "1-2"
            // stops at the second '-' and fails, "--1" fails on the doubled sign, and "-" alone
            // fails as empty. A value beyond the double range only gives result_out_of_range, so
            // it is kept.
            while (i_ < s_.size() &&
                   (std::string_view("+-.eE").find(s_[i_]) != std::string_view::npos ||
                    (s_[i_] >= '0' && s_[i_] <= '9')))
                ++i_;
            v.text = std::string(s_.substr(start, i_ - start));
            // The text is kept, but it must be one number.
            const char* first = v.text.data() + (c == '-' ? 1 : 0);
            const char* last = v.text.data() + v.text.size();
            double x = 0.0;
            auto r = std::from_chars(first, last, x, std::chars_format::general);
            if (first == last || *first == '-' || *first == '+' || r.ptr != last ||
                r.ec == std::errc::invalid_argument)
                fail("bad number");
        } else {
            fail("value expected");
        }
        return v;
    }

    unsigned hex4() {
        // Four hex digits must remain; "00e9" gives 0xE9.
        if (s_.size() - i_ < 4) fail("short \\u escape");
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= static_cast<unsigned>(h - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return code;
    }

    // Writes 1 to 4 bytes, chosen by range; for example, 0xE9 becomes C3 A9.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // At the opening quote; returns the unescaped text.
    std::string string() {
        // Steps past the opening quote; every character other than the quote and the backslash is
        // copied as it is.
        ++i_;
        std::string out;
        while (true) {
            if (i_ >= s_.size()) fail("unterminated string");
            char c = s_[i_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) fail("unterminated string");
            char e = s_[i_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    unsigned cp = hex4();
                    // A surrogate pair names one character beyond the first plane.
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.size() - i_ >= 6 && s_[i_] == '\\' &&
                        s_[i_ + 1] == 'u') {
                        size_t back = i_;
                        i_ += 2;
                        unsigned lo = hex4();
                        // When the second escape is not a low half, the offset is rewound so that
                        // it is read again as an escape of its own, and the high half becomes
                        // U+FFFD below.
                        if (lo >= 0xDC00 && lo < 0xE000)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        else
                            i_ = back;
                    }
                    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone half
                    append_utf8(out, cp);
                    break;
                }
                default: out += e;  // \" \\ \/ and anything else: the character itself
            }
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

// A fresh Reader is built for each call, so calls share no state.
JsonValue parse_json(std::string_view text) { return Reader(text).document(); }

}  // namespace orvane_app
