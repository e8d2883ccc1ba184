#!/usr/bin/env python3
"""Writes a C++ source defining jx::ui_source_characters(): every distinct non-ASCII character
found in the given source files, as one UTF-8 string."""
import sys

out_path, sources = sys.argv[1], sys.argv[2:]
chars = set()
for path in sources:
    if path.endswith("ui_text_generated.cpp"):
        continue
    with open(path, encoding="utf-8", errors="ignore") as f:
        chars.update(c for c in f.read() if ord(c) > 0x7F)
text = "".join(sorted(chars))
escaped = "".join("\\x%02x" % b for b in text.encode("utf-8"))
with open(out_path, "w", encoding="utf-8") as f:
    f.write('#include <string_view>\nnamespace jx {\n'
            'std::string_view ui_source_characters() {\n'
            '  static constexpr char kText[] = "%s";\n'
            '  return std::string_view(kText, sizeof(kText) - 1);\n}\n}  // namespace jx\n' % escaped)
