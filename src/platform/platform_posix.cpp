// POSIX implementation of the platform services (module path, files, loading).
#if defined(__unix__) || defined(__APPLE__)

#include "platform/platform.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

struct module_search {
  const char* wanted;
  std::string found;
};

int visit_object(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<module_search*>(data);
  const char* name = info->dlpi_name;
  if (name == nullptr || name[0] == '\0') return 0;
  const char* base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  if (std::strcmp(base, search->wanted) == 0) {
    search->found = name;
    return 1;
  }
  return 0;
}

}  // namespace

const char* library_file_name() { return "libquorvane-morvic.so"; }

std::string module_path(const char* module_file_name) {
  if (module_file_name != nullptr) {
    module_search search{module_file_name, {}};
    dl_iterate_phdr(visit_object, &search);
    if (!search.found.empty()) {
      // dlopen keeps the path as given; make it absolute like the loader's own answer.
      if (search.found[0] != '/') {
        char* real = realpath(search.found.c_str(), nullptr);
        if (real != nullptr) {
          search.found = real;
          std::free(real);
        }
      }
      return search.found;
    }
  }
  std::string exe(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return {};
  exe.resize(static_cast<size_t>(n));
  return exe;
}

bool path_exists(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  struct stat st;
  return stat(path, &st) == 0;
}

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  std::string result = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
  if (result.back() != '/') result.push_back('/');
  return result;
}

const char* null_device() { return "/dev/null"; }

int process_id() { return static_cast<int>(getpid()); }

bool remove_file(const char* path) { return path != nullptr && unlink(path) == 0; }

long long file_size(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

// File names here are bytes with no encoding of their own; UTF-8 is the usual one.
std::string native_text_to_utf8(std::string_view text) { return std::string(text); }

void* library_open(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* library_symbol(void* handle, const char* name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  return dlsym(handle, name);
}

void library_close(void* handle) {
  if (handle != nullptr) dlclose(handle);
}

// ---- Private working directories ------------------------------------------------------

std::string make_private_dir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + prefix + "XXXXXX";
  // mkdtemp creates the directory with mode 0700 and never follows an existing name.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  pattern.push_back('/');
  return pattern;
}

bool remove_dir(const char* path) { return path != nullptr && rmdir(path) == 0; }

}  // namespace platform

#endif
