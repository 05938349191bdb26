// The JSON module's reading and writing rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json.h"
#include "test_support.h"

namespace {

TEST(JsonRead, AcceptsAndRejectsWholeTexts) {
  struct row {
    const char* text;
    bool ok;
  };
  // Only one complete JSON value, with optional whitespace around it, passes. Empty text,
  // comments, single quotes, leading zeros, NaN, Infinity, overflowing numbers, a byte-order mark
  // and bytes that are not UTF-8 all fail.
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
    // Only success or failure is checked here, as a null or non-null tree.
    EXPECT_EQ(json::parse(r.text) != nullptr, r.ok) << r.text;
  }
}

TEST(JsonRead, FirstDuplicateCountsAndLookupIsExact) {
  auto doc = json::parse("{\"a\":1,\"A\":2,\"a\":3,\"n\":{\"a\":4}}");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->find("a"));
  // The first "a" wins over the later 3, and "A" is a separate key.
  EXPECT_EQ(doc->find("a")->as_int(), 1);
  EXPECT_EQ(doc->find("A")->as_int(), 2);
  // Lookup matches whole keys byte for byte, so a trailing blank finds nothing.
  EXPECT_EQ(doc->find("a "), nullptr);
  EXPECT_EQ(doc->find("n")->find("a")->as_int(), 4);
  // The repeated key is still kept as a member, so there are four members even though find reaches
  // only the first "a".
  EXPECT_EQ(doc->members().size(), 4u);
}

TEST(JsonRead, NumberKinds) {
  struct row {
    const char* text;
    json::kind kind;
  };
  // A whole number is integer while it fits a signed 64-bit value and unsigned_integer up to 2^64
  // - 1; beyond that it is real. Any fraction or exponent makes real even when the value is whole,
  // as in 4.0 and 4e0.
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

// Depth 2 gives "[[]]".
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each level is an object with key "a"; depth 2 gives {"a":{"a":1}}.
std::string nested_objects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(depth, '}');
}

TEST(JsonRead, NestingBeyondTheLimitIsNotJson) {
  // At nesting_limit both forms parse; one level more is refused.
  EXPECT_TRUE(json::parse(nested_arrays(json::nesting_limit)));
  EXPECT_TRUE(json::parse(nested_objects(json::nesting_limit)));
  EXPECT_FALSE(json::parse(nested_arrays(json::nesting_limit + 1)));
  EXPECT_FALSE(json::parse(nested_objects(json::nesting_limit + 1)));
  // Depth counts the open containers, not how many there are.
  std::string wide = "[";
  // Each element is nesting_limit - 1 deep inside the outer array, so the deepest point is exactly
  // the limit. 2 * nesting_limit such elements plus the final 0 make 2 * nesting_limit + 1
  // elements.
  for (size_t i = 0; i < 2 * json::nesting_limit; ++i) wide += nested_arrays(json::nesting_limit - 1) + ",";
  wide += "0]";
  auto doc = json::parse(wide);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->elements().size(), 2 * json::nesting_limit + 1);
}

// Texts far deeper than the limit fail on the main thread's stack and on a 256 KiB one (a
// job worker's); a tree at the limit, wide and deep, is released there too.
TEST(JsonRead, DeepTextsOnSmallStacks) {
  // Unclosed brackets, a million closed levels, half a million objects, and arrays around an
  // unclosed object, all far beyond the limit.
  const std::string texts[] = {
      std::string(1000000, '['),
      nested_arrays(1000000),
      nested_objects(500000),
      std::string(300000, '[') + "{\"a\":" + std::string(300000, '['),
  };
  std::string at_limit = "[";
  // 200 wide elements, each at the limit inside the outer array.
  for (int i = 0; i < 200; ++i) at_limit += nested_objects(json::nesting_limit - 1) + ",";
  at_limit += nested_arrays(json::nesting_limit - 1) + "]";
  auto check = [&] {
    for (const std::string& text : texts) EXPECT_FALSE(json::parse(text)) << text.substr(0, 16);
    auto doc = json::parse(at_limit);
    EXPECT_TRUE(doc);
    // The tree is released inside check, so in the second run the release also happens on the
    // small stack.
    doc.reset();
  };
  check();
  // 256 * 1024 bytes is the 256 KiB stack; false here means the thread never started.
  EXPECT_TRUE(test_support::run_on_stack(256 * 1024, check));
}

