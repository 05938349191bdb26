// The fake tool of the Windows tests: a program copied to <dir>\<name>.exe that does what the
// POSIX tests' fake scripts do. It reads <dir>\<name>.fake: an optional first line
// "#record", which makes it record its arguments in <name>.calls (one per line, then "--")
// and answer "-hide_banner -encoders" with <name>.encoders, then a script in the small part of
// the shell language the tests' fake bodies use:
//   cat FILE | cat > FILE | head -c N FILE | tail -c +N FILE | echo WORDS | printf '%s\n' (or '%s\0') WORDS | : > FILE
//   exit N | kill -9 $$ | sleep N | exec PROGRAM "$@" | PROGRAM ARGS... (run, and wait for it)
//   hold N FILE PROGRAM ARGS... (run PROGRAM, pass on the first N bytes of its output, hold the
//   rest back until FILE exists; what a POSIX test writes as a pipe into dd, a loop and cat)
//   [ -f FILE ] && COMMAND | case WORD in PATTERN) LIST ;; ... esac | for NAME; do LIST; done
// with the redirections > FILE, >> FILE and >&2, and the expansions $HERE (the tool's folder),
// $$, $*, "$@", $1..., $NAME and ${NAME:-DEFAULT} (environment or loop variable).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "win32_command_line.h"

namespace {

std::string here;                          // the tool's folder
std::vector<std::string> arguments;        // argv[1..]
std::map<std::string, std::string> names;  // loop variables

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fake tool: %s\n", what.c_str());
  std::fflush(stderr);
  std::exit(127);
}

std::string read_all(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found != nullptr) *found = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string joined_arguments() {
  std::string all;
  for (size_t i = 0; i < arguments.size(); ++i) all += (i ? " " : "") + arguments[i];
  return all;
}

// ---- Words ------------------------------------------------------------------------------

// One character of a word after expansion; quoted ones never act as a pattern's wildcard.
struct letter {
  char c;
  bool quoted;
};
using word = std::vector<letter>;

std::string text_of(const word& w) {
  std::string s;
  for (const letter& l : w) s.push_back(l.c);
  return s;
}

std::string variable(const std::string& name) {
  if (name == "HERE") return here;
  if (name == "$") return std::to_string(GetCurrentProcessId());
  if (name == "*") return joined_arguments();
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
    const size_t n = std::strtoul(name.c_str(), nullptr, 10);
    return n >= 1 && n <= arguments.size() ? arguments[n - 1] : "";
  }
  auto found = names.find(name);
  if (found != names.end()) return found->second;
  const char* env = std::getenv(name.c_str());
  return env != nullptr ? env : "";
}

enum class token_kind { text, all_arguments, op };
struct token {
  token_kind kind;
  word text;       // word
  std::string op;  // op: ; ;; newline ) && > >> >&2
};

// Reads "$..." at s[i] (just after the '$') and returns the value; i moves past the name.
std::string expand(const std::string& s, size_t* i) {
  if (*i < s.size() && s[*i] == '{') {
    size_t close = s.find('}', *i);
    if (close == std::string::npos) fail("unterminated ${");
    std::string inside = s.substr(*i + 1, close - *i - 1);
    *i = close + 1;
    size_t dash = inside.find(":-");
    if (dash == std::string::npos) return variable(inside);
    std::string value = variable(inside.substr(0, dash));
    return value.empty() ? inside.substr(dash + 2) : value;
  }
  if (*i < s.size() && (s[*i] == '$' || s[*i] == '*')) return variable(std::string(1, s[(*i)++]));
  size_t start = *i;
  while (*i < s.size() && (std::isalnum(static_cast<unsigned char>(s[*i])) || s[*i] == '_')) ++*i;
  return variable(s.substr(start, *i - start));
}

// The operators, longest first where one begins another.
constexpr const char* operators[] = {"\n", ";;", ";", "&&", ">&2", ">>", ">", ")"};

const char* operator_at(const std::string& s, size_t i) {
  for (const char* o : operators) {
    if (s.compare(i, std::strlen(o), o) == 0) return o;
  }
  return nullptr;
}

