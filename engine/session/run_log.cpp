/*
 * Formats one printf-style line through a 256-byte stack buffer and appends it to the log.
 */
#include "session/run_log.h"

#include <cstdarg>

#include "session/c_numbers.h"

namespace orvane {

void log_line(std::vector<std::string>& log, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf_c(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log.emplace_back(buf);
}

}  // namespace orvane
