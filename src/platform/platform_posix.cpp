// POSIX implementation of the platform services (module path, files, loading).
#if defined(__unix__) || defined(__APPLE__)

#include "platform/platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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

// The private directories that exist, so that the unload can remove what a run still holds.
// Never destroyed: running work may make or remove a directory while the process ends.
struct private_dir_table {
  std::mutex lock;
  std::vector<std::string> made;  // guarded by lock; paths without their final separator
  bool closed = false;            // guarded by lock; set by the unload
  // A forked copy of the host that ends must not remove what the process it came from uses.
  const pid_t owner = getpid();
};

private_dir_table& private_dirs() {
  static private_dir_table* table = new private_dir_table;
  return *table;
}

std::string without_final_separator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Deletes the entries of a directory (never following a link: unlinkat removes the link
// itself), then the directory.
void remove_dir_with_files(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
    } else {
      while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        unlinkat(dirfd(dir), entry->d_name, 0);
      }
      closedir(dir);
    }
  }
  rmdir(path.c_str());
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

bool folder_exists(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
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

bool same_file(const char* a, const char* b) {
  if (a == nullptr || b == nullptr || a[0] == '\0' || b[0] == '\0') return false;
  if (std::strcmp(a, b) == 0) return true;
  struct stat first;
  struct stat second;
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool folder_writable(const char* file_path) {
  if (file_path == nullptr || file_path[0] == '\0') return false;
  const char* slash = std::strrchr(file_path, '/');
  std::string folder = slash == nullptr ? std::string(".") : std::string(file_path, slash - file_path + 1);
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(folder.c_str(), W_OK | X_OK) == 0;
}

file_stamp file_stamp_of(const char* path) {
  file_stamp stamp;
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return stamp;
  stamp.exists = true;
  stamp.regular = S_ISREG(st.st_mode);
  stamp.device = static_cast<unsigned long long>(st.st_dev);
  stamp.inode = static_cast<unsigned long long>(st.st_ino);
  stamp.size = static_cast<long long>(st.st_size);
  stamp.modified_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return stamp;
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

void library_pin() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&library_pin), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    return;
  }
  // The object already loaded is found again and marked never to be unmapped; the reference
  // this takes is never given back.
  dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// ---- Private working directories ------------------------------------------------------

std::string make_private_dir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + prefix + "XXXXXX";
  private_dir_table& table = private_dirs();
  std::lock_guard guard(table.lock);
  if (table.closed) return {};
  // mkdtemp creates the directory with mode 0700 and never follows an existing name.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  table.made.push_back(pattern);
  pattern.push_back('/');
  return pattern;
}

bool remove_dir(const char* path) {
  if (path == nullptr || rmdir(path) != 0) return false;
  private_dir_table& table = private_dirs();
  std::lock_guard guard(table.lock);
  auto found = std::find(table.made.begin(), table.made.end(), without_final_separator(path));
  if (found != table.made.end()) table.made.erase(found);
  return true;
}

bool other_threads_run_at_unload() { return true; }

void private_dirs_remove_all() {
  private_dir_table& table = private_dirs();
  std::lock_guard guard(table.lock);
  if (getpid() != table.owner) return;
  table.closed = true;
  for (const std::string& path : table.made) remove_dir_with_files(path);
  table.made.clear();
}

}  // namespace platform

#endif
