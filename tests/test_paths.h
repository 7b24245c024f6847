#pragma once
// Where a test program finds its fixtures. Defined in a source generated for
// each program, so that only that one object carries the clone's path and
// every other one hits the compiler cache from a clone anywhere.

namespace qirv {

// The data folder beside the program's tests.
const char* test_data_dir();
// The tests' source folder.
const char* tests_source_dir();

}  // namespace qirv
