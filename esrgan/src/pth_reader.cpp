// PyTorch's zip archives: `<name>/data.pkl` describes the state dict, `<name>/data/<key>` hold
// the raw little-endian storages the tensors point into.
#include <zip.h>

#include <algorithm>
#include <memory>

#include "state_dict_pickle.h"
#include "tensor_file.h"

namespace esrgan {
namespace {

// Messages handed back through `error`; each failing return sets one of these, except pickle
// failures, which keep the pickle reader's own message.
constexpr char k_not_zip[] = "the file is not a readable zip archive";
constexpr char k_no_pickle[] = "the archive holds no data.pkl";
constexpr char k_big_endian[] = "the archive stores big-endian tensors";
constexpr char k_entry_unreadable[] = "an archive entry cannot be read";
constexpr char k_missing_storage[] = "a tensor's storage is missing from the archive";
constexpr char k_storage_size[] = "a tensor's storage has the wrong size";

// Bounds an entry's size by what its packed bytes can hold, so a forged header cannot make
// the reader allocate far beyond the file (deflate expands at most about 1032 to 1).
constexpr uint64_t k_max_expansion = 1100;
// 64 << 20 bytes, so data.pkl may be at most 64 MiB.
constexpr uint64_t k_max_pickle_bytes = uint64_t{64} << 20;

// zip_discard closes the read-only archive without writing anything back.
struct archive_closer {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using archive = std::unique_ptr<zip_t, archive_closer>;

struct entry_closer {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Reads one entry whole into `out`, refusing it when the header gives no size, a size above
// `limit`, or no packed size, or more than k_max_expansion times its packed size: a 1000-byte
// packed entry may claim at most 1,101,099 bytes, since 1,101,099 / 1100 is 1000.
bool read_entry(zip_t* z, zip_uint64_t index, uint64_t limit, std::vector<uint8_t>& out) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 || st.size > limit) return false;
  if ((st.valid & ZIP_STAT_COMP_SIZE) == 0 || st.size / k_max_expansion > st.comp_size) return false;
  std::unique_ptr<zip_file_t, entry_closer> file(zip_fopen_index(z, index, 0));
  if (!file) return false;
  out.resize(static_cast<size_t>(st.size));
  uint64_t done = 0;
  // Short reads go round again; a read of 0 or an error before the stated size fails.
  while (done < st.size) {
    zip_int64_t n = zip_fread(file.get(), out.data() + done, st.size - done);
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  // One more read must return nothing, so an entry longer than its header says is refused.
  uint8_t extra = 0;
  return zip_fread(file.get(), &extra, 1) == 0;
}

// `found` tells an absent entry from one that exists but cannot be read; callers pick their error
// message by it.
bool read_named(zip_t* z, const std::string& name, uint64_t limit, std::vector<uint8_t>& out, bool& found) {
  zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
  found = index >= 0;
  return found && read_entry(z, static_cast<zip_uint64_t>(index), limit, out);
}

bool fail(std::string& error, const char* why) {
  error = why;
  return false;
}

}  // namespace

bool read_pth(std::span<const uint8_t> file, tensor_map& out, std::string& error) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // Flag 0: the source borrows the caller's bytes and does not free them.
  zip_source_t* source = zip_source_buffer_create(file.data(), file.size(), 0, &zerr);
  if (source == nullptr) {
    zip_error_fini(&zerr);
    return fail(error, k_not_zip);
  }
  // Once the open succeeds the archive owns the source; on failure it does not, hence the explicit
  // free below.
  archive z(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  zip_error_fini(&zerr);
  if (!z) {
    zip_source_free(source);
    return fail(error, k_not_zip);
  }

  // The archive's folder name is the file name the model was saved under; find it by its pickle.
  std::string prefix;
  zip_int64_t entries = zip_get_num_entries(z.get(), 0);
  zip_int64_t pickle_index = -1;
  for (zip_int64_t i = 0; i < entries && pickle_index < 0; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) continue;
    std::string_view n(name);
    constexpr std::string_view tail = "/data.pkl";
    // Exactly one slash is allowed: "model/data.pkl" (14 chars, slash at 5 = 14 − 9) gives prefix
    // "model/", while "a/b/data.pkl" and "/data.pkl" are passed over.
    if (n.size() > tail.size() && n.ends_with(tail) && n.find('/') == n.size() - tail.size()) {
      prefix = std::string(n.substr(0, n.size() - tail.size() + 1));
      pickle_index = i;
    }
  }
  if (pickle_index < 0) return fail(error, k_no_pickle);

  std::vector<uint8_t> bytes;
  bool found = false;
  // A byteorder entry is optional: absent means little-endian is assumed; present but unreadable
  // fails.
  if (read_named(z.get(), prefix + "byteorder", 16, bytes, found)) {
    if (std::string(bytes.begin(), bytes.end()) != "little") return fail(error, k_big_endian);
  } else if (found) {
    return fail(error, k_entry_unreadable);
  }

  // `bytes` is reused from here on for the pickle and then for each storage.
  if (!read_entry(z.get(), static_cast<zip_uint64_t>(pickle_index), k_max_pickle_bytes, bytes))
    return fail(error, k_entry_unreadable);
  std::vector<std::pair<std::string, tensor_record>> records;
  if (!read_state_dict_pickle(bytes, records, error)) return false;

  // One storage may back several tensors: read each storage once, then let it go.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.second.storage_key < b.second.storage_key; });
  std::string loaded_key;
  bool any_loaded = false;
  // `out` is emptied only now, so a failure above leaves it as it was; a failure below leaves it
  // partly filled.
  out.clear();
  for (auto& [name, record] : records) {
    size_t esize = element_size(record.type);
    // After the sort, records sharing a key sit together, so each storage is read once and `bytes`
    // keeps it for the rest of its group.
    if (!any_loaded || record.storage_key != loaded_key) {
      // The expected size doubles as the read limit, so a larger entry fails inside read_entry and
      // a shorter one is caught just after.
      uint64_t expected = record.storage_elements * esize;
      if (!read_named(z.get(), prefix + "data/" + record.storage_key, expected, bytes, found))
        return fail(error, found ? k_storage_size : k_missing_storage);
      if (bytes.size() != expected) return fail(error, k_storage_size);
      loaded_key = record.storage_key;
      any_loaded = true;
    }
    // Each record sharing the loaded storage must declare the same element count.
    if (bytes.size() != record.storage_elements * esize) return fail(error, k_storage_size);
    uint64_t count = 0;
    element_count(record.shape, record.storage_elements, count);
    tensor t;
    t.shape = record.shape;
    t.values.resize(static_cast<size_t>(count));
    // Converts from the stored element type, starting storage_offset elements into the storage.
    widen(record.type, bytes.data() + record.storage_offset * esize, t.values.size(), t.values.data());
    // A later record with the same name replaces an earlier one.
    out[name] = std::move(t);
  }
  return true;
}

}  // namespace esrgan
