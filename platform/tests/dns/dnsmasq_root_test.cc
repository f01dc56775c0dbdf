// The stub resolver and the message parser against dnsmasq, a server nobody
// here wrote, inside a network namespace of the test's own. Needs root and
// dnsmasq (and dig, for the field-by-field comparison); skips without them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/dns/edns.h"
#include "platform/dns/resolver.h"
#include "platform/dns/text.h"
#include "platform/tests/dns/dns_test_util.h"

// POSIX leaves this declaration to the program; Spawn passes it on so that children inherit the
// test's environment.
extern char** environ;

namespace tivane::platform::dns {
namespace {

namespace fs = std::filesystem;

// Looks in these four directories only and does not consult PATH.
bool OnPath(const std::string& tool) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Starts a program with stdout and stderr appended to log, and returns its pid, or -1 if it could
// not be started. The caller has to wait for the child.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call. The cast is needed because
  // posix_spawnp takes char* const[], though it does not modify the strings.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order added, so descriptor 1 is already the log when it is copied to
  // 2.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs a program to its end and returns its exit code. A failed start and death by a signal both
// give -1, so a check against 0 covers them.
int RunTool(const std::vector<std::string>& argv) {
  pid_t pid = Spawn(argv, "/dev/null");
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command goes through the shell, so callers may redirect within it. The exit status is
// dropped, and a failed popen looks the same as empty output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Sockets are made on a short-lived thread that entered the namespace: a
// socket stays in the namespace it was made in.
DialFunc NamespaceDialer(int ns_fd, std::vector<std::string>* log, std::mutex* mu) {
  // The returned function copies the descriptor and the two pointers, not what they refer to: the
  // namespace descriptor, log and mutex must outlive every use of it. When log is set, mu must be
  // set too.
  DialFunc plain = PlainDialer(std::chrono::seconds(2));
  return [=](std::string_view network, std::string_view address) -> Result<Socket> {
    // Logged before the attempt, so a dial that fails is recorded as well.
    if (log) {
      std::lock_guard lock(*mu);
      log->push_back(std::string(network) + " " + std::string(address));
    }
    Result<Socket> out = Error(Errc::kDial, "namespace thread did not run");
    // setns changes the network namespace of the calling thread alone, so the test's own thread
    // stays where it was. Capturing by reference is sound because the join below comes before the
    // return.
    std::thread t([&] {
      if (setns(ns_fd, CLONE_NEWNET) != 0) {
        out = Error(Errc::kDial, "setns failed");
        return;
      }
      out = plain(network, address);
    });
    t.join();
    return out;
  };
}

// With a one-letter suffix this makes 201 bytes, within the 255 that a single TXT string can hold.
const std::string kBig(200, 'x');

// Gives each test a fresh network namespace with its own dnsmasq, and resolvers whose sockets are
// made inside it. SetUp records each resource as it is acquired, and TearDown releases only what
// was recorded, so a SetUp that stops halfway is still undone.
class DnsmasqRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp, but TearDown still runs; the members then hold their initial
    // values and nothing is released.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (!OnPath("dnsmasq") || !OnPath("ip")) GTEST_SKIP() << "dnsmasq or ip is missing";
    RemoveStaleNamespaces();
    // The pid in the name keeps parallel runs apart and lets RemoveStaleNamespaces tell whether
    // the owner is still alive.
    ns_ = "tvdns" + std::to_string(getpid());
    dir_ = fs::temp_directory_path() / ns_;
    fs::create_directories(dir_);
    ASSERT_EQ(RunTool({"ip", "netns", "add", ns_}), 0);
    ns_added_ = true;
    // Loopback starts out down in a new namespace, and dnsmasq needs its addresses up before it
    // can bind them.
    ASSERT_EQ(RunTool({"ip", "-n", ns_, "link", "set", "lo", "up"}), 0);
    ns_fd_ = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns_fd_, 0);
    // -k keeps dnsmasq in the foreground, so the spawned pid stays the one to signal and wait for.
    // -C /dev/null and the --no options keep the machine's own DNS setup out of the answers. The
    // SRV record with priority 20 is given before the one with priority 10, the reverse of the
    // order the SRV test expects.
    std::vector<std::string> argv = {
        "ip",
        "netns",
        "exec",
        ns_,
        "dnsmasq",
        "-k",
        "-C",
        "/dev/null",
        "--no-resolv",
        "--no-hosts",
        "--pid-file=",
        "--user=root",
        "--listen-address=127.0.0.1,::1",
        "--bind-interfaces",
        "--port=53",
        "--local-ttl=300",
        "--local=/example.test/",
        "--address=/example.test/192.0.2.7",
        "--host-record=host.example.test,192.0.2.8,2001:db8::8",
        "--txt-record=txt.example.test,v=spf1 -all,second string",
        "--srv-host=_sip._udp.example.test,backup.example.test,5060,20,0",
        "--srv-host=_sip._udp.example.test,host.example.test,5060,10,20",
        "--address=/nx.test/",
        "--log-queries",
        "--log-facility=" + (dir_ / "queries.log").string()};
    // Four records under one name, told apart by their last letter; together they are too large
    // for a plain UDP answer.
    for (char c : {'a', 'b', 'c', 'd'}) argv.push_back("--txt-record=big.example.test," + kBig + c);
    dnsmasq_ = Spawn(argv, (dir_ / "dnsmasq.out").string());
    ASSERT_GT(dnsmasq_, 0);
    // On a timeout the server's own output becomes the failure message.
    ASSERT_TRUE(WaitUntilServing()) << Output("cat " + (dir_ / "dnsmasq.out").string());
  }

