// Writing a file whole or not at all: the bytes go into a new temporary file in the target's
// folder, which takes the target's place (a rename) only once it is complete and closed. A
// failed write leaves no partial file and an earlier file of that name untouched, and says
// why (the system's text, for example "No space left on device").
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace orvane {

class ReplacingFile {
public:
    // Creates the temporary file (exclusively, a random name beginning with ".orvane-").
    explicit ReplacingFile(const std::string& target);
    // Removes the temporary file unless it was committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // False once any step failed; error() then says why.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The open temporary file (null when it could not be created or is closed).
    std::FILE* stream() { return file_; }

    bool write(std::string_view bytes);
    // Flushes and closes the temporary file; true when every byte reached it.
    bool finish();
    // finish(), then renames the temporary file over the target.
    bool commit();

    // Records a failure of the caller's own writing through stream(), with errno's text.
    void fail_from_errno(const char* fallback);

private:
    std::string target_;
    std::string temp_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
    std::string error_;
};

// One file through `fill`, which writes into the stream and returns false on failure. True
// when the file is in place; otherwise *error (when given) receives the reason.
bool write_replacing(const std::string& path, const std::function<bool(std::FILE*)>& fill,
                     std::string* error = nullptr);

}  // namespace orvane