std::vector<token> tokenize(const std::string& s) {
  std::vector<token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (const char* o = operator_at(s, i)) {
      tokens.push_back({token_kind::op, {}, o});
      i += std::strlen(o);
    } else if (c == '|' || c == '{' || c == '}' || c == '<') {
      fail(std::string("no support for '") + c + "'");
    } else if (s.compare(i, 4, "\"$@\"") == 0) {
      tokens.push_back({token_kind::all_arguments, {}, {}});
      i += 4;
    } else {
      word w;
      while (i < s.size() && std::strchr(" \t\r\n;&>)|", s[i]) == nullptr) {
        if (s[i] == '\'') {
          size_t close = s.find('\'', i + 1);
          if (close == std::string::npos) fail("unterminated '");
          for (size_t k = i + 1; k < close; ++k) w.push_back({s[k], true});
          i = close + 1;
        } else if (s[i] == '"') {
          ++i;
          while (i < s.size() && s[i] != '"') {
            if (s[i] == '$') {
              ++i;
              for (char e : expand(s, &i)) w.push_back({e, true});
            } else {
              if (s[i] == '\\' && i + 1 < s.size() && std::strchr("\"\\$", s[i + 1]) != nullptr) ++i;
              w.push_back({s[i++], true});
            }
          }
          if (i >= s.size()) fail("unterminated \"");
          ++i;
        } else if (s[i] == '$') {
          ++i;
          for (char e : expand(s, &i)) w.push_back({e, false});
        } else {
          w.push_back({s[i++], false});
        }
      }
      tokens.push_back({token_kind::text, w, {}});
    }
  }
  tokens.push_back({token_kind::op, {}, "\n"});
  return tokens;
}

bool glob(const word& pattern, size_t p, const std::string& subject, size_t s) {
  if (p == pattern.size()) return s == subject.size();
  if (pattern[p].c == '*' && !pattern[p].quoted) {
    for (size_t k = s; k <= subject.size(); ++k) {
      if (glob(pattern, p + 1, subject, k)) return true;
    }
    return false;
  }
  return s < subject.size() && pattern[p].c == subject[s] && glob(pattern, p + 1, subject, s + 1);
}

// ---- Commands -----------------------------------------------------------------------------

struct output {
  FILE* stream;
  bool owned;
};

output open_output(const std::string& redirect, const std::string& target) {
  if (redirect == ">&2") return {stderr, false};
  if (redirect.empty()) return {stdout, false};
  if (target == "/dev/null") return {std::fopen("NUL", "wb"), true};
  FILE* f = std::fopen(target.c_str(), redirect == ">>" ? "ab" : "wb");
  if (f == nullptr) fail("cannot open " + target);
  return {f, true};
}

void copy_stdin(FILE* to) {
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, to);
}

// Starts a program with this tool's standard input and error and the given output; the tool
// fails when it cannot.
PROCESS_INFORMATION start_program(const std::vector<std::string>& argv, HANDLE output) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::string line = test_support::win32_command_line(argv);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    fail("cannot start " + argv[0]);
  }
  return info;
}

int wait_for(const PROCESS_INFORMATION& info) {
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

// Runs a program with this tool's standard handles (output to `out`) and returns its code.
int run_program(const std::vector<std::string>& argv, FILE* out) {
  return wait_for(start_program(argv, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)))));
}

