// Designations: packed and unpacked forms of the MPC designations, and the temporary
// designation (trkSub) of a reported mover.
#pragma once

#include <string>

#include "session/session.h"

namespace orvane {

// The packed form of a designation: five characters for a numbered object below
// 620000, seven for a provisional designation ("2024 AB12" -> "K24A12B"), otherwise the
// first seven characters of the cleaned text (control bytes and '|' as spaces, brackets
// removed, trimmed); "" for an empty text.
std::string pack_designation(const std::string& text);

// "K24A12B" -> "2024 AB12"; any text that is not a packed provisional designation is
// returned unchanged.
std::string unpack_provisional(const std::string& packed);

// "P", four base-36 digits of the minute count of the mover's earliest measurement
// since JD 2451544.5 (modulo 36^4), two base-36 digits of the report index (modulo
// 36^2). A mover without a measurement with a finite time counts 0 minutes.
std::string temporary_designation(const ReportMover& mover, long report_index);

}  // namespace orvane
