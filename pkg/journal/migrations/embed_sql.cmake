# Turns the migration files of INPUT_DIR into OUTPUT, a C++ source holding
# each file's name and text as a raw string literal, in file-name order.
# Usage: cmake -DINPUT_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_sql.cmake
file(GLOB files RELATIVE "${INPUT_DIR}" "${INPUT_DIR}/*.sql")
list(SORT files)
set(delimiter "quirn_sql")
set(body "")
foreach(name IN LISTS files)
  file(READ "${INPUT_DIR}/${name}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw-string delimiter )${delimiter}\"")
  endif()
  string(APPEND body "    {\"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
set(content "// Generated from pkg/journal/migrations/*.sql by embed_sql.cmake; do not edit.
#include \"pkg/journal/migrations/embedded.h\"

namespace quirn::journal::migrations::internal {

const std::vector<EmbeddedFile>& EmbeddedFiles() {
  static const std::vector<EmbeddedFile> files = {
${body}  };
  return files;
}

}  // namespace quirn::journal::migrations::internal
")
# Rewrite only on change, so an unchanged set rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