  void TearDown() override {
    // The guard matters: kill with pid -1 would signal every process that root may signal.
    if (dnsmasq_ > 0) {
      kill(dnsmasq_, SIGTERM);
      // Waiting here reaps the child and ensures that dnsmasq has exited before its namespace and
      // log directory are removed.
      waitpid(dnsmasq_, nullptr, 0);
    }
    if (ns_fd_ >= 0) close(ns_fd_);
    if (ns_added_) RunTool({"ip", "netns", "del", ns_});
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Namespaces left by a run that crashed: their process is gone.
  static void RemoveStaleNamespaces() {
    // With the error code, a missing /run/netns gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
      std::string name = e.path().filename().string();
      if (!name.starts_with("tvdns")) continue;
      // Skips the five letters of the prefix: "tvdns4711" gives 4711. A name without a number
      // after it gives 0 and is left alone by the check below.
      int pid = std::atoi(name.c_str() + 5);
      // Signal 0 only probes for the process. Just ESRCH proves it gone; with any other error the
      // namespace is kept.
      if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) RunTool({"ip", "netns", "del", name});
    }
  }

  // Probes with TCP because a connect succeeds only once something listens, whereas a UDP socket
  // connects either way. Both address families must answer. The pauses add up to 100 * 50 ms = 5
  // s, and the null log keeps these probes out of Dials().
  bool WaitUntilServing() {
    DialFunc dial = NamespaceDialer(ns_fd_, nullptr, nullptr);
    for (int i = 0; i < 100; ++i) {
      if (dial("tcp4", "127.0.0.1:53").ok() && dial("tcp6", "[::1]:53").ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A resolver configured by a resolv.conf of the test's own.
  Resolver Make(const std::string& resolv_conf) {
    fs::path path = dir_ / "resolv.conf";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before it is loaded. A later call overwrites the same file.
    std::ofstream(path) << resolv_conf;
    Result<ResolverConfig> c = LoadResolvConf(path.string());
    EXPECT_TRUE(c.ok());
    // All resolvers of a test append to the same dials_, so counts add up across calls of Make.
    // The resolver must not outlive the fixture.
    return Resolver(*c, NamespaceDialer(ns_fd_, &dials_, &mu_));
  }

  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<std::string> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }

  std::string ns_;
  fs::path dir_;
  bool ns_added_ = false;
  int ns_fd_ = -1;
  pid_t dnsmasq_ = -1;
  // Guards dials_, which the dialers append to.
  std::mutex mu_;
  std::vector<std::string> dials_;
};

std::vector<std::string> Texts(const std::vector<IPAddress>& ips) {
  std::vector<std::string> out;
  for (const IPAddress& ip : ips) out.push_back(ip.ToString());
  return out;
}

TEST_F(DnsmasqRoot, ResolvesAddressesOverIpv4AndIpv6Servers) {
  for (const char* server : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(server);
    Resolver r = Make(std::string("nameserver ") + server +
                      "\nsearch example.test\noptions timeout:2 attempts:1\n");
    Result<std::vector<IPAddress>> ips = r.LookupIP("host.example.test", true, true);
    ASSERT_TRUE(ips.ok()) << ips.err().message();
    // The order is part of the check: the IPv4 address comes before the IPv6 one.
    EXPECT_EQ(Texts(*ips), (std::vector<std::string>{"192.0.2.8", "2001:db8::8"}));
    // Found through the search list.
    ips = r.LookupIP("anything", true, false);
    ASSERT_TRUE(ips.ok()) << ips.err().message();
    // The search list turns "anything" into anything.example.test, which has no record of its own
    // and so gets the address configured for the whole domain.
    EXPECT_EQ(Texts(*ips), std::vector<std::string>{"192.0.2.7"});
  }
  // Dials accumulate over both rounds, so the first entry belongs to the IPv4 server and the last
  // to the IPv6 one.
  EXPECT_EQ(Dials().front(), "udp4 127.0.0.1:53");
  EXPECT_EQ(Dials().back(), "udp6 [::1]:53");
}

TEST_F(DnsmasqRoot, ResolvesTxtAndSrv) {
  Resolver r = Make("nameserver 127.0.0.1\n");
  Result<std::vector<std::string>> txt = r.LookupTXT("txt.example.test.");
  ASSERT_TRUE(txt.ok()) << txt.err().message();
  // LookupTXT joins the strings of one record without a separator; the raw query below shows that
  // they arrive as two.
  EXPECT_EQ(*txt, std::vector<std::string>{"v=spf1 -allsecond string"});
  Result<Answer> raw = r.Query("txt.example.test.", Type::kTXT);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::get<TXTData>(raw->records.at(0).data).strings,
            (std::vector<std::string>{"v=spf1 -all", "second string"}));

  Result<std::vector<SRVData>> srv = r.LookupSRV("sip", "udp", "example.test.");
  ASSERT_TRUE(srv.ok()) << srv.err().message();
  ASSERT_EQ(srv->size(), 2u);
  // The fields are priority, weight, port and target; the lower priority number has to come first.
  EXPECT_EQ((*srv)[0], (SRVData{10, 20, 5060, *Name::Parse("host.example.test.")}));
  EXPECT_EQ((*srv)[1], (SRVData{20, 0, 5060, *Name::Parse("backup.example.test.")}));
}

