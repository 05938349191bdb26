// JSON reading and writing with the rules the library relies on: strict standard JSON,
// the first of duplicate member names counts, compact output in insertion order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

enum class kind { null, boolean, integer, unsigned_integer, real, string, array, object };

// Arrays and objects nested deeper than this make a text invalid. The texts the library reads
// (options, ffprobe's output) nest a handful of levels; the limit keeps a hostile text from
// building a tree whose depth would matter to any stack.
inline constexpr size_t nesting_limit = 512;

class value {
 public:
  value() = default;
  value(value&&) noexcept = default;
  value& operator=(value&&) noexcept = default;
  // Releases the tree below without recursion.
  ~value();

  kind type() const { return kind_; }
  bool is_object() const { return kind_ == kind::object; }
  bool is_array() const { return kind_ == kind::array; }
  bool is_string() const { return kind_ == kind::string; }
  bool is_true() const { return kind_ == kind::boolean && boolean_; }
  // Integer: written without fraction or exponent, within the signed or unsigned 64-bit range.
  bool is_integer() const { return kind_ == kind::integer || kind_ == kind::unsigned_integer; }
  bool is_number() const { return is_integer() || kind_ == kind::real; }

  bool as_bool() const { return boolean_; }
  int64_t as_int() const { return integer_; }             // signed integers
  uint64_t as_uint() const { return unsigned_; }          // unsigned integers
  double as_real() const { return real_; }                 // reals
  double as_number() const;                                // any number as a double
  const std::string& as_string() const { return text_; }  // may hold NUL characters

  // The first member named exactly `key`; null when absent or when this is not an object.
  const value* find(std::string_view key) const;
  const std::vector<std::pair<std::string, value>>& members() const { return members_; }
  const std::vector<value>& elements() const { return elements_; }

 private:
  friend class builder;
  kind kind_ = kind::null;
  bool boolean_ = false;
  int64_t integer_ = 0;
  uint64_t unsigned_ = 0;
  double real_ = 0.0;
  std::string text_;
  std::vector<std::pair<std::string, value>> members_;
  std::vector<value> elements_;
};

// Parses one JSON value with only white space around it. Null for any failure: invalid
// syntax or UTF-8, comments, trailing commas, NaN/Infinity, trailing text, nesting deeper
// than `nesting_limit`, out of memory.
std::unique_ptr<value> parse(std::string_view text);

// Builds one compact JSON object, members in the order added.
class object_writer {
 public:
  void add_bool(std::string_view key, bool v);
  void add_int(std::string_view key, int64_t v);
  // Written as ECMAScript writes numbers, a whole value keeping ".0": plain decimal when
  // 1e-6 <= |v| < 1e21 (100000.0, 0.000001), else the shortest digits with an exponent that
  // carries no "+" (1e21, 1.5e-7).
  void add_real(std::string_view key, double v);
  // Each byte that is not part of a valid UTF-8 sequence is written as U+FFFD.
  void add_string(std::string_view key, std::string_view v);
  // The text, or false when a real is not finite.
  bool write(std::string& out) const;
  // The text on the C heap (release with free), or null when it cannot be written.
  char* write_malloc() const;

 private:
  std::vector<std::string> parts_;  // "key":value, already encoded
  bool ok_ = true;
};

}  // namespace json