TEST(JsonWrite, CompactInOrderWithExactReals) {
  json::object_writer w;
  w.add_bool("ok", true);
  w.add_int("n", -12);
  w.add_real("fps", 24.0);
  // A float widened to double is written with the double's digits: 85.0f is exact, while 0.28f
  // prints as 0.2800000011920929, not 0.28.
  w.add_real("score", static_cast<double>(85.0f));
  w.add_real("s", static_cast<double>(0.28f));
  w.add_real("r", 30000.0 / 1001.0);
  w.add_string("path", "C:\\a/b \"q\" caf\xC3\xA9\n\x01");
  std::string out;
  ASSERT_TRUE(w.write(out));
  // Members come in the order added, with no spaces. Backslash, quote, newline and the 0x01 byte
  // are escaped, while the slash and the UTF-8 é stay as they are.
  EXPECT_EQ(out,
            "{\"ok\":true,\"n\":-12,\"fps\":24.0,\"score\":85.0,\"s\":0.2800000011920929,"
            "\"r\":29.97002997002997,\"path\":\"C:\\\\a/b \\\"q\\\" caf\xC3\xA9\\n\\u0001\"}");
  // write_malloc gives the same text in a malloc'd buffer, which the caller frees with std::free.
  char* copy = w.write_malloc();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(out, copy);
  std::free(copy);
}

TEST(JsonWrite, RefusesNonFiniteReals) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    json::object_writer w;
    w.add_bool("ok", true);
    // One non-finite member makes the whole object unwritable through both write and write_malloc.
    w.add_real("x", bad);
    std::string out;
    EXPECT_FALSE(w.write(out));
    EXPECT_EQ(w.write_malloc(), nullptr);
  }
}

// Numbers as ECMAScript writes them, a whole value keeping ".0", no "+" in an exponent.
TEST(JsonWrite, RealsInNumberToTextForm) {
  struct row {
    double value;
    const char* text;
  };
  // Plain decimals run from 0.000001 up to 1e20, written as 100000000000000000000.0. From 1e21 up
  // and below 1e-6 the exponent form takes over. Digits are the shortest that read back as the
  // same double, as in 29.97002997002997.
  const row rows[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {24.0, "24.0"},
      {-3.0, "-3.0"},
      {100000.0, "100000.0"},
      {123456.5, "123456.5"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {0.000001, "0.000001"},
      {-0.0000015, "-0.0000015"},
      {1e20, "100000000000000000000.0"},
      {123456789012345680000.0, "123456789012345680000.0"},
      {1e21, "1e21"},
      {1.5e21, "1.5e21"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {30000.0 / 1001.0, "29.97002997002997"},
      {static_cast<double>(0.28f), "0.2800000011920929"},
  };
  for (const row& r : rows) {
    json::object_writer w;
    w.add_real("v", r.value);
    std::string out;
    ASSERT_TRUE(w.write(out));
    EXPECT_EQ(out, std::string("{\"v\":") + r.text + "}") << r.text;
    // Every form reads back as the same number.
    auto doc = json::parse(out);
    ASSERT_TRUE(doc) << out;
    // EXPECT_EQ on doubles compares exactly, so each written form must parse back to the identical
    // value.
    EXPECT_EQ(doc->find("v")->as_real(), r.value) << out;
  }
}

// A text in an 8-bit code page, or cut inside a character, is still written: each byte
// that belongs to no valid sequence becomes U+FFFD, and the document stays valid JSON.
TEST(JsonWrite, BytesOutsideUtf8BecomeReplacementCharacters) {
  struct row {
    const char* text;
    const char* written;
  };
  // Each byte outside a valid sequence gets its own U+FFFD: the overlong pair, the surrogate and
  // the beyond-range sequence become two, three and four replacements. The valid é and the
  // four-byte character after them pass unchanged.
  const row rows[] = {
      {"latin\xE9.mp4", "latin\xEF\xBF\xBD.mp4"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // a three-byte sequence cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"\xFF" "caf\xC3\xA9 \xF0\x9F\x8E\xA5", "\xEF\xBF\xBD" "caf\xC3\xA9 \xF0\x9F\x8E\xA5"},
  };
  for (const row& r : rows) {
    json::object_writer w;
    w.add_bool("ok", false);
    w.add_string("error", r.text);
    std::string out;
    ASSERT_TRUE(w.write(out));
    EXPECT_EQ(out, std::string("{\"ok\":false,\"error\":\"") + r.written + "\"}");
    // The written text must also pass the reader, which refuses invalid UTF-8.
    EXPECT_TRUE(json::parse(out)) << out;
  }
}

TEST(JsonWrite, EmptyObjectAndRoundTrip) {
  json::object_writer empty;
  std::string out;
  ASSERT_TRUE(empty.write(out));
  EXPECT_EQ(out, "{}");
  json::object_writer w;
  w.add_real("v", 0.1);
  w.add_int("big", INT64_MIN);
  // out already holds "{}". The parse below succeeds only if write replaced it, because "{}"
  // followed by a second object is refused as trailing text.
  ASSERT_TRUE(w.write(out));
  auto doc = json::parse(out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("v")->as_real(), 0.1);
  // INT64_MIN keeps its full value through write and parse as an integer.
  EXPECT_EQ(doc->find("big")->as_int(), INT64_MIN);
}

}  // namespace
