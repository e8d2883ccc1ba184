#pragma once
// The characters of the views' own texts, for the font atlas's glyph ranges (the shell adds
// them to the common Chinese range so that every label renders).

#include <string_view>

namespace jx {

// UTF-8 text holding each non-ASCII character of the views' texts once.
std::string_view view_text_characters();

}  // namespace jx
