#include "base/result.hpp"

#include <gtest/gtest.h>

namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return base::fail(std::string("not a digit: ") + c);
    return c - '0';
}

Status check_even(int n) {
    if (n % 2) return base::fail("odd");
    return base::ok();
}

Result<int> sum_even_digits(char a, char b) {
    int x = TRY(parse_digit(a));
    int y = TRY_MAP(parse_digit(b), [](std::string e) { return "second: " + e; });
    TRY(check_even(x + y));
    return x + y;
}

TEST(Result, TryPropagatesTheFirstFailureUnchanged) {
    EXPECT_EQ(sum_even_digits('2', '4').value(), 6);
    EXPECT_EQ(sum_even_digits('x', '4').error(), "not a digit: x");
    EXPECT_EQ(sum_even_digits('2', 'y').error(), "second: not a digit: y");
    EXPECT_EQ(sum_even_digits('2', '3').error(), "odd");
}

}  // namespace
