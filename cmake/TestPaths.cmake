# qirv_test_paths(<target> <data folder>)
# The folders test_paths.h names, for one program: the only object whose
# compile carries the clone's path.
function(qirv_test_paths target data_dir)
  set(QIRV_TEST_DATA_FOLDER "${data_dir}")
  set(QIRV_TESTS_SOURCE_FOLDER "${PROJECT_SOURCE_DIR}/tests")
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
  file(CONFIGURE OUTPUT ${_out} @ONLY CONTENT [=[
#include "test_paths.h"

namespace qirv {

const char* test_data_dir() { return "@QIRV_TEST_DATA_FOLDER@"; }
const char* tests_source_dir() { return "@QIRV_TESTS_SOURCE_FOLDER@"; }

}  // namespace qirv
]=])
  target_sources(${target} PRIVATE ${_out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endfunction()
