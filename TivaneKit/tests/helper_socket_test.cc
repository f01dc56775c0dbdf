/*
 * Exercises the client side of a line protocol over a Unix socket: one JSON request line goes out,
 * one JSON reply line comes back. Requests and replies are first checked as plain text, then
 * HelperSocket::exchange runs against live peers (socat, FakeHelper and a Python script) that
 * answer well, badly or not at all. The last test puts HelperTunnelController on top and reads the
 * commands the peer logged. The suite has to run as root, since it hands sockets to other owners
 * and expects peers it started itself to pass the root check.
 */
#include "TivaneKit/helper_socket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TivaneKit/error.h"
#include "TivaneKit/helper_tunnel_controller.h"
#include "platform/async/offload.h"
#include "testutil/fake_helper.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

using testing::Child;
using testing::FakeHelper;
using testing::TempDir;
using testing::waitForUnixSocket;

// A helper stand-in in Python: one behaviour per run, chosen by argument.
constexpr const char* kPythonPeer = R"PY(
import os, socket, sys, time
mode, path = sys.argv[1], sys.argv[2]
arg = sys.argv[3] if len(sys.argv) > 3 else "0"
try:
    os.unlink(path)
except FileNotFoundError:
    pass
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen(16)
def request(c):
    data = b""
    while b"\n" not in data:
        d = c.recv(4096)
        if not d:
            break
        data += d
    return data
while True:
    c, _ = s.accept()
    if mode == "closeatonce":
        c.close()
        continue
    request_line = request(c).decode(errors="replace").split("\n")[0]
    if mode == "silent":
        time.sleep(float(arg))
    elif mode == "line":
        n = int(arg)
        head, tail = '{"ok":true,"error":"', '"}'
        c.sendall((head + "x" * (n - len(head) - len(tail) - 1) + tail + "\n").encode())
    elif mode == "raw":
        c.sendall(b"x" * int(arg))
        time.sleep(2)
    elif mode == "split":
        for piece in [b'{"ok":', b'true,"state":', b'"connected"}', b"\n"]:
            c.sendall(piece)
            time.sleep(0.05)
    elif mode == "twolines":
        c.sendall(b'{"ok":true,"state":"holding"}\n{"ok":false}\n')
    elif mode == "oldhelper":
        # A helper from before `allow` and `hold`: it refuses what it does
        # not know, and writes each command it got to the log in `arg`.
        import json
        req = json.loads(request_line)
        with open(arg, "a") as log:
            log.write(req["cmd"] + (" allow" if "allow" in req else "") + "\n")
        if set(req) - {"cmd", "params", "expiresAt", "ownerPid"} or req["cmd"] not in ("start", "stop", "status"):
            reply = {"ok": False, "error": "BAD_REQUEST", "version": 2}
        elif req["cmd"] == "start":
            reply = {"ok": True, "state": "connected", "interface": "utun5", "version": 2}
        else:
            reply = {"ok": True, "state": "disconnected", "version": 2}
        c.sendall((json.dumps(reply) + "\n").encode())
    c.close()
)PY";

// Runs the script above as a child process for one test. The constructor returns only after the
// wait for the socket has ended, so a test can call exchange straight away.
class PythonPeer {
 public:
  // What arg means depends on mode: seconds for silent, a byte count for line and raw, a log path
  // for oldhelper. A mode with no branch in the script still reads the request, then closes
  // without a reply.
  PythonPeer(const std::string& dir, const std::string& mode, const std::string& path, const std::string& arg = "0")
      : script_(dir + "/peer.py") {
    // The temporary stream closes at the end of this statement, so the script is fully on disk
    // before Python starts. A second peer in the same directory rewrites the same file with the
    // same text, which is harmless once the first has bound its socket and so has already loaded
    // it.
    std::ofstream(script_) << kPythonPeer;
    child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", script_, mode, path, arg});
    // A fatal ASSERT cannot be used in a constructor, so a peer that fails to come up is reported
    // here and the test carries on.
    EXPECT_TRUE(waitForUnixSocket(path)) << mode;
  }

 private:
  std::string script_;
  std::unique_ptr<Child> child_;
};

