// How the harness reports a malformed reply or log line that it meets while
// reading one: as a GoogleTest failure in the tests (problem_gtest.cpp), as a
// line on standard error in the benchmarks (problem_stderr.cpp). Each
// program links exactly one of the two.
#pragma once

#include <string>

namespace harness {

// Reports `what`; the caller goes on reading.
void ReportProblem(const std::string& what);

}  // namespace harness
