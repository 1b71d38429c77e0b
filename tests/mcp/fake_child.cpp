// Stands in for the varnix executable in MCP server tests. It performs a
// script of actions: given as arguments after "do", or, when started with
// a command word (as the server starts it), taken from the environment
// variable MCP_FAKE_<word> (separated by ";", words by spaces). Without a
// script it prints its arguments as a JSON array.
//
// Actions: print TEXT | printerr TEXT | out N (N bytes of a JSON string) |
// err N (N bytes on stderr) | badutf8 | args | stdin | sleep MS |
// pidfile PATH | touch PATH | exclusive PATH | holder PATH | exit CODE
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

void writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  writeAll(fd, content);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> script;
  if (!args.empty() && args[0] == "do") {
    script.assign(args.begin() + 1, args.end());
  } else if (!args.empty()) {
    const char* env = std::getenv(("MCP_FAKE_" + args[0]).c_str());
    if (env != nullptr)
      for (const auto& step : split(env, ';'))
        for (const auto& w : split(step, ' '))
          if (!w.empty()) script.push_back(w);
  }
  if (script.empty()) script = {"args"};

  for (size_t i = 0; i < script.size(); ++i) {
    const std::string& a = script[i];
    auto next = [&]() -> std::string { return i + 1 < script.size() ? script[++i] : std::string(); };
    if (a == "print") {
      writeAll(1, next());
    } else if (a == "printerr") {
      writeAll(2, next());
    } else if (a == "out") {
      size_t n = std::strtoull(next().c_str(), nullptr, 10);
      writeAll(1, "\"" + std::string(n > 2 ? n - 2 : 0, 'x') + "\"");
    } else if (a == "err") {
      writeAll(2, std::string(std::strtoull(next().c_str(), nullptr, 10), 'e'));
    } else if (a == "badutf8") {
      writeAll(1, "a\xff" "b\xc3");
      writeAll(2, "c\xfe" "d");
    } else if (a == "args") {
      std::string out = "[";
      for (size_t k = 0; k < args.size(); ++k) out += (k ? "," : "") + jsonString(args[k]);
      writeAll(1, out + "]");
    } else if (a == "stdin") {
      char buf[256];
      ssize_t n = ::read(0, buf, sizeof buf);
      writeAll(1, std::to_string(n));
    } else if (a == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(next().c_str())));
    } else if (a == "pidfile") {
      std::string path = next();
      writeFile(path + ".tmp", std::to_string(::getpid()));
      ::rename((path + ".tmp").c_str(), path.c_str());
    } else if (a == "touch") {
      writeFile(next(), "");
    } else if (a == "exclusive") {
      // Fails when another instance is inside its exclusive section.
      std::string path = next();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) {
        writeAll(2, "overlap");
        return 7;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::unlink(path.c_str());
    } else if (a == "holder") {
      // A detached grandchild that keeps the output pipes open.
      std::string path = next();
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        writeFile(path + ".tmp", std::to_string(::getpid()));
        ::rename((path + ".tmp").c_str(), path.c_str());
        std::this_thread::sleep_for(std::chrono::seconds(30));
        _exit(0);
      }
      while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (a == "exit") {
      return std::atoi(next().c_str());
    }
  }
  return 0;
}