// The closing newline is part of the request: the peers read until they see one. Written out by
// hand so that the socket tests do not depend on HelperRequest::line().
const std::string kStatus = "{\"cmd\":\"status\"}\n";

// Runs f and returns the kind of the TivaneError it throws, copying the local failure out when
// asked. Other exception types pass through. If nothing is thrown the test is marked failed, and
// the returned api value is only a filler.
TivaneError::Kind kindOf(const std::function<void()>& f, LocalFailure* local = nullptr) {
  try {
    f();
  } catch (const TivaneError& e) {
    if (local) *local = e.localFailure();
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return TivaneError::Kind::api;
}

// Checks both the kind and the detail, because Kind::local alone would not tell a missing helper
// from another local failure.
void expectHelperMissing(const std::string& path, bool rootOnly) {
  LocalFailure f{};
  EXPECT_EQ(kindOf([&] { HelperSocket::exchange(kStatus, path, rootOnly, 1); }, &f), TivaneError::Kind::local)
      << path;
  EXPECT_EQ(f, LocalFailure::helperMissing) << path;
}

TEST(HelperRequest, WritesSortedCompactKeysAndLeavesOutAbsentOnes) {
  EXPECT_EQ(HelperRequest{"status"}.line(), "{\"cmd\":\"status\"}\n");
  // The newlines inside params must come out escaped, so that the only raw newline is the one
  // ending the request; a raw one would cut the request short for a peer that reads by line. The
  // slash stays as it is.
  HelperRequest start{"start", "ADDRESS=1.2.3.4\nSNI=a/b\n", 1800000000, 4242,
                      std::vector<std::string>{"203.0.113.9"}};
  EXPECT_EQ(start.line(),
            "{\"allow\":[\"203.0.113.9\"],\"cmd\":\"start\",\"expiresAt\":1800000000,\"ownerPid\":4242,"
            "\"params\":\"ADDRESS=1.2.3.4\\nSNI=a/b\\n\"}\n");
  // An empty list is left out just like an absent one, so the key appears only when there is an
  // address to send.
  start.allow = std::vector<std::string>{};
  EXPECT_EQ(start.line().find("allow"), std::string::npos);
}

TEST(HelperReply, DecodesOnlyWhatItCanTrust) {
  // Only ok is required: with ok false and nothing else, the result equals a default HelperReply.
  // An optional field that is present with the wrong type still fails the whole decode.
  auto onlyOk = decodeJson<HelperReply>("{\"ok\":false}");
  EXPECT_EQ(onlyOk, HelperReply{});
  EXPECT_THROW(decodeJson<HelperReply>("{}"), DecodeError);
  EXPECT_THROW(decodeJson<HelperReply>("{\"ok\":true,\"healthAt\":\"soon\"}"), DecodeError);
  EXPECT_THROW(decodeJson<HelperReply>("{\"ok\":\"yes\"}"), DecodeError);
  auto full = decodeJson<HelperReply>(
      "{\"ok\":true,\"state\":\"connected\",\"interface\":\"utun3\",\"health\":\"ok\",\"healthAt\":1800000000123,"
      "\"networkScope\":\"eth0/192.0.2.1/0123456789abcdef\",\"version\":3,\"expiresAt\":1800000100,"
      "\"dnsProtected\":true,\"blocked\":[{\"date\":\"2026-12-16\",\"ads\":4,\"malicious\":1}]}");
  // The value is above 2^32, so this also catches a field narrowed to 32 bits.
  EXPECT_EQ(full.healthAt, 1800000000123);
  ASSERT_TRUE(full.blocked);
  // The day has no entry for the third member, which therefore decodes as 0 while 4 and 1 keep
  // their places.
  EXPECT_EQ(full.blocked->at(0), (BlockedDay{"2026-12-16", 4, 0, 1}));
}

// Against socat, a peer nobody here wrote: it reads the request line and
// answers one line of its own.
TEST(HelperSocketExchange, RoundTripWithSocat) {
  TempDir dir;
  std::string path = dir.path() + "/helper.socket";
  std::string script = dir.path() + "/answer.sh";
  std::ofstream(script) << "read line\nprintf '%s\\n' '{\"ok\":true,\"state\":\"disconnected\",\"version\":3}'\n";
  // With fork, socat goes on listening after a connection, so an earlier probe of the socket does
  // not use up the listener.
  Child socat({"socat", "UNIX-LISTEN:" + path + ",fork", "SYSTEM:sh " + script});
  ASSERT_TRUE(waitForUnixSocket(path));
  EXPECT_EQ(HelperSocket::exchange(kStatus, path, true, 2), "{\"ok\":true,\"state\":\"disconnected\",\"version\":3}");
}

TEST(HelperSocketExchange, RefusesWhatIsNotRootsSocket) {
  TempDir dir;
  std::string path = dir.path() + "/helper.socket";
  FakeHelper helper(path, nullptr);

  // Root's socket answers; the same socket handed to nobody does not while
  // root is required, and does when it is not.
  EXPECT_EQ(HelperSocket::exchange(kStatus, path, true, 2), "{\"ok\":true,\"version\":3}");
  // Changes the owner of the socket file only; the process listening behind it is still root.
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  expectHelperMissing(path, true);
  EXPECT_EQ(HelperSocket::exchange(kStatus, path, false, 2), "{\"ok\":true,\"version\":3}");
  ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);

  // A link to the socket is judged by itself, not by its target.
  std::string link = dir.path() + "/link.socket";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  expectHelperMissing(link, true);
  // Refused even without the root requirement, so the check on the file type does not depend on
  // rootOnly.
  expectHelperMissing(link, false);

  std::string file = dir.path() + "/plain";
  std::ofstream(file) << "{\"ok\":true}\n";
  expectHelperMissing(file, false);
  expectHelperMissing(dir.path() + "/missing", false);
  // The two are the successful exchanges above; the refused attempts ended before any request was
  // delivered.
  EXPECT_EQ(helper.requests().size(), 2u);  // nothing else reached the helper
}

