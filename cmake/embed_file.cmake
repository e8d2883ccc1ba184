# cmake -DINPUT=<file> -DOUTPUT=<cpp> -DSYMBOL=<name> -P embed_file.cmake
# Writes a C++ source defining `jx::SYMBOL()` that returns the bytes of INPUT as a ByteView.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
math(EXPR size "${hex_length} / 2")
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT}; do not edit.\n"
     "#include \"base/bytes.h\"\n"
     "namespace jx {\n"
     "namespace {\n"
     "constexpr unsigned char kBytes[${size}] = {${bytes}};\n"
     "}  // namespace\n"
     "ByteView ${SYMBOL}() { return ByteView(kBytes, sizeof kBytes); }\n"
     "}  // namespace jx\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
