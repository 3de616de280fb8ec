// The rooms tests and the load benchmark name the shared child-process helper by this header.
#pragma once

#include "test_support/child_process.h"

namespace talvora::rooms::testing {

using test_support::ChildProcess;

}  // namespace talvora::rooms::testing
