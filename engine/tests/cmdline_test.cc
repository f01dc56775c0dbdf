// The program as the helper runs it: arguments, exit statuses and messages.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/removed_at_exit.h"
#include "testutil/params_text.h"

namespace {

// Runs the built engine as a child process and checks what it prints and how it exits. The table
// test runs short commands to their end through runEngine, which returns an Outcome. The run-loop
// tests keep an engine alive with startEngine and talk to it through the pipes in Running. There
// waitLine has to see "running" before input is sent or closed, and wait() comes after the step
// that makes the engine stop.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// End of file arrives when the last copy of the pipe's write end is closed, so the caller must
// close its own copy first or this never returns.
std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

Outcome runEngine(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    std::vector<char*> argv{const_cast<char*>(TIVANE_ENGINE_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TIVANE_ENGINE_BIN, argv.data());
    // Reached when execv fails. _exit skips the exit handlers inherited from the test process,
    // which would otherwise run in the child too, and 127 matches no status in the table.
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome o;
  o.out = readAll(out[0]);
  o.err = readAll(err[0]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  // Waiting comes after the reads, because a child blocked on a full pipe would never exit.
  waitpid(pid, &st, 0);
  // Death by a signal becomes -1, so a crash cannot pass for an expected exit status.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// The process id keeps parallel runs apart. The temporary stream is destroyed at the end of its
// statement, so the text is on file before the path is handed to the engine.
std::string writeFile(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + "/engine_cmdline_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  tivane::testing::RemoveAtExit(path);
  return path;
}

const std::string kUsage =
    "usage: tivane-engine version | render PARAMS_FILE TUN_NAME | run PARAMS_FILE TUN_NAME "
    "[--until-stdin-closes] | run-fd PARAMS_FILE FD [--until-stdin-closes]\n";

TEST(EngineCommandLine, Table) {
  const std::string good = writeFile("good", tivane::engine::testutil::ParamsText("all"));
  const std::string bad = writeFile("bad", "MODE=all\n");
  // Exactly 4096 bytes, padded inside the SNI: read whole, then refused for
  // its name (no valid text is that long); one byte more is not read at all.
  std::string text = tivane::engine::testutil::ParamsText("all");
  std::string sniLine = "SNI=www.example.com\n";
  std::size_t need = 4096 - text.size();
  // The padding must be exactly as long as the gap. Labels of "a." fill an even gap, and an odd
  // one starts with the three characters of "aa.": a gap of 7 becomes "aa.a.a.".
  std::string labels = need % 2 ? "aa." : "";
  while (labels.size() < need) labels += "a.";
  text.replace(text.find(sniLine), sniLine.size(), "SNI=" + labels + "www.example.com\n");
  ASSERT_EQ(text.size(), 4096u);
  const std::string exact = writeFile("exact", text);
  const std::string over = writeFile("over", text + "x");

  // Status 2 goes with the usage text, for a wrong word, argument count or flag. Status 1 goes
  // with a one-line message, for a well-formed command whose file, TUN name or descriptor is
  // refused.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error; "*" for anything
  };
  // One case a row.
  // clang-format off
  const Case cases[] = {
      {"version", {"version"}, 0, ""},
      {"version with an argument", {"version", "x"}, 2, kUsage},
      {"no arguments", {}, 2, kUsage},
      {"unknown word", {"start", good, "utun7"}, 2, kUsage},
      {"render with four", {"render", good, "utun7", "--until-stdin-closes"}, 2, kUsage},
      {"run with a wrong flag", {"run", good, "utun7", "--until-stdin-close"}, 2, kUsage},
      {"run-fd with two", {"run-fd", good}, 2, kUsage},
      {"render", {"render", good, "utun7"}, 0, ""},
      {"render of 4096 bytes", {"render", exact, "utun7"}, 1,
       "unsafe connection settings refused\n"},
      {"render of 4097 bytes", {"render", over, "utun7"}, 1, "cannot read the connection settings\n"},
      {"missing file", {"render", good + ".none", "utun7"}, 1, "cannot read the connection settings\n"},
      {"refused text", {"render", bad, "utun7"}, 1, "unsafe connection settings refused\n"},
      {"bad TUN name", {"render", good, "utun.7"}, 1, "unsafe connection settings refused\n"},
      {"run-fd 2", {"run-fd", good, "2"}, 1, "FD must be an inherited descriptor number, 3 or higher\n"},
      {"run-fd 03", {"run-fd", good, "03"}, 1, "FD must be an inherited descriptor number, 3 or higher\n"},
      {"run-fd +3", {"run-fd", good, "+3"}, 1, "FD must be an inherited descriptor number, 3 or higher\n"},
      {"run-fd x", {"run-fd", good, "x", "--until-stdin-closes"}, 1,
       "FD must be an inherited descriptor number, 3 or higher\n"},
      {"run-fd with a refused text", {"run-fd", bad, "3"}, 1, "unsafe connection settings refused\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Outcome o = runEngine(c.args);
    EXPECT_EQ(o.status, c.status) << c.name;
    if (c.err != "*") {
      EXPECT_EQ(o.err, c.err) << c.name;
    }
    if (c.status != 0) {
      EXPECT_EQ(o.out, "") << c.name << ": nothing on standard output after a failure";
    }
  }
  EXPECT_EQ(runEngine({"version"}).out, "26.10.31\n");
  EXPECT_EQ(runEngine({"render", good, "utun7"}).out.back(), '\n');
}

}  // namespace

namespace {

// A running engine on a packet socket standing in for the TUN descriptor 3.
struct Running {
  pid_t pid = -1;
  int in = -1, out = -1;
  int peer = -1;  // the far end of the stand-in TUN: open while the engine runs
  std::string seen;

  // Output is collected in seen because a read can split a line, as in "runn" and then "ing". The
  // text is searched before each read, so a line that has already arrived does not block. The 300
  // limits the number of reads, not the time; end of file gives false.
  bool waitLine(const std::string& line) {
    char buf[512];
    for (int i = 0; i < 300 && seen.find(line + "\n") == std::string::npos; ++i) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen.find(line + "\n") != std::string::npos;
  }
  // Blocks until the engine exits, so its input must be closed or a signal sent first. Call it
  // once, since it also closes peer.
  int wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    close(peer);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

Running startEngine(const std::string& params, bool follow) {
  int sp[2], in[2], out[2];
  // SOCK_SEQPACKET keeps packet boundaries, as a TUN does. The pair is made before the pipes: with
  // 0 to 2 already open, a free descriptor 3 goes to sp[0], so none of the ends the child closes
  // after its dup2 calls can be number 3.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  Running r;
  r.pid = fork();
  if (r.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(sp[0], 3);
    // Only the child's ends stay open here, so that closing ours is seen.
    for (int fd : {in[1], out[0], sp[1]}) close(fd);
    std::vector<const char*> argv{TIVANE_ENGINE_BIN, "run-fd", params.c_str(), "3"};
    if (follow) argv.push_back("--until-stdin-closes");
    argv.push_back(nullptr);
    execv(TIVANE_ENGINE_BIN, const_cast<char**>(argv.data()));
    _exit(127);
  }
  close(sp[0]);
  close(in[0]);
  // With this copy closed, waitLine sees end of file if the engine dies early, instead of waiting
  // forever.
  close(out[1]);
  r.peer = sp[1];
  r.in = in[1];
  r.out = out[0];
  return r;
}

TEST(EngineRunLoop, EndOfInputStopsTheFollowingForm) {
  const std::string params = writeFile("run", tivane::engine::testutil::ParamsText("all"));
  Running r = startEngine(params, true);
  ASSERT_TRUE(r.waitLine("running")) << r.seen;
  // One line ends in CRLF and the other in LF, 9 + 11 = 20 bytes. Neither may keep the engine from
  // exiting with 0 once its input ends.
  ASSERT_EQ(write(r.in, "network\r\nbackground\n", 20), 20);
  close(r.in);
  EXPECT_EQ(r.wait(), 0);
  close(r.out);
}

TEST(EngineRunLoop, WithoutTheFlagInputIsNotReadAndSIGTERMStops) {
  const std::string params = writeFile("run2", tivane::engine::testutil::ParamsText("all"));
  Running r = startEngine(params, false);
  ASSERT_TRUE(r.waitLine("running")) << r.seen;
  close(r.in);  // no effect on this form
  usleep(300 * 1000);
  int st = 0;
  // With WNOHANG, 0 means the child is still running; the pause before it gives a wrong stop time
  // to show.
  EXPECT_EQ(waitpid(r.pid, &st, WNOHANG), 0) << "the engine stopped at the end of its input";
  // A process killed by the default action of SIGTERM would give -1 from wait(), so the 0 below
  // shows that the engine handles the signal and exits by itself.
  kill(r.pid, SIGTERM);
  EXPECT_EQ(r.wait(), 0);
  close(r.out);
}

}  // namespace