TEST_F(DnsmasqRoot, NameErrorsAndEmptyAnswers) {
  Resolver r = Make("nameserver 127.0.0.1\n");
  Result<std::vector<IPAddress>> ips = r.LookupIP("gone.nx.test.", true, true);
  ASSERT_FALSE(ips.ok());
  EXPECT_EQ(ips.err().code(), Errc::kNoSuchHost) << ips.err().message();
  // An --address option with a domain but no address makes dnsmasq deny every name below it.
  EXPECT_EQ(ips.err().rcode(), RCode::kNameError);
  // The name has an A record only.
  ips = r.LookupIP("other.example.test.", false, true);
  ASSERT_FALSE(ips.ok());
  EXPECT_EQ(ips.err().code(), Errc::kNoAnswer) << ips.err().message();
  Result<Answer> mx = r.Query("host.example.test.", Type::kMX);
  ASSERT_FALSE(mx.ok());
  // The name exists but has no MX record, which must be told apart from a name that does not
  // exist.
  EXPECT_EQ(mx.err().code(), Errc::kNoAnswer) << mx.err().message();
  // Outside its local domains, with no upstream, dnsmasq refuses.
  Result<Answer> outside = r.Query("outside.test.", Type::kA);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.err().code(), Errc::kResponseCode) << outside.err().message();
  EXPECT_EQ(outside.err().rcode(), RCode::kRefused);
}

TEST_F(DnsmasqRoot, TruncatedAnswerIsFetchedOverTcp) {
  const std::vector<std::string> want = {kBig + "a", kBig + "b", kBig + "c", kBig + "d"};
  // Four 200-byte strings do not fit the 512 bytes of a query without EDNS.
  Resolver plain = Make("nameserver 127.0.0.1\n");
  Result<std::vector<std::string>> txt = plain.LookupTXT("big.example.test.");
  ASSERT_TRUE(txt.ok()) << txt.err().message();
  // The order of records within an answer is not fixed, so sort before comparing with the sorted
  // list.
  std::sort(txt->begin(), txt->end());
  EXPECT_EQ(*txt, want);
  // The truncated UDP answer leads to one more dial, over TCP to the same server.
  EXPECT_EQ(Dials(), (std::vector<std::string>{"udp4 127.0.0.1:53", "tcp4 127.0.0.1:53"}));

  Resolver edns = Make("nameserver 127.0.0.1\noptions edns0\n");
  txt = edns.LookupTXT("big.example.test.");
  ASSERT_TRUE(txt.ok()) << txt.err().message();
  EXPECT_EQ(txt->size(), 4u);
  // Two dials came from the first resolver, so this one made a single UDP dial. Each record takes
  // 12 + 1 + 201 = 214 bytes with a compressed name, so four take 856: over 512, but under 1232
  // even with the header, question and OPT record.
  EXPECT_EQ(Dials().size(), 3u) << "with a 1232-byte payload the answer fits UDP";
}

