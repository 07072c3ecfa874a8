#include "session/run_log.h"

#include <cstdarg>
#include <cstdio>

namespace orvane {

void log_line(std::vector<std::string>& log, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log.emplace_back(buf);
}

}  // namespace orvane
