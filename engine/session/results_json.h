// The results document, the detections list of one frame, the detection type letters
// and the 8-bit preview of a frame.
#pragma once

#include <string>
#include <vector>

#include "session/input_files.h"  // file_name_of, for the frame names
#include "session/session.h"

namespace orvane {

// The results document of the session's current frames and movers.
std::string results_json(const Session& session);

// Builds the results document whole and then puts it into the JSON buffer; an
// exception while building leaves the previous buffer in place.
void build_results_json(Session& session);

// The detections list of frame `frame` (which must exist).
std::string detections_json(const Session& session, size_t frame);

// One type letter per detection of frame `frame`: ? S T L R r M.
std::vector<char> detection_types(const Session& session, size_t frame);

// Fills width * height * 4 bytes with the frame's preview (grey, opaque).
void frame_preview_rgba(const Frame& frame, unsigned char* rgba);

}  // namespace orvane
