// GoogleTest assertions for Result and Status values, shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "internal/platform/errors/error.h"

// Asserts that `result` failed with `kind` (anywhere in its cause chain).
#define EXPECT_KIND(result, kind)                                                     \
  do {                                                                                \
    const auto& expect_kind_r_ = (result);                                            \
    ASSERT_FALSE(expect_kind_r_.has_value()) << "expected " << (kind).text();         \
    EXPECT_TRUE(expect_kind_r_.error().Is(kind)) << expect_kind_r_.error().message(); \
  } while (false)

// Unwraps a Result in a test, failing the test with the error text.
#define ASSERT_OK_AND_ASSIGN(lhs, expr)                       \
  auto TAVRIN_CONCAT_(test_r_, __LINE__) = (expr);            \
  ASSERT_TRUE(TAVRIN_CONCAT_(test_r_, __LINE__).has_value())  \
      << TAVRIN_CONCAT_(test_r_, __LINE__).error().message(); \
  lhs = std::move(*TAVRIN_CONCAT_(test_r_, __LINE__))

#define ASSERT_OK(expr)                                                      \
  do {                                                                       \
    const auto& assert_ok_r_ = (expr);                                       \
    ASSERT_TRUE(assert_ok_r_.has_value()) << assert_ok_r_.error().message(); \
  } while (false)
