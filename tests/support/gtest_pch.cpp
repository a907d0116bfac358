// The program whose precompiled header every GoogleTest program reuses
// (cmake/TolvanTesting.cmake): GoogleTest, GoogleMock and the standard headers
// the tests share are parsed once per tree instead of once per test source.
#include <gtest/gtest.h>

TEST(PrecompiledHeader, Builds) { SUCCEED(); }