TEST(HelperSocketExchange, RefusesAPeerThatIsNotRootEvenOnARootOwnedFile) {
  TempDir dir;
  // Lets uid 65534, which socat runs as below, create its socket in this directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string path = dir.path() + "/helper.socket";
  std::string script = dir.path() + "/answer.sh";
  std::ofstream(script) << "read line\nprintf '%s\\n' '{\"ok\":true}'\n";
  Child socat({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat",
               "UNIX-LISTEN:" + path + ",fork", "SYSTEM:sh " + script});
  ASSERT_TRUE(waitForUnixSocket(path));
  // Now the file belongs to root while the listener does not, so a check of the file's owner alone
  // would pass. The refusal has to come from the identity of the connected peer.
  ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);
  expectHelperMissing(path, true);
  EXPECT_EQ(HelperSocket::exchange(kStatus, path, false, 2), "{\"ok\":true}");
}

TEST(HelperSocketExchange, PathOf103BytesConnectsAnd104DoesNot) {
  TempDir dir;
  std::string base = dir.path() + "/";
  // Pads the name so that the whole path, directory included, has the exact length. 103 bytes plus
  // the terminating NUL make 104, the size of sun_path on macOS; Linux has 108.
  std::string p103 = base + std::string(103 - base.size(), 'a');
  std::string p104 = base + std::string(104 - base.size(), 'b');
  ASSERT_EQ(p103.size(), 103u);
  FakeHelper h103(p103, nullptr);
  FakeHelper h104(p104, nullptr);  // Linux binds it; the app must not use it
  EXPECT_EQ(HelperSocket::exchange(kStatus, p103, true, 2), "{\"ok\":true,\"version\":3}");
  expectHelperMissing(p104, true);
  EXPECT_TRUE(h104.requests().empty());
}

