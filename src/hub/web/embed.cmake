# Writes OUT: a C++ source that holds each file of FILES as a raw string
# literal, so the web pages are part of the hub's binary with no step at
# install time. Run as: cmake -DOUT=... -DFILES="a;b" -P embed.cmake
set(code "// Made by embed.cmake from the files of src/hub/web; do not edit.\n")
string(APPEND code "#include \"hub/web_assets.hpp\"\n\nnamespace varnix::hub {\n\n")
string(APPEND code "const std::vector<WebAsset>& webAssets() {\n  static const std::vector<WebAsset> kAssets = {\n")
foreach(f IN LISTS FILES)
  file(READ "${f}" text)
  string(FIND "${text}" ")vxweb\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} holds the literal's end marker")
  endif()
  get_filename_component(name "${f}" NAME)
  string(APPEND code "      {\"${name}\", R\"vxweb(${text})vxweb\"},\n")
endforeach()
string(APPEND code "  };\n  return kAssets;\n}\n\n}  // namespace varnix::hub\n")
file(WRITE "${OUT}.tmp" "${code}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
