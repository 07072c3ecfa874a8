// The session run that the worker executes after the preparation job, and the
// texts it derives from the engine's error document.
#pragma once

#include <string>

namespace orvane_app {

// The five steps: images, field centre and catalogue, plate, moving objects,
// identification; ends on the viewer once it exists (else stays on "Done.").
void run_session();

// Text shown for an engine error document. For an unreadable image, the reader's reason
// (the session's unreadable_reason, such as "FITS: bad size") replaces the generic advice.
std::string error_message(const std::string& json, const std::string& unreadable_reason = "");

// Value of the first "key":"..." in a JSON text; a backslash makes the next
// character literal; empty when the key is absent.
std::string json_str(const std::string& json, const std::string& key);

}  // namespace orvane_app
