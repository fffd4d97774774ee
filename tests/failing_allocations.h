// Moved to testing/failing_allocations.h. This path stays only for the tests beside the code in
// database/, network/ and util/, which are being changed on another branch;
// once they include testing/failing_allocations.h themselves, delete it.
#pragma once

#include "testing/failing_allocations.h"

namespace testsupport = harness;
