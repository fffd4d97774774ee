// Moved to testing/log_capture.h. This path stays only for the tests beside the code in
// database/, network/ and util/, which are being changed on another branch;
// once they include testing/log_capture.h themselves, delete it.
#pragma once

#include "testing/log_capture.h"

namespace testsupport = harness;
