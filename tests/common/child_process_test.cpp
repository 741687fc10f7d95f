/*
 * Tests ChildProcess::spawn and the helpers that describe wait statuses and render argument lists.
 * A spawned child gives back its stdout and stderr as pipe descriptors, and its owner can wait,
 * try_wait or drop it. Dropping the owner kills and reaps the child, and a moved-from owner no
 * longer controls it. Other tests cover spawn errors, the child's null stdin, a parent whose
 * standard streams are closed, and the parent-death signal across a process tree the test builds
 * itself.
 */
#include "common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "process_test_support.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

// Reads until end of file or an error and retries reads cut short by a signal. The caller
// therefore gets everything written up to the moment the child closed its end.
std::string read_all(UniqueFd& fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(WaitStatus, DescribesExitsSignalsAndCores) {
  struct Case {
    int status;
    std::string_view want;
    bool success;
  };
  // In a wait status, the exit code sits in the second byte, so 1 << 8 means exit 1. A bare signal
  // number means killed by that signal, and 0x80 is the core-dump flag.
  const Case cases[] = {
      {0, "exit status: 0", true},
      {1 << 8, "exit status: 1", false},
      {255 << 8, "exit status: 255", false},
      {SIGKILL, "signal: 9 (SIGKILL)", false},
      {SIGTERM, "signal: 15 (SIGTERM)", false},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", false},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describe_wait_status(c.status), c.want);
    EXPECT_EQ(wait_status_success(c.status), c.success);
  }
}

TEST(RenderArgs, QuotesEachArgumentWithEscapes) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", {}, "[]"},
      {"plain", {"add", "table", "inet", "quellis"}, R"(["add", "table", "inet", "quellis"])"},
      {"nft chain definition", {"{ type filter hook input priority -100; policy accept; }"},
       R"(["{ type filter hook input priority -100; policy accept; }"])"},
      {"quote and backslash", {"a\"b\\c"}, R"(["a\"b\\c"])"},
      {"newline tab return nul", {std::string("1\n2\t3\r4\0", 8)}, R"(["1\n2\t3\r4\0"])"},
      {"other controls", {"\x01\x1b\x7f"}, R"(["\u{1}\u{1b}\u{7f}"])"},
      {"C1 control", {"a\xC2\x85z"}, R"(["a\u{85}z"])"},
      {"non-ASCII letters stay", {"caf\xC3\xA9 \xE2\x82\xAC"}, "[\"caf\xC3\xA9 \xE2\x82\xAC\"]"},
      {"raw byte", {"x\xFFy"}, R"(["x\xffy"])"},
      {"empty argument", {""}, R"([""])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_args(c.args), c.want);
  }
}

TEST(ChildProcess, CapturesOutputAndExitStatus) {
  auto child = ChildProcess::spawn({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(child) << child.error().describe();
  EXPECT_EQ(read_all(child->stdout_fd()), "out\n");
  EXPECT_EQ(read_all(child->stderr_fd()), "err\n");
  EXPECT_EQ(describe_wait_status(child->wait()), "exit status: 3");
  EXPECT_FALSE(child->running());
}

TEST(ChildProcess, MissingProgramIsASpawnError) {
  struct Case {
    std::string program;
  };
  // An absolute path and a PATH lookup must both fail with the same ENOENT errnum and text.
  for (const Case& c : {Case{"/nonexistent/quellis-tool"}, Case{"quellis-no-such-program-on-path"}}) {
    SCOPED_TRACE(c.program);
    auto child = ChildProcess::spawn({c.program, "arg"});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().errnum, ENOENT);
    EXPECT_EQ(child.error().describe(), "No such file or directory (os error 2)");
  }
}

TEST(ChildProcess, NotExecutableIsPermissionDenied) {
  const test::TempDir dir;
  // The script is written without the execute bit, so exec fails with EACCES and spawn reports it
  // as an error.
  auto child = ChildProcess::spawn({dir.write("script.sh", "#!/bin/sh\n").string()});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().describe(), "Permission denied (os error 13)");
}

TEST(ChildProcess, DiscardingKillsAndReapsTheChild) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::spawn({"sleep", "30"});
    ASSERT_TRUE(child);
    pid = child->pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(test::pid_gone(pid));
    // try_wait returns nullopt while the child is still running, without blocking.
    EXPECT_EQ(child->try_wait(), std::nullopt);
  }
  EXPECT_TRUE(test::pid_gone(pid));
}

TEST(ChildProcess, MovedFromOwnerLeavesTheChildAlone) {
  auto child = ChildProcess::spawn({"sleep", "30"});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  {
    // After the move, only moved controls the child. Its destruction at the end of this scope
    // kills and reaps it, and the moved-from owner reports not running.
    ChildProcess moved = std::move(*child);
    EXPECT_FALSE(child->running());
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_TRUE(test::pid_gone(pid));
}

TEST(ChildProcess, StdinIsNullSoReadersSeeEndOfFile) {
  // cat reads the child's stdin, so empty output and exit 0 show that it saw end of file at once.
  auto child = ChildProcess::spawn({"cat"});
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(child->stdout_fd()), "");
  EXPECT_EQ(describe_wait_status(child->wait()), "exit status: 0");
}

// A daemon may be started with its standard streams closed; the child must still get the
// pipes as its stdout and stderr.
TEST(ChildProcess, WorksWhenTheParentsStandardStreamsAreClosed) {
  // The saved copies go to descriptors 10 or higher with close-on-exec, so the child can't inherit
  // them and they can't take the slots spawn must fill.
  const int saved_in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  const int saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  // With 0 and 1 closed, new pipe descriptors can land on those numbers, and spawn must still end
  // up with the pipes as the child's stdout and stderr.
  auto child = ChildProcess::spawn({"sh", "-c", "echo out; echo err >&2"});
  std::string out, err;
  if (child) {
    out = read_all(child->stdout_fd());
    err = read_all(child->stderr_fd());
    child->wait();
  }
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  ASSERT_TRUE(child);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
}

// The child dies with its parent: run the scenario inside a helper process that adopts
// orphans, so the test can reap the grandchild itself and see how it died.
TEST(ChildProcess, ParentDeathSignalReachesTheChild) {
  // Exit codes 10 to 15 from the helper each name the step that failed, and 0 means the grandchild
  // died of SIGKILL.
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::alarm(10);  // never hang the test: a helper stuck waiting dies of SIGALRM
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(10);
    const pid_t middle = ::fork();
    if (middle == 0) {
      SpawnOptions options;
      options.parent_death_signal = SIGKILL;
      auto child = ChildProcess::spawn({"sleep", "30"}, options);
      if (!child) ::_exit(11);
      const pid_t pid = child->pid();
      if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(12);
      ::_exit(0);  // no destructors: the kernel, not the owner, must end the child
    }
    pid_t grandchild = 0;
    // The grandchild's pid is sent through the pipe, because only the middle process knows it.
    if (::read(fds[0], &grandchild, sizeof grandchild) != sizeof grandchild) ::_exit(13);
    int status = 0;
    ::waitpid(middle, &status, 0);
    // The middle process is reaped first. Its exit is what should have sent SIGKILL to the
    // grandchild, which this waitpid then collects.
    if (::waitpid(grandchild, &status, 0) != grandchild) ::_exit(14);
    ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  EXPECT_EQ(describe_wait_status(status), "exit status: 0");
}

}  // namespace
}  // namespace quellis
