// Helpers of the common library's tests: the shared scratch directory and
// whole-file reads and writes.
#pragma once

#include "support/files.h"
