// Moved to testing/random_accounts.h. This path stays only for the tests beside the code in
// database/, network/ and util/, which are being changed on another branch;
// once they include testing/random_accounts.h themselves, delete it.
#pragma once

#include "testing/random_accounts.h"

namespace testsupport = harness;
