/*
 * Runs TWindowFinder against a private Xvfb server and windows opened by xmessage processes with
 * chosen titles. The fixture starts Xvfb, reads back the display number it picked through a pipe,
 * and keeps an Xlib connection of its own to watch the stacking order. OpenWindow polls until the
 * finder reports a window by that title and the observer sees it viewable. TearDown stops the
 * windows first, then closes the observer, then stops the server.
 */
#include "platform/TWindowFinder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "engine/uConsts.h"
#include "platform/TFileSystem.h"
#include "shell/TInstallerLaunch.h"
#include "tests/support/TSandbox.h"
#include "tests/support/WaitFor.h"

// Last: Xlib's macros (None, Bool, Status) would break the test framework's headers.
#include <X11/Xlib.h>

namespace fetchwell::test {
namespace {

// Splits PATH on ':' and tests each folder for an executable of that name; with no PATH it
// searches /usr/bin and /bin. Because the loop runs while start <= size, an empty entry after a
// trailing ':' is tried too, e.g. "/a:" tries "/a/prog" and then "/prog".
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    // find returns npos on the last folder; the min clamps it to the string's end so that folder
    // is still read whole.
    const size_t cut = std::min(folders.find(':', start), folders.size());
    if (access((folders.substr(start, cut - start) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    // After the last folder cut equals size, so start passes size and the loop ends.
    start = cut + 1;
  }
  return false;
}

// Returns the child's pid, or -1 if fork fails. args is taken by value, so the buffers argv points
// into live until exec. The child clears close-on-exec only on keepFd, in its own descriptor
// table, so the parent's flag on that descriptor is unchanged.
pid_t Spawn(std::vector<std::string> args, int keepFd = -1) {
  // Everything the child needs is made before fork: it may only call async-signal-safe code.
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
    execvp(argv[0], argv.data());
    // Reached only when execvp failed; _exit skips the parent's atexit handlers and stream flushes
    // that the forked child shares.
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  // Skips pids of 0 or less, so an unset xvfb_ (-1) or a failed fork never signals a process group
  // or every process.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A private Xvfb on a display number it picks itself, and xmessage windows on it.
class XvfbTest : public TSandbox {
 protected:
  void SetUp() override {
    if (!OnPath("Xvfb") || !OnPath("xmessage")) GTEST_SKIP() << "Xvfb or xmessage missing";
    int pipeFds[2];
    // O_CLOEXEC keeps both ends away from every later child, and Spawn reopens only the write end
    // for Xvfb.
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    // With -displayfd, Xvfb picks a free display itself and writes its number and a newline to
    // that descriptor.
    xvfb_ = Spawn({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "640x480x24",
                   "-nolisten", "tcp"},
                  pipeFds[1]);
    // With the parent's write end closed, an Xvfb that dies makes the read see end of file instead
    // of waiting out the whole timeout.
    close(pipeFds[1]);
    const std::string number = ReadLine(pipeFds[0]);
    close(pipeFds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    // A number "1" gives ":1".
    display_.append(1, ':').append(number);
    observer_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(observer_, nullptr);
  }

  void TearDown() override {
    for (pid_t window : windows_)
      Stop(window);
    if (observer_ != nullptr) XCloseDisplay(observer_);
    Stop(xvfb_);
  }

  // Reads one byte at a time until a newline, end of file, an error or 20 s without data. On
  // failure it returns what it has, often empty.
  static std::string ReadLine(int fd) {
    std::string line;
    pollfd waitFd{fd, POLLIN, 0};
    char c = 0;
    while (poll(&waitFd, 1, 20000) > 0 && read(fd, &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  }

  // Opens an xmessage window and waits until it is on screen.
  Window OpenWindow(const std::string& title) {
    // The pid is recorded before waiting, so TearDown stops the window even if it never shows up.
    windows_.push_back(Spawn({"xmessage", "-display", display_, "-title", title, "hello"}));
    TWindowFinder finder(display_.c_str());
    Window found = 0;
    WaitFor([&] {
      found = finder.Find(title);
      XWindowAttributes attributes{};
      return found != 0 && XGetWindowAttributes(observer_, found, &attributes) != 0 &&
             attributes.map_state == IsViewable;
    });
    // Stays 0 if WaitFor gave up before the window was found and viewable.
    return found;
  }

  // The top of the stack among the root's children (no window manager: they are the clients).
  Window TopWindow() {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(observer_, DefaultRootWindow(observer_), &root, &parent, &children, &count);
    // XQueryTree lists children bottom to top, so the last one is the top of the stack.
    const Window top = count > 0 ? children[count - 1] : 0;
    if (children != nullptr) XFree(children);
    return top;
  }

  pid_t xvfb_ = -1;
  std::string display_;
  Display* observer_ = nullptr;
  std::vector<pid_t> windows_;
};

TEST_F(XvfbTest, FindsTheWindowByItsExactTitleAndRaisesIt) {
  const std::string title(InstallerWindowTitle);
  const Window installer = OpenWindow(title);
  ASSERT_NE(installer, 0u);
  const Window other = OpenWindow("Other window");
  ASSERT_NE(other, 0u);
  // The window opened last is on top, so raising the installer afterwards is an observable change.
  ASSERT_EQ(TopWindow(), other);

  TWindowFinder finder(display_.c_str());
  ASSERT_TRUE(finder.HasDisplay());
  EXPECT_EQ(finder.Find(title), installer);
  // A shorter title and one with a trailing space both find nothing: only the exact title matches.
  EXPECT_EQ(finder.Find("Setup - Emberfall"), 0u);  // no prefix match
  EXPECT_EQ(finder.Find(title + " "), 0u);
  finder.BringForward(installer);
  // The restack is seen through the observer's separate connection, so it is polled rather than
  // checked once.
  EXPECT_TRUE(WaitFor([&] { return TopWindow() == installer; }));
}

TEST_F(XvfbTest, InstallBringsTheOpenInstallerForwardAndStartsNoSecondOne) {
  const Window installer = OpenWindow(std::string(InstallerWindowTitle));
  ASSERT_NE(installer, 0u);
  OpenWindow("Other window");
  // These bytes could never pass a check, yet the outcome is BroughtForward and Start is never
  // called.
  WriteAll(Path(std::string(TargetFileName)), "not even checked");

  TLaunchHooks hooks;
  hooks.BringForward = [this](std::string_view title) {
    TWindowFinder finder(display_.c_str());
    const auto window = finder.Find(title);
    if (window != 0) finder.BringForward(window);
    return window != 0;
  };
  int starts = 0;
  hooks.Start = [&](const std::string&, const TFileIdentity&) { return ++starts > 0; };
  TInstallerCheck check;
  EXPECT_EQ(LaunchInstallerIn(Dir(), check, hooks, true), TLaunchOutcome::BroughtForward);
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(WaitFor([&] { return TopWindow() == installer; }));
}

TEST(WindowFinderTest, FindsNothingWithoutADisplay) {
  // Display ":4711" is expected to have no server, so every call takes the no-display path.
  TWindowFinder finder(":4711");
  EXPECT_FALSE(finder.HasDisplay());
  EXPECT_EQ(finder.Find(InstallerWindowTitle), 0u);
  finder.BringForward(1);  // harmless
}

}  // namespace
}  // namespace fetchwell::test
