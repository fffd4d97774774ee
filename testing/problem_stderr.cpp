// Harness problems go to standard error; a benchmark judges its replies
// itself.

#include <cstdio>

#include "testing/problem.h"

namespace harness {

void ReportProblem(const std::string& what) { std::fprintf(stderr, "harness: %s\n", what.c_str()); }

}  // namespace harness
