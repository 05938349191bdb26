// Model files that must not load: each fails cleanly, for its own reason, and creating an
// upscaler from it gives null. Also replays the fuzz corpus through the loader.
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "model_files.h"
#include "rrdb_model.h"
#include "stable-diffusion.h"

namespace {

using namespace esrgan_test;

// Returns the loader's error text, or "(loaded)" on success, so the tests compare strings for both
// outcomes.
std::string load_error(const std::vector<uint8_t>& bytes) {
  esrgan::rrdb_model model;
  std::string error;
  if (esrgan::load_rrdb_model(bytes, model, error)) return "(loaded)";
  return error;
}

// Goes through the public C entry point. free_upscaler_ctx deletes the context, and deleting null
// does nothing, so this is the same for both outcomes.
bool public_load_fails(const std::string& path) {
  upscaler_ctx_t* ctx = new_upscaler_ctx(path.c_str(), false, 2, 512, "cpu", "cpu");
  free_upscaler_ctx(ctx);
  return ctx == nullptr;
}

tensor_list small_model() { return make_rrdb(4, 4, 1, 2, 1); }

tensor_list without(tensor_list t, const std::string& name) {
  std::erase_if(t, [&](const named_tensor& x) { return x.name == name; });
  return t;
}

// Wraps raw pickle bytes in a zip as model/data.pkl with no storages, so only the pickle reader's
// checks are reached.
std::string pickle_zip(const std::string& pickle) {
  temp_dir dir;
  write_zip(dir.file("p.pth"), {{"model/data.pkl", pickle}});
  auto bytes = read_bytes(dir.file("p.pth"));
  return std::string(bytes.begin(), bytes.end());
}

// `edit` may change the zip entries before they are written, such as dropping or truncating one.
std::string pth(const tensor_list& t, const pickle_options& options = {},
                const std::function<void(std::vector<zip_entry>&)>& edit = nullptr) {
  auto entries = pth_entries(t, options);
  if (edit) edit(entries);
  temp_dir dir;
  write_zip(dir.file("m.pth"), entries);
  auto bytes = read_bytes(dir.file("m.pth"));
  return std::string(bytes.begin(), bytes.end());
}

struct bad_model {
  const char* what;
  std::string bytes;
  const char* reason;  // a part of the loader's error text
};

std::vector<bad_model> bad_models() {
  const tensor_list t = small_model();
  const std::string valid = pth(t);
  pickle_options foreign_rebuild;
  // A rebuild function that is not among the globals the reader knows, so the pickle itself is
  // refused.
  foreign_rebuild.rebuild = "builtins\neval";
  pickle_options transposed;
  transposed.transposed_first = true;
  pickle_options half_storage_named_oddly;
  half_storage_named_oddly.storage = "IntStorage";

  tensor_list wrong_shape = t;
  for (auto& x : wrong_shape) {
    if (x.name == "conv_body.weight") {
      // Sixteen values match the new 4x4x1x1 shape, so the data stays consistent and only the
      // network's shape check fails.
      x.shape = {4, 4, 1, 1};
      x.values.resize(16);
    }
  }
  // With three blocks, removing body.1 leaves body.0 and body.2, a gap in the numbering.
  tensor_list gap = make_rrdb(4, 4, 3, 2, 1);
  std::erase_if(gap, [](const named_tensor& x) { return x.name.starts_with("body.1."); });

  std::string bad_dtype = safetensors_bytes(t, "F32");
  // Both quoted names are five bytes long, so the header keeps its declared length and only the
  // dtype check fails.
  bad_dtype.replace(bad_dtype.find("\"F32\""), 5, "\"I32\"");
  std::string short_safetensors = safetensors_bytes(t, "F32");
  short_safetensors.resize(short_safetensors.size() - 4);
  std::string huge_header = safetensors_bytes(t, "F32");
  // safetensors begins with an 8-byte little-endian header length, so setting one of its high
  // bytes makes the length far larger than the file.
  huge_header[5] = '\x7f';

  // The zip edits pick entries by their place in pth_entries' order, so each expected reason
  // depends on that order. The strings given explicit lengths keep their embedded zero bytes.
  return {
      {"empty file", "", "too short"},
      {"garbage bytes", std::string(4096, '\x5a'), "safetensors header"},
      {"truncated zip", valid.substr(0, valid.size() / 2), "not a readable zip"},
      {"zip without a pickle", pth(t, {}, [](auto& e) { e.erase(e.begin()); }), "no data.pkl"},
      {"pickle calling os.system", pickle_zip(std::string("\x80\x02" "cos\nsystem\n" "X\x02\0\0\0" "ls" "\x85R.", 23)),
       "names a global"},
      {"tensors rebuilt by eval", pth(t, foreign_rebuild), "names a global"},
      {"an opcode outside a state dict (INST)", pickle_zip("\x80\x02(ios\nsystem\n."), "opcode"},
      {"an opcode outside a state dict (NEWOBJ)", pickle_zip(std::string("\x80\x02}q\x00)\x81.", 8)), "opcode"},
      {"a pickle without its end", pickle_zip("\x80\x02}"), "no end mark"},
      {"an unknown storage type", pth(t, half_storage_named_oddly), "names a global"},
      {"a non-contiguous tensor", pth(t, transposed), "not contiguous"},
      {"a wrong shape", pth(wrong_shape), "wrong shape: conv_body"},
      {"a missing tensor", pth(without(t, "body.0.rdb2.conv3.bias")), "lacks a tensor the network needs: body.0.rdb2.conv3"},
      {"no conv_last", pth(without(t, "conv_last.weight")), "conv_last"},
      {"conv_up2 without conv_up1",
       pth(without(without(make_rrdb(4, 4, 1, 4, 1), "conv_up1.weight"), "conv_up1.bias")), "RRDB network"},
      {"a gap in the block numbers", pth(gap), "RRDB network"},
      {"a missing storage entry", pth(t, {}, [](auto& e) { e.erase(e.begin() + 4); }), "storage is missing"},
      {"a short storage entry", pth(t, {}, [](auto& e) { e[4].bytes.resize(e[4].bytes.size() - 4); }),
       "wrong size"},
      {"big-endian storages", pth(t, {}, [](auto& e) { e[1].bytes = "big"; }), "big-endian"},
      {"safetensors with integer tensors", bad_dtype, "F32, F16 or BF16"},
      {"safetensors cut short", short_safetensors, "byte range"},
      {"safetensors header past the end", huge_header, "safetensors header"},
  };
}

// Each bad model is checked two ways: the loader must give the expected reason, and the public
// entry point must return null for the same bytes read from a file.
TEST(Loader, MalformedModelsFailCleanly) {
  temp_dir dir;
  for (const auto& m : bad_models()) {
    SCOPED_TRACE(m.what);
    std::vector<uint8_t> bytes(m.bytes.begin(), m.bytes.end());
    // Streaming the actual error shows what the loader said when the expected reason is not in it.
    EXPECT_NE(load_error(bytes).find(m.reason), std::string::npos) << load_error(bytes);
    ASSERT_TRUE(write_bytes(dir.file("bad"), m.bytes));
    EXPECT_TRUE(public_load_fails(dir.file("bad")));
  }
}

TEST(Loader, UnreadablePathsFail) {
  temp_dir dir;
  EXPECT_TRUE(public_load_fails(dir.file("missing.pth")));
  EXPECT_TRUE(public_load_fails(dir.file("")));
  // A null path returns null before the filesystem is touched.
  EXPECT_EQ(new_upscaler_ctx(nullptr, false, 2, 512, "cpu", "cpu"), nullptr);
}

TEST(Loader, TruncatedRealFilesFail) {
  // Cut a shipped model at several points: inside the pickle, inside a storage, just short
  // of the central directory.
  auto bytes = read_bytes(models_dir() + "/tiny-rrdb-x4-fp16.pth");
  // A file this large makes every cut point below distinct and strictly inside the file.
  ASSERT_GT(bytes.size(), 100000u);
  for (size_t keep : {size_t{100}, size_t{3000}, bytes.size() / 2, bytes.size() - 30}) {
    SCOPED_TRACE(keep);
    EXPECT_NE(load_error(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep))),
              "(loaded)");
  }
  auto st = read_bytes(models_dir() + "/tiny-rrdb-x4.safetensors");
  // Losing only the last byte must already be detected.
  st.resize(st.size() - 1);
  EXPECT_NE(load_error(st), "(loaded)");
}