// dig's answer lines, split into name, TTL, class, type and data.
std::vector<std::vector<std::string>> DigRecords(const std::string& out) {
  std::vector<std::vector<std::string>> records;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Lines starting with ';' are dig's comments, which +comments adds for the status and flags.
    if (line.empty() || line[0] == ';') continue;
    std::vector<std::string> fields;
    std::istringstream f(line);
    std::string w;
    for (int i = 0; i < 4 && f >> w; ++i) fields.push_back(w);
    // After four single words the rest of the line is the data, taken whole because TXT strings
    // may contain blanks.
    std::getline(f >> std::ws, w);
    fields.push_back(w);
    records.push_back(fields);
  }
  std::sort(records.begin(), records.end());
  return records;
}

// Produces the same five columns as DigRecords, sorted the same way, so the two results compare
// directly whatever order the records came in.
std::vector<std::vector<std::string>> OurRecords(const std::vector<Resource>& rrs) {
  std::vector<std::vector<std::string>> records;
  for (const Resource& r : rrs) {
    records.push_back({r.header.name.ToString(), std::to_string(r.header.ttl),
                       ClassMnemonic(r.header.klass), TypeMnemonic(r.header.type),
                       DataToString(r.data)});
  }
  std::sort(records.begin(), records.end());
  return records;
}

// Flag names as dig prints them after ";; flags:".
std::string Flags(const Header& h) {
  std::string out;
  // The order of this list matters, since the result is compared with dig's line as text: a
  // response with aa, rd and ra set gives "qr aa rd ra".
  for (auto [on, name] : {std::pair{h.response, "qr"},
                          {h.authoritative, "aa"},
                          {h.truncated, "tc"},
                          {h.recursion_desired, "rd"},
                          {h.recursion_available, "ra"},
                          {h.authentic_data, "ad"},
                          {h.checking_disabled, "cd"}}) {
    if (on) out += std::string(out.empty() ? "" : " ") + name;
  }
  return out;
}

TEST_F(DnsmasqRoot, ParsedAnswersMatchDigFieldByField) {
  if (!OnPath("dig")) GTEST_SKIP() << "dig (dnsutils) is missing";
  DialFunc dial = NamespaceDialer(ns_fd_, nullptr, nullptr);
  struct Ask {
    const char* name;
    Type type;
  };
  // The cases include an answer above 512 bytes and a denied name. For the latter both record
  // lists are empty, and the status and flags carry the comparison.
  for (Ask ask : {Ask{"host.example.test.", Type::kA}, Ask{"host.example.test.", Type::kAAAA},
                  Ask{"txt.example.test.", Type::kTXT}, Ask{"_sip._udp.example.test.", Type::kSRV},
                  Ask{"big.example.test.", Type::kTXT}, Ask{"gone.nx.test.", Type::kA}}) {
    SCOPED_TRACE(ask.name);
    // Our own query, and the answer's bytes as they came off the socket.
    Message q = MakeQuery(0x5151, *Name::Parse(ask.name), ask.type);
    // The same size as dig's +bufsize below, so that the server has equal room for both answers
    // and need not truncate the big one.
    q.additionals.push_back(MakeOPT(EDNS{.udp_size = 4096}));
    std::vector<uint8_t> packed = *q.Pack();
    Result<Socket> s = dial("udp4", "127.0.0.1:53");
    ASSERT_TRUE(s.ok());
    timeval tv{2, 0};
    setsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int flags = fcntl(s->fd(), F_GETFL);
    // Makes recv wait for the answer; the receive timeout set above has effect only on a blocking
    // socket.
    fcntl(s->fd(), F_SETFL, flags & ~O_NONBLOCK);
    ASSERT_EQ(send(s->fd(), packed.data(), packed.size(), 0), static_cast<ssize_t>(packed.size()));
    // No UDP datagram can be larger, so recv cannot cut the answer short.
    std::vector<uint8_t> buf(65535);
    ssize_t n = recv(s->fd(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    buf.resize(static_cast<size_t>(n));
    Result<Message> m = Message::Unpack(buf);
    ASSERT_TRUE(m.ok()) << m.err().message();

    std::string dig =
        Output("ip netns exec " + ns_ + " dig +noall +answer +comments +bufsize=4096 @127.0.0.1 " +
               ask.name + " " + TypeMnemonic(ask.type) + " 2>&1");
    EXPECT_EQ(OurRecords(m->answers), DigRecords(dig)) << dig;
    // The closing comma, like the semicolon in the flags check, pins the end of the text: "qr aa
    // rd" must not pass for "qr aa rd ra".
    EXPECT_NE(dig.find("status: " + RCodeMnemonic(m->header.rcode) + ","), std::string::npos)
        << dig;
    EXPECT_NE(dig.find(";; flags: " + Flags(m->header) + ";"), std::string::npos) << dig;
  }
}

}  // namespace
}  // namespace tivane::platform::dns
