// Designations: packed and unpacked forms of the MPC designations, and the temporary
// designation (trkSub) of a reported mover.
//
// Forms understood (letters of provisional designations are upper-cased, brackets dropped):
//   numbered minor planets   433, (433), (433) Eros      -> 00433, C3456 (123456), ~0000 (620000)
//   provisional designations 2024 AB12                   -> K24A12B
//   numbered comets          1P, 1P/Halley, 2I           -> 0001P
//   provisional comets       C/2024 A1, P/2019 LD2       -> CK24A010, PK19L02D
// Anything else is free text: its first seven characters stand in the 80-column report.
#pragma once

#include <string>

#include "session/session.h"

namespace orvane {

enum class DesignationKind {
    None,              // empty text
    Number,            // numbered minor planet: packed in 5 characters
    Provisional,       // minor-planet provisional designation: packed in 7 characters
    NumberedComet,     // periodic or interstellar comet number: 4 digits and the type letter
    CometProvisional,  // comet provisional designation: type letter and 7 packed characters
    Text,              // not an MPC designation
};

// A designation text with its packed form and its two ADES identifiers.
struct DesignationForms {
    DesignationKind kind = DesignationKind::None;
    std::string packed;   // as pack_designation
    std::string perm_id;  // ADES permID ("433", "620000", "1P"), "" when not numbered
    std::string prov_id;  // ADES provID ("2024 AB12", "C/2024 A1"), "" otherwise
    std::string cleaned;  // the text with control bytes and '|' as spaces, brackets removed, trimmed
};

DesignationForms designation_forms(const std::string& text);

// The packed form of a designation: five characters for a numbered minor planet (below
// 15396336, the last form "~" and four base-62 digits of number - 620000), seven for a
// provisional designation ("2024 AB12" -> "K24A12B"), five for a numbered comet
// ("1P" -> "0001P"), eight for a comet's provisional designation ("C/2024 A1" ->
// "CK24A010"); a number too large to pack as the cleaned text; otherwise the first seven
// characters of the cleaned text; "" for an empty text.
std::string pack_designation(const std::string& text);

// "K24A12B" -> "2024 AB12"; any text that is not a packed provisional designation is
// returned unchanged.
std::string unpack_provisional(const std::string& packed);

// "P", four base-36 digits of the minute count of the mover's earliest measurement
// since JD 2451544.5 (modulo 36^4), two base-36 digits of the report index (modulo
// 36^2). A mover without a measurement with a finite time counts 0 minutes.
std::string temporary_designation(const ReportMover& mover, long report_index);

}  // namespace orvane
