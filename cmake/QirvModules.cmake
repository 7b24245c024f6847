# One static library per module of qirv_lib: src/<dir>/*.cpp, where files named
# *_windows.cpp build only for Windows and *_linux.cpp only for Linux.
# qirv_lib links them all.

# GCC 12 with optimisation reports std::string concatenation (-Wrestrict, GCC
# bug 105329), std::optional/std::variant inside coroutine frames
# (-Wmaybe-uninitialized) and asio's coroutine frame allocator
# (-Wmismatched-new-delete and -Wfree-nonheap-object, GCC bug 109224) falsely,
# in headers we cannot change.
set(QIRV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers
    -Wno-restrict -Wno-maybe-uninitialized -Wno-mismatched-new-delete
    -Wno-free-nonheap-object)

# No vptr check: WebKitGTK's script engine releases std::shared_ptr objects
# through inline library code that the linker may take from our instrumented
# objects, and the check then reports its objects, which carry no type
# information of ours, as having an invalid vptr.
set(QIRV_SANITIZER "address" CACHE STRING
    "What QIRV_SANITIZE checks: address (AddressSanitizer and UBSan) or thread (ThreadSanitizer)")
if(QIRV_SANITIZER STREQUAL "thread")
  # asio's fences around handlers mean nothing to ThreadSanitizer (and GCC
  # warns of them); its queues' locks order the handlers already.
  set(QIRV_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan -DASIO_DISABLE_FENCED_BLOCK)
else()
  set(QIRV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
endif()

function(qirv_platform_filter out)
  set(result)
  foreach(f IN LISTS ARGN)
    if(WIN32 AND f MATCHES "_linux(_test)?\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_windows(_test)?\\.cpp$")
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The .cpp files of `dir` and of its `subdirs` for this platform, into `out`.
function(qirv_folder_sources out dir)
  set(_globs ${dir}/*.cpp)
  foreach(_sub IN LISTS ARGN)
    list(APPEND _globs ${dir}/${_sub}/*.cpp)
  endforeach()
  file(GLOB _sources CONFIGURE_DEPENDS ${_globs})
  qirv_platform_filter(_sources ${_sources})
  set(${out} ${_sources} PARENT_SCOPE)
endfunction()

function(qirv_apply_flags target)
  target_compile_options(${target} PRIVATE ${QIRV_WARNINGS})
  if(QIRV_SANITIZE)
    target_compile_options(${target} PRIVATE ${QIRV_SANITIZER_FLAGS})
    target_link_options(${target} PRIVATE ${QIRV_SANITIZER_FLAGS})
  endif()
endfunction()

# qirv_module(<name> DIR <src subdir> [SUBDIRS <folders of it>...] [DEPS <modules or targets>...])
function(qirv_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS;SUBDIRS" ${ARGN})
  qirv_folder_sources(_sources ${CMAKE_CURRENT_SOURCE_DIR}/${M_DIR} ${M_SUBDIRS})
  if(_sources)
    add_library(qirv_${name} STATIC ${_sources})
  else()
    # A module whose code has not landed yet still links.
    add_library(qirv_${name} INTERFACE)
  endif()
  get_target_property(_type qirv_${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(qirv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qirv_${name} INTERFACE qirv_thirdparty ${M_DEPS})
  else()
    target_include_directories(qirv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qirv_${name} PUBLIC qirv_thirdparty ${M_DEPS})
    qirv_apply_flags(qirv_${name})
    if(QIRV_SANITIZE)
      target_link_options(qirv_${name} INTERFACE ${QIRV_SANITIZER_FLAGS})
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY QIRV_MODULES qirv_${name})
endfunction()
