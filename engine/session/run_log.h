// Lines of the run log: every stage formats its lines through one 256-byte buffer, so a
// line is at most 255 characters long (longer text is cut).
#pragma once

#include <string>
#include <vector>

namespace orvane {

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void log_line(std::vector<std::string>& log, const char* fmt, ...);

}  // namespace orvane
