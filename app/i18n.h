// Interface language: the English -> Portuguese table and the lookup tr.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvane_app {

// The example card's description; it names the asteroid of the bundled example.
extern const char* const kExampleDescription;
// Placeholder of the e-mail field of the submission dialog.
extern const char* const kEmailPlaceholder;

// Portuguese text of an English interface text when the language is "pt" and
// the text is in the table; the text itself otherwise (null stays null).
const char* tr(const char* text);
std::string tr(const std::string& text);

// "en" or "pt".
std::string language();
// Language becomes "pt" for "pt", else "en"; written to user_dir + "lang.txt"
// when save is set. False when the file could not be written (the language
// still changes; the previous file is kept).
bool set_language(const std::string& code, bool save = true);
// Reads user_dir + "lang.txt" (missing file: English).
void load_language();

// Every (English, Portuguese) pair in table order.
const std::vector<std::pair<const char*, const char*>>& translation_table();

}  // namespace orvane_app
