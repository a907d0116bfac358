#pragma once
// GoogleTest helpers of the NAT lab's tests.
//
//   NATLAB_REQUIRE();            // first line of a lab test: skips with the
//                                // reason when the lab cannot run (not root)
//   natlab::diag_on_failure d{l}; // prints the lab's diagnostics if the test
//                                // has failed by the time d goes
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "natlab.h"

#define NATLAB_REQUIRE()                     \
  do {                                       \
    std::string why = natlab::skip_reason(); \
    if (!why.empty()) GTEST_SKIP() << why;   \
  } while (0)

namespace natlab {

struct diag_on_failure {
  lab &l;
  ~diag_on_failure() {
    if (::testing::Test::HasFailure()) std::cout << l.diagnostics();
  }
};

}  // namespace natlab