// The seeds of the fuzz corpus: small models of every accepted shape of file. Each must load;
// with ESRGAN_WRITE_CORPUS set to a folder they are written there too.
TEST(LoaderCorpus, SeedsLoad) {
  tensor_list t = make_rrdb(2, 2, 1, 2, 3);
  // Rounding to bfloat16 first lets the bf16 seeds hold the same values as the f32 ones.
  round_to_bfloat16(t);
  pickle_options wrapped;
  // The state dict is nested under params_ema with metadata beside it, so the wrapped lookup path
  // is exercised.
  wrapped.params_ema = true;
  wrapped.metadata = true;
  pickle_options bf16;
  bf16.storage = "BFloat16Storage";
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"valid-flat.pth", pth(t)},
      {"valid-wrapped.pth", pth(t, wrapped)},
      {"valid-bf16.pth", pth(t, bf16)},
      {"valid-f32.safetensors", safetensors_bytes(t, "F32")},
      {"valid-bf16.safetensors", safetensors_bytes(t, "BF16")},
  };
  const char* out = std::getenv("ESRGAN_WRITE_CORPUS");
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(load_error(std::vector<uint8_t>(bytes.begin(), bytes.end())), "(loaded)");
    if (out != nullptr) {
      ASSERT_TRUE(write_bytes(std::string(out) + "/" + name, bytes));
    }
  }
}

// Every file the fuzzer kept goes through the same entry as under the fuzzer; the seeds named
// valid-* must load, the rest may fail but only cleanly.
TEST(LoaderCorpus, Replays) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ESRGAN_CORPUS_DIR)) {
    // Subfolders and other non-regular entries are not part of the corpus.
    if (!entry.is_regular_file()) continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    // For files not named valid-*, returning an error without crashing is the whole check.
    std::string error = load_error(read_bytes(entry.path().string()));
    if (entry.path().filename().string().starts_with("valid-")) {
      EXPECT_EQ(error, "(loaded)");
    }
  }
  // At least as many files as the seeds written above, so an empty or wrong folder fails instead
  // of passing vacuously.
  EXPECT_GE(files, 5u);
}

}  // namespace
