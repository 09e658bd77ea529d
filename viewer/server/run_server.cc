// The viewer server as a process: SIGINT and SIGTERM stop it, --open starts
// a browser without putting the token on a command line, --url-file writes
// the URL for scripts.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server_parts.h"
#include "tarvelin/output_file.h"

extern char** environ;

namespace tarvelin::viewer {

using toolkit::WriteOutputFile;

namespace {

// --open. The token must not reach a command line: every user of the
// machine can read the arguments of every process (ps, /proc/PID/cmdline),
// and with the token they could read the volume through the loopback port.
// So the browser is given a file that only this user can read (0600, in a
// fresh 0700 folder under $XDG_RUNTIME_DIR or the temporary folder) which
// forwards to the URL; the file goes when the server stops. The browser is
// the first command of $BROWSER (as xdg-open and Python's webbrowser read
// it: a ':' list, "%s" for the address, else the address is appended), else
// xdg-open where there is a display.
class BrowserOpener {
 public:
  ~BrowserOpener() {
    if (!file_.empty()) unlink(file_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  void Open(const std::string& url, std::ostream& err) {
    std::vector<std::string> argv = Command();
    if (argv.empty()) {
      err << "tarvelin view: no display here (and no $BROWSER); open the URL above in a browser\n";
      return;
    }
    std::string target;
    try {
      target = "file://" + WriteForwarder(url);
    } catch (const std::exception& e) {
      err << "tarvelin view: " << e.what() << "; open the URL above in a browser\n";
      return;
    }
    bool placed = false;
    for (std::string& a : argv)
      for (size_t at; (at = a.find("%s")) != std::string::npos; placed = true) a.replace(at, 2, target);
    if (!placed) argv.push_back(target);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The browser starts with the signals as a shell gives them, not as
    // this server holds them (SIGINT and SIGTERM blocked, SIGPIPE ignored).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
      err << "tarvelin view: cannot start " << argv[0] << "; open the URL above in a browser\n";
      return;
    }
    // The browser may stay (a terminal browser) or hand over and leave; a
    // failure is said once it is known (on stderr: the thread may outlive
    // the caller's stream).
    std::thread([pid, name = argv[0]] {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        std::cerr << "tarvelin view: " + name + " failed; open the URL above in a browser\n" << std::flush;
    }).detach();
  }

 private:
  static std::vector<std::string> Command() {
    std::vector<std::string> argv;
    const char* browser = getenv("BROWSER");
    if (browser && *browser) {
      std::string first(browser);
      first = first.substr(0, first.find(':'));
      std::istringstream words(first);
      for (std::string w; words >> w;) argv.push_back(w);
      if (!argv.empty()) return argv;
    }
    if (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")) return {"xdg-open"};
    return {};
  }

  std::string WriteForwarder(const std::string& url) {
    std::string base;
    for (const char* v : {getenv("XDG_RUNTIME_DIR"), getenv("TMPDIR")}) {
      struct stat st{};
      if (v && *v == '/' && stat(v, &st) == 0 && S_ISDIR(st.st_mode)) {
        base = v;
        break;
      }
    }
    if (base.empty()) base = "/tmp";
    std::string dir = base + "/tarvelin-view-XXXXXX";
    if (!mkdtemp(dir.data())) throw std::runtime_error("cannot make a private folder in " + base);
    dir_ = dir;
    const std::string file = dir + "/open.html";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + file);
    file_ = file;
    // The URL holds only letters, digits and :/.?=[] (numeric host, port, hex token).
    const std::string html =
        "<!doctype html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url=" + url +
        "\">\n<title>Tarvelin viewer</title>\n<p><a href=\"" + url + "\">Open the Tarvelin viewer</a></p>\n";
    const bool written = write(fd, html.data(), html.size()) == ssize_t(html.size());
    if (close(fd) != 0 || !written) throw std::runtime_error("cannot write " + file);
    return file;
  }

  std::string dir_, file_;
};

// --url-file: the URL holds the token, so the file is readable by this
// user only (a file it replaces included).
void WriteUrlFile(const std::string& path, const std::string& url) {
  const std::string line = url + "\n";
  WriteOutputFile(path, line.data(), line.size(), 0600);
}

}  // namespace

void RunServer(const ServerOptions& o, const VolumeSource& source, std::ostream& out, std::ostream& err) {
  if (!IsLoopback(o.bind)) {
    err << "tarvelin view: warning: serving patient data on " << o.bind
        << ", reachable from other machines (plain HTTP; the token is the only guard)\n";
  }
  ServerOptions opts = o;
  if (opts.bind == "localhost") opts.bind = "127.0.0.1";

  // SIGINT and SIGTERM go to one waiting thread (blocked everywhere else,
  // so every thread started below inherits the mask) which stops the server.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  signal(SIGPIPE, SIG_IGN);  // a page that goes away mid-frame is not an error

  BrowserOpener opener;  // its file goes when the server has stopped
  ViewServer server(opts, source, err);
  std::atomic<bool> done{false};
  std::thread waiter;
  auto endWaiter = [&] {
    done = true;
    if (waiter.joinable()) {
      pthread_kill(waiter.native_handle(), SIGTERM);
      waiter.join();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  };
  try {
    server.Serve(out, [&](const std::string& url) {
      if (!opts.urlFile.empty()) WriteUrlFile(opts.urlFile, url);
      if (opts.open) opener.Open(url, err);
      // Started once the socket is bound (a signal that came earlier waits
      // for it, still blocked).
      waiter = std::thread([&] {
        int sig = 0;
        sigwait(&set, &sig);
        if (!done) server.Stop();
      });
    });
  } catch (...) {
    endWaiter();
    throw;
  }
  endWaiter();
  out << "tarvelin view: stopped\n";
}

}  // namespace tarvelin::viewer
