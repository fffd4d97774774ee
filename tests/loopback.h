// Moved to testing/loopback.h. This path stays only for the tests beside the code in
// database/, network/ and util/, which are being changed on another branch;
// once they include testing/loopback.h themselves, delete it.
#pragma once

#include "testing/loopback.h"

namespace testsupport = harness;
