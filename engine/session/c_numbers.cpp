/*
 * Gives the C library's printf and strtod a fixed C locale without changing the process-wide
 * locale. On Windows the locale-taking _l variants are called with one C locale created on first
 * use. Elsewhere CLocaleScope switches only the calling thread to that locale with uselocale for
 * the one call, then restores the thread's previous locale.
 */
#include "session/c_numbers.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <locale.h>
#else
#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#endif

namespace orvane {

namespace {

#if defined(_WIN32)
_locale_t c_locale() {
    static const _locale_t c = _create_locale(LC_ALL, "C");
    return c;
}
#else
locale_t c_locale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

// The C locale for the calling thread while it lives (other threads keep theirs).
class CLocaleScope {
public:
    // When newlocale failed, the scope does nothing and the call runs in the thread's current
    // locale. Otherwise uselocale returns the previous value, which may be LC_GLOBAL_LOCALE, and
    // the destructor restores it.
    CLocaleScope() : previous_(c_locale() ? uselocale(c_locale()) : static_cast<locale_t>(0)) {}
    ~CLocaleScope() {
        if (previous_) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_;
};
#endif

}  // namespace

int vsnprintf_c(char* buf, size_t size, const char* format, va_list args) {
#if defined(_WIN32)
    return _vsnprintf_l(buf, size, format, c_locale(), args);
#else
    const CLocaleScope scope;
    return std::vsnprintf(buf, size, format, args);
#endif
}

int snprintf_c(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf_c(buf, size, format, args);
    va_end(args);
    return n;
}

double strtod_c(const char* text, char** end) {
#if defined(_WIN32)
    return _strtod_l(text, end, c_locale());
#else
    const CLocaleScope scope;
    return std::strtod(text, end);
#endif
}

}  // namespace orvane