TEST(HelperSocketExchange, PeersThatDoNotAnswerProperly) {
  TempDir dir;
  struct Case {
    std::string mode, arg;
    TivaneError::Kind want;
  };
  // A peer that hangs up without a full line counts as a timeout, the same as one that stays
  // silent. Only too much data without a newline is an invalid response: 8193 bytes is over the
  // limit, while 5000 is under it and simply runs into the 0.5 second deadline.
  const Case cases[] = {
      {"silent", "3", TivaneError::Kind::timeout},
      {"close", "0", TivaneError::Kind::timeout},
      {"closeatonce", "0", TivaneError::Kind::timeout},
      {"raw", "8193", TivaneError::Kind::invalidResponse},
      {"raw", "5000", TivaneError::Kind::timeout},  // no newline, then the peer goes quiet
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir.path() + "/p" + std::to_string(n++);
    PythonPeer peer(dir.path(), c.mode, path, c.arg);
    EXPECT_EQ(kindOf([&] { HelperSocket::exchange(kStatus, path, true, 0.5); }), c.want) << c.mode << " " << c.arg;
  }
}

TEST(HelperSocketExchange, LineLengthsJoinedPiecesAndTwoLines) {
  TempDir dir;
  std::string p1 = dir.path() + "/line", p2 = dir.path() + "/split", p3 = dir.path() + "/two";
  PythonPeer full(dir.path(), "line", p1, "8192");
  auto line = HelperSocket::exchange(kStatus, p1, true, 2);
  // The limit of 8192 includes the newline, which is stripped from the result. The script sends 20
  // bytes of head, 8169 of filler, 2 of tail and the newline.
  EXPECT_EQ(line.size(), 8191u);
  EXPECT_TRUE(decodeJson<HelperReply>(line).ok);

  PythonPeer split(dir.path(), "split", p2);
  // The newline arrives in a piece of its own after the JSON, so the reader has to keep joining
  // reads until it sees one.
  EXPECT_EQ(HelperSocket::exchange(kStatus, p2, true, 2), "{\"ok\":true,\"state\":\"connected\"}");
  PythonPeer two(dir.path(), "twolines", p3);
  // Whatever follows the first newline is dropped.
  EXPECT_EQ(HelperSocket::exchange(kStatus, p3, true, 2), "{\"ok\":true,\"state\":\"holding\"}");
}

TEST(HelperSocketExchange, PeerThatClosesAtOnceRaisesNoSigpipe) {
  TempDir dir;
  std::string path = dir.path() + "/helper.socket";
  PythonPeer peer(dir.path(), "closeatonce", path);
  struct sigaction old {};
  struct sigaction dfl {};
  // The default action of SIGPIPE ends the process, so a write that raised it would kill the test
  // run instead of failing one check. The previous handler is put back at the end.
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  // A large request makes the write meet the closed end.
  std::string big = "{\"cmd\":\"start\",\"params\":\"" + std::string(200000, 'x') + "\"}\n";
  // Whether the write or the read meets the closed end first is a matter of timing, hence the
  // repeats; either way the result must be the same kind of error.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(kindOf([&] { HelperSocket::exchange(big, path, true, 1); }), TivaneError::Kind::timeout);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

// The fallbacks for an older helper, against a Python one.
TEST(HelperSocketExchange, OlderHelperGetsAStartWithoutAllowAndAStopForAHold) {
  TempDir dir;
  std::string path = dir.path() + "/helper.socket", log = dir.path() + "/commands";
  PythonPeer peer(dir.path(), "oldhelper", path, log);
  tivane::platform::async::VirtualLoop loop;
  tivane::platform::async::OffloadPool pool(2);
  HelperTunnelController::Options o;
  o.socketPath = path;
  auto c = HelperTunnelController::make(o, loop, pool);
  // Gives the first start an allow list, which is what the older helper refuses.
  c->setDirectAddresses({"203.0.113.1"});
  EXPECT_FALSE(testing::runTask(loop, c->start("ADDRESS=192.0.2.7\n", Date{static_cast<double>(::time(nullptr)) + 60},
                                               LeaseTarget::location("x"), std::nullopt)));
  // The name comes from the reply to the second start, the one sent without allow.
  EXPECT_EQ(c->interfaceName(), "utun5");
  EXPECT_FALSE(testing::runTask(loop, c->hold()));
  c.reset();
  loop.run();
  // Each refused command is followed by its fallback: start with allow, then plain start; hold,
  // then stop. The exact match also shows that destroying the controller and draining the loop
  // logged nothing more.
  EXPECT_EQ(testing::readFile(log), "start allow\nstart\nhold\nstop\n");
}

}  // namespace
}  // namespace tivane::kit