// Runs a program with its output into a pipe: the first `bytes` bytes go on to `out` at once,
// the rest once the file `go` exists. Returns the program's exit code.
int run_held(const std::vector<std::string>& argv, size_t bytes, const std::string& go, FILE* out) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) fail("no pipe");
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const PROCESS_INFORMATION info = start_program(argv, write_end);
  CloseHandle(write_end);
  char buffer[65536];
  DWORD n = 0;
  size_t passed = 0;
  bool held = true;
  while (true) {
    DWORD want = sizeof buffer;
    if (held && bytes - passed < want) want = static_cast<DWORD>(bytes - passed);
    if (held && want == 0) {
      std::fflush(out);
      while (GetFileAttributesA(go.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(10);
      held = false;
      continue;
    }
    if (!ReadFile(read_end, buffer, want, &n, nullptr) || n == 0) break;
    std::fwrite(buffer, 1, n, out);
    passed += n;
  }
  CloseHandle(read_end);
  return wait_for(info);
}

int status = 0;  // of the last command

void simple_command(std::vector<std::string> w, const std::string& redirect, const std::string& target) {
  const std::string& name = w[0];
  if (name == "exit") std::exit(w.size() > 1 ? std::atoi(w[1].c_str()) : status);
  if (name == "kill") {
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 137);
  }
  output out = open_output(redirect, target);
  status = 0;
  if (name == ":") {
  } else if (name == "cat" && w.size() == 1) {
    copy_stdin(out.stream);
  } else if (name == "cat") {
    bool found = false;
    std::string bytes = read_all(w[1], &found);
    if (!found) {
      std::fprintf(stderr, "cat: %s: No such file or directory\n", w[1].c_str());
      status = 1;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), out.stream);
  } else if (name == "tail" && w.size() == 4 && w[1] == "-c" && w[2].size() > 1 && w[2][0] == '+') {
    // From byte N (counted from 1) to the end.
    const std::string bytes = read_all(w[3]);
    const size_t from = std::strtoul(w[2].c_str() + 1, nullptr, 10);
    if (from >= 1 && from - 1 < bytes.size()) std::fwrite(bytes.data() + from - 1, 1, bytes.size() - (from - 1), out.stream);
  } else if (name == "head" && w.size() == 4 && w[1] == "-c") {
    std::string bytes = read_all(w[3]).substr(0, std::strtoul(w[2].c_str(), nullptr, 10));
    std::fwrite(bytes.data(), 1, bytes.size(), out.stream);
  } else if (name == "echo") {
    for (size_t i = 1; i < w.size(); ++i) std::fprintf(out.stream, "%s%s", i > 1 ? " " : "", w[i].c_str());
    std::fputc('\n', out.stream);
  } else if (name == "printf" && w.size() >= 2 && w[1] == "%s\\n") {
    for (size_t i = 2; i < w.size(); ++i) std::fprintf(out.stream, "%s\n", w[i].c_str());
  } else if (name == "printf" && w.size() >= 2 && w[1] == "%s\\0") {
    for (size_t i = 2; i < w.size(); ++i) std::fwrite(w[i].c_str(), 1, w[i].size() + 1, out.stream);
  } else if (name == "printf" && w.size() == 2) {
    std::fputs(w[1].c_str(), out.stream);
  } else if (name == "hold" && w.size() >= 4) {
    status = run_held(std::vector<std::string>(w.begin() + 3, w.end()), std::strtoul(w[1].c_str(), nullptr, 10), w[2],
                      out.stream);
  } else if (name == "sleep" && w.size() == 2) {
    Sleep(static_cast<DWORD>(std::strtoul(w[1].c_str(), nullptr, 10) * 1000));
  } else if (name == "exec" && w.size() == 3 && w[1] == "sleep") {
    // The tool itself goes on as the sleeper, as a shell's exec would.
    Sleep(static_cast<DWORD>(std::strtoul(w[2].c_str(), nullptr, 10) * 1000));
    std::exit(0);
  } else if (name == "exec") {
    w.erase(w.begin());
    std::exit(run_program(w, out.stream));
  } else {
    status = run_program(w, out.stream);
  }
  std::fflush(out.stream);
  if (out.owned) std::fclose(out.stream);
}

using token_list = std::vector<token>;

// Runs the commands from tokens[*i] until one of the words or operators in `stops` is reached
// at the start of a command (it is left unread), or the end.
void run_list(const token_list& t, size_t* i, const std::vector<std::string>& stops);

bool at_stop(const token& k, const std::vector<std::string>& stops) {
  const std::string s = k.kind == token_kind::op ? k.op : k.kind == token_kind::text ? text_of(k.text) : "";
  for (const auto& stop : stops) {
    if (s == stop) return true;
  }
  return false;
}

void skip_separators(const token_list& t, size_t* i) {
  while (*i < t.size() && t[*i].kind == token_kind::op && (t[*i].op == "\n" || t[*i].op == ";")) ++*i;
}

std::string word_at(const token_list& t, size_t i) {
  return i < t.size() && t[i].kind == token_kind::text ? text_of(t[i].text) : std::string();
}

