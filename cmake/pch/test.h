// Test programs add the test framework to the headers precompiled for every target.
#include "cmake/pch/common.h"

#include <gtest/gtest.h>
