# Writes a C++ source that holds the bytes of each PNG of PICTURES (a list of
# files), looked up by file name without ".png", fixed at build time.
set(arrays "")
set(entries "")
set(n 0)
foreach(file IN LISTS PICTURES)
  get_filename_component(name "${file}" NAME_WE)
  file(READ "${file}" hex HEX)
  file(SIZE "${file}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kPicture${n}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${name}\", {kPicture${n}, ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ui/pictures/*.png.\n"
  "#include \"vpn/client/cmd/tessaline/ui/embedded_pictures_windows.h\"\n\n"
  "#include <map>\n\n"
  "namespace tessaline {\nnamespace {\n${arrays}}  // namespace\n\n"
  "std::span<const uint8_t> embeddedPicture(std::string_view name) {\n"
  "  static const std::map<std::string_view, std::span<const uint8_t>> pictures = {\n${entries}  };\n"
  "  auto it = pictures.find(name);\n"
  "  return it == pictures.end() ? std::span<const uint8_t>() : it->second;\n}\n\n"
  "}  // namespace tessaline\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
