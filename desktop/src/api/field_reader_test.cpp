/*
 * Pins down the wording of decoding errors and the number ranges that the scalar readers accept.
 * The tests build up from parts: first the text of a double, then the description of a whole JSON
 * value that embeds it, then the message templates, and last the readers whose errors combine all
 * three. Expected strings are compared in full, so a change of a quote mark or a plural fails
 * here.
 */
#include "api/field_reader.hpp"

#include <charconv>
#include <limits>

#include <gtest/gtest.h>

namespace tirnel::api {
namespace {

TEST(FormatDouble, ShortestRoundTripWithPointOrExponent) {
  // The cases sit on both sides of each switch of notation: 1e15 is written out in full while 1e16
  // takes an exponent, and 0.00001 stays plain while 1e-6 does not. Whole numbers keep a trailing
  // ".0", and negative zero keeps its sign.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {8080.0, "8080.0"},       {42.0, "42.0"},      {0.0, "0.0"},
      {-0.0, "-0.0"},           {-3600.0, "-3600.0"}, {0.1, "0.1"},
      {123456.789, "123456.789"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1e21, "1e21"},           {1.5e300, "1.5e300"}, {0.0001, "0.0001"},
      {0.00001, "0.00001"},     {1e-6, "1e-6"},       {-2.5e-7, "-2.5e-7"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
  // Every text reads back as the value it came from.
  for (double d : {0.1, 1.0 / 3, 2e-308, 5e-324, 1.7976931348623157e308, 123.456e-10}) {
    const std::string text = format_double(d);
    // Starts at zero, which is not among the inputs, so a text that fails to parse leaves a
    // mismatch behind.
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, d) << text;
  }
}

TEST(DescribeValue, NamesEveryKindOfValue) {
  // Numbers are parsed from text because the parser picks the kind: 18446744073709551615 still
  // fits an unsigned 64-bit integer, while one more becomes a double. The description shows the
  // value and not its spelling, so 8e3 reads `8000.0`.
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {Json::parse("443"), "integer `443`"},
      {Json::parse("-5"), "integer `-5`"},
      {Json::parse("18446744073709551615"), "integer `18446744073709551615`"},
      {Json::parse("-9223372036854775808"), "integer `-9223372036854775808`"},
      {Json::parse("8080.0"), "floating point `8080.0`"},
      {Json::parse("8e3"), "floating point `8000.0`"},
      {Json::parse("18446744073709551616"), "floating point `1.8446744073709552e19`"},
      {"10", "string \"10\""},
      {"a\"b\\c\nd\te\r\x01", "string \"a\\\"b\\\\c\\nd\\te\\r\\u{1}\""},
      {"登录", "string \"登录\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_value(c.value), c.text) << c.value.dump();
}

TEST(ExpectedTexts, StructNamesAndLengths) {
  EXPECT_EQ(expected_struct("LoginParams"), "struct LoginParams");
  EXPECT_EQ(expected_struct_length("LoginParams", 4), "struct LoginParams with 4 elements");
  EXPECT_EQ(expected_struct_length("AppConfigResponse", 1), "struct AppConfigResponse with 1 element");
  EXPECT_EQ(invalid_type("integer `443`", "a string"), "invalid type: integer `443`, expected a string");
  EXPECT_EQ(invalid_value("integer `2147483648`", "i32"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(invalid_length(3, "x"), "invalid length 3, expected x");
  EXPECT_EQ(missing_field("email"), "missing field `email`");
  EXPECT_EQ(duplicate_field("email"), "duplicate field `email`");
}

TEST(ScalarReaders, RangesAndKinds) {
  auto i32 = [](const char* text) { return Reader<std::int32_t>::read(Json::parse(text)); };
  auto i64 = [](const char* text) { return Reader<std::int64_t>::read(Json::parse(text)); };
  auto f64 = [](const char* text) { return Reader<double>::read(Json::parse(text)); };
  EXPECT_EQ(*i32("2147483647"), INT32_MAX);
  EXPECT_EQ(*i32("-2147483648"), INT32_MIN);
  // An integer outside the range is an invalid value, whereas another kind of JSON value is an
  // invalid type.
  EXPECT_EQ(i32("-2147483649").error().message(), "invalid value: integer `-2147483649`, expected i32");
  // An exponent makes the parser yield a double, so even a whole 100 is refused as an integer.
  EXPECT_EQ(i32("1e2").error().message(), "invalid type: floating point `100.0`, expected i32");
  EXPECT_EQ(i32("true").error().message(), "invalid type: boolean `true`, expected i32");
  EXPECT_EQ(*i64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*i64("-9223372036854775808"), INT64_MIN);
  // Below the signed range the JSON reader already gives a double.
  EXPECT_EQ(i64("-9223372036854775809").error().message(), "invalid type: floating point `-9.223372036854776e18`, expected i64");
  // Integers are accepted for a double and may round: both sides here become 2^64.
  EXPECT_EQ(*f64("18446744073709551615"), 18446744073709551615.0);
  EXPECT_EQ(*f64("-7"), -7.0);
  EXPECT_EQ(f64("null").error().message(), "invalid type: null, expected f64");
  // The element's own error comes back unchanged, without its position in the array.
  EXPECT_EQ(Reader<std::vector<std::string>>::read(Json::parse("[\"a\",1]")).error().message(),
            "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace tirnel::api
