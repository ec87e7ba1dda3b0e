# Writes a C++ source holding the bytes of INPUT and their SHA-256, fixed at
# build time.
file(READ "${INPUT}" hex HEX)
file(SHA256 "${INPUT}" digest)
file(SIZE "${INPUT}" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from the Wintun library image.\n"
  "#include \"client/wintun/embedded_image.h\"\n\n"
  "namespace tessaline::wintun {\nnamespace {\n"
  "alignas(16) const unsigned char kImage[] = {${bytes}};\n}\n\n"
  "std::span<const uint8_t> embeddedImage() { return {kImage, ${size}}; }\n"
  "std::string_view embeddedImageSHA256() { return \"${digest}\"; }\n\n"
  "}  // namespace tessaline::wintun\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
