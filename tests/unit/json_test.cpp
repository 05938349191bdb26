// The JSON module's reading and writing rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json.h"

namespace {

TEST(JsonRead, AcceptsAndRejectsWholeTexts) {
  struct row {
    const char* text;
    bool ok;
  };
  const row rows[] = {
      {"{}", true},
      {"  {\"a\":1}\n\t", true},
      {"[1,2]", true},
      {"42", true},
      {"\"x\"", true},
      {"{\"a\":\"caf\xC3\xA9\"}", true},
      {"", false},
      {"   ", false},
      {"{\"a\":1,}", false},            // trailing comma
      {"[1,]", false},
      {"{\"a\":1} x", false},           // trailing text
      {"{\"a\":1}{}", false},
      {"// c\n{}", false},              // comment
      {"{/* c */}", false},
      {"{\"a\":NaN}", false},
      {"{\"a\":Infinity}", false},
      {"{\"a\":1e999}", false},         // not a finite number
      {"{\"a\":\"\xFF\"}", false},      // invalid UTF-8 in a string
      {"{\"a\":\"\xC3\"}", false},      // cut multi-byte sequence
      {"{\"p\":\"C:\\\\x\xE9\"}", false},  // an 8-bit path
      {"\xEF\xBB\xBF{}", false},        // byte-order mark
      {"{'a':1}", false},
      {"{\"a\":01}", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(json::parse(r.text) != nullptr, r.ok) << r.text;
  }
}

TEST(JsonRead, FirstDuplicateCountsAndLookupIsExact) {
  auto doc = json::parse("{\"a\":1,\"A\":2,\"a\":3,\"n\":{\"a\":4}}");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->find("a"));
  EXPECT_EQ(doc->find("a")->as_int(), 1);
  EXPECT_EQ(doc->find("A")->as_int(), 2);
  EXPECT_EQ(doc->find("a "), nullptr);
  EXPECT_EQ(doc->find("n")->find("a")->as_int(), 4);
  EXPECT_EQ(doc->members().size(), 4u);
}

TEST(JsonRead, NumberKinds) {
  struct row {
    const char* text;
    json::kind kind;
  };
  const row rows[] = {
      {"4", json::kind::integer},
      {"-5", json::kind::integer},
      {"4294967298", json::kind::integer},
      {"18446744073709551615", json::kind::unsigned_integer},
      {"18446744073709551616", json::kind::real},  // beyond 64 bits
      {"4.0", json::kind::real},
      {"4e0", json::kind::real},
      {"-2.5", json::kind::real},
  };
  for (const auto& r : rows) {
    auto doc = json::parse(r.text);
    ASSERT_TRUE(doc) << r.text;
    EXPECT_EQ(doc->type(), r.kind) << r.text;
  }
  EXPECT_EQ(json::parse("18446744073709551615")->as_uint(), std::numeric_limits<uint64_t>::max());
  EXPECT_DOUBLE_EQ(json::parse("-2.5")->as_real(), -2.5);
}

TEST(JsonRead, StringsKeepEmbeddedNul) {
  auto doc = json::parse("\"ab\\u0000cd\"");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->as_string(), std::string("ab\0cd", 5));
}

TEST(JsonWrite, CompactInOrderWithExactReals) {
  json::object_writer w;
  w.add_bool("ok", true);
  w.add_int("n", -12);
  w.add_real("fps", 24.0);
  w.add_real("score", static_cast<double>(85.0f));
  w.add_real("s", static_cast<double>(0.28f));
  w.add_real("r", 30000.0 / 1001.0);
  w.add_string("path", "C:\\a/b \"q\" caf\xC3\xA9\n\x01");
  std::string out;
  ASSERT_TRUE(w.write(out));
  EXPECT_EQ(out,
            "{\"ok\":true,\"n\":-12,\"fps\":24.0,\"score\":85.0,\"s\":0.2800000011920929,"
            "\"r\":29.97002997002997,\"path\":\"C:\\\\a/b \\\"q\\\" caf\xC3\xA9\\n\\u0001\"}");
  char* copy = w.write_malloc();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(out, copy);
  std::free(copy);
}

TEST(JsonWrite, RefusesNonFiniteRealsAndInvalidUtf8) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    json::object_writer w;
    w.add_bool("ok", true);
    w.add_real("x", bad);
    std::string out;
    EXPECT_FALSE(w.write(out));
    EXPECT_EQ(w.write_malloc(), nullptr);
  }
  json::object_writer w;
  w.add_string("error", "cut \xC3");
  std::string out;
  EXPECT_FALSE(w.write(out));
}

TEST(JsonWrite, EmptyObjectAndRoundTrip) {
  json::object_writer empty;
  std::string out;
  ASSERT_TRUE(empty.write(out));
  EXPECT_EQ(out, "{}");
  json::object_writer w;
  w.add_real("v", 0.1);
  w.add_int("big", INT64_MIN);
  ASSERT_TRUE(w.write(out));
  auto doc = json::parse(out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("v")->as_real(), 0.1);
  EXPECT_EQ(doc->find("big")->as_int(), INT64_MIN);
}

}  // namespace
