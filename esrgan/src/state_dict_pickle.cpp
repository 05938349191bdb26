// The restricted unpickler for saved state dicts. Objects live in one arena and refer to each
// other by index, so a hostile pickle can build cycles or deep nests without recursion, leaks
// or crashes; anything outside the small vocabulary below ends the read with a reason.
#include "state_dict_pickle.h"

#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>

namespace esrgan {
namespace {

constexpr char k_truncated[] = "the pickle ends early";
constexpr char k_bad_opcode[] = "the pickle uses an opcode outside a saved state dict";
constexpr char k_bad_global[] = "the pickle names a global outside a saved state dict";
constexpr char k_stack[] = "the pickle stack is inconsistent";
constexpr char k_memo[] = "the pickle refers to a memo entry it never stored";
constexpr char k_bad_reduce[] = "the pickle calls a global with arguments it does not take";
constexpr char k_bad_persistent[] = "the pickle holds a persistent id that is not a tensor storage";
constexpr char k_bad_build[] = "the pickle sets state on an object that is not a dict";
constexpr char k_bad_container[] = "the pickle adds items to an object of the wrong kind";
constexpr char k_no_state_dict[] = "the pickle holds no state dict";
constexpr char k_not_contiguous[] = "a tensor is not contiguous";
constexpr char k_bad_tensor[] = "a tensor's storage, offset or shape is invalid";
constexpr char k_no_stop[] = "the pickle has no end mark";
constexpr char k_big_integer[] = "the pickle holds an integer wider than 64 bits";

enum class kind : uint8_t { none, boolean, integer, real, string, tuple, list, dict, global, storage, tensor };

// The globals a state dict needs; everything else is refused when it is named.
enum class global_id : uint8_t { rebuild_tensor_v2, ordered_dict, float_storage, half_storage, bfloat16_storage };

// One pickle value. Values point to each other only by arena index, so objects linked into a cycle
// through the memo own nothing and are freed together with the arena.
struct object {
  kind k = kind::none;
  int64_t integer = 0;           // integer, boolean; global: its global_id
  std::string text;              // string
  std::vector<size_t> items;     // tuple, list; dict as key, value, key, value...
  tensor_record tensor;          // storage (key, type, elements) and tensor
};

// Executes a pickle one opcode at a time. It keeps a value stack of arena indices, a stack of mark
// positions and a memo from keys to indices. run leaves the index of the final value, and that
// value stays readable through at() while the unpickler lives.
class unpickler {
 public:
  explicit unpickler(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Reading stops at STOP ('.'). Running out of bytes before STOP is an error, and STOP requires
  // exactly one value on the stack and no open mark.
  bool run(size_t& result, std::string& error) {
    while (true) {
      uint8_t op = 0;
      if (!byte(op)) return fail(error, k_no_stop);
      if (op == '.') {
        if (stack_.size() != 1 || !marks_.empty()) return fail(error, k_stack);
        result = stack_.back();
        return true;
      }
      const char* why = step(op);
      if (why != nullptr) return fail(error, why);
    }
  }

  // Indices come from run's result or from the items of objects already in the arena, and objects
  // are never removed.
  const object& at(size_t index) const { return arena_[index]; }

 private:
  static bool fail(std::string& error, const char* why) {
    error = why;
    return false;
  }

  bool byte(uint8_t& out) {
    if (pos_ >= bytes_.size()) return false;
    out = bytes_[pos_++];
    return true;
  }

  // Written as size - pos < n rather than pos + n > size, so a huge n cannot wrap the sum; pos_
  // never passes bytes_.size().
  bool take(size_t n, const uint8_t*& out) {
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.data() + pos_;
    pos_ += n;
    return true;
  }

  // Each call here passes an n of at most 8. Bytes 34 12 give 0x1234.
  bool little(size_t n, uint64_t& out) {
    const uint8_t* p = nullptr;
    if (!take(n, p)) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out |= uint64_t{p[i]} << (8 * i);
    return true;
  }

  // The arena only grows, so the returned index names this object for the rest of the read.
  size_t make(kind k) {
    arena_.push_back(object{});
    arena_.back().k = k;
    return arena_.size() - 1;
  }

  size_t make_integer(int64_t v) {
    size_t i = make(kind::integer);
    arena_[i].integer = v;
    return i;
  }

  // Stops at the innermost mark, so no opcode can consume values that belong to an enclosing
  // MARK's group.
  bool pop(size_t& out) {
    if (stack_.size() <= floor()) return false;
    out = stack_.back();
    stack_.pop_back();
    return true;
  }

  // Items above the innermost mark may be popped; the mark itself may not.
  size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }

  // Takes every value pushed since the innermost mark, in push order, and removes them together
  // with the mark.
  bool pop_mark(std::vector<size_t>& items) {
    if (marks_.empty()) return false;
    size_t mark = marks_.back();
    marks_.pop_back();
    items.assign(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
    stack_.resize(mark);
    return true;
  }

  // The length prefix is 1 or 4 little-endian bytes. n is compared with the whole input before the
  // cast, so it fits size_t before take checks what remains. The bytes are kept as they are,
  // without decoding.
  const char* push_string(size_t length_bytes) {
    uint64_t n = 0;
    const uint8_t* p = nullptr;
    if (!little(length_bytes, n) || n > bytes_.size() || !take(static_cast<size_t>(n), p)) return k_truncated;
    size_t i = make(kind::string);
    arena_[i].text.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    stack_.push_back(i);
    return nullptr;
  }

  // All n values must lie above the innermost mark. With a mark at height 2 and three values on
  // the stack, TUPLE2 fails.
  const char* push_tuple(size_t n) {
    if (stack_.size() < floor() + n) return k_stack;
    size_t t = make(kind::tuple);
    arena_[t].items.assign(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
    stack_.resize(stack_.size() - n);
    stack_.push_back(t);
    return nullptr;
  }

  // Reads the module and the attribute, each ending at a newline and capped at 256 characters. It
  // joins them with a newline and compares the result with the five allowed pairs, so nothing is
  // ever imported or looked up by name.
  const char* global() {
    std::string names[2];
    for (auto& name : names) {
      while (true) {
        uint8_t c = 0;
        if (!byte(c)) return k_truncated;
        if (c == '\n') break;
        name.push_back(static_cast<char>(c));
        if (name.size() > 256) return k_bad_global;
      }
    }
    static const std::pair<const char*, global_id> allowed[] = {
        {"torch._utils\n_rebuild_tensor_v2", global_id::rebuild_tensor_v2},
        {"collections\nOrderedDict", global_id::ordered_dict},
        {"torch\nFloatStorage", global_id::float_storage},
        {"torch\nHalfStorage", global_id::half_storage},
        {"torch\nBFloat16Storage", global_id::bfloat16_storage},
    };
    std::string full = names[0] + "\n" + names[1];
    for (const auto& [name, id] : allowed) {
      if (full == name) {
        size_t g = make(kind::global);
        arena_[g].integer = static_cast<int64_t>(id);
        stack_.push_back(g);
        return nullptr;
      }
    }
    return k_bad_global;
  }

  bool is_global(size_t i, global_id id) const {
    return arena_[i].k == kind::global && arena_[i].integer == static_cast<int64_t>(id);
  }

  bool integer_of(size_t i, int64_t& out) const {
    if (arena_[i].k != kind::integer) return false;
    out = arena_[i].integer;
    return true;
  }

  // ('storage', <storage type>, key, location, element count)
  const char* persistent_id() {
    // The location item is not examined. The element count must be an integer from 0 to 2^40.
    size_t pid = 0;
    if (!pop(pid)) return k_stack;
    const object& t = arena_[pid];
    if (t.k != kind::tuple || t.items.size() != 5) return k_bad_persistent;
    const object& tag = arena_[t.items[0]];
    const object& key = arena_[t.items[2]];
    if (tag.k != kind::string || tag.text != "storage" || key.k != kind::string) return k_bad_persistent;
    element_type type;
    if (is_global(t.items[1], global_id::float_storage)) {
      type = element_type::f32;
    } else if (is_global(t.items[1], global_id::half_storage)) {
      type = element_type::f16;
    } else if (is_global(t.items[1], global_id::bfloat16_storage)) {
      type = element_type::bf16;
    } else {
      return k_bad_persistent;
    }
    int64_t count = 0;
    if (!integer_of(t.items[4], count) || count < 0 || count > (int64_t{1} << 40)) return k_bad_persistent;
    std::string storage_key = key.text;  // copied before the arena grows and moves `key`
    size_t s = make(kind::storage);
    arena_[s].tensor.storage_key = std::move(storage_key);
    arena_[s].tensor.type = type;
    arena_[s].tensor.storage_elements = static_cast<uint64_t>(count);
    stack_.push_back(s);
    return nullptr;
  }

  // _rebuild_tensor_v2(storage, offset, size, stride, requires_grad, hooks[, metadata])
  const char* rebuild_tensor(const std::vector<size_t>& args) {
    // Contiguity is checked from the last dimension inward. The expected stride starts at 1 and is
    // multiplied by each size, so shape {64, 3, 3, 3} needs strides {27, 9, 3, 1}. A dimension of
    // size 1 may carry any stride.
    if (args.size() < 6 || args.size() > 7 || arena_[args[0]].k != kind::storage) return k_bad_reduce;
    const object& sizes = arena_[args[2]];
    const object& strides = arena_[args[3]];
    int64_t offset = 0;
    if (!integer_of(args[1], offset) || offset < 0) return k_bad_tensor;
    if (sizes.k != kind::tuple || strides.k != kind::tuple || sizes.items.size() != strides.items.size() ||
        sizes.items.size() > 8)
      return k_bad_tensor;
    tensor_record record = arena_[args[0]].tensor;
    record.storage_offset = static_cast<uint64_t>(offset);
    int64_t expected_stride = 1;
    for (size_t d = sizes.items.size(); d-- > 0;) {
      int64_t size = 0;
      int64_t stride = 0;
      if (!integer_of(sizes.items[d], size) || !integer_of(strides.items[d], stride) || size < 0 ||
          size > (int64_t{1} << 40))
        return k_bad_tensor;
      if (size != 1 && stride != expected_stride) return k_not_contiguous;
      // Comparing against 2^40 / size before multiplying keeps expected_stride within 2^40, so it
      // cannot overflow int64_t.
      if (size > 0 && expected_stride > (int64_t{1} << 40) / size) return k_bad_tensor;
      // A zero size leaves the expected stride as it is, and a tensor with such a dimension has no
      // elements.
      expected_stride *= size == 0 ? 1 : size;
    }
    record.shape.resize(sizes.items.size());
    // The loop above already checked that every size is an in-range integer.
    for (size_t d = 0; d < sizes.items.size(); ++d) record.shape[d] = arena_[sizes.items[d]].integer;
    uint64_t count = 0;
    // The offset plus the element count must fit in the storage. With 100 storage elements and
    // offset 90, at most 10 elements pass. The offset is checked first, so the subtraction cannot
    // wrap.
    if (!element_count(record.shape, uint64_t{1} << 40, count) || record.storage_offset > record.storage_elements ||
        count > record.storage_elements - record.storage_offset)
      return k_bad_tensor;
    size_t t = make(kind::tensor);
    arena_[t].tensor = std::move(record);
    stack_.push_back(t);
    return nullptr;
  }

  // Pops the argument tuple and then the callable. OrderedDict() with no arguments becomes an
  // empty dict, and _rebuild_tensor_v2 builds a tensor. Any other callable is refused, including
  // the storage globals, which appear only inside persistent ids.
  const char* reduce() {
    size_t args_index = 0;
    size_t callable = 0;
    if (!pop(args_index) || !pop(callable)) return k_stack;
    if (arena_[args_index].k != kind::tuple) return k_bad_reduce;
    std::vector<size_t> args = arena_[args_index].items;
    if (is_global(callable, global_id::ordered_dict)) {
      if (!args.empty()) return k_bad_reduce;
      stack_.push_back(make(kind::dict));
      return nullptr;
    }
    if (is_global(callable, global_id::rebuild_tensor_v2)) return rebuild_tensor(args);
    return k_bad_reduce;
  }

  // Appends key and value pairs to the dict that sits just below them; for SETITEMS, that is just
  // below the mark. SETITEM passes a single pair, and the dict is pushed back so that further
  // items can follow.
  const char* set_items(const std::vector<size_t>& items) {
    size_t target = 0;
    if (items.size() % 2 != 0 || !pop(target)) return k_stack;
    if (arena_[target].k != kind::dict) return k_bad_container;
    // Later keys replace earlier ones; kept as pairs, the reader takes the last match.
    auto& dict = arena_[target].items;
    dict.insert(dict.end(), items.begin(), items.end());
    stack_.push_back(target);
    return nullptr;
  }

  const char* append(const std::vector<size_t>& items) {
    size_t target = 0;
    if (!pop(target)) return k_stack;
    if (arena_[target].k != kind::list) return k_bad_container;
    auto& list = arena_[target].items;
    list.insert(list.end(), items.begin(), items.end());
    stack_.push_back(target);
    return nullptr;
  }

  // Executes one opcode; it returns null on success and otherwise the reason the read ends.
  const char* step(uint8_t op) {
    uint64_t n = 0;
    std::vector<size_t> items;
    switch (op) {
      case 0x80:  // PROTO
        // The protocol number is read and not checked; every opcode below is accepted whatever it
        // says.
        return little(1, n) ? nullptr : k_truncated;
      case '(':  // MARK
        // A mark is the stack height at this moment; pop, pop_mark and push_tuple use it as a
        // floor.
        marks_.push_back(stack_.size());
        return nullptr;
      case '}':  // EMPTY_DICT
        stack_.push_back(make(kind::dict));
        return nullptr;
      case ']':  // EMPTY_LIST
        stack_.push_back(make(kind::list));
        return nullptr;
      case ')':  // EMPTY_TUPLE
        stack_.push_back(make(kind::tuple));
        return nullptr;
      case 'N':  // NONE
        stack_.push_back(make(kind::none));
        return nullptr;
      case 0x88:  // NEWTRUE
      case 0x89: {  // NEWFALSE
        size_t b = make(kind::boolean);
        arena_[b].integer = op == 0x88 ? 1 : 0;
        stack_.push_back(b);
        return nullptr;
      }
      case 'K':  // BININT1
      case 'M':  // BININT2
        // BININT1 and BININT2 are unsigned, so bytes FF FF give 65535.
        if (!little(op == 'K' ? 1 : 2, n)) return k_truncated;
        stack_.push_back(make_integer(static_cast<int64_t>(n)));
        return nullptr;
      case 'J':  // BININT
        if (!little(4, n)) return k_truncated;
        // BININT is signed 32-bit: bytes FF FF FF FF give -1.
        stack_.push_back(make_integer(static_cast<int32_t>(static_cast<uint32_t>(n))));
        return nullptr;
      case 0x8a: {  // LONG1
        uint8_t length = 0;
        if (!byte(length)) return k_truncated;
        if (length > 8) return k_big_integer;
        if (!little(length, n)) return k_truncated;
        // Sign-extends when the top bit of the last byte is set. One byte FF gives -1, and bytes
        // 00 80 give -32768. Eight bytes need no extension, and zero bytes give 0.
        if (length > 0 && length < 8 && (n >> (8 * length - 1)) != 0) n |= ~uint64_t{0} << (8 * length);
        stack_.push_back(make_integer(static_cast<int64_t>(n)));
        return nullptr;
      }
      case 'G': {  // BINFLOAT, big-endian
        const uint8_t* p = nullptr;
        if (!take(8, p)) return k_truncated;
        // Only the kind is recorded; the eight bytes are stepped over.
        stack_.push_back(make(kind::real));
        return nullptr;
      }
      case 'X':  // BINUNICODE
      case 'T':  // BINSTRING
        return push_string(4);
      case 'U':  // SHORT_BINSTRING
        return push_string(1);
      case 'q':  // BINPUT
      case 'r': {  // LONG_BINPUT
        if (!little(op == 'q' ? 1 : 4, n)) return k_truncated;
        // A value under the innermost mark cannot be memoized. The memo stores the index, not a
        // copy, so a later BINGET pushes the very same object.
        if (stack_.size() <= floor()) return k_stack;
        memo_[static_cast<uint32_t>(n)] = stack_.back();
        return nullptr;
      }
      case 'h':  // BINGET
      case 'j': {  // LONG_BINGET
        if (!little(op == 'h' ? 1 : 4, n)) return k_truncated;
        auto it = memo_.find(static_cast<uint32_t>(n));
        // Only keys stored earlier by BINPUT or LONG_BINPUT resolve.
        if (it == memo_.end()) return k_memo;
        stack_.push_back(it->second);
        return nullptr;
      }
      case 't':  // TUPLE
        if (!pop_mark(items)) return k_stack;
        stack_.push_back(make(kind::tuple));
        arena_[stack_.back()].items = std::move(items);
        return nullptr;
      case 0x85:  // TUPLE1
      case 0x86:  // TUPLE2
      case 0x87:  // TUPLE3
        // Opcodes 0x85 to 0x87 take 1 to 3 values.
        return push_tuple(static_cast<size_t>(op - 0x84));
      case 'l':  // LIST
        if (!pop_mark(items)) return k_stack;
        stack_.push_back(make(kind::list));
        arena_[stack_.back()].items = std::move(items);
        return nullptr;
      case 'd':  // DICT
        // DICT needs an even number of values, taken as key, value, key, value.
        if (!pop_mark(items) || items.size() % 2 != 0) return k_stack;
        stack_.push_back(make(kind::dict));
        arena_[stack_.back()].items = std::move(items);
        return nullptr;
      case 'a': {  // APPEND
        size_t item = 0;
        if (!pop(item)) return k_stack;
        return append({item});
      }
      case 'e':  // APPENDS
        if (!pop_mark(items)) return k_stack;
        return append(items);
      case 's': {  // SETITEM
        size_t key = 0;
        size_t value = 0;
        if (!pop(value) || !pop(key)) return k_stack;
        return set_items({key, value});
      }
      case 'u':  // SETITEMS
        if (!pop_mark(items)) return k_stack;
        return set_items(items);
      case 'c':  // GLOBAL
        return global();
      case 'Q':  // BINPERSID
        return persistent_id();
      case 'R':  // REDUCE
        return reduce();
      case 'b': {  // BUILD: a saved state dict carries `_metadata` this way; it is not needed
        size_t state = 0;
        if (!pop(state)) return k_stack;
        // The object receiving the state must be a dict above the mark; the popped state is
        // dropped.
        if (stack_.size() <= floor() || arena_[stack_.back()].k != kind::dict) return k_bad_build;
        return nullptr;
      }
      default:
        return k_bad_opcode;
    }
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  std::deque<object> arena_;  // a deque: growing it leaves references to its objects valid
  std::vector<size_t> stack_;
  std::vector<size_t> marks_;
  // Maps a memo key to the arena index stored under it; a repeated BINPUT overwrites the key.
  std::unordered_map<uint32_t, size_t> memo_;
};

bool fail_with(std::string& error, const char* why) {
  error = why;
  return false;
}

// The value stored under a string key of a dict (the last one when the key repeats).
const object* lookup(const unpickler& u, const object& dict, const char* key) {
  // Scans every pair and keeps the last match, so with repeated keys the value set latest wins.
  const object* found = nullptr;
  for (size_t i = 0; i + 1 < dict.items.size(); i += 2) {
    const object& k = u.at(dict.items[i]);
    if (k.k == kind::string && k.text == key) found = &u.at(dict.items[i + 1]);
  }
  return found;
}

}  // namespace

bool read_state_dict_pickle(std::span<const uint8_t> pickle, std::vector<std::pair<std::string, tensor_record>>& out,
                            std::string& error) {
  // The top value must be a dict. If it holds "params_ema" (looked up first) or "params", the dict
  // under that key is read instead. String keys with tensor values are copied out in pickle order;
  // a repeated key gives one entry per occurrence.
  unpickler u(pickle);
  size_t top = 0;
  if (!u.run(top, error)) return false;
  const object* dict = &u.at(top);
  if (dict->k != kind::dict) return fail_with(error, k_no_state_dict);
  // Only one wrapper is ever unwrapped; "params" counts only when "params_ema" is absent.
  for (const char* wrapper : {"params_ema", "params"}) {
    const object* inner = lookup(u, *dict, wrapper);
    if (inner != nullptr) {
      if (inner->k != kind::dict) return fail_with(error, k_no_state_dict);
      dict = inner;
      break;
    }
  }
  out.clear();
  for (size_t i = 0; i + 1 < dict->items.size(); i += 2) {
    const object& key = u.at(dict->items[i]);
    const object& value = u.at(dict->items[i + 1]);
    // Entries with a non-string key or a non-tensor value are passed over without an error.
    if (key.k != kind::string || value.k != kind::tensor) continue;
    out.emplace_back(key.text, value.tensor);
  }
  return true;
}

}  // namespace esrgan
