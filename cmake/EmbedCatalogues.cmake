# cmake -DOUT=<file.cpp> -DLANGS="de;fr" -DDIR=<folder with <lang>.mo> -P EmbedCatalogues.cmake
# Writes a source file that registers the catalogues as built-in ones.
set(body "// Generated from the translation catalogues; do not edit.\n#include <string_view>\n#include \"platform/i18n/i18n.h\"\n\nnamespace {\n")
set(calls "")
foreach(lang IN LISTS LANGS)
  file(READ "${DIR}/${lang}.mo" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char mo_${lang}[] = {${bytes}};\n")
  string(APPEND calls "  cvplatform::i18n::RegisterEmbeddedCatalogue(\"${lang}\", std::string_view(mo_${lang}, sizeof mo_${lang}));\n")
endforeach()
string(APPEND body "}  // namespace\n\nvoid RegisterBuiltInCatalogues() {\n${calls}}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
