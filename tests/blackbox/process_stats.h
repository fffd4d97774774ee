// Moved to testing/process_stats.h. This path stays only for the tests beside the code in
// database/, network/ and util/, which are being changed on another branch;
// once they include testing/process_stats.h themselves, delete it.
#pragma once

#include "testing/process_stats.h"

namespace blackbox = harness;
