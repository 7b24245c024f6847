# Generated sources of the window shell: the plugins' permission tables, the
# default window icon, and the embedded web assets.

find_program(QIRV_NODE node REQUIRED)

# The access tables from src/shell/permissions.json.
function(qirv_generate_access_tables out_var)
  set(_out ${CMAKE_BINARY_DIR}/generated/shell/access_tables.cpp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${QIRV_NODE} ${PROJECT_SOURCE_DIR}/tools/gen_access_list.mjs
            ${PROJECT_SOURCE_DIR}/src/shell/permissions.json ${_out}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/gen_access_list.mjs ${PROJECT_SOURCE_DIR}/src/shell/permissions.json
    COMMENT "Generating the command access tables"
    VERBATIM)
  set(${out_var} ${_out} PARENT_SCOPE)
endfunction()

# The 32 x 32 RGBA default window icon as a byte array.
function(qirv_generate_window_icon out_var)
  set(_in ${PROJECT_SOURCE_DIR}/assets/icons/icon-32x32.rgba)
  set(_out ${CMAKE_BINARY_DIR}/generated/shell/window_icon.cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_in})
  file(READ ${_in} _hex HEX)
  string(LENGTH "${_hex}" _len)
  if(NOT _len EQUAL 8192)
    message(FATAL_ERROR "${_in} must hold 4096 bytes")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  file(WRITE ${_out}.tmp
    "// Generated from assets/icons/icon-32x32.rgba. Do not edit.\n"
    "#include \"shell/app_context.h\"\n"
    "namespace qirv::shell {\n"
    "namespace { constexpr std::uint8_t icon[4096] = {${_bytes}}; }\n"
    "std::span<const std::uint8_t> default_window_icon_rgba() { return icon; }\n"
    "}\n")
  file(COPY_FILE ${_out}.tmp ${_out} ONLY_IF_DIFFERENT)
  set(${out_var} ${_out} PARENT_SCOPE)
endfunction()

# A static library holding generated::embedded_assets() for the files of
# `dist_dir`, rebuilt when a file named after DEPENDS changes.
function(qirv_embedded_assets name dist_dir)
  cmake_parse_arguments(A "" "" "DEPENDS" ${ARGN})
  set(_out ${CMAKE_BINARY_DIR}/generated/shell/${name}.cpp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${QIRV_NODE} ${PROJECT_SOURCE_DIR}/tools/embed_assets.mjs ${dist_dir} ${_out}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/embed_assets.mjs ${A_DEPENDS}
    COMMENT "Embedding the web assets of ${dist_dir}"
    VERBATIM)
  add_library(${name} STATIC ${_out})
  target_link_libraries(${name} PUBLIC qirv_shell)
endfunction()