// Runs one command at tokens[*i]; returns false when `&&` should skip the next one.
void run_command(const token_list& t, size_t* i) {
  const std::string first = word_at(t, *i);
  if (first == "case") {
    const std::string subject = word_at(t, *i + 1);
    *i += 3;  // case WORD in
    bool matched = false;
    while (true) {
      skip_separators(t, i);
      if (*i >= t.size()) fail("case without esac");
      if (word_at(t, *i) == "esac") {
        ++*i;
        return;
      }
      const word pattern = t[*i].text;
      *i += 2;  // PATTERN )
      const bool run = !matched && glob(pattern, 0, subject, 0);
      if (run) {
        matched = true;
        run_list(t, i, {";;", "esac"});
      } else {
        while (*i < t.size() && !(t[*i].kind == token_kind::op && t[*i].op == ";;") && word_at(t, *i) != "esac") ++*i;
      }
      if (*i < t.size() && t[*i].kind == token_kind::op && t[*i].op == ";;") ++*i;
    }
  }
  if (first == "for") {
    const std::string name = word_at(t, *i + 1);
    *i += 2;
    skip_separators(t, i);
    if (word_at(t, *i) != "do") fail("for without do");
    ++*i;
    const size_t body = *i;
    for (const std::string& a : arguments) {
      names[name] = a;
      *i = body;
      run_list(t, i, {"done"});
    }
    if (arguments.empty()) run_list(t, i, {"done"});
    ++*i;
    return;
  }
  if (first == "[") {
    // [ -f FILE ] && COMMAND
    const std::string file = word_at(t, *i + 2);
    *i += 4;
    const bool exists = GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES;
    status = exists ? 0 : 1;
    if (*i < t.size() && t[*i].kind == token_kind::op && t[*i].op == "&&") {
      ++*i;
      if (exists) {
        run_command(t, i);
      } else {
        while (*i < t.size() && !(t[*i].kind == token_kind::op && (t[*i].op == "\n" || t[*i].op == ";" || t[*i].op == ";;"))) ++*i;
      }
    }
    return;
  }
  std::vector<std::string> words;
  std::string redirect;
  std::string target;
  while (*i < t.size()) {
    const token& k = t[*i];
    if (k.kind == token_kind::all_arguments) {
      words.insert(words.end(), arguments.begin(), arguments.end());
    } else if (k.kind == token_kind::text) {
      words.push_back(text_of(k.text));
    } else if (k.op == ">" || k.op == ">>") {
      redirect = k.op;
      target = word_at(t, ++*i);
    } else if (k.op == ">&2") {
      redirect = k.op;
    } else {
      break;
    }
    ++*i;
  }
  if (!words.empty()) simple_command(words, redirect, target);
}

void run_list(const token_list& t, size_t* i, const std::vector<std::string>& stops) {
  while (true) {
    skip_separators(t, i);
    if (*i >= t.size() || at_stop(t[*i], stops)) return;
    run_command(t, i);
  }
}

void record_call() {
  const std::string base = here + "\\" + names["TOOL"];
  {
    std::ofstream calls(base + ".calls", std::ios::binary | std::ios::app);
    for (const std::string& a : arguments) calls << a << "\n";
    calls << "--\n";
  }
  if (arguments.size() == 2 && arguments[0] == "-hide_banner" && arguments[1] == "-encoders") {
    const std::string list = read_all(base + ".encoders");
    std::fwrite(list.data(), 1, list.size(), stdout);
    std::exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

  char self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, n);
  size_t slash = path.find_last_of("\\/");
  here = path.substr(0, slash);
  std::string tool = path.substr(slash + 1);
  if (tool.size() > 4 && _stricmp(tool.c_str() + tool.size() - 4, ".exe") == 0) tool.resize(tool.size() - 4);
  names["TOOL"] = tool;

  bool found = false;
  std::string script = read_all(here + "\\" + tool + ".fake", &found);
  if (!found) fail("no script " + here + "\\" + tool + ".fake");
  const std::string record_line = "#record\n";
  if (script.compare(0, record_line.size(), record_line) == 0) {
    script.erase(0, record_line.size());
    record_call();
  }
  names.erase("TOOL");
  // Words are expanded as the script is read, so the one loop the tests write, which leaves
  // its variable at the last argument ("for last; do :; done"), is given that value first.
  for (size_t at = script.find("for "); at != std::string::npos; at = script.find("for ", at + 4)) {
    size_t end = script.find(';', at);
    if (end != std::string::npos && !arguments.empty()) names[script.substr(at + 4, end - at - 4)] = arguments.back();
  }
  token_list tokens = tokenize(script);
  size_t i = 0;
  run_list(tokens, &i, {});
  std::fflush(stdout);
  return status;
}
