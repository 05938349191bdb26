// The JSON module: nlohmann-json's strict parser drives our own document, so that member
// order and the first of duplicate names are kept; the writer is our own compact one.
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

namespace json {

double value::as_number() const {
  switch (kind_) {
    case kind::integer: return static_cast<double>(integer_);
    case kind::unsigned_integer: return static_cast<double>(unsigned_);
    case kind::real: return real_;
    default: return 0.0;
  }
}

value::~value() {
  if (elements_.empty() && members_.empty()) return;
  // Depth first, always at the last child: a child without children is destroyed where it
  // stands (its own destructor then has nothing to do), a child with children is entered.
  // A parsed tree is never deeper than the nesting limit, so the path always fits.
  value* path[nesting_limit];
  size_t depth = 0;
  path[depth++] = this;
  while (depth > 0) {
    value* node = path[depth - 1];
    value* child = nullptr;
    if (!node->elements_.empty()) {
      child = &node->elements_.back();
    } else if (!node->members_.empty()) {
      child = &node->members_.back().second;
    } else {
      --depth;
      continue;
    }
    if ((child->elements_.empty() && child->members_.empty()) || depth == nesting_limit) {
      if (!node->elements_.empty()) {
        node->elements_.pop_back();
      } else {
        node->members_.pop_back();
      }
    } else {
      path[depth++] = child;
    }
  }
}

const value* value::find(std::string_view key) const {
  if (kind_ != kind::object) return nullptr;
  for (const auto& member : members_) {
    if (member.first == key) return &member.second;  // the first member of that name counts
  }
  return nullptr;
}

// Receives the parser's events and builds the document.
class builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit builder(value& root) : root_(root) {}

  bool null() override { return add(value{}); }
  bool boolean(bool v) override {
    value x;
    x.kind_ = kind::boolean;
    x.boolean_ = v;
    return add(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    value x;
    x.kind_ = kind::integer;
    x.integer_ = v;
    return add(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    value x;
    // Values that fit the signed range are signed integers, as the readers expect.
    if (v <= static_cast<uint64_t>(INT64_MAX)) {
      x.kind_ = kind::integer;
      x.integer_ = static_cast<int64_t>(v);
    } else {
      x.kind_ = kind::unsigned_integer;
    }
    x.unsigned_ = v;
    return add(std::move(x));
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return false;  // a number too large for a double fails the text
    value x;
    x.kind_ = kind::real;
    x.real_ = v;
    return add(std::move(x));
  }
  bool string(string_t& v) override {
    value x;
    x.kind_ = kind::string;
    x.text_ = std::move(v);
    return add(std::move(x));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    value x;
    x.kind_ = kind::object;
    return open(std::move(x));
  }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    value x;
    x.kind_ = kind::array;
    return open(std::move(x));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  value* place(value&& x) {
    if (stack_.empty()) {
      root_ = std::move(x);
      return &root_;
    }
    value* parent = stack_.back();
    if (parent->kind_ == kind::object) {
      parent->members_.emplace_back(std::move(pending_key_), std::move(x));
      return &parent->members_.back().second;
    }
    parent->elements_.push_back(std::move(x));
    return &parent->elements_.back();
  }
  bool add(value&& x) {
    place(std::move(x));
    return true;
  }
  bool open(value&& x) {
    if (stack_.size() >= nesting_limit) return false;  // too deep: the text is not accepted
    stack_.push_back(place(std::move(x)));
    return true;
  }

  value& root_;
  // Containers being filled; pointers stay valid because only the innermost one grows.
  std::vector<value*> stack_;
  std::string pending_key_;
};

std::unique_ptr<value> parse(std::string_view text) {
  // A byte-order mark is not JSON.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) return nullptr;
  try {
    auto root = std::make_unique<value>();
    builder sax(*root);
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return nullptr;
    return root;
  } catch (...) {  // out of memory, or any parser complaint
    return nullptr;
  }
}

namespace {

// Length of the valid UTF-8 sequence of two to four bytes that starts at s[i]; 0 when
// there is none (a stray, overlong, surrogate or cut sequence).
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[i];
  size_t extra;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + extra >= s.size()) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  static constexpr uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

// A text in an 8-bit code page, or one cut inside a character, still reaches the reader:
// every byte that is not part of a valid sequence becomes U+FFFD.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t length = utf8_sequence(s, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(s[i]);
        }
    }
    ++i;
  }
  out.push_back('"');
}

// ECMAScript's number-to-text on the shortest digits that read back as `v`, a whole value
// keeping ".0" and an exponent written without "+".
void append_real(std::string& out, double v) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));  // as "-1.5e-07"
  if (!text.empty() && text[0] == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits;
  for (char ch : text.substr(0, e)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exponent = 0;
  std::string_view power = text.substr(e + 1);
  if (!power.empty() && power[0] == '+') power.remove_prefix(1);
  std::from_chars(power.data(), power.data() + power.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // v = 0.digits x 10^n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(n - 1);
  }
}

}  // namespace

void object_writer::add_bool(std::string_view key, bool v) {
  std::string part;
  append_string(part, key);
  part += v ? ":true" : ":false";
  parts_.push_back(std::move(part));
}

void object_writer::add_int(std::string_view key, int64_t v) {
  std::string part;
  append_string(part, key);
  part += ':';
  part += std::to_string(v);
  parts_.push_back(std::move(part));
}

void object_writer::add_real(std::string_view key, double v) {
  if (!std::isfinite(v)) {
    ok_ = false;
    return;
  }
  std::string part;
  append_string(part, key);
  part += ':';
  append_real(part, v);
  parts_.push_back(std::move(part));
}

void object_writer::add_string(std::string_view key, std::string_view v) {
  std::string part;
  append_string(part, key);
  part += ':';
  append_string(part, v);
  parts_.push_back(std::move(part));
}

bool object_writer::write(std::string& out) const {
  if (!ok_) return false;
  // Built apart and moved in: the caller's string is left whole if an allocation throws.
  size_t size = 2 + parts_.size();
  for (const auto& part : parts_) size += part.size();
  std::string text;
  text.reserve(size);
  text.push_back('{');
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) text.push_back(',');
    text += parts_[i];
  }
  text.push_back('}');
  out = std::move(text);
  return true;
}

char* object_writer::write_malloc() const {
  try {
    std::string text;
    if (!write(text)) return nullptr;
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace json
