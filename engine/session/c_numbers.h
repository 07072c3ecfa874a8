// Number texts in the C locale ("." as the decimal point), whatever locale the program that
// loads the engine has set. The C library's printf and strtod follow the program's locale, so
// a program that sets a decimal-comma locale would otherwise turn 1.5 into "1,5" in every
// JSON text, query address, settings value, report line and FITS card the engine writes, and
// misread the numbers it reads back. Every such number goes through these two functions.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace orvane {

// snprintf in the C locale.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
int snprintf_c(char* buf, size_t size, const char* format, ...);

// vsnprintf in the C locale.
int vsnprintf_c(char* buf, size_t size, const char* format, va_list args);

// strtod in the C locale.
double strtod_c(const char* text, char** end);

}  // namespace orvane
