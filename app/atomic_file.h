// Whole-file writes that never leave a half-written file behind.
#pragma once

#include <string>

namespace orvane_app {

// Writes text to a temporary file in the same folder as path, flushes it to
// the disk and renames it over path, so that a crash or a full disk leaves
// either the previous file or the new one, never a mixture. On failure the
// temporary file is removed, path is untouched, false is returned and *error
// (when given) says why.
bool write_file_atomically(const std::string& path, const std::string& text,
                           std::string* error = nullptr);

}  // namespace orvane_app
