// Harness problems fail the running test.

#include <gtest/gtest.h>

#include "testing/problem.h"

namespace harness {

void ReportProblem(const std::string& what) { ADD_FAILURE() << what; }

}  // namespace harness
