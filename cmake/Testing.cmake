# GoogleTest: Debian's libraries natively, its shipped sources for the cross build.
if(WIN32)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Wine runs the Windows tests with a prefix inside the build tree; scripts/test.sh
# creates it, and scripts/wine-tests.py runs ctest against one wineserver of its own.
set(QIRV_WINE_ENV
  "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix"
  "WINEDEBUG=-all"
  "WINEDLLOVERRIDES=mscoree,mshtml="
  "DISPLAY=")
# The tests' own scripts, the fixtures and the wine watch run on the host.
find_program(QIRV_PYTHON3 python3 REQUIRED)
# Seconds a Windows test program may run before where it waits is recorded
# (build/logs/wine-hangs) and it is ended; CTest's own limit is above it.
set(QIRV_WINE_TEST_LIMIT 120)

# qirv_wine_test(<test name> <target> [args...])
# A Windows test program run under wine, watched by scripts/wine-tests.py.
function(qirv_wine_test name target)
  add_test(NAME ${name}
           COMMAND ${QIRV_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/wine-tests.py watch
                   --limit ${QIRV_WINE_TEST_LIMIT} --logs ${CMAKE_BINARY_DIR}/../logs --name ${name}
                   -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS wine ENVIRONMENT "${QIRV_WINE_ENV}")
endfunction()

# qirv_test_suite(<name> DIR <tests subdir> [SUBDIRS <folders of it>...] DEPS <targets>... [LABELS <labels>] [SERIAL]
#                 [TIMEOUT <seconds>])
# One test executable per folder. Linux: each case is a CTest test (label unit).
# Windows: the executable is one CTest test run under wine (label wine).
function(qirv_test_suite name)
  cmake_parse_arguments(T "SERIAL" "DIR;TIMEOUT" "DEPS;LABELS;SUBDIRS" ${ARGN})
  qirv_folder_sources(_sources ${CMAKE_CURRENT_SOURCE_DIR}/${T_DIR} ${T_SUBDIRS})
  if(NOT _sources)
    return()
  endif()
  set(exe qirv_${name}_tests)
  add_executable(${exe} ${_sources})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  qirv_apply_flags(${exe})
  # Test helpers shared between folders find their fixtures from here (not
  # from __FILE__, which a compiler cache may have made relative).
  qirv_test_paths(${exe} "${CMAKE_CURRENT_SOURCE_DIR}/${T_DIR}/data")
  if(WIN32)
    target_link_libraries(${exe} PRIVATE ${T_DEPS} gtest gmock gtest_main)
    qirv_wine_test(wine.${name} ${exe})
  else()
    target_link_libraries(${exe} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(NOT T_LABELS)
      set(T_LABELS unit)
    endif()
    set(_serial)
    if(T_SERIAL)
      # Alone on the machine: such tests type and click in real time.
      set(_serial RUN_SERIAL TRUE)
    endif()
    if(T_TIMEOUT)
      list(APPEND _serial TIMEOUT ${T_TIMEOUT})
    endif()
    # Each case by its gtest name: CMake's pretty values would put a case's
    # printed bytes into the name, or keep its "# GetParam() = ..." tail.
    gtest_discover_tests(${exe} TEST_PREFIX "${name}." NO_PRETTY_VALUES
                         PROPERTIES LABELS "${T_LABELS}" ${_serial} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
