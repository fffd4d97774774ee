// Moved to testing/test_db.h. This path stays only for the tests beside the code in
// database/, network/ and util/, which are being changed on another branch;
// once they include testing/test_db.h themselves, delete it.
#pragma once

#include "testing/test_db.h"

namespace testsupport = harness;
