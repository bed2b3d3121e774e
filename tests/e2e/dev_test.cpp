// kestal dev as a user runs it: a web-app project, pages and the dev script
// fetched over 127.0.0.1, a live-reload event after a file is saved, and Ctrl-C
// with a page connected.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "harness.h"
#include "support/http.h"
#include "testing/sse_client.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfig = R"({
  "templateVersion": "1.0.0",
  "agents": ["zeta_agent", "alpha_agent"],
  "backendBaseUrl": "https://generated-for.example.com"
}
)";

// kestal started in the background, its output read as it arrives.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& cwd) {
    std::vector<std::string> argv{KestalBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) {
      envs.push_back(k + "=" + v);
    }
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) {
        ::_exit(127);
      }
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> cargv;
      for (auto& a : argv) {
        cargv.push_back(a.data());
      }
      cargv.push_back(nullptr);
      std::vector<char*> cenv;
      for (auto& e : envs) {
        cenv.push_back(e.data());
      }
      cenv.push_back(nullptr);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Background() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  /// Reads output until stdout matches `re` (or the process ends, or 30 s
  /// pass).
  bool WaitForOut(const std::regex& re, std::smatch* match = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      std::smatch m;
      if (std::regex_search(out_, m, re)) {
        if (match != nullptr) {
          *match = m;
        }
        return true;
      }
      if (!ReadSome(until)) {
        return false;
      }
    }
  }
  void Signal(int signo) const { ::kill(pid_, signo); }
  /// Reads everything until the process ends; its exit status (-1 after 30 s).
  int Wait() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadSome(until)) {
    }
    if (out_open_ || err_open_) {
      return -1;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // False once both streams are closed or the deadline passed.
  bool ReadSome(std::chrono::steady_clock::time_point until) {
    if (!out_open_ && !err_open_) {
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd fds[2] = {{out_open_ ? out_fd_ : -1, POLLIN, 0}, {err_open_ ? err_fd_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
      return std::chrono::steady_clock::now() < until;
    }
    char buf[4096];
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      n > 0 ? (void)out_.append(buf, static_cast<size_t>(n)) : (void)(out_open_ = false);
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      n > 0 ? (void)err_.append(buf, static_cast<size_t>(n)) : (void)(err_open_ = false);
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool out_open_ = true;
  bool err_open_ = true;
  bool exited_ = false;
  std::string out_;
  std::string err_;
};

class DevTest : public E2ETest {
 protected:
  void SetUp() override {
    work_.Write("kestal.config.json", kConfig);
    work_.Write("web/index.html", "<script src=\"/__kestal_embed_dev.js\"></script><h1>shop</h1>");
    work_.Write("web/app.js", "start()");
  }
  std::map<std::string, std::string> Env() const {
    auto env = BaseEnv();
    env["KESTAL_BACKEND_URL"] = "http://127.0.0.1:9/backend/";
    return env;
  }
  support::HttpResponse Get(int port, const std::string& path) {
    auto r = http_.Send({.url = "http://127.0.0.1:" + std::to_string(port) + path,
                         .timeout = std::chrono::seconds(20),
                         .proxy_from_env = false});
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : support::HttpResponse{};
  }
  support::CurlTransport http_;
};

TEST_F(DevTest, ServesPagesReloadsOnSaveAndStopsOnCtrlC) {
  Background dev({"dev", "--port", "0"}, Env(), work_.path());
  std::smatch m;
  ASSERT_TRUE(dev.WaitForOut(std::regex("Listening on http://localhost:(\\d+)\n"), &m))
      << dev.out() << dev.err();
  const int port = std::stoi(m[1].str());
  const std::string origin = "http://localhost:" + std::to_string(port);
  EXPECT_EQ(dev.out(),
            "kestal dev \u2014 local embed dev server\n"
            "  Origin:  " +
                origin +
                "\n"
                "  Agents:  alpha_agent, zeta_agent\n"
                "  Hot reload:    " +
                origin +
                "/__kestal_dev_sse\n"
                "\n"
                "Listening on " +
                origin + "\n");

  auto page = Get(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<script src=\"/__kestal_embed_dev.js\"></script><h1>shop</h1>");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");

  // The dev script points at the developer's backend, not the project file's.
  auto script = Get(port, "/__kestal_embed_dev.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_TRUE(
      script.body.starts_with("window.__KESTAL_EMBED_DEV__ = {\n"
                              "  backendBaseUrl: \"http://127.0.0.1:9/backend/\",\n"
                              "  cdmUrl: \"http://127.0.0.1:9/backend/api/v1/cdm\",\n"
                              "  origin: \"" +
                              origin +
                              "\",\n"
                              "  agents: [\"alpha_agent\",\"zeta_agent\"]\n};\n"))
      << script.body;

  testing::StreamReader events(port, "/__kestal_dev_sse");
  ASSERT_TRUE(events.WaitFor("\r\n\r\n"));
  // The first event may come from the first scan; the second proves a save is
  // seen.
  work_.Write("web/app.js", "start(1)");
  fs::last_write_time(work_.path() / "web/app.js",
                      fs::file_time_type::clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(events.WaitFor("event: reload\ndata: {}\n\n", 1));
  fs::last_write_time(work_.path() / "web/app.js",
                      fs::file_time_type::clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(events.WaitFor("event: reload\ndata: {}\n\n", 2)) << events.received();
  EXPECT_EQ(Get(port, "/app.js").body, "start(1)");

  dev.Signal(SIGINT);  // with the event stream still open
  EXPECT_EQ(dev.Wait(), 0) << dev.err();
  EXPECT_TRUE(dev.out().ends_with("Listening on " + origin + "\n\nShutting down dev server...\n"))
      << dev.out();
  EXPECT_EQ(dev.err(), "");
  EXPECT_TRUE(events.WaitForClose());
}

TEST_F(DevTest, TerminateSignalAlsoShutsDownCleanly) {
  Background dev({"dev", "--port", "0"}, Env(), work_.path());
  ASSERT_TRUE(dev.WaitForOut(std::regex("Listening on ")));
  dev.Signal(SIGTERM);
  EXPECT_EQ(dev.Wait(), 0) << dev.err();
  EXPECT_TRUE(dev.out().ends_with("\nShutting down dev server...\n")) << dev.out();
}

TEST_F(DevTest, RefusesToStartWithoutAUsableProject) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no file
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string err;  // a regular expression for the whole of stderr
  };
  const Case cases[] = {
      {"no project file",
       nullptr,
       {{"KESTAL_BACKEND_URL", "https://b.example"}},
       {},
       "Error: kestal\\.config\\.json not found or invalid \u2014 run 'kestal "
       "init <name> "
       "--mode webapp --agent <agent>' first: config: read "
       ".*kestal\\.config\\.json: .*No such "
       "file or directory\n"},
      {"invalid project file",
       R"({"templateVersion":"1.0","agents":["a/b"],"backendBaseUrl":"https://x.example"})",
       {{"KESTAL_BACKEND_URL", "https://b.example"}},
       {},
       "Error: kestal\\.config\\.json: templateVersion \"1\\.0\" must match "
       "\\\\d\\+\\\\\\.\\\\d\\+\\\\\\.\\\\d\\+; agent name \"a/b\" is invalid: "
       ".*\n"},
      {"no backend",
       kConfig,
       {},
       {"KESTAL_BACKEND_URL"},
       "(Warning: .*\n)?Error: KESTAL_BACKEND_URL must be set \\(or configure "
       "via CDM\\)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.config != nullptr) {
      dir.Write("kestal.config.json", c.config);
    }
    Invocation inv{{"dev", "--port", "0"}};
    inv.cwd = dir.path();
    inv.env = c.env;
    inv.unset = c.unset;
    const Outcome o = Run(inv);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(std::regex_match(o.err, std::regex(c.err))) << o.err;
  }
}

}  // namespace
}  // namespace kestal::e2e
